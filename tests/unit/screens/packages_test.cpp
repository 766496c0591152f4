// The packages screen's parsers on captured tool output (tests/fixtures/packages/) and its
// argument checks.
#include "screens/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace qm {
namespace {

using testing::ElementsAre;
using testing::Field;

// Reads the bytes unchanged. A missing file and an empty one both give an empty string, and both
// are reported as a failure without ending the test.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/packages/" + name,
                   std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (text.empty()) ADD_FAILURE() << "missing fixture " << name;
  return text;
}

TEST(PackageParsers, UpgradableListKeepsTheLastOfARepeatedNameAndSkipsTheBanner) {
  const UpgradeMap upgrades = parse_upgradable(fixture("apt-list-upgradable.txt"));
  // Comparing the whole map also shows that the banner left no entry. An architecture suffix in
  // the list stays part of the key, as in "libgcc-s1:i386", so lookups have to go through
  // find_upgrade.
  EXPECT_EQ(upgrades, (UpgradeMap{{"demo", "2.0"},
                                  {"libssl3", "3.0.15-1~deb12u1"},
                                  {"libc6", "2.36-9+deb12u10"},
                                  {"libgcc-s1:i386", "12.2.0-14+deb12u1"}}));
  EXPECT_TRUE(parse_upgradable("Listing... Done\n").empty());
  EXPECT_TRUE(parse_upgradable("").empty());
}

TEST(PackageParsers, UpgradeLookupMatchesArchitectureSuffixesEitherWay) {
  const UpgradeMap upgrades = parse_upgradable(fixture("apt-list-upgradable.txt"));
  const struct {
    // The name as an installed row gives it, with or without an architecture. "libc" finds nothing
    // although "libc6" is in the list, because a shared beginning is not a match.
    std::string_view row;
    std::optional<std::string> upgrade;
  } cases[] = {
      {"demo", "2.0"},
      {"libgcc-s1", "12.2.0-14+deb12u1"},  // the list names it with its architecture
      {"libc6:amd64", "2.36-9+deb12u10"},  // dpkg-query does
      {"libssl3:amd64", "3.0.15-1~deb12u1"},
      {"adduser", std::nullopt},
      {"libc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_upgrade(upgrades, c.row), c.upgrade) << c.row;
}

TEST(PackageParsers, InstalledRowsKeepTabsInTheSummaryAndSkipShortLines) {
  const auto rows = parse_installed(fixture("dpkg-query.txt"));
  ASSERT_EQ(rows.size(), 6u);
  // The last member is the available upgrade. This parser leaves it empty, since dpkg-query's rows
  // do not tell it.
  EXPECT_EQ(rows[2], (PackageInfo{"libc6:amd64", "2.36-9+deb12u7", "amd64",
                                  "GNU C Library: Shared libraries", true, std::nullopt}));
  EXPECT_EQ(rows[5].name, "odd-tabs");
  // Just the first three tabs separate columns; later ones belong to the summary.
  EXPECT_EQ(rows[5].description, "summary\twith\ttabs");
}

TEST(PackageParsers, SearchHitsSplitAtTheFirstSeparatorAndKnowWhatIsInstalled) {
  // The second argument holds the names that are installed. It decides the installed flag of each
  // hit.
  const auto rows = parse_search(fixture("apt-cache-search.txt"), {"demo", "adduser"});
  ASSERT_EQ(rows.size(), 3u);
  // Version and architecture stay empty because search results contain a name and a summary and
  // nothing else.
  EXPECT_EQ(rows[0], (PackageInfo{"demo", "", "", "Quillmere test package", true, std::nullopt}));
  EXPECT_FALSE(rows[1].installed);
  EXPECT_EQ(rows[2].name, "libdemo-perl");
  // The separator is a hyphen with blanks around it, so the hyphen in "libdemo-perl" does not
  // split the name, and later separators stay in the description.
  EXPECT_EQ(rows[2].description, "Perl - bindings - with dashes");
}

TEST(PackageParsers, RowsWithoutANameAreLeftOut) {
  // Found by fuzzing: a row that begins with its separator gave a package with no name.
  const auto installed = parse_installed("\t1.0\tall\tno name\ndemo\t2.0\tall\tdemo\n");
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].name, "demo");
  // With an empty set of installed names, so just the splitting is tested.
  const auto hits = parse_search(" - no name\ndemo - demo\n", {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].name, "demo");
}

TEST(PackageChecks, NamesAndActions) {
  for (std::string_view good : {"g++", "libc6:amd64", "python3.11", "a"}) {
    EXPECT_TRUE(is_package_name(good)) << good;
  }
  // An accepted name is put between single quotes in a root command line, where a quote such as
  // the one in "a'b" would end the quoted text.
  for (std::string_view bad : {"", "two words", "under_score", "a;b", "a'b", "$(id)", "a\nb"}) {
    EXPECT_FALSE(is_package_name(bad)) << bad;
  }
  const struct {
    std::string action;
    // "update" and "upgrade-all" take no package and do not look at the name, so even "ignored;"
    // is accepted there. The others need one and refuse a missing or malformed name.
    std::optional<std::string> name;
    // Either the full command line or the failure message. "purge" fails with a valid name, which
    // shows that the action itself is refused.
    Result<std::string> line;
  } cases[] = {
      {"update", std::nullopt, "DEBIAN_FRONTEND=noninteractive apt-get update"},
      {"upgrade-all", "ignored;", "DEBIAN_FRONTEND=noninteractive apt-get -y upgrade"},
      {"install", "g++", "DEBIAN_FRONTEND=noninteractive apt-get -y install 'g++'"},
      {"upgrade", "demo",
       "DEBIAN_FRONTEND=noninteractive apt-get -y install --only-upgrade 'demo'"},
      {"remove", "extra", "DEBIAN_FRONTEND=noninteractive apt-get -y remove 'extra'"},
      {"remove", std::nullopt, fail("Choose a package")},
      {"install", "a b", fail("Invalid package name")},
      {"purge", "demo", fail("Unsupported package action")},
  };
  for (const auto& c : cases) EXPECT_EQ(package_action_line(c.action, c.name), c.line) << c.action;
}

}  // namespace
}  // namespace qm
