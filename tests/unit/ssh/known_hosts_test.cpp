// The known_hosts reader's pattern rules and the editor's rewriting, without a server; the
// verdicts themselves are compared with OpenSSH's in the integration tests.
#include "ssh/known_hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

TEST(KnownHostPatterns, MatchLikeOpenSsh) {
  const std::string long_pattern(1023, 'a');
  struct Case {
    std::string patterns;
    std::string name;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"web.example", "web.example", true},
      {"Web.Example", "web.EXAMPLE", true},  // case-blind on both sides
      {"web.example", "web.example.org", false},
      {"*.example", "web.example", true},
      {"*.example", "example", false},
      {"w?b.example", "web.example", true},
      {"w?b.example", "wb.example", false},
      {"*b*e*", "web.example", true},
      {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"!web.example,*.example", "web.example", false},
      {"*.example,!web.example", "web.example", false},
      {"!web.example,*.example", "db.example", true},
      {"!web.example", "db.example", false},  // a negation alone names nobody
      {"a.example,,b.example", "b.example", true},
      {"b.example,", "b.example", true},
      {"[10.0.0.1]:2222", "[10.0.0.1]:2222", true},
      {"[10.0.0.1]:2222", "10.0.0.1", false},
      // One pattern too long for ssh spoils the whole list, even after a match.
      {"web.example," + long_pattern, "web.example", false},
      {"web.example," + long_pattern.substr(1), "web.example", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_patterns_match(c.patterns, c.name), c.expected)
        << c.patterns.substr(0, 60) << " / " << c.name;
  }
}

TEST(KnownHostEdits, LeaveATextWithoutTheHostAsItIs) {
  const std::string key =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDbqdoj4zPLcDCXNCpyYG4hJBZOHx9x5zCSrn3oqWtKw";
  const std::vector<std::string> texts = {
      "",
      "\n\r\n# only comments\n",
      "db.example " + key + "\r\nweb.example.org " + key,
      "!web.example,*.example " + key + "\n",  // names it nowhere: negated
      "@revoked web.example " + key + "\n@cert-authority web.example " + key + "\n",
      "web.example ssh-ed25519\nweb.example\nweb.example ssh-ed25519 AAAA!!\n",  // unusable
  };
  for (const auto& text : texts) EXPECT_EQ(remove_known_host(text, "web.example"), text) << text;
  EXPECT_EQ(
      remove_known_host("a," + std::string("WEB.example") + ",b " + key + "\n", "web.example"),
      "a,b " + key + "\n");
}

TEST(KnownHostEdits, AcceptOnlyNamesThatStayLiteral) {
  EXPECT_TRUE(is_plain_host_name("web.example"));
  EXPECT_TRUE(is_plain_host_name("[fe80::1]:2222"));
  for (const std::string& name :
       std::vector<std::string>{"", "*.example", "w?b", "!web", "a,b", "a b", "|1|x", "@revoked",
                                std::string(1100, 'a')}) {
    EXPECT_FALSE(is_plain_host_name(name)) << name;
  }
}

}  // namespace
}  // namespace qm
