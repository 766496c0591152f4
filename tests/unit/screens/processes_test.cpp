// The process list read from captured and hand-made outputs (tests/fixtures/processes/): procps'
// `ps -eo` on Debian 12, BusyBox's `ps aux` in its header shapes; and the command lines.
#include "screens/processes.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "fixture_file.h"

namespace qm {
namespace {

std::vector<ProcessInfo> read(const std::string& name) {
  return read_processes(test::fixture_file("processes", name));
}

const ProcessInfo* find_pid(const std::vector<ProcessInfo>& rows, std::uint32_t pid) {
  for (const auto& row : rows) {
    if (row.pid == pid) return &row;
  }
  return nullptr;
}

TEST(ProcessRows, ProcpsFixedColumnsOnDebian) {
  const auto rows = read("debian-12-eo.txt");
  ASSERT_EQ(rows.size(), 17u);
  EXPECT_EQ(rows[0].pid, 440u);  // highest CPU first, as ps sorted them
  EXPECT_DOUBLE_EQ(rows[0].cpu_percent, 14.2);

  // A user name longer than eight characters comes whole, not as "qm-nosu+".
  EXPECT_EQ(*find_pid(rows, 115),
            (ProcessInfo{115, "qm-nosudo", 0.0, 0.0, 1780 * 1024, 606, "sleep 1001"}));
  const auto* ticker = find_pid(rows, 37);
  ASSERT_NE(ticker, nullptr);
  EXPECT_EQ(ticker->command,
            R"(/bin/sh -c n=0; while :; do n=$((n + 1)); echo "tick $n"; sleep 2; done)");
  EXPECT_EQ(ticker->runtime_seconds, 639u);
  EXPECT_EQ(find_pid(rows, 32)->user, "messagebus");
}

TEST(ProcessRows, FixedColumnRowsThatCannotBeReadAreSkippedOrDefaulted) {
  const auto rows = read_processes(
      "quillmere-eo\n"
      "  12 root 1,5 n/a 99999999999999999999 -3 /usr/bin/app --flag\n"  // unreadable numbers
      "  x1 root 0.0 0.0 10 10 bad-pid\n"
      "  13 root 0.0 0.0 10 10\n"  // six columns: no command
      "4294967296 root 0.0 0.0 10 10 too-large\n"
      "4294967295 root 0.5 0.1 8 7 largest pid\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (ProcessInfo{12, "root", 0.0, 0.0, 0, 0, "/usr/bin/app --flag"}));
  EXPECT_EQ(rows[1].pid, 4294967295u);
  EXPECT_EQ(rows[1].command, "largest pid");
  EXPECT_TRUE(read_processes("").empty());
  EXPECT_TRUE(read_processes("quillmere-eo\n").empty());
}

TEST(ProcessRows, BusyBoxHeaderShapes) {
  struct Case {
    const char* fixture;
    std::size_t rows;
    ProcessInfo sample;
  };
  const Case cases[] = {
      // Debian's BusyBox 1.35, captured: PID USER COMMAND
      {"busybox-1.35-aux.txt", 3, {2, "root", 0, 0, 0, 0, "[kthreadd]"}},
      // Alpine: PID USER TIME COMMAND
      {"alpine-busybox-aux.txt",
       6,
       {2712, "root", 0, 0, 0, 0, "sshd: /usr/sbin/sshd [listener] 0 of 10-100 startups"}},
      // Older BusyBox names the command column CMD and prints RSS; a short row has no command.
      {"busybox-old-cmd.txt",
       5,
       {844, "nobody", 0, 0, 1340 * 1024, 0, "dnsmasq -C /var/etc/dnsmasq.conf -k"}},
      // Neither COMMAND nor CMD: the command starts at the header's last column.
      {"busybox-no-command-column.txt",
       3,
       {13, "daemon", 12.25, 0, 0, 0, "/usr/bin/worker --queue default"}},
      // Without a USER column there are no rows at all.
      {"busybox-no-user-column.txt", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto rows = read(c.fixture);
    ASSERT_EQ(rows.size(), c.rows);
    if (c.rows == 0) continue;
    const auto* row = find_pid(rows, c.sample.pid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(*row, c.sample);
    for (const auto& each : rows) EXPECT_EQ(each.runtime_seconds, 0u);
  }
  EXPECT_EQ(find_pid(read("busybox-old-cmd.txt"), 950)->command, "");
  EXPECT_EQ(find_pid(read("busybox-no-command-column.txt"), 14)->command, "");
}

TEST(ProcessRows, JsonMembersInOrder) {
  const Json json = to_json(ProcessInfo{7, "www-data", 1.5, 2.25, 4096, 60, "nginx: worker"});
  EXPECT_EQ(json.dump(), R"({"pid":7,"user":"www-data","cpuPercent":1.5,"memoryPercent":2.25,)"
                         R"("rssBytes":4096,"runtimeSeconds":60,"command":"nginx: worker"})");
}

TEST(ProcessCommandLine, AsksForThePageAndOneRowMore) {
  EXPECT_EQ(processes_command_line(page_window(0, 100)),
            "if ps -eo pid=,user:32=,%cpu=,%mem=,rss=,etimes=,args= --sort=-%cpu >/dev/null "
            "2>&1; then printf 'quillmere-eo\\n'; ps -eo pid=,user:32=,%cpu=,%mem=,rss=,etimes=,"
            "args= --sort=-%cpu | sed -n '1,101p'; else printf 'quillmere-aux\\n'; ps aux | sed "
            "-n '1p;2,102p'; fi");
  const std::string limited = processes_command_line(page_window(10, 0));
  EXPECT_NE(limited.find("sed -n '11,12p'"), std::string::npos);
  EXPECT_NE(limited.find("sed -n '1p;12,13p'"), std::string::npos);
  const std::string capped = processes_command_line(page_window(0, 100'000));
  EXPECT_NE(capped.find("sed -n '1,5001p'"), std::string::npos);
  const std::string saturated =
      processes_command_line(page_window(std::numeric_limits<std::uint64_t>::max(), 5));
  EXPECT_NE(saturated.find("sed -n '18446744073709551615,18446744073709551615p'"),
            std::string::npos);
}

}  // namespace
}  // namespace qm
