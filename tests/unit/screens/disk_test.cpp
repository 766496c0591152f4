// The disk scripts' output read the way get_disk_snapshot and get_disk_varlog read it, on
// captured and hand-made outputs of several kinds of server (tests/fixtures/disk/).
#include "screens/disk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "unit/screens/screen_fixtures.h"

namespace qm {
namespace {

using testing::ElementsAre;
using testing::Field;

// Feeds captured and inline script output to the disk screen's parsers and compares the values
// they return, so no server is needed. The mount tests follow the order the functions depend on:
// parse_mounts builds a list in df order, apply_inodes fills inode counts into that same list, and
// order_mounts sorts and shortens it in place. The snapshot tests pass a whole script output to
// read_disk_snapshot, while the smaller parsers get hand-written lines for their edge cases. The
// tests share no state and can run in any order.
std::string fixture(const std::string& name) {
  return test::screen_fixture("disk", name);
}

// The df figures are in blocks of 1024 bytes, so expectations can quote the fixture's own numbers.
// The product needs 64 bits: 1921802432 blocks are about 1.97e12 bytes.
constexpr std::uint64_t kib(std::uint64_t n) {
  return n * 1024;
}

TEST(DiskMounts, KeepBlanksInMountPointsAndEveryFileSystemWithBlocks) {
  auto mounts = parse_mounts(fixture("df-busy-host.txt"));
  std::vector<std::string> names;
  for (const auto& mount : mounts) names.push_back(mount.usage.mount);
  // proc has no blocks; the bind mount of the root device and the NFS export stay.
  EXPECT_THAT(names, ElementsAre("/dev", "/run", "/", "/dev/shm", "/boot/efi", "/mnt/Backup Drive",
                                 "/var/lib/docker/volumes/web data",
                                 "/var/lib/docker/overlay2/3f1c/merged", "/srv/nfs"));
  // Index 5 is "/mnt/Backup Drive" in the list above, so these values also show that the blank in
  // the name did not shift the columns.
  EXPECT_EQ(mounts[5].usage.filesystem, "/dev/sdb1");
  EXPECT_EQ(mounts[5].usage.total_bytes, kib(1921802432));
  EXPECT_EQ(mounts[5].usage.used_bytes, kib(1729622188));
  EXPECT_EQ(mounts[5].usage.available_bytes, kib(94500644));
  // The percentage fits used / (used + available), 94.8 rounded up to 95. Dividing by the total
  // would give 90, because the total includes space that is neither used nor available.
  EXPECT_EQ(mounts[5].usage.percent, 95.0);
}

TEST(DiskMounts, InodesGoToTheirOwnMountEvenForOneDeviceMountedTwice) {
  auto mounts = parse_mounts(fixture("df-busy-host.txt"));
  apply_inodes(mounts, fixture("df-inodes-busy-host.txt"));
  // Looks up by mount point because the device is not unique here. The result of the search is
  // dereferenced directly, so the name must be in the list; the caller gets a copy.
  const auto by_mount = [&](std::string_view name) {
    return *std::ranges::find_if(mounts, [&](const DiskMount& m) { return m.usage.mount == name; });
  };
  EXPECT_EQ(by_mount("/").inode_total, 31227904u);
  EXPECT_EQ(by_mount("/").inode_used, 30911020u);
  EXPECT_EQ(by_mount("/").inode_percent, 99.0);
  // Same count as "/", since this is a second mount of the same device.
  EXPECT_EQ(by_mount("/var/lib/docker/volumes/web data").inode_used, 30911020u);
  EXPECT_EQ(by_mount("/mnt/Backup Drive").inode_percent, 1.0);
  // df prints "-" for a file system without inode counts: the percentage stays unknown.
  EXPECT_EQ(by_mount("/boot/efi").inode_total, 0u);
  EXPECT_EQ(by_mount("/boot/efi").inode_percent, std::nullopt);
  // No value differs from the zero above: nothing was filled in for this mount.
  EXPECT_EQ(by_mount("/srv/nfs").inode_total, std::nullopt);
}

TEST(DiskMounts, FullestFirstKeepingDfOrderForTiesAndAtMost24) {
  std::string df = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  // The remainder of i by 3 is the fill percentage, which makes three groups of ten: /m2 to /m29
  // at 2%, /m1 to /m28 at 1% and /m0 to /m27 at 0%. A cut at 24 keeps the first two groups and
  // four mounts of the last: /m0, /m3, /m6, /m9.
  for (int i = 0; i < 30; ++i) {
    df += "/dev/d" + std::to_string(i) + " 100 " + std::to_string(i % 3) + " 90 " +
          std::to_string(i % 3) + "% /m" + std::to_string(i) + "\n";
  }
  auto mounts = parse_mounts(df);
  order_mounts(mounts);
  // Stops the test on a wrong size, because the lines below index up to 23.
  ASSERT_EQ(mounts.size(), 24u);
  EXPECT_EQ(mounts[0].usage.mount, "/m2");
  EXPECT_EQ(mounts[1].usage.mount, "/m5");
  EXPECT_EQ(mounts[9].usage.mount, "/m29");
  EXPECT_EQ(mounts[10].usage.mount, "/m1");
  EXPECT_EQ(mounts[23].usage.mount, "/m9");  // the fourth of the 0% group, then the cut
}

TEST(DiskSnapshot, ACapturedDebianServerInItsJsonShape) {
  const Json json = to_json(read_disk_snapshot(fixture("debian12-nspawn.txt")));
  ASSERT_EQ(json["mounts"].size(), 10u);
  // Compared as text, so the key names, their order and the number format (27.0, not 27) are fixed
  // too. Missing inode counts stay in the object as null.
  EXPECT_EQ(json["mounts"][0].dump(),
            R"({"mount":"/run/host/os-release","filesystem":"/dev/vda","usedBytes":27308249088,)"
            R"("availableBytes":75437031424,"totalBytes":270553174016,"percent":27.0,)"
            R"("inodeUsed":null,"inodeTotal":null,"inodePercent":null})");
  EXPECT_EQ(json["largestFiles"][0].dump(),
            R"({"path":"/srv/big file.bin","sizeBytes":20971520,"modifiedAt":1797340166})");
  EXPECT_EQ(json["largestFiles"].size(), 60u);  // of the 80 the script printed
  // Sorted by size, not by depth. The depth is the number of path components, so "/srv/with space"
  // has 2.
  EXPECT_EQ(json["largestDirs"].dump(),
            R"([{"path":"/srv","sizeBytes":33554432,"depth":1},)"
            R"({"path":"/var","sizeBytes":18059264,"depth":1},)"
            R"({"path":"/srv/with space","sizeBytes":12582912,"depth":2}])");
  EXPECT_TRUE(json["dockerUsage"].is_null());
}

TEST(DiskSnapshot, BusyBoxGivesNoTimesAndRepeatedFoldersCountOnce) {
  const auto snapshot = read_disk_snapshot(fixture("busybox-alpine.txt"));
  EXPECT_THAT(
      snapshot.largest_files,
      ElementsAre(LargestFile{"/var/lib/images/router backup.img", 734003200, std::nullopt},
                  LargestFile{"/home/pi/camera/2024-06-01 12:00.mp4", 52428800, std::nullopt}));
  // /var and /var/lib have the same size, and the parent comes first.
  EXPECT_THAT(snapshot.largest_dirs,
              ElementsAre(LargestDirectory{"/var", kib(716800), 1},
                          LargestDirectory{"/var/lib", kib(716800), 2},
                          LargestDirectory{"/home/pi/camera", kib(51200), 3}));
  EXPECT_EQ(snapshot.mounts[0].usage.mount, "/");
  EXPECT_EQ(snapshot.mounts[0].inode_used, 163042u);
}

TEST(DiskSnapshot, LargestFilesTakeTheRestOfTheLineAsPathAndSkipBadLines) {
  const auto files = parse_largest_files(
      "10\t1700000000.25\t/srv/a\tb c\n"  // a tab inside the name
      "11\t-5\t/srv/old\n"
      "12\t\t  /srv/trimmed  \n"
      "13\t1700000000\n"
      "x\t1\t/srv/bad\n"
      "14\t1\t   \n");
  EXPECT_THAT(files, ElementsAre(LargestFile{"/srv/a\tb c", 10, 1700000000},
                                 LargestFile{"/srv/old", 11, std::nullopt},
                                 LargestFile{"/srv/trimmed", 12, std::nullopt}));
}

TEST(DiskSnapshot, DockerSizesReadWithDecimalAndBinaryUnits) {
  const auto usage = read_disk_snapshot(fixture("docker-host.txt")).docker_usage;
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->images_bytes, 1'500'000'000u);
  EXPECT_EQ(usage->containers_bytes, 35'200'000u);
  EXPECT_EQ(usage->volumes_bytes, 536'870'912u);
  EXPECT_EQ(usage->build_cache_bytes, 0u);
  EXPECT_EQ(usage->other_bytes, 2'000u);
  // The total is the sum of the parts, here 2,072,072,912 bytes, which is why a reclaimable size
  // of 3,000,000,000 has to be cut.
  EXPECT_EQ(usage->total_bytes, 1'500'000'000u + 35'200'000u + 536'870'912u + 2'000u);
  // 3GB of volumes said reclaimable is more than everything together: cut to the total.
  EXPECT_EQ(usage->reclaimable_bytes, usage->total_bytes);
}

TEST(DiskSnapshot, DockerSizeRule) {
  // Decimal units count in thousands and GiB in powers of 1024, so "2 GiB" is 2 * 1024^3. A bare
  // number is bytes, and an unknown unit is read the same way with the fraction dropped: "1.2XB"
  // gives 1. Text after the unit is ignored, and text without a leading number gives 0.
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"1.5GB", 1'500'000'000},
      {"900kB", 900'000},
      {"0B", 0},
      {"3.5MB (12%)", 3'500'000},
      {"2 GiB", 2147483648},
      {"512", 512},
      {"1.2XB", 1},
      {"", 0},
      {"abc", 0},
      {"20EB", 18446744073709551615u},  // past the range: the largest value
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_docker_size(text), bytes) << text;
}

TEST(DiskVarlog, BiggestFirstWithDepths) {
  // Sizes arrive in KiB, and the repeated journal line yields one entry.
  const auto folders = parse_directories(
      "8244\t/var/log\n8192\t/var/log/journal\n8192\t/var/log/journal\n28\t/var/log/apt\n");
  EXPECT_THAT(folders, ElementsAre(LargestDirectory{"/var/log", kib(8244), 2},
                                   LargestDirectory{"/var/log/journal", kib(8192), 3},
                                   LargestDirectory{"/var/log/apt", kib(28), 3}));
}

}  // namespace
}  // namespace qm
