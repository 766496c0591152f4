// The packages commands on a booted Debian 12 server with its local APT repository (demo 1.0
// installed, 2.0 offered; extra to install): through the password-sudo user with its stored sudo
// password, and as root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "booted/screens/screen_fixture.h"

namespace qm {
namespace {

using testing::HasSubstr;

// Calls the package commands by name with JSON arguments and checks their answers against later
// listings and the server's own dpkg. Each test saves a login profile first and passes its id to
// the calls; one helper fetches a listing and another picks a package's row out of it. The first
// test is a chain that depends on its order: the counts and versions read at the start hold only
// until the install and upgrade further down.
class BootedPackages : public test::ScreenOnTestServer<test::TestServerProfile::Plain> {
 protected:
  // The row of `name` in a get_packages result, or null.
  static Json row(const Json& page, std::string_view name) {
    for (const auto& item : page["packages"]["items"]) {
      if (item["name"] == name) return item;
    }
    return nullptr;
  }
  // A failed call is recorded without ending the test, and the caller then gets a null Json
  // instead of a page.
  Json packages(const std::string& id, std::string query, bool upgrades_only) {
    auto page = call("get_packages", {{"serverId", id},
                                      {"query", query},
                                      {"upgradesOnly", upgrades_only},
                                      {"offset", 0},
                                      {"limit", 5000}});
    EXPECT_TRUE(page) << page.error();
    return page.value_or(Json());
  }
  std::string dpkg_status(const std::string& package) {
    // The single quotes keep the remote shell from expanding ${Status}. The format adds no
    // newline, so callers compare with the bare "install ok installed"; an unknown package gives
    // an empty string.
    return server().run("dpkg-query -W -f='${Status}' " + package + " 2>/dev/null || true");
  }
};

TEST_F(BootedPackages, ListSearchDetailsAndChangesThroughStoredSudo) {
  const std::string id = sudo_password_profile();

  Json page = packages(id, "", false);
  EXPECT_EQ(page["manager"], "APT");
  EXPECT_EQ(page["pendingUpgrades"], 1);
  // The description is copied from the row itself, so its text is left open while the other
  // fields, and the absence of further ones, are pinned.
  EXPECT_EQ(row(page, "demo"), (Json{{"name", "demo"},
                                     {"version", "1.0"},
                                     {"architecture", "all"},
                                     {"description", row(page, "demo")["description"]},
                                     {"installed", true},
                                     {"upgradeVersion", "2.0"}}));
  EXPECT_GT(page["packages"]["items"].size(), 50u);
  EXPECT_EQ(packages(id, "", true)["packages"]["items"].size(), 1u);

  // The blanks around the query must not count: "  extra " still has to find extra.
  const Json search = packages(id, "  extra ", false);
  ASSERT_FALSE(row(search, "extra").is_null()) << search.dump();
  EXPECT_EQ(row(search, "extra")["installed"], false);
  EXPECT_EQ(row(search, "extra")["version"], "");

  const auto details = call("get_package_details", {{"serverId", id}, {"name", "demo"}});
  ASSERT_TRUE(details) << details.error();
  EXPECT_THAT(details->get<std::string>(), HasSubstr("Package: demo\n"));
  // An unknown package is not an error here: the call succeeds with an empty string.
  EXPECT_EQ(call("get_package_details", {{"serverId", id}, {"name", "no-such-package"}}), "");

  // The index refreshes offline from the local repository.
  const auto update = call("package_action", {{"serverId", id}, {"action", "update"}});
  ASSERT_TRUE(update) << update.error();

  const auto install =
      call("package_action", {{"serverId", id}, {"action", "install"}, {"name", "extra"}});
  ASSERT_TRUE(install) << install.error();
  EXPECT_EQ(dpkg_status("extra"), "install ok installed");
  EXPECT_EQ(row(packages(id, "extra", false), "extra")["installed"], true);

  const auto upgrade =
      call("package_action", {{"serverId", id}, {"action", "upgrade"}, {"name", "demo"}});
  ASSERT_TRUE(upgrade) << upgrade.error();
  // The earlier page is a snapshot, so it is fetched again: pending upgrades go from 1 to 0 and
  // demo from 1.0 to 2.0.
  page = packages(id, "", false);
  EXPECT_EQ(page["pendingUpgrades"], 0);
  EXPECT_EQ(row(page, "demo")["version"], "2.0");
  EXPECT_TRUE(row(page, "demo")["upgradeVersion"].is_null());
}

TEST_F(BootedPackages, RootRemovesAndApt_getsOwnErrorsComeBack) {
  const std::string id = root_profile();
  // Installed directly on the server, so that the remove has a package to act on whatever state
  // extra was in.
  server().run("DEBIAN_FRONTEND=noninteractive apt-get -qq install -y extra >/dev/null");
  const auto remove =
      call("package_action", {{"serverId", id}, {"action", "remove"}, {"name", "extra"}});
  ASSERT_TRUE(remove) << remove.error();
  EXPECT_THAT(remove->get<std::string>(), HasSubstr("Removing extra"));
  // Compared by inequality because dpkg may either forget a removed package or keep it with
  // another status.
  EXPECT_NE(dpkg_status("extra"), "install ok installed");

  const auto missing =
      call("package_action", {{"serverId", id}, {"action", "install"}, {"name", "no-such-pkg"}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("Unable to locate package no-such-pkg"));
}

TEST_F(BootedPackages, ChangesWithoutRootRightsAreRefusedBySudo) {
  // No third argument, so this profile has no sudo password stored.
  const std::string id = password_profile(test::kNoSudoUser, server().password(test::kNoSudoUser));
  const auto listing = packages(id, "demo", false);
  EXPECT_FALSE(row(listing, "demo").is_null());
  const auto install =
      call("package_action", {{"serverId", id}, {"action", "install"}, {"name", "extra"}});
  ASSERT_FALSE(install);
  EXPECT_NE(dpkg_status("extra"), "install ok installed");
}

}  // namespace
}  // namespace qm
