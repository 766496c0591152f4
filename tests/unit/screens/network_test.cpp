// Socket rows read from captured and hand-made outputs (tests/fixtures/network/): `ss -H -tunap`
// and net-tools `netstat -tunap` on Debian 12 as root and as a plain user, BusyBox netstat on
// Alpine.
#include "screens/network.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "fixture_file.h"

namespace qm {
namespace {

// The state that the netstat reader gives to UDP rows that print none. It is the same character
// that stands in the raw JSON string of the last test, so the two must change together.
const std::string kDash = "\u2014";

// Fills the aggregate by position, so the argument order here has to follow PortInfo's member
// order. The first five are strings, and two swapped ones would still compile.
PortInfo port(std::string protocol, std::string state, std::string local, std::string remote,
              std::string process, std::optional<std::uint32_t> pid) {
  return {std::move(protocol), std::move(state),   std::move(local),
          std::move(remote),   std::move(process), pid};
}

TEST(SsRows, RootSeesProcessesAndTheFirstPidOfASharedSocket) {
  const auto rows = read_ss_rows(test::fixture_file("network", "debian-12-ss-root.txt"));
  // An ASSERT, because the lines below index into rows and must not run on a shorter list.
  ASSERT_EQ(rows.size(), 6u);
  // The whole users:(...) text is kept as the process, and the pid is the first one in it: 471,
  // not the lower 470. For the same pair of addresses netstat names 470, as the net-tools test
  // below expects.
  EXPECT_EQ(rows[1], port("udp", "ESTAB", "127.0.0.1:57362", "127.0.0.1:9999",
                          R"(users:(("sleep",pid=471,fd=3),("sleep",pid=470,fd=3)))", 471));
  EXPECT_EQ(rows[2], port("tcp", "LISTEN", "0.0.0.0:22", "0.0.0.0:*",
                          R"(users:(("sshd",pid=66,fd=3)))", 66));
  EXPECT_EQ(rows[5].local_address, "[::]:22");
}

TEST(SsRows, AUserSeesNoProcessColumn) {
  const auto rows = read_ss_rows(test::fixture_file("network", "debian-12-ss-user.txt"));
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& row : rows) {
    // A missing column gives an empty string here, while a "-" printed by netstat is kept as text.
    EXPECT_EQ(row.process, "");
    EXPECT_EQ(row.pid, std::nullopt);
  }
  EXPECT_EQ(rows[2], port("tcp", "LISTEN", "0.0.0.0:22", "0.0.0.0:*", "", std::nullopt));
}

TEST(SsRows, ShortAndOddRows) {
  const auto rows = read_ss_rows(
      "tcp LISTEN 0 128\n"           // four tokens: skipped
      "udp UNCONN 0 0 0.0.0.0:68\n"  // five: the peer repeats the local
      "tcp LISTEN 0 5 127.0.0.1:631 0.0.0.0:* users:((\"cupsd\",pid=,fd=7))\n"
      "tcp LISTEN 0 5 127.0.0.1:8080 0.0.0.0:* users:((\"app\",pid=99999999999,fd=7))\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], port("udp", "UNCONN", "0.0.0.0:68", "0.0.0.0:68", "", std::nullopt));
  EXPECT_EQ(rows[1].pid, std::nullopt);  // "pid=" without digits
  // 99999999999 is above 4294967295, the largest 32-bit value. The row is kept and just the pid is
  // dropped.
  EXPECT_EQ(rows[2].pid, std::nullopt);  // too large for a pid
}

TEST(NetstatRows, NetToolsAsRootAndAsAUser) {
  const auto root = read_netstat_rows(test::fixture_file("network", "debian-12-netstat-root.txt"));
  ASSERT_EQ(root.size(), 6u);
  // The process text contains a blank, so it is all that follows the state and not a single token.
  // The pid is the number before the slash.
  EXPECT_EQ(root[0], port("tcp", "LISTEN", "0.0.0.0:22", "0.0.0.0:*", "66/sshd: /usr/sbin/", 66));
  EXPECT_EQ(root[3].protocol, "tcp6");
  EXPECT_EQ(root[5],
            port("udp", "ESTABLISHED", "127.0.0.1:57362", "127.0.0.1:9999", "470/sleep", 470));

  const auto user = read_netstat_rows(test::fixture_file("network", "debian-12-netstat-user.txt"));
  ASSERT_EQ(user.size(), 6u);
  for (const auto& row : user) {
    EXPECT_EQ(row.process, "-");
    EXPECT_EQ(row.pid, std::nullopt);
  }
}

TEST(NetstatRows, BusyBoxUdpRowsHaveNoState) {
  const auto rows = read_netstat_rows(test::fixture_file("network", "alpine-busybox-netstat.txt"));
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[1],
            port("tcp", "LISTEN", "127.0.0.1:6379", "0.0.0.0:*", "2398/redis-server 1", 2398));
  EXPECT_EQ(rows[3],
            port("tcp", "TIME_WAIT", "192.168.1.20:40412", "151.101.2.132:443", "-", std::nullopt));
  // With no state printed, "1977/udhcpc" stands where a TCP row has its state. It must still be
  // read as the process, and the state becomes the dash.
  EXPECT_EQ(rows[5], port("udp", kDash, "0.0.0.0:68", "0.0.0.0:*", "1977/udhcpc", 1977));
  EXPECT_EQ(rows[6], port("udp", kDash, "0.0.0.0:123", "0.0.0.0:*", "-", std::nullopt));
  EXPECT_EQ(rows[7].protocol, "udp");
  EXPECT_EQ(rows[7].pid, 2044u);
}

TEST(NetstatRows, HeadingsAndOtherSocketsAreSkipped) {
  const auto rows = read_netstat_rows(
      "Active Internet connections (servers and established)\n"
      "Proto Recv-Q Send-Q Local Address           Foreign Address         State\n"
      "raw6       0      0 :::58                   :::*                    7\n"
      "tcp 0 0 10.0.0.1:22\n"
      "udp 0 0 0.0.0.0:5353 0.0.0.0:*\n"
      "tcp 0 0 10.0.0.1:22 10.0.0.2:5000 ESTABLISHED pid=812,fd=4\n");
  // The two headings, the raw6 row and the tcp row with four tokens are dropped, which leaves two
  // of the six lines.
  ASSERT_EQ(rows.size(), 2u);
  // Five tokens are enough for a row: no state gives the dash, and no process gives an empty
  // string.
  EXPECT_EQ(rows[0], port("udp", kDash, "0.0.0.0:5353", "0.0.0.0:*", "", std::nullopt));
  // A pid written as "pid=812" is found in netstat rows too, not just the "812/name" form.
  EXPECT_EQ(rows[1].pid, 812u);
}

TEST(PortJson, MembersInOrderAndANullPid) {
  // Compared as dumped text, so that member order counts and a missing pid has to appear as null
  // instead of being left out.
  EXPECT_EQ(to_json(port("udp", kDash, "0.0.0.0:68", "0.0.0.0:*", "", std::nullopt)).dump(),
            R"({"protocol":"udp","state":"—","localAddress":"0.0.0.0:68",)"
            R"("remoteAddress":"0.0.0.0:*","process":"","pid":null})");
  EXPECT_EQ(to_json(port("tcp", "LISTEN", "a", "b", "1/x", 1))["pid"], 1);
}

}  // namespace
}  // namespace qm
