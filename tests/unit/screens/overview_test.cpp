// The overview script's output read the way get_dashboard reads it, on captured and hand-made
// outputs of several kinds of server (tests/fixtures/overview/).
#include "screens/overview.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qm {
namespace {

// Reads in binary mode so that the bytes arrive unchanged. A file that cannot be opened gives an
// empty string and no error, which fixture() below turns into a test failure.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string fixture(const std::string& name) {
  const std::string text =
      read_file(std::string(QM_SOURCE_DIR) + "/tests/fixtures/overview/" + name);
  // ADD_FAILURE and not an ASSERT, since the fatal macros return without a value and cannot be
  // used in a function that returns a string. The test is marked as failed and goes on with the
  // empty text.
  if (text.empty()) ADD_FAILURE() << "missing fixture " << name;
  return text;
}

// One section of a fixture's full script output.
std::string section_of(const std::string& name, std::string_view section) {
  // The fixture text and the split result are temporaries that live until the end of this
  // statement. Copying into a std::string here lets the section outlive them.
  return std::string(section_text(split_overview_sections(fixture(name)), section));
}

// The df and /proc/meminfo figures count units of 1024 bytes, and the cards report bytes. 64 bits
// are needed: 432429384 blocks in a case below are already more than 400 billion bytes.
constexpr std::uint64_t kib(std::uint64_t n) {
  return n * 1024;
}

// A share in percent, in the order of operations the cards use.
double percent(std::uint64_t part, std::uint64_t whole) {
  // Dividing before multiplying matters, because another order can round differently in the last
  // digit and one test compares the printed text. The whole must not be 0; callers with a possible
  // zero total check it first.
  return static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

TEST(OverviewScript, IsTheFileWithTheCapabilitiesProbeOnItsLine) {
  // Semicolons, backslashes and quotes must survive the build step untouched.
  const std::string file = read_file(std::string(QM_SOURCE_DIR) + "/src/screens/overview.sh");
  // The built-in script is compared with the source file as it is on disk when the test runs. The
  // two may differ in a single line, the one that the probe replaces.
  const std::string script(overview_script());
  const std::string probe_line = std::string(capabilities_probe()) + "\n";
  const auto at = script.find(probe_line);
  // Stops here if the probe is absent, because substr(npos) below would throw instead of reporting
  // a failure.
  ASSERT_NE(at, std::string::npos);
  // Everything before the probe is equal in both texts, which is why the offset found in the
  // script is also valid in the file.
  EXPECT_EQ(script.substr(0, at), file.substr(0, at));
  ASSERT_TRUE(file.substr(at).starts_with("# "));  // the line the probe takes
  // The probe and the line it replaces need not have the same length, so each text skips its own
  // line: the script by the probe's size, the file up to its next newline.
  EXPECT_EQ(script.substr(at + probe_line.size()), file.substr(file.find('\n', at) + 1));
  // The probe has to come directly after its marker, or its output would be counted to another
  // section.
  EXPECT_TRUE(script.substr(0, at).ends_with("marker capabilities\n"));
  EXPECT_TRUE(script.starts_with("\nmarker() {"));
  EXPECT_TRUE(script.ends_with("/proc/cpuinfo 2>/dev/null\n"));
}

TEST(Overview, ACapturedDebianHostGivesSixCardsInTheirShape) {
  const Overview overview =
      read_overview("srv-1", fixture("debian-12.txt"), "2025-03-01T10:00:00.123+00:00");
  // The json delimiter is needed because the text contains )" after "bookworm", which would end a
  // plain raw string. The cpu and memory percentages of 0.0 are placeholders that are overwritten
  // below. The disk percentages are df's own column: 20184686592 of 270553174016 bytes is about
  // 7.5%, yet the card shows 20.0.
  Json expected = Json::parse(R"json([
    {"kind": "profile", "summary": {
      "serverId": "srv-1", "hostname": "vm", "os": "Debian GNU/Linux 12 (bookworm)",
      "kernel": "6.18.44-fc-v1782", "architecture": "x86_64",
      "capabilities": {"distro": "Debian GNU/Linux 12 (bookworm)", "packageManager": "apt-get",
        "initSystem": null, "systemd": false, "docker": true, "podman": false, "sudo": true,
        "networkTool": "ss", "journalctl": true, "logread": false, "cron": false,
        "architecture": "x86_64", "coreutilsVariant": "GNU", "root": true},
      "connectedAt": "2025-03-01T10:00:00.123+00:00"
}
},
    {"kind": "cpu", "cpuPercent": 0.0, "cpuCores": 2, "cpuModel": "Intel(R) Xeon(R) Processor"},
    {"kind": "memory",
      "memory": {"usedBytes": 409337856, "freeBytes": 24866656256, "totalBytes": 25275994112,
                 "percent": 0.0},
      "swap": {"usedBytes": 0, "totalBytes": 0, "percent": 0.0}},
    {"kind": "storage", "disks": [
      {"mount": "/dev", "filesystem": "devtmpfs", "usedBytes": 0, "availableBytes": 12628869120,
       "totalBytes": 12628869120, "percent": 0.0},
      {"mount": "/dev/shm", "filesystem": "tmpfs", "usedBytes": 0, "availableBytes": 25275994112,
       "totalBytes": 25275994112, "percent": 0.0},
      {"mount": "/", "filesystem": "/dev/vda", "usedBytes": 20184686592,
       "availableBytes": 82560593920, "totalBytes": 270553174016, "percent": 20.0},
      {"mount": "/sys/fs/cgroup", "filesystem": "tmpfs", "usedBytes": 0,
       "availableBytes": 12637995008, "totalBytes": 12637995008, "percent": 0.0}]},
    {"kind": "uptime", "uptimeSeconds": 8979, "loadAverages": [0.31, 1.61, 2.01]},
    {"kind": "network", "interfaces": [
      {"name": "eth0", "addresses": ["192.0.2.2/24", "fd00::2/64"]}]}
  ])json");
  // The figures that are quotients, computed as the card computes them.
  expected[1]["cpuPercent"] = percent(1, 52);
  // 24683588 - 24283844 = 399744 kB in use, which is the 409337856 bytes above and about 1.6% of
  // the total.
  expected[2]["memory"]["percent"] = percent(kib(24683588 - 24283844), kib(24683588));
  // Compared as text: member order and number types (0.0, not 0) matter to the page.
  EXPECT_EQ(overview.cards.dump(2), expected.dump(2));
}

