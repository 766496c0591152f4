// The container platform's parsers on outputs of Docker 20.10, Podman 4 and both Compose
// generations (tests/fixtures/containers/), its command lines, and the refusals that come before
// any connection.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>

#include "app/command_table.h"
#include "app/startup.h"
#include "core/json.h"
#include "fixture_file.h"
#include "screens/compose.h"
#include "screens/containers.h"
#include "ssh/exec.h"
#include "ssh/shell_quote.h"
#include "support/no_events.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using test::fixture_file;

// Reads one captured output as Docker's. The error is streamed only when the expectation fails,
// and the test then goes on with an empty page, so a broken fixture shows up as its own message
// and not as a thrown exception.
DockerPage listing(const std::string& name, const std::string& section, std::size_t limit = 60) {
  auto page = read_docker_listing(fixture_file("containers", name), "docker", section, limit);
  EXPECT_TRUE(page) << page.error();
  return page.value_or(DockerPage{});
}

// Units with an "i" count in powers of 1024 and the others in powers of 1000: "1.5GiB" is 1.5 ×
// 1,073,741,824 = 1,610,612,736, while "3.4MB" is 3.4 × 1,000,000. A negative size becomes 0 and
// one too large for 64 bits stops at the maximum, but text with no number or an unknown unit gives
// no value at all.
TEST(ContainerStatistics, SizesFollowTheUnitRules) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"1.5GiB", 1'610'612'736},
      {"7.7GiB", 8'267'812'044},  // 8,267,812,044.8 rounded down
      {"0B", 0},
      {"512KiB", 524'288},
      {"1.2kB", 1200},
      {"3.4MB", 3'400'000},
      {"12.5 MiB", 13'107'200},  // spaces removed
      {"2TB", 2'000'000'000'000},
      {"1TiB", 1'099'511'627'776},
      {"42", 42},  // no unit
      {"1GB", 1'000'000'000},
      {"-3MB", 0},
      {"1e30TiB", std::numeric_limits<std::uint64_t>::max()},
      {"--", std::nullopt},
      {"", std::nullopt},
      {"B", std::nullopt},
      {"N/A", std::nullopt},
      {"12XB", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_stat_size(c.text), c.bytes) << c.text;

  // A pair is split at the slash and each half is read by the size rules above, so the spaces
  // around the slash do not matter.
  const auto memory = read_stat_pair("1.5GiB / 7.7GiB");
  EXPECT_EQ(memory.first, 1'610'612'736u);
  EXPECT_EQ(memory.second, 8'267'812'044u);
  // A zero that was reported stays a value; it must not be mixed up with the absent figures below.
  const auto zero = read_stat_pair("0B / 0B");
  EXPECT_EQ(zero.first, 0u);
  EXPECT_EQ(zero.second, 0u);
  const auto dashes = read_stat_pair("--");
  EXPECT_EQ(dashes.first, std::nullopt);
  EXPECT_EQ(dashes.second, std::nullopt);
  // Without a slash the text is the first half, and the second stays absent where a 0 would look
  // like a measurement.
  const auto half = read_stat_pair("10MB");
  EXPECT_EQ(half.first, 10'000'000u);
  EXPECT_EQ(half.second, std::nullopt);
}

TEST(ContainerStatistics, PercentagesDropTheirSigns) {
  // EXPECT_EQ compares doubles exactly, so the reader has to yield the same double as the literal.
  // A tolerance is not wanted here: 12.5 has an exact form, and 0.01 must round the way the
  // compiler rounds it.
  EXPECT_EQ(read_stat_percent("12.50%"), 12.5);
  // Spaces at both ends and a doubled percent sign are dropped before the number is read.
  EXPECT_EQ(read_stat_percent(" 0.01%% "), 0.01);
  EXPECT_EQ(read_stat_percent("7"), 7.0);
  EXPECT_EQ(read_stat_percent("--"), std::nullopt);
  EXPECT_EQ(read_stat_percent(""), std::nullopt);
}

TEST(DockerListing, Docker20ContainersTakeTheirOwnStatistics) {
  const auto page = listing("docker20_containers.txt", "containers");
  EXPECT_EQ(page.runtime, "docker");
  EXPECT_EQ(page.section, "containers");
  ASSERT_EQ(page.containers.size(), 3u);  // the line that is no JSON is skipped
  EXPECT_FALSE(page.has_more);
  EXPECT_TRUE(page.images.empty());

  // The containers keep the order of the listing, which is why the checks below can go by index.
  const auto& web = page.containers[0];
  EXPECT_EQ(web.id, "3f2a1b4c5d6e");
  EXPECT_EQ(web.name, "web");
  EXPECT_EQ(web.image, "busybox:latest");
  EXPECT_EQ(web.state, "running");
  EXPECT_EQ(web.status, "Up 12 minutes");
  // The ports stay one string, with the IPv4 and IPv6 bindings as the runtime prints them; nothing
  // splits them.
  EXPECT_EQ(web.ports, "0.0.0.0:8080->80/tcp, :::8080->80/tcp");
  EXPECT_EQ(web.cpu_percent, 12.5);
  // From here on one text such as "a / b" fills two fields: usage and limit, received and sent,
  // read and written.
  EXPECT_EQ(web.memory_usage_bytes, 1'610'612'736u);
  EXPECT_EQ(web.memory_limit_bytes, 8'267'812'044u);
  EXPECT_EQ(web.memory_percent, 19.48);
  EXPECT_EQ(web.network_rx_bytes, 1200u);
  EXPECT_EQ(web.network_tx_bytes, 648u);
  EXPECT_EQ(web.block_read_bytes, 0u);

  const auto& worker = page.containers[1];
  EXPECT_EQ(worker.state, "paused");
  EXPECT_EQ(worker.memory_usage_bytes, 524'288u);
  // Block and network figures use decimal units: 12,300,000 is 12.3MB, where the memory figure
  // 524,288 is 512KiB.
  EXPECT_EQ(worker.block_read_bytes, 12'300'000u);
  EXPECT_EQ(worker.block_write_bytes, 4100u);

  const auto& once = page.containers[2];  // a stopped container: every figure unknown
  EXPECT_EQ(once.cpu_percent, std::nullopt);
  EXPECT_EQ(once.memory_usage_bytes, std::nullopt);
  EXPECT_EQ(once.memory_limit_bytes, std::nullopt);
  EXPECT_EQ(once.network_rx_bytes, std::nullopt);

  // begin() gives the first key, so this pins the order in which the keys are written. Sorted by
  // name, "containers" would come before "runtime", and "cpuPercent" before "id".
  const Json json = to_json(page);
  EXPECT_EQ(json.begin().key(), "runtime");
  EXPECT_EQ(json["containers"][0].begin().key(), "id");
  // An unknown figure is sent as null and not as 0, so a stopped container can be told from an
  // idle one.
  EXPECT_TRUE(json["containers"][2]["cpuPercent"].is_null());
  EXPECT_EQ(json["hasMore"], false);
}

// The fixture holds three containers. The script lists one item beyond the page (end is offset +
// limit + 1), and that extra item is the sign that more follow: with a limit of 2 the third is
// dropped and sets has_more, with a limit of 3 nothing is left over.
TEST(DockerListing, ThePageLimitDecidesHasMore) {
  const auto two = listing("docker20_containers.txt", "containers", 2);
  ASSERT_EQ(two.containers.size(), 2u);
  EXPECT_TRUE(two.has_more);
  const auto three = listing("docker20_containers.txt", "containers", 3);
  EXPECT_EQ(three.containers.size(), 3u);
  EXPECT_FALSE(three.has_more);  // exactly `limit` items
}

TEST(DockerListing, Podman4NamesArrayCountsAsAbsent) {
  const auto page = listing("podman4_containers.txt", "containers");
  ASSERT_EQ(page.containers.size(), 2u);
  // The id is kept at its full 64 digits, unlike the 12 that the Docker fixture has, so nothing
  // may rely on a fixed length.
  EXPECT_EQ(page.containers[0].id,
            "8c2f0a6e9d4b1c7a5e3f2d1b0a9c8e7f6d5c4b3a2918f7e6d5c4b3a291807f6e");
  EXPECT_EQ(page.containers[0].name, "");      // "Names" is an array
  EXPECT_EQ(page.containers[1].name, "once");  // a string "Name" beside it is taken
  EXPECT_EQ(page.containers[0].ports, "");     // null
  EXPECT_EQ(page.containers[0].cpu_percent, std::nullopt);
}

TEST(DockerListing, ImagesVolumesAndNetworks) {
  const auto images = listing("docker20_images.txt", "images");
  ASSERT_EQ(images.images.size(), 2u);
  // The whole item is compared at once, in the order id, repository, tag, size, age. Size and age
  // stay text here; they are not turned into bytes or a time.
  EXPECT_EQ(images.images[1],
            (DockerImage{"605c77e624dd", "nginx", "1.25", "187MB", "6 weeks ago"}));
  const auto podman = listing("podman4_images.txt", "images");
  ASSERT_EQ(podman.images.size(), 1u);
  // "Id" for the id, a number in "Size" counts as absent, "CreatedAt" when "CreatedSince" is none.
  EXPECT_EQ(podman.images[0].id,
            "bc01a3326866eedd68525a4d2d91d2cf86f9893db054601d6be524d5c9d03981");
  EXPECT_EQ(podman.images[0].size, "");
  EXPECT_EQ(podman.images[0].created, "2026-12-17T19:02:11Z");

  // The limit works the same in this section as for containers: one volume is kept, and the one
  // after it only sets has_more.
  const auto volumes = listing("docker20_volumes.txt", "volumes", 1);
  ASSERT_EQ(volumes.volumes.size(), 1u);
  EXPECT_TRUE(volumes.has_more);
  EXPECT_EQ(volumes.volumes[0], (DockerVolume{"shop_data", "local", ""}));  // mountpoint unread

  const auto networks = listing("docker20_networks.txt", "networks");
  // This section has no has_more check; the default limit of 60 is well above the three networks.
  ASSERT_EQ(networks.networks.size(), 3u);
  EXPECT_EQ(networks.networks[1], (DockerNetwork{"9a8b7c6d5e4f", "host", "host", "local"}));
}

TEST(DockerListing, MarkersMustBeThere) {
  // The two sentences tell two failures apart: "invalid" when the output does not start as the
  // script starts it, "incomplete" when it does but the statistics marker never comes.
  EXPECT_EQ(read_docker_listing("", "docker", "containers", 5).error(),
            "The container runtime returned an invalid resource response");
  // The items marker is present but not at the start, and that is enough to refuse the output. The
  // statistics marker is missing as well, yet the sentence is the one for a bad start, so the
  // start is checked first.
  EXPECT_EQ(read_docker_listing("garbage\n__QUILLMERE_DOCKER_ITEMS_V1__\n", "docker", "images", 5)
                .error(),
            "The container runtime returned an invalid resource response");
  // This is what a script cut off halfway leaves behind. The item that did arrive is not returned,
  // since a partial page would look like a full one.
  EXPECT_EQ(
      read_docker_listing("__QUILLMERE_DOCKER_ITEMS_V1__\n{}\n", "docker", "images", 5).error(),
      "The container runtime returned an incomplete resource response");
  // An empty runtime: the script prints an empty item line.
  const auto empty = read_docker_listing(
      "__QUILLMERE_DOCKER_ITEMS_V1__\n\n__QUILLMERE_DOCKER_STATS_V1__\n", "podman", "networks", 5);
  // The blank line between the markers yields no item, and an empty list counts as success. The
  // runtime's name comes from the caller, not from the output.
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->networks.empty());
  EXPECT_EQ(empty->runtime, "podman");
}

// Container "aaa" has two entries with its id, "bbb" has one that fits by name although its id is
// "zzz", and the last has neither an id nor a usable name.
TEST(DockerListing, StatisticsMatchByIdOrNameButNeverByEmptiness) {
  const std::string output =
      "__QUILLMERE_DOCKER_ITEMS_V1__\n"
      "{\"ID\":\"aaa\",\"Names\":\"one\"}\n"
      "{\"ID\":\"bbb\",\"Names\":\"two\"}\n"
      "{\"Id\":\"\",\"Names\":[\"x\"]}\n"
      "__QUILLMERE_DOCKER_STATS_V1__\n"
      "{\"ID\":\"\",\"Name\":\"\",\"CPUPerc\":\"99%\"}\n"
      "{\"ID\":\"zzz\",\"Name\":\"two\",\"CPU\":\"3.5%\"}\n"
      "{\"ID\":\"aaa\",\"CPUPerc\":\"1%\"}\n"
      "{\"ID\":\"aaa\",\"CPUPerc\":\"2%\"}\n";
  const auto page = read_docker_listing(output, "docker", "containers", 10).value();
  ASSERT_EQ(page.containers.size(), 3u);
  EXPECT_EQ(page.containers[0].cpu_percent, 1.0);  // the first entry that matches
  EXPECT_EQ(page.containers[1].cpu_percent, 3.5);  // by name, "CPU" when "CPUPerc" is none
  // Its id is empty, and its "Names" is an array and so counts as absent, which leaves the name
  // empty too. The first statistics entry is just as empty; a plain comparison would match the two
  // and show 99% here.
  EXPECT_EQ(page.containers[2].cpu_percent, std::nullopt);
}

TEST(ContainerScripts, TheListingScriptIsSentAsWritten) {
  const std::string_view script = docker_listing_script();
  // The leading line break belongs to the text. The arguments are positional: the runtime first,
  // then the section, with the offset and the limit after them, as in the run further down.
  EXPECT_TRUE(script.starts_with("\nruntime=$1\nsection=$2\n"));
  // The upper bound goes one past the page, and the reader needs that extra item to set has_more.
  EXPECT_NE(script.find("end=$((offset + limit + 1))\n\ncase \"$section\" in\n"),
            std::string_view::npos);
  // The items are printed after the case block, so every section shares the same marker line, the
  // one the reader demands at the start.
  EXPECT_NE(script.find("esac\n\nprintf '__QUILLMERE_DOCKER_ITEMS_V1__\\n%s\\n' \"$items\"\n"),
            std::string_view::npos);
  EXPECT_TRUE(script.ends_with("  fi\nfi"));
  EXPECT_EQ(std::ranges::count(script, '\n'), 39);  // 37 lines, three empty ones, no final break
  EXPECT_TRUE(std::string_view(compose_discovery_script()).starts_with("runner=''; mode='none'\n"));
  // With a final "exit 0" the script's status does not depend on how the last round of the loop
  // ended.
  EXPECT_TRUE(std::string_view(compose_discovery_script()).ends_with("done\nexit 0"));
  // Eighteen breaks with none at the end make nineteen lines. Like the count above, this catches a
  // line lost or added between the two ends checked here.
  EXPECT_EQ(std::ranges::count(std::string_view(compose_discovery_script()), '\n'), 18);
}

// The listing script run here with a runtime that replays a captured `ps -a` output and writes
// down the arguments its `stats` call got: the ids the script asks statistics for.
std::vector<std::string> ids_asked_for_statistics(const std::string& fixture) {
  test::TempDir dir;
  const std::string captured = fixture_file("containers", fixture);
  // Skips the first line, the items marker that was captured with the rest.
  const auto first = captured.find('\n') + 1;
  // Keeps what lies between the two markers, without the break before the second one: from
  // "marker\na\nb\nmarker" it takes "a\nb".
  const auto items =
      captured.substr(first, captured.find("\n__QUILLMERE_DOCKER_STATS_V1__") - first);
  // The stream is a temporary, so the file is flushed and closed at the end of that statement.
  // This matters because other processes read these files, and Linux refuses to execute a file
  // that is still open for writing.
  const auto write = [&](const std::string& name, std::string_view text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    return (dir.path() / name).string();
  };
  // Puts back the line break cut off above, since a real listing ends its last line.
  const auto items_file = write("items.txt", items + "\n");
  const auto asked_file = (dir.path() / "asked.txt").string();
  const auto runtime = write("runtime",
                             "#!/bin/sh\n"
                             "case \"$1\" in\n"
                             "  ps) cat " +
                                 shell_quote(items_file) +
                                 " ;;\n"
                                 "  stats) shift 4; printf '%s\\n' \"$@\" >" +
                                 shell_quote(asked_file) +
                                 " ;;\n"
                                 "esac\n");
  // A file made by a stream has no execute permission, and the script has to start this one by its
  // path.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const auto script = write("listing.sh", docker_listing_script());
  // The script goes in through standard input and its four values follow on the command line,
  // where they become $1 to $4. Offset 0 and limit 60 take in the whole fixture.
  const std::string command =
      script_command_line(kScriptShell, {runtime, "containers", "0", "60"}) + " <" +
      shell_quote(script);
  // pclose, run by the pointer, closes the pipe and waits for the child, also when the function is
  // left early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  EXPECT_TRUE(pipe);
  std::string output;
  // fgets takes at most 511 characters at a time. A longer line, as a container's JSON often is,
  // arrives in pieces that the loop joins. Reading to the end also means that the script has
  // finished writing before the ids are read.
  std::array<char, 512> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
  // The items have to pass through the shell byte for byte, with their quotes and backslashes, or
  // the JSON reader would see something else.
  EXPECT_TRUE(output.starts_with("__QUILLMERE_DOCKER_ITEMS_V1__\n" + items +
                                 "\n__QUILLMERE_DOCKER_STATS_V1__\n"))
      << output;
  std::vector<std::string> asked;
  std::ifstream in(asked_file);
  for (std::string line; std::getline(in, line);) asked.push_back(line);
  return asked;
}

// Whole vectors are compared, so an id too many, one missing or another order fails just as a
// wrong id does.
TEST(ContainerScripts, StatisticsAreAskedForTheIdsOfThePage) {
  // Docker's "ID" key, one id per container, in listing order; the line that is not JSON gives
  // none.
  EXPECT_EQ(ids_asked_for_statistics("docker20_containers.txt"),
            (std::vector<std::string>{"3f2a1b4c5d6e", "a91c0de4b7f2", "0b7e55aa1c3d"}));
  // Podman names the key "Id" (and has an "ImageID", which is not the container's id).
  EXPECT_EQ(ids_asked_for_statistics("podman4_containers.txt"),
            (std::vector<std::string>{
                "8c2f0a6e9d4b1c7a5e3f2d1b0a9c8e7f6d5c4b3a2918f7e6d5c4b3a291807f6e",
                "1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f809"}));
}

TEST(ContainerCommandLines, EveryValueIsOneWord) {
  // One value with everything a shell would act on: a quote, spaces and a command substitution.
  const std::string hostile = "it's a $(reboot)";
  // Inside single quotes the shell expands nothing. A quote within the value closes the quoting,
  // adds an escaped quote and opens it again, so "it's" becomes 'it'\''s' and is still one word.
  const std::string quoted = "'it'\\''s a $(reboot)'";
  // Some actions pass through as their own subcommand, while "rmi" and the hyphenated ones turn
  // into two words, such as "image rm" or "volume create".
  const struct {
    std::string_view action;
    std::string line;
  } actions[] = {
      {"start", "docker start " + quoted},
      {"pause", "docker pause " + quoted},
      {"rm", "docker rm " + quoted},
      {"rmi", "docker image rm " + quoted},
      {"volume-rm", "docker volume rm " + quoted},
      {"network-rm", "docker network rm " + quoted},
      {"volume-create", "docker volume create " + quoted},
      {"network-create", "docker network create " + quoted},
  };
  for (const auto& c : actions) {
    // The spaces around the target are trimmed before it is quoted, and those inside it stay.
    const auto action = check_docker_action(std::string(c.action), "  " + hostile + " ");
    ASSERT_TRUE(action) << action.error();
    EXPECT_EQ(docker_action_command_line("docker", *action), c.line);
  }

  // A request for 0 lines is raised to 1, and without a time filter there is no "--since" at all.
  const auto logs = check_docker_logs(hostile, 0, std::nullopt).value();
  EXPECT_EQ(docker_logs_command_line("podman", logs), "podman logs --tail 1 " + quoted);
  // 9000 lines are lowered to 5000. The phrase is trimmed and then turned into the duration "1h",
  // which the runtimes understand.
  const auto hour = check_docker_logs("web", 9000, " 1 hour ago ").value();
  EXPECT_EQ(docker_logs_command_line("docker", hour), "docker logs --tail 5000 --since '1h' 'web'");
  // "today" has to mean midnight on the server, so the date is worked out by the server's shell
  // when the line runs. The double quotes let the substitution run and keep its result one word;
  // sed puts a colon into the zone, so +0200 becomes +02:00.
  const auto today = check_docker_logs("web", 300, "today").value();
  EXPECT_EQ(docker_logs_command_line("docker", today),
            "docker logs --tail 300 --since \"$(date '+%Y-%m-%dT00:00:00%z' | sed "
            "'s/\\([+-][0-9][0-9]\\)\\([0-9][0-9]\\)$/\\1:\\2/')\" 'web'");
  // Text that is not a known phrase is passed on but quoted, so the substitution in it stays plain
  // text.
  const auto other = check_docker_logs("web", 10, "2026-12-17T10:00:00$(id)").value();
  // The checked filter is already shell text with its quotes. It must go into the command line as
  // it is; quoting it again would pass the quotes to the runtime.
  EXPECT_EQ(*other.since, "'2026-12-17T10:00:00$(id)'");

  // The kind chooses the subcommand: a container uses plain "inspect", a volume "volume inspect".
  EXPECT_EQ(docker_inspect_command_line("docker", {hostile, "container"}),
            "docker inspect " + quoted);
  EXPECT_EQ(docker_inspect_command_line("docker", {"data", "volume"}),
            "docker volume inspect 'data'");
}

TEST(ContainerCommandLines, CreateBuildsTheRunLine) {
  DockerCreateInput input;
  input.image = "nginx:latest";
  input.name = "web";
  input.restart_policy = "unless-stopped";
  input.ports = {"8080:80"};
  input.detached = true;
  EXPECT_EQ(docker_create_command_line("docker", input),
            "docker run -d --name 'web' --restart 'unless-stopped' -p '8080:80' 'nginx:latest'");

  // Every option at once, with values that are to be left out mixed in: a blank name, an unknown
  // restart policy and two blank ports.
  DockerCreateInput full;
  full.image = "busy box";
  full.name = "  ";
  // The command becomes one quoted word for "sh -lc", so $HOME and the semicolon are read by the
  // shell in the container and not by the one on the server.
  full.command = "echo $HOME; id";
  full.restart_policy = "sometimes";  // left out without an error
  full.detached = true;
  full.remove_on_exit = true;
  full.memory_limit = "512m";
  full.cpu_limit = "1.5";
  full.ports = {"", "  ", "1:2"};
  full.environment = {"A=it's"};
  full.volumes = {"/srv/x y:/data"};
  full.networks = {"back"};
  // All options stand before the image, because the runtime takes whatever follows the image as
  // the command to run in the container.
  EXPECT_EQ(docker_create_command_line("podman", full),
            "podman run -d --rm --memory '512m' --cpus '1.5' -p '1:2' -e 'A=it'\\''s' "
            "-v '/srv/x y:/data' --network 'back' 'busy box' sh -lc 'echo $HOME; id'");

  // A tab counts as blank too; the check looks at the image after trimming it.
  DockerCreateInput blank;
  blank.image = " \t";
  EXPECT_EQ(check_docker_create(blank).error(), "Enter a Docker image");
  // The keys are in camel case, as in "memoryLimit", and fields that are not sent keep their
  // defaults.
  const auto decoded = decode_docker_create(
      Json{{"image", "x"}, {"ports", {"1:1"}}, {"detached", true}, {"memoryLimit", "1g"}});
  EXPECT_EQ(decoded.ports, std::vector<std::string>{"1:1"});
  EXPECT_TRUE(decoded.detached);
  EXPECT_EQ(decoded.memory_limit, "1g");
}

TEST(ContainerChecks, RefusalsAndTheirSentences) {
  EXPECT_EQ(check_docker_listing("pods", 0, 10).error(), "Unknown Docker section");
  // A limit out of range is corrected to between 1 and 5000 and not refused; only an unknown
  // section is an error.
  EXPECT_EQ(check_docker_listing("images", 0, 0)->limit, 1u);
  EXPECT_EQ(check_docker_listing("images", 0, 10'000)->limit, 5000u);
  EXPECT_EQ(check_docker_action("kill", "web").error(), "Unsupported Docker action");
  // The action is a good one here, so the sentence is about the target, which is empty once
  // trimmed.
  EXPECT_EQ(check_docker_action("stop", "  ").error(), "Choose a Docker resource first");
  EXPECT_EQ(check_container(" \n").error(), "Choose a container first");
  EXPECT_EQ(check_docker_logs("web", 5, "a\nb").error(), "Invalid log time filter");
  // The length is passed because a string built from the bare literal would stop at the zero byte
  // and hold just "a", which has nothing wrong with it.
  EXPECT_EQ(check_docker_logs("web", 5, std::string("a\0b", 3)).error(), "Invalid log time filter");
  EXPECT_EQ(check_docker_inspect("", "image").error(), "Choose a Docker resource first");
  EXPECT_EQ(check_docker_inspect("x", "pod").error(), "Unsupported Docker resource");
  EXPECT_EQ(check_image("   ").error(), "Enter an image name");
}

std::vector<ComposeProject> discovered(const std::string& name) {
  return read_compose_projects(fixture_file("containers", name));
}

TEST(ComposeDiscovery, ComposeV2PrintsJsonConfiguration) {
  const auto projects = discovered("compose_v2_discovery.txt");
  ASSERT_EQ(projects.size(), 2u);  // the file that lists no service is left out
  const auto& shop = projects[0];
  EXPECT_EQ(shop.name, "shop");
  EXPECT_EQ(shop.path, "/srv/shop/docker-compose.yml");
  EXPECT_EQ(shop.services, (std::vector<std::string>{"db", "web", "worker"}));
  EXPECT_EQ(shop.running, 2u);
  // Each entry is a directed pair with the depending service first, so "worker" has one entry for
  // each of its two targets.
  EXPECT_EQ(shop.topology, (std::vector<std::string>{"web → db", "worker → db", "worker → web"}));
  EXPECT_EQ(shop.environment,
            (std::vector<std::string>{"db: POSTGRES_DB", "db: POSTGRES_PASSWORD", "web: TOKEN"}));
  // Only the names of the variables are kept. A value in the configuration may be a password, so
  // it must not turn up anywhere in what is sent to the screen.
  EXPECT_EQ(to_json(shop).dump().find("s3cret"), std::string::npos);
  // This file lies in the root directory, which has no name to give the project, so the fixed name
  // "compose" is used.
  EXPECT_EQ(projects[1].name, "compose");  // /docker-compose.yml
  EXPECT_EQ(projects[1].running, 0u);
  EXPECT_EQ(to_json(shop).begin().key(), "name");
}

TEST(ComposeDiscovery, ComposeV1PrintsYaml) {
  const auto projects = discovered("compose_v1_discovery.txt");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].name, "blog");
  EXPECT_EQ(projects[0].topology, std::vector<std::string>{"web → db"});  // 5 skipped, db once
  EXPECT_EQ(projects[0].environment,
            (std::vector<std::string>{"db: MYSQL_ROOT_PASSWORD", "web: A", "web: B"}));
  EXPECT_EQ(projects[0].running, 1u);
}

TEST(ComposeDiscovery, PodmanComposeCountsRunningStates) {
  const auto projects = discovered("compose_podman_discovery.txt");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].name, "queue");
  EXPECT_EQ(projects[0].services, std::vector<std::string>{"worker"});
  // The figure counts running containers and not services: one service has three of them here.
  EXPECT_EQ(projects[0].running, 3u);
  EXPECT_TRUE(projects[0].topology.empty());  // the configuration is no YAML document
  EXPECT_TRUE(projects[0].environment.empty());
}

TEST(ComposeDiscovery, ModeLineDecides) {
  // With no output, or with the mode "none", the list is empty and no error is raised.
  EXPECT_TRUE(read_compose_projects("").empty());
  EXPECT_TRUE(read_compose_projects("__QUILLMERE_COMPOSE_MODE__\tnone\n").empty());
  // The mode has to be on the first line. The stray "hello" before it is enough to ignore
  // everything after, although the project below would be readable.
  EXPECT_TRUE(read_compose_projects("hello\n__QUILLMERE_COMPOSE_MODE__\tservices\n"
                                    "__QUILLMERE_COMPOSE_PROJECT__\t/a/b.yml\n"
                                    "__QUILLMERE_COMPOSE_SERVICES__\nx\n")
                  .empty());
  // Lines before the first project, even marker lines, belong to nothing.
  const auto projects = read_compose_projects(
      "__QUILLMERE_COMPOSE_MODE__\t services \n__QUILLMERE_COMPOSE_SERVICES__\nghost\n"
      "__QUILLMERE_COMPOSE_PROJECT__\t/srv/a b/compose.yml "
      "\n__QUILLMERE_COMPOSE_SERVICES__\napp\n");
  // "ghost" comes before any project line and is dropped. The mode is still recognised with spaces
  // around it.
  ASSERT_EQ(projects.size(), 1u);
  // A file name may end in a space, and trimming it would point later commands at another file.
  EXPECT_EQ(projects[0].path, "/srv/a b/compose.yml ");  // not trimmed
  EXPECT_EQ(projects[0].services, std::vector<std::string>{"app"});
  // A doubled slash does not produce an empty name; the last real directory before the file is
  // taken.
  EXPECT_EQ(compose_project_name("/srv/shop//docker-compose.yml"), "shop");
  EXPECT_EQ(compose_project_name("compose.yml"), "compose");
}

TEST(ComposeOperations, ArgumentsPerAction) {
  // Returns either the arguments or the sentence of the refusal, so both can be checked in the
  // same way below. A "?" would mean that an action passed the check but no arguments could be
  // built for it.
  const auto args = [](std::string action, std::optional<std::string> service = std::nullopt,
                       std::optional<std::string> command = std::nullopt,
                       std::optional<std::uint32_t> lines = std::nullopt,
                       std::optional<std::string> since = std::nullopt) {
    auto checked =
        check_compose_action("/srv/app/compose.yml", action, service, command, lines, since);
    if (!checked) return checked.error();
    return compose_arguments(*checked).value_or("?");
  };
  // With "-d" the command returns once the containers are started; without it, it would stay
  // attached to their output.
  EXPECT_EQ(args("up"), "up -d");
  EXPECT_EQ(args("down"), "down");
  EXPECT_EQ(args("restart"), "restart");
  EXPECT_EQ(args("restart", "web"), "restart 'web'");
  EXPECT_EQ(args("pull"), "pull");
  EXPECT_EQ(args("rebuild"), "up -d --build");
  // 300 lines are the default when no number is given; a given number is kept between 1 and 5000,
  // as for a single container's logs.
  EXPECT_EQ(args("logs"), "logs --tail 300");
  EXPECT_EQ(args("logs", std::nullopt, std::nullopt, 0), "logs --tail 1");
  EXPECT_EQ(args("logs", "db", std::nullopt, 9000, "1 hour ago"),
            "logs --tail 5000 --since '1h' 'db'");
  // Scaling has no subcommand of its own here: it goes through "up" with the pair passed in the
  // command argument.
  EXPECT_EQ(args("scale", std::nullopt, "web=2"), "up -d --scale 'web=2'");
  EXPECT_EQ(args("scale", std::nullopt, "web"), "Enter scale as service=count");
  EXPECT_EQ(args("scale"), "Enter scale as service=count");
  EXPECT_EQ(args("exec", std::nullopt, "id"), "Choose a Compose service");
  EXPECT_EQ(args("exec", "web", "  "), "Enter a command");
  EXPECT_EQ(args("logs", std::nullopt, std::nullopt, 5, "x\ry"), "Invalid log time filter");
  // A service name is checked by its characters and not merely quoted, so a semicolon is refused
  // outright.
  EXPECT_EQ(args("restart", "web;reboot"), "Invalid service name");
  // An empty name is not the same as no name: without one the whole project is restarted, so an
  // empty one must not slip through as that.
  EXPECT_EQ(args("restart", ""), "Invalid service name");
  EXPECT_EQ(args("kill"), "Unsupported Compose action");
  // The path is checked as well: a blank one and one with a line break in it are both refused.
  EXPECT_EQ(check_compose_action("  ", "up", {}, {}, {}, {}).error(),
            "Choose a valid Compose file");
  EXPECT_EQ(check_compose_action("/a\n/b.yml", "up", {}, {}, {}, {}).error(),
            "Choose a valid Compose file");

  // The server's shell picks the first tool it finds, in the order Compose plugin, docker-compose,
  // podman-compose. Having docker alone is not enough for the first branch, since the plugin must
  // answer too. Each branch carries the quoted path, and 127 is the status shells use for a
  // command that was not found.
  EXPECT_EQ(compose_command_line("/srv/it's $(x)/compose.yml", "ps"),
            "if command -v docker >/dev/null 2>&1 && docker compose version >/dev/null 2>&1; then "
            "docker compose -f '/srv/it'\\''s $(x)/compose.yml' ps; elif command -v docker-compose "
            ">/dev/null 2>&1; then docker-compose -f '/srv/it'\\''s $(x)/compose.yml' ps; elif "
            "command -v podman-compose >/dev/null 2>&1; then podman-compose -f '/srv/it'\\''s "
            "$(x)/compose.yml' ps; else echo 'Docker Compose is unavailable' >&2; exit 127; fi");
}

TEST(ContainerCommands, BadInputIsRefusedBeforeConnecting) {
  test::TempDir dir;
  auto state = start_up(dir.path()).value();
  test::NoEvents events;
  // Locals are destroyed in reverse order, so the dispatcher goes before the runtime it was built
  // on, and both go before the state and the events.
  TaskRuntime runtime;
  Dispatcher dispatcher{runtime};
  register_commands(dispatcher, *state, events);
  // No server has this id, so a request that gets as far as looking one up fails with "That server
  // no longer exists". Seeing the input's own sentence instead shows that the check came first.
  // The arguments are a copy, so adding the id leaves the table untouched.
  const auto error_of = [&](std::string_view command, Json args) {
    args["serverId"] = "no-such-server";
    const auto reply = dispatcher.call(command, args.dump());
    EXPECT_FALSE(reply.ok) << command;
    // An error body may be a bare string or an object with a "message"; anything else is shown
    // whole, so that a mismatch can be read.
    return reply.body.is_string() ? reply.body.get<std::string>()
                                  : reply.body.value("message", reply.body.dump());
  };
  const struct {
    std::string_view command;
    Json args;
    std::string_view error;
  } cases[] = {
      {"get_docker", {{"section", "pods"}, {"offset", 0}, {"limit", 5}}, "Unknown Docker section"},
      {"docker_action", {{"action", "kill"}, {"target", "web"}}, "Unsupported Docker action"},
      {"docker_action", {{"action", "stop"}, {"target", "  "}}, "Choose a Docker resource first"},
      {"container_exec", {{"container", " "}}, "Choose a container first"},
      {"docker_logs", {{"container", ""}, {"lines", 5}}, "Choose a container first"},
      {"docker_logs",
       {{"container", "web"}, {"lines", 5}, {"since", "a\nb"}},
       "Invalid log time filter"},
      {"docker_inspect", {{"target", "web"}, {"kind", "pod"}}, "Unsupported Docker resource"},
      {"docker_inspect", {{"target", ""}, {"kind", "image"}}, "Choose a Docker resource first"},
      {"docker_pull", {{"image", " "}}, "Enter an image name"},
      {"docker_create", {{"input", {{"image", "  "}}}}, "Enter a Docker image"},
      {"compose_action", {{"path", ""}, {"action", "up"}}, "Choose a valid Compose file"},
      {"compose_action", {{"path", "/a.yml"}, {"action", "kill"}}, "Unsupported Compose action"},
      {"compose_action",
       {{"path", "/a.yml"}, {"action", "restart"}, {"service", "a;b"}},
       "Invalid service name"},
      {"compose_action",
       {{"path", "/a.yml"}, {"action", "scale"}, {"command", "3"}},
       "Enter scale as service=count"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.args.dump();
  // The counter-check: good input passes the checks and stops at the unknown server.
  EXPECT_EQ(error_of("docker_pull", {{"image", "busybox"}}), "That server no longer exists");
  // A missing image is caught while the input is being decoded and names the field, unlike the
  // blank image above, which is decoded and then refused.
  EXPECT_EQ(error_of("docker_create", {{"input", {{"name", "x"}}}}),
            "invalid args `input` for command `docker_create`: missing field `image`");
}

}  // namespace
}  // namespace qm