TEST(Overview, AnOutputWithNothingReadableStillGivesSixCards) {
  const Overview overview = read_overview("srv-2", "", "2025-03-01T10:00:00+00:00");
  // Later lines index the cards by position, so the count is checked first and ends the test if it
  // is wrong.
  ASSERT_EQ(overview.cards.size(), 6u);
  const char* kinds[] = {"profile", "cpu", "memory", "storage", "uptime", "network"};
  // The order of the cards is fixed, and an unreadable section leaves its card in place with
  // defaults instead of removing it.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(overview.cards[i]["kind"], kinds[i]);
  const Json& summary = overview.cards[0]["summary"];
  EXPECT_EQ(summary["hostname"], "unknown");
  EXPECT_EQ(summary["kernel"], "unknown");
  // The system name falls back to "Linux", unlike the other three texts, which become "unknown".
  EXPECT_EQ(summary["os"], "Linux");
  EXPECT_EQ(summary["architecture"], "unknown");
  EXPECT_EQ(overview.cards[1]["cpuModel"], "Unknown CPU");
  // The core count falls back to 1, not 0, when nothing can be read.
  EXPECT_EQ(overview.cards[1]["cpuCores"], 1);
  // An empty list and not null, so a reader of the card can loop over it without a check.
  EXPECT_EQ(overview.cards[3]["disks"], Json::array());
  // Dumped to text so that integer zeros would fail: the averages have to be printed as 0.0.
  EXPECT_EQ(overview.cards[4]["loadAverages"].dump(), "[0.0,0.0,0.0]");
  EXPECT_EQ(overview.cards[5]["interfaces"], Json::array());
  EXPECT_EQ(overview.capabilities, ServerCapabilities{});
}

TEST(Overview, TheProfileCardTakesItsSystemFromTheCapabilities) {
  const struct {
    const char* fixture;
    const char* hostname;
    const char* os;
    const char* architecture;
    const char* coreutils;
    const char* package_manager;
  } cases[] = {
      {"alpine-busybox-pi.txt", "pi-gateway", "Alpine Linux v3.20", "aarch64", "BusyBox", "apk"},
      // No os-release on this release: the script printed `uname -s`.
      {"centos-6.txt", "db01.example.com", "Linux", "x86_64", "GNU", "yum"},
      {"debian-slim-container.txt", "3f9c2a7d1b6e", "Debian GNU/Linux 12 (bookworm)", "x86_64",
       "GNU", "apt-get"},
  };
  for (const auto& c : cases) {
    // The id and the time are arbitrary here; the expectations below look at neither.
    const Overview overview = read_overview("id", fixture(c.fixture), "t");
    const Json& summary = overview.cards[0]["summary"];
    EXPECT_EQ(summary["hostname"], c.hostname) << c.fixture;
    EXPECT_EQ(summary["os"], c.os) << c.fixture;
    EXPECT_EQ(summary["architecture"], c.architecture) << c.fixture;
    // The architecture is checked in the summary and in the capabilities, since both have to give
    // the same value.
    EXPECT_EQ(overview.capabilities.architecture, c.architecture) << c.fixture;
    EXPECT_EQ(overview.capabilities.coreutils_variant, c.coreutils) << c.fixture;
    EXPECT_EQ(overview.capabilities.package_manager, c.package_manager) << c.fixture;
    // The summary carries the full capabilities as JSON, so the card and the struct returned
    // beside it cannot drift apart.
    EXPECT_EQ(summary["capabilities"], to_json(overview.capabilities)) << c.fixture;
  }
}

TEST(ProfileCard, TrimsValuesAndFallsBackToUnknown) {
  const struct {
    const char* name;
    // Each line is a key, a tab and a value. "hostname web" has no tab after the key, so it does
    // not set the hostname.
    std::string section;
    // Hostname, then kernel. A key that is absent gives "unknown", but a key with a blank value
    // gives an empty string, so the two cases stay distinguishable.
    HostIdentity expected;
  } cases[] = {
      {"captured", section_of("debian-12.txt", "profile"), {"vm", "6.18.44-fc-v1782"}},
      {"no keys", "", {"unknown", "unknown"}},
      {"blanks around values",
       "hostname\t  web-1 \nkernel\t5.15.0-91-generic\t\n",
       {"web-1", "5.15.0-91-generic"}},
      {"an empty value stays empty", "hostname\t \nkernel\t6.1.0\n", {"", "6.1.0"}},
      {"the last of a repeated key wins", "hostname\ta\nhostname\tb\n", {"b", "unknown"}},
      {"a key followed by a blank is another key", "hostname web\n", {"unknown", "unknown"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_profile(c.section), c.expected) << c.name;
}

TEST(CpuCard, ReadsUsageCoresAndModel) {
  const struct {
    const char* name;
    // Two counter samples, before and after. Usage is the part of the total's advance that is not
    // idle, where idle is the fourth plus the fifth counter. In the case with the "x" tokens the
    // total goes from 1160 to 1260 and idle from 1010 to 1070, so 100 - 60 = 40 of 100 are busy.
    std::string section;
    // Held between 0 and 100. If the total gains 10 and idle gains 20, the result is 0; if the
    // total gains 40 while idle falls by 10, it is 100. A total that stands still or falls gives
    // 0, and so do samples of four counters, although those advance by 108 with 100 of it idle.
    double percent;
    // Blanks around the number are trimmed. 0, text and 4294967296, which is one more than 32 bits
    // can hold, all become 1.
    std::uint32_t cores;
    // A model that is missing or blank becomes "Unknown CPU".
    const char* model;
  } cases[] = {
      {"a Raspberry Pi (Hardware line)", section_of("alpine-busybox-pi.txt", "cpu"),
       percent(6, 100), 4, "BCM2835"},
      {"an old Xeon", section_of("centos-6.txt", "cpu"), percent(27, 126), 4,
       "Intel(R) Xeon(R) CPU E5-2620 0 @ 2.00GHz"},
      {"a container, I/O wait counted as idle", section_of("debian-slim-container.txt", "cpu"),
       percent(93, 504), 2, "AMD Ryzen 7 5800X 8-Core Processor"},
      // Linux 2.4 printed four counters; awk pads the missing ones with blanks.
      {"four counters per sample",
       "before\t1234 5 678 91011    \nafter\t1240 5 680 91111    \ncores\t1\nmodel\tPentium III\n",
       0.0, 1, "Pentium III"},
      {"counters that did not advance",
       "before\t100 0 50 1000 10 0 0 0\nafter\t100 0 50 1000 10 0 0 0\n", 0.0, 1, "Unknown CPU"},
      {"counters that went back", "before\t200 0 50 1000 10 0 0 0\nafter\t100 0 50 1000 10 0 0 0\n",
       0.0, 1, "Unknown CPU"},
      {"idle advancing past the total", "before\t100 0 50 1000 10\nafter\t90 0 50 1020 10\n", 0.0,
       1, "Unknown CPU"},
      {"an idle counter that went back is all busy",
       "before\t100 0 50 1000 10\nafter\t150 0 50 990 10\n", 100.0, 1, "Unknown CPU"},
      {"tokens that are not counters are skipped",
       "before\t100 x 0 50 1000 10\nafter\t130 x 0 60 1060 10\n", percent(40, 100), 1,
       "Unknown CPU"},
      {"no second sample", "before\t100 0 50 1000 10 0 0 0\nafter\t\n", 0.0, 1, "Unknown CPU"},
      {"cores reported as 0", "cores\t0\nmodel\tARMv7 Processor rev 4 (v7l)\n", 0.0, 1,
       "ARMv7 Processor rev 4 (v7l)"},
      {"cores reported as text", "cores\tnproc: not found\n", 0.0, 1, "Unknown CPU"},
      {"cores past 32 bits", "cores\t4294967296\n", 0.0, 1, "Unknown CPU"},
      {"cores with blanks, model blank", "cores\t 16 \nmodel\t  \n", 0.0, 16, "Unknown CPU"},
  };
  for (const auto& c : cases) {
    const CpuCard cpu = parse_cpu(c.section);
    // The percentages are floating-point quotients, so a tiny tolerance is allowed.
    EXPECT_NEAR(cpu.percent, c.percent, 1e-9) << c.name;
    // Checked separately because the tolerance above would let a value slightly over 100 pass.
    EXPECT_LE(cpu.percent, 100.0) << c.name;
    EXPECT_EQ(cpu.cores, c.cores) << c.name;
    EXPECT_EQ(cpu.model, c.model) << c.name;
  }
}

TEST(MemoryCard, ReportsAvailableMemoryAndSwap) {
  const struct {
    const char* name;
    std::string section;
    // In bytes. Without a usable MemAvailable the available figure is estimated: for centos-6
    // 211248 + 164524 + 2379380 + 263764 - 57256 = 2961660 kB. The estimate is held between 0 and
    // the total: 800 + 100 + 300 - 50 = 1150 becomes 1000, and 10 + 20 - 400 becomes 0. In the
    // repeated-key case "lots" is no number and the last MemFree is empty, so just the 1500 kB of
    // Cached remain.
    std::uint64_t used, available, total, swap_used, swap_total;
  } cases[] = {
      {"MemAvailable, no swap", section_of("debian-12.txt", "memory"), kib(24683588 - 24283844),
       kib(24283844), kib(24683588), 0, 0},
      {"MemAvailable, swap in use", section_of("alpine-busybox-pi.txt", "memory"),
       kib(3884372 - 3601244), kib(3601244), kib(3884372), kib(102396 - 86012), kib(102396)},
      // Free + buffers + cached + reclaimable slab, less shared memory.
      {"no MemAvailable: estimated", section_of("centos-6.txt", "memory"), kib(3922928 - 2961660),
       kib(211248 + 164524 + 2379380 + 263764 - 57256), kib(3922928), kib(4128764 - 4009584),
       kib(4128764)},
      {"an estimate past MemTotal is held to it",
       "MemTotal:  1000 kB\nMemFree:  800 kB\nBuffers:  100 kB\nCached:  300 kB\nShmem:  50 kB\n",
       0, kib(1000), kib(1000), 0, 0},
      {"shared memory beyond the rest leaves nothing available",
       "MemTotal:  1000 kB\nMemFree:  10 kB\nCached:  20 kB\nShmem:  400 kB\n", kib(1000), 0,
       kib(1000), 0, 0},
      {"free swap above the total", "SwapTotal:  100 kB\nSwapFree:  120 kB\n", 0, 0, 0, 0,
       kib(100)},
      {"the last of a repeated key, unreadable numbers as 0",
       "MemTotal:  10 kB\nMemTotal:  2000 kB\nMemAvailable:  lots\nMemFree:  500 kB\nMemFree:\n"
       "Cached:  1500 kB\n",
       kib(500), kib(1500), kib(2000), 0, 0},
      {"nothing readable", "", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const MemoryCard card = parse_memory(c.section);
    EXPECT_EQ(card.memory.used_bytes, c.used) << c.name;
    // free_bytes holds the available memory, which includes reclaimable caches, and not the
    // MemFree line.
    EXPECT_EQ(card.memory.free_bytes, c.available) << c.name;
    EXPECT_EQ(card.memory.total_bytes, c.total) << c.name;
    // An unreadable or zero total has to give 0.0 and not the NaN of 0 / 0.
    EXPECT_NEAR(card.memory.percent, c.total ? percent(c.used, c.total) : 0.0, 1e-9) << c.name;
    // Used swap is the total minus the free part and stops at 0, as in the case with 120 kB free
    // of 100 kB.
    EXPECT_EQ(card.swap.used_bytes, c.swap_used) << c.name;
    EXPECT_EQ(card.swap.total_bytes, c.swap_total) << c.name;
    EXPECT_NEAR(card.swap.percent, c.swap_total ? percent(c.swap_used, c.swap_total) : 0.0, 1e-9)
        << c.name;
  }
}

TEST(StorageCard, KeepsRealFileSystemsWithTheirMountPoints) {
  // The percentages are taken from df's Capacity column and not computed: 14205036 of 51606140
  // blocks is about 27.5%, but 30.0 is expected for "/". One mount point contains a blank, so it
  // has to be read to the end of the line.
  const auto disks = parse_storage(section_of("centos-6.txt", "storage"));
  // proc, sysfs, devpts, binfmt_misc and rpc_pipefs have no blocks and are left out.
  const std::vector<DiskUsage> expected{
      {"/", "/dev/mapper/vg_db01-lv_root", kib(14205036), kib(34779664), kib(51606140), 30.0},
      {"/dev/shm", "tmpfs", 0, kib(1961464), kib(1961464), 0.0},
      {"/boot", "/dev/sda1", kib(106287), kib(363957), kib(495844), 23.0},
      {"/home", "/dev/mapper/vg_db01-lv_home", kib(250108980), kib(160354144), kib(432429384),
       61.0},
      {"/mnt/USB Backup", "/dev/sdb1", kib(701532100), kib(210938932), kib(961301832), 77.0},
  };
  EXPECT_EQ(disks, expected);
}

TEST(StorageCard, ShowsTheFirstTwentyFileSystems) {
  // This fixture is plain df output without section markers, so it goes to the parser directly.
  const auto disks = parse_storage(fixture("df-docker-host.txt"));
  // Checked before the indexing below, which needs at least six entries.
  ASSERT_EQ(disks.size(), kMaxDisks);
  EXPECT_EQ(disks.front().mount, "/dev");
  // The sixth entry. Together with the fourteen overlay mounts named below, the first six make up
  // the twenty.
  EXPECT_EQ(disks[5].mount, "/boot/efi");
  // The 14th of the 18 overlay mounts ends the list; /run/user/1000 after them is not read.
  EXPECT_EQ(disks.back().mount,
            "/var/lib/docker/overlay2/"
            "3fdba35f04dc8c462986c992bcf875546257113072a909c162f7e470e581e278/merged");
}

TEST(StorageCard, SkipsLinesItCannotRead) {
  const struct {
    const char* name;
    // The first line is dropped without looking at it, so a row in its place is lost. After that a
    // row needs numeric sizes and a mount point: sda1 has "-" for its available blocks and sda2
    // ends after the percentage, so just sda3 is kept. The double blank in "/mnt/two  blanks"
    // comes out as a single one.
    std::string section;
    // Mount, file system, used, available, total, percent. df prints the file system first and the
    // total before the used blocks, so the values here are not in the order of the line. An
    // unreadable percentage becomes 0 and keeps the row, while an unreadable size drops it.
    std::vector<DiskUsage> expected;
  } cases[] = {
      {"only the header", "Filesystem 1024-blocks Used Available Capacity Mounted on\n", {}},
      {"no header: the first line is skipped all the same", "/dev/sda1 100 50 50 50% /\n", {}},
      {"a size that is not a number",
       "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
       "/dev/sda1 100 50 - 50% /\n/dev/sda2 100 50 50 50%\n/dev/sda3 100 50 50 50% /srv\n",
       {{"/srv", "/dev/sda3", kib(50), kib(50), kib(100), 50.0}}},
      {"percentages without a number read as 0",
       "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
       "/dev/sdb1 100 7 93 - /data\n/dev/sdc1 100 7 93 7%% /mnt/two  blanks\n",
       {{"/data", "/dev/sdb1", kib(7), kib(93), kib(100), 0.0},
        {"/mnt/two blanks", "/dev/sdc1", kib(7), kib(93), kib(100), 7.0}}},
      {"nothing readable", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_storage(c.section), c.expected) << c.name;
}

TEST(UptimeCard, AlwaysHasThreeLoadAverages) {
  using Loads = std::array<double, 3>;
  const struct {
    const char* name;
    // The first line is the uptime and the second the load averages, and each is read on its own:
    // "up 3 days" gives 0 seconds but the averages after it still count.
    std::string section;
    // The array has three entries whatever was read, filled with 0 at the end. Of "0.50 x y 3.0"
    // just the first three tokens are considered, so 3.0 does not move up and the result is 0.5,
    // 0, 0.
    UptimeCard expected;
  } cases[] = {
      {"captured", section_of("debian-12.txt", "uptime"), {8979, Loads{0.31, 1.61, 2.01}}},
      // The script's own fallback when /proc/loadavg cannot be read.
      {"load averages unreadable", "8979\n0 0 0\n", {8979, Loads{0, 0, 0}}},
      {"no second line", " 42 \n", {42, Loads{0, 0, 0}}},
      {"an unreadable average is dropped, the rest move up",
       "100\n0.50 busy 1.50 2/30 4\n",
       {100, Loads{0.5, 1.5, 0}}},
      {"only three tokens are looked at", "100\n0.50 x y 3.0\n", {100, Loads{0.5, 0, 0}}},
      {"an unreadable uptime", "up 3 days\n1 2 3\n", {0, Loads{1, 2, 3}}},
      {"nothing readable", "", {0, Loads{0, 0, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uptime(c.section), c.expected) << c.name;
}

TEST(NetworkCard, GroupsAddressesByInterface) {
  using Interfaces = std::vector<NetworkInterface>;
  const struct {
    const char* name;
    // In `ip` output the address is the token after inet or inet6. "3: eth1 link/ether inet" ends
    // at that word, so no address follows and the interface is not listed.
    std::string section;
    // One entry for an interface, however many lines it has, with IPv4 and IPv6 addresses in the
    // same list. Addresses from `hostname -I` come without an interface name or prefix length and
    // are put under the name "network".
    Interfaces expected;
  } cases[] = {
      {"two inet lines and an inet6 line on one interface", section_of("centos-6.txt", "network"),
       Interfaces{{"eth0", {"192.0.2.5/24", "192.0.2.6/24", "2001:db8::5/64"}},
                  {"eth1", {"198.51.100.5/24"}}}},
      {"BusyBox ip", section_of("alpine-busybox-pi.txt", "network"),
       Interfaces{{"eth0", {"198.51.100.40/24", "2001:db8:40::40/64"}},
                  {"wlan0", {"203.0.113.7/24"}}}},
      {"no ip command: hostname -I", section_of("debian-slim-container.txt", "network"),
       Interfaces{{"network", {"192.0.2.17", "2001:db8::17"}}}},
      {"lines too short or ending at inet are ignored",
       "2: eth0 inet\n3: eth1 link/ether inet\n4: eth2    inet 192.0.2.9/24 scope global eth2\n",
       Interfaces{{"eth2", {"192.0.2.9/24"}}}},
      {"no address at all", "\n", Interfaces{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_network(c.section), c.expected) << c.name;
}

}  // namespace
}  // namespace qm
