// The container commands on a booted Debian 12 server with Docker 20.10 and Compose v2 (the
// docker profile): listing with paging and live figures, every action checked with the server's
// own `docker inspect`, logs, creation, exec, a Compose project through its life, quoting of
// hostile names and paths, and a login without access to the Docker socket.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "booted/screens/screen_fixture.h"
#include "core/ids.h"
#include "core/text.h"
#include "ssh/privileged.h"
#include "ssh/shell_quote.h"

namespace qm {
namespace {

using test::kSudoPasswordUser;
using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;

// Drives the container commands against a real Docker and confirms their effect with the runtime's
// own output, not by the reply alone. listing and act fill in the fields of one command and hand
// them to docker, which adds the serverId and goes through call; inspect asks the server directly,
// past the app. SetUp must finish first, because the tests start their containers from the busybox
// image. Containers have fixed names and are removed at the end of a test, since a leftover would
// clash with a later creation or change the counts.
class BootedContainers : public test::ScreenOnTestServer<test::TestServerProfile::Docker> {
 protected:
  // Polls every 0.2 seconds, for at most 90 seconds, until the image exists. Without the wait
  // docker run would try to pull it, and no registry is reachable here.
  void SetUp() override {
    ScreenOnTestServer::SetUp();
    // The busybox image is imported by a unit at boot.
    server().run(
        "timeout 90 sh -c 'until docker image inspect busybox:latest >/dev/null 2>&1; do sleep "
        "0.2; done'");
  }

  // Both arguments are quoted because the templates hold braces, spaces and double quotes.
  // Trimming removes the line feed, so results compare with plain words.
  std::string inspect(const std::string& format, const std::string& target) {
    return trim(server().run(
        fmt::format("docker inspect --format {} {}", shell_quote(format), shell_quote(target))));
  }
  // args is taken by value, so adding the serverId does not touch the caller's object.
  Result<Json> docker(const std::string& id, std::string_view command, Json args) {
    args["serverId"] = id;
    return call(command, args);
  }
  Result<Json> listing(const std::string& id, const std::string& section, int offset, int limit) {
    return docker(id, "get_docker", {{"section", section}, {"offset", offset}, {"limit", limit}});
  }
  Result<Json> act(const std::string& id, const std::string& action, const std::string& target) {
    return docker(id, "docker_action", {{"action", action}, {"target", target}});
  }
};

// A container command that ends promptly on SIGTERM: as PID 1, a plain sleep would ignore it and
// every stop would wait for Docker's ten-second kill.
constexpr const char* kIdle = "sh -c 'trap \"exit 0\" TERM; while :; do sleep 1; done'";

// The key is a parameter because images are listed under repository, while containers, volumes and
// networks have a name. The order of the items is kept.
std::vector<std::string> names_of(const Json& items, const char* key = "name") {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item[key].get<std::string>());
  return names;
}

TEST_F(BootedContainers, PagesAndLifecycle) {
  // Three containers are the smallest number that splits pages of two into a full page with more
  // to come and a shorter last page.
  server().run(fmt::format(
      "for n in 1 2 3; do docker run -d --name qm-page-$n busybox:latest {} >/dev/null; done",
      kIdle));
  const std::string id = root_profile();

  auto first = listing(id, "containers", 0, 2);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["runtime"], "docker");
  EXPECT_EQ((*first)["section"], "containers");
  ASSERT_EQ((*first)["containers"].size(), 2u);
  EXPECT_EQ((*first)["hasMore"], true);
  // The reply keeps a list for another section too, but it stays empty when that section was not
  // asked for.
  EXPECT_TRUE((*first)["images"].empty());
  const Json& running = (*first)["containers"][0];
  EXPECT_EQ(running["state"], "running");
  // Live figures change from moment to moment, so their types are checked and not their values.
  EXPECT_TRUE(running["cpuPercent"].is_number()) << running.dump();
  EXPECT_TRUE(running["memoryUsageBytes"].is_number_unsigned()) << running.dump();
  EXPECT_TRUE(running["memoryLimitBytes"].is_number_unsigned()) << running.dump();

  // Offset 2 with limit 2 leaves one of the three containers, and hasMore must turn false.
  auto rest = listing(id, "containers", 2, 2);
  ASSERT_TRUE(rest) << rest.error();
  ASSERT_EQ((*rest)["containers"].size(), 1u);
  EXPECT_EQ((*rest)["hasMore"], false);
  auto all = listing(id, "containers", 0, 60);
  ASSERT_TRUE(all) << all.error();
  EXPECT_THAT(names_of((*all)["containers"]), Contains("qm-page-2"));

  // The actions run in an order Docker accepts: a container must run to be paused and be paused to
  // be unpaused. The state is read from the server after each step.
  const std::string target = "qm-page-1";
  ASSERT_TRUE(act(id, "stop", target));
  EXPECT_EQ(inspect("{{.State.Status}}", target), "exited");
  ASSERT_TRUE(act(id, "start", target));
  EXPECT_EQ(inspect("{{.State.Status}}", target), "running");
  ASSERT_TRUE(act(id, "pause", target));
  EXPECT_EQ(inspect("{{.State.Status}}", target), "paused");
  auto paused = listing(id, "containers", 0, 60);
  ASSERT_TRUE(paused);
  for (const auto& container : (*paused)["containers"]) {
    if (container["name"] == target) {
      EXPECT_EQ(container["state"], "paused");
    }
  }
  ASSERT_TRUE(act(id, "unpause", target));
  EXPECT_EQ(inspect("{{.State.Status}}", target), "running");
  // The status reads running before and after a restart, so the start time is what proves that one
  // took place.
  const std::string started = inspect("{{.State.StartedAt}}", target);
  ASSERT_TRUE(act(id, "restart", target));
  EXPECT_EQ(inspect("{{.State.Status}}", target), "running");
  EXPECT_NE(inspect("{{.State.StartedAt}}", target), started);

  // No force flag: a running container is not removed.
  const auto refused = act(id, "rm", target);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("running"));
  ASSERT_TRUE(act(id, "stop", target));
  ASSERT_TRUE(act(id, "rm", target));
  // The name filter is a pattern, so the anchors keep it from matching a longer name such as
  // qm-page-10. The a flag includes stopped containers, which shows that the container is gone and
  // not just halted.
  EXPECT_EQ(trim(server().run("docker ps -aq --filter name=^qm-page-1$ | wc -l")), "0");

  // A hostile target stays one word: the runtime just finds no such container.
  const auto hostile = act(id, "stop", "qm it's $(touch qm-pwned)");
  ASSERT_FALSE(hostile);
  // The text comes from the runtime, so it is lowered first to make its capital letters
  // irrelevant.
  EXPECT_THAT(to_lower_ascii(hostile.error()), HasSubstr("no such container"));
  // Had a shell run the text in the target, touch would have left the file in its working folder;
  // root's home and the top folder are both looked at.
  EXPECT_EQ(server().run("ls /root/qm-pwned /qm-pwned 2>/dev/null || true"), "");
  server().run("docker rm -f qm-page-2 qm-page-3 >/dev/null");
}

TEST_F(BootedContainers, VolumesNetworksInspectAndLogs) {
  const std::string id = root_profile();
  ASSERT_TRUE(act(id, "volume-create", "qm-vol"));
  ASSERT_TRUE(act(id, "network-create", "qm-net"));
  // The container prints one line and then sleeps. The wait until that line is in the log keeps
  // the log checks below from racing the start.
  server().run(
      "docker run -d --name qm-logs busybox:latest sh -c 'echo hello-from-qm; sleep 3600' "
      ">/dev/null; timeout 30 sh -c 'until docker logs qm-logs | grep -q hello; do sleep 0.2; "
      "done'");

  auto volumes = listing(id, "volumes", 0, 60);
  ASSERT_TRUE(volumes) << volumes.error();
  EXPECT_THAT(names_of((*volumes)["volumes"]), Contains("qm-vol"));
  auto networks = listing(id, "networks", 0, 60);
  ASSERT_TRUE(networks) << networks.error();
  EXPECT_THAT(names_of((*networks)["networks"]), Contains("qm-net"));
  auto images = listing(id, "images", 0, 60);
  ASSERT_TRUE(images) << images.error();
  EXPECT_THAT(names_of((*images)["images"], "repository"), Contains("busybox"));

  // One row for each kind of object, with a field its description must contain: images are
  // identified by Id, the other three by Name.
  const struct {
    const char* kind;
    const char* target;
    const char* key;
  } kinds[] = {{"container", "qm-logs", "Name"},
               {"image", "busybox:latest", "Id"},
               {"volume", "qm-vol", "Name"},
               {"network", "qm-net", "Name"}};
  for (const auto& k : kinds) {
    auto text = docker(id, "docker_inspect", {{"target", k.target}, {"kind", k.kind}});
    ASSERT_TRUE(text) << k.kind << ": " << text.error();
    const Json parsed = Json::parse(text->get<std::string>());
    // docker inspect returns an array even for a single object, so exactly one entry is expected
    // before it is indexed.
    ASSERT_TRUE(parsed.is_array() && parsed.size() == 1) << k.kind;
    EXPECT_TRUE(parsed[0].contains(k.key)) << k.kind;
  }

  // docker logs takes a timestamp or a duration such as 60m, not these phrases, so they have to be
  // converted before they reach it.
  for (const char* since : {"today", "1 hour ago"}) {
    auto logs =
        docker(id, "docker_logs", {{"container", "qm-logs"}, {"lines", 50}, {"since", since}});
    ASSERT_TRUE(logs) << since << ": " << logs.error();
    EXPECT_THAT(logs->get<std::string>(), HasSubstr("hello-from-qm")) << since;
  }
  // The logs screen reads the same container, and a file inside it through the shell it finds.
  auto screen = docker(
      id, "get_logs",
      {{"request",
        {{"source", "container"}, {"container", "qm-logs"}, {"lines", 10}, {"since", "today"}}}});
  ASSERT_TRUE(screen) << screen.error();
  EXPECT_THAT(screen->get<std::string>(), HasSubstr("hello-from-qm"));
  // The file is written inside the container and does not exist on the host. With three lines and
  // a request for two, the reply must be the last two, b and c.
  server().run("docker exec qm-logs sh -c 'printf \"a\\nb\\nc\\n\" > /tmp/app.log'");
  auto inside = docker(id, "get_logs",
                       {{"request",
                         {{"source", "file"},
                          {"container", "qm-logs"},
                          {"filePath", "/tmp/app.log"},
                          {"lines", 2}}}});
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->get<std::string>(), "b\nc\n");

  // A time in the future filters every line out.
  auto future = docker(id, "docker_logs",
                       {{"container", "qm-logs"}, {"lines", 50}, {"since", "2099-01-01T00:00:00"}});
  ASSERT_TRUE(future) << future.error();
  EXPECT_EQ(future->get<std::string>(), "");

  // Nothing is attached to the volume or the network, so both can go while qm-logs is still
  // running.
  ASSERT_TRUE(act(id, "volume-rm", "qm-vol"));
  ASSERT_TRUE(act(id, "network-rm", "qm-net"));
  EXPECT_EQ(server().run("docker volume ls -q --filter name=^qm-vol$"), "");
  EXPECT_EQ(server().run("docker network ls -q --filter name=^qm-net$"), "");

  // No registry is reachable: the pull fails with the runtime's own words, promptly.
  auto pull = docker(id, "docker_pull", {{"image", "qm-registry.invalid/none:1"}});
  // The domain .invalid is reserved and does not resolve. The wording of the failure depends on
  // the runtime and its resolver, so the test asks just for some text.
  ASSERT_FALSE(pull);
  EXPECT_FALSE(pull.error().empty());
  server().run("docker rm -f qm-logs >/dev/null");
}

TEST_F(BootedContainers, CreateExecAndShellLessImages) {
  const std::string id = root_profile();
  server().run("mkdir -p '/srv/qm data'");
  // The blank port entry has to be skipped rather than passed on as an empty mapping. The variable
  // in the command is for the container's shell to expand, while the substitution inside its value
  // must stay plain text.
  const Json input = {{"image", "busybox:latest"},
                      {"name", "qm-created"},
                      {"command", "echo \"$GREETING\" > /data/out; sleep 3600"},
                      {"ports", {"18080:80", "  "}},
                      {"environment", {"GREETING=it's $(hostname)"}},
                      {"volumes", {"/srv/qm data:/data"}},
                      {"restartPolicy", "unless-stopped"},
                      {"memoryLimit", "64m"},
                      {"cpuLimit", "0.5"},
                      {"detached", true}};
  auto created = docker(id, "docker_create", {{"input", input}});
  ASSERT_TRUE(created) << created.error();
  const std::string container = created->get<std::string>();
  // A full container id has 64 hexadecimal digits; the short form has 12, and a line feed left at
  // the end would make it 65.
  EXPECT_EQ(container.size(), 64u);  // the new id, trimmed
  EXPECT_EQ(inspect("{{.HostConfig.RestartPolicy.Name}}", "qm-created"), "unless-stopped");
  // 64m is 64 * 1024 * 1024 = 67108864 bytes.
  EXPECT_EQ(inspect("{{.HostConfig.Memory}}", "qm-created"), "67108864");
  // Docker counts CPU time in billionths of a processor, so 0.5 becomes 500000000.
  EXPECT_EQ(inspect("{{.HostConfig.NanoCpus}}", "qm-created"), "500000000");
  // The bindings are a map from container port to a list, hence the two index steps. The mapping
  // 18080:80 names no protocol, and Docker files it under 80/tcp.
  EXPECT_EQ(
      inspect("{{(index (index .HostConfig.PortBindings \"80/tcp\") 0).HostPort}}", "qm-created"),
      "18080");
  EXPECT_THAT(inspect("{{json .Config.Env}}", "qm-created"),
              HasSubstr("GREETING=it's $(hostname)"));
  EXPECT_EQ(inspect("{{(index .Mounts 0).Source}}", "qm-created"), "/srv/qm data");
  // The container is detached, so its command may not have written yet; the wait ends once the
  // file is not empty.
  server().run("timeout 30 sh -c \"until [ -s '/srv/qm data/out' ]; do sleep 0.2; done\"");
  // The variable was expanded once inside the container, and the substitution in its value was not
  // run on the host or in the container.
  EXPECT_EQ(server().run("cat '/srv/qm data/out'"), "it's $(hostname)\n");

  auto exec = docker(id, "container_exec", {{"container", "qm-created"}});
  ASSERT_TRUE(exec) << exec.error();
  EXPECT_EQ((*exec)["shell"], "/bin/sh");
  // The command does not open a shell itself but returns the line for a terminal to run. The
  // leading exec replaces the login shell, so the session ends together with the container's
  // shell.
  EXPECT_EQ((*exec)["command"], "exec docker exec -it 'qm-created' '/bin/sh'");

  // The main process may ignore the stop signal, so the grace period is cut from ten seconds to
  // one.
  server().run("docker stop -t 1 qm-created >/dev/null");
  auto stopped = docker(id, "container_exec", {{"container", "qm-created"}});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Start the container before opening an exec shell.");

  // An image without any shell.
  server().run(
      "docker create --name qm-source busybox:latest >/dev/null && mkdir -p /tmp/nosh && "
      "docker cp qm-source:/bin/busybox /tmp/nosh/busybox && "
      "tar -C /tmp/nosh -c . | docker import -c 'CMD [\"/busybox\", \"sleep\", \"3600\"]' - "
      "qm-nosh:latest >/dev/null && docker rm qm-source >/dev/null");
  // No detached flag is given, so the command's exit status is part of the outcome. Status 127 is
  // what is returned when the program, here sh, cannot be found.
  auto shell_less = docker(id, "docker_create",
                           {{"input", {{"image", "qm-nosh:latest"}, {"command", "echo hi"}}}});
  ASSERT_FALSE(shell_less);
  // The text after the prefix comes from the runtime, so just the fixed part is compared.
  EXPECT_THAT(shell_less.error(),
              StartsWith("The image could not run the requested command through sh (exit status "
                         "127). It may be a shell-less/distroless image. Runtime detail: "));
  // Without a command the image's own CMD runs, which starts busybox directly and needs no shell.
  // The container is therefore running, and the exec below gets past the running check to the
  // search for a shell.
  auto nosh =
      docker(id, "docker_create",
             {{"input", {{"image", "qm-nosh:latest"}, {"name", "qm-nosh"}, {"detached", true}}}});
  ASSERT_TRUE(nosh) << nosh.error();
  auto no_shell = docker(id, "container_exec", {{"container", "qm-nosh"}});
  ASSERT_FALSE(no_shell);
  EXPECT_EQ(no_shell.error(),
            "No supported command shell was found in this container. It may use a distroless "
            "image.");
  // The rejected creation was given no name, so whatever remains is removed by id. With the r flag
  // xargs does nothing when the list is empty.
  server().run(
      "docker rm -f qm-created qm-nosh >/dev/null; docker ps -aq | xargs -r docker rm -f "
      ">/dev/null");
}

TEST_F(BootedContainers, ComposeProjectInAHostileFolder) {
  // The space, the quote and the substitution would each break a command line built without
  // quoting, and the substitution would leave a file behind as a trace.
  const std::string folder = "/srv/qm it's $(touch qm-pwned)";
  const std::string path = folder + "/compose.yml";
  // The quoted EOF keeps the shell from expanding anything in the file's text. The folder and the
  // path are quoted separately, because they stand outside it.
  server().run(fmt::format(
      "mkdir -p {0} && cat > {1} <<'EOF'\n"
      "services:\n"
      "  web:\n"
      "    image: busybox:latest\n"
      "    command: [\"sh\", \"-c\", \"trap 'exit 0' TERM; while :; do sleep 1; done\"]\n"
      "    environment:\n"
      "      TOKEN: never-read\n"
      "  worker:\n"
      "    image: busybox:latest\n"
      "    command: [\"sh\", \"-c\", \"trap 'exit 0' TERM; while :; do sleep 1; done\"]\n"
      "    depends_on: [web]\n"
      "EOF",
      shell_quote(folder), shell_quote(path)));
  const std::string id = root_profile();

  // Asks for the projects anew on each use, so the counts are current. It matches by path and
  // returns null when the project is not found.
  const auto find = [&]() -> Json {
    auto projects = call("get_compose_projects", {{"serverId", id}});
    EXPECT_TRUE(projects) << projects.error();
    for (const auto& project : projects.value_or(Json::array())) {
      if (project["path"] == path) return project;
    }
    return nullptr;
  };
  // extra carries the fields that just some actions need and is taken by value, so the common
  // fields are added to a copy.
  const auto compose = [&](const std::string& action, Json extra = Json::object()) {
    extra["serverId"] = id;
    extra["path"] = path;
    extra["action"] = action;
    return call("compose_action", extra);
  };
  // Counts by the label Compose puts on its containers, so the generated names do not matter.
  // Without the a flag docker ps lists running ones, so stopped containers do not count.
  const auto replicas = [&](const std::string& service) {
    return trim(server().run(
        fmt::format("docker ps -q --filter label=com.docker.compose.service={} | wc -l", service)));
  };

  Json project = find();
  ASSERT_FALSE(project.is_null());
  // The folder's name is shown unchanged, although Compose itself reduces project names to
  // lower-case letters, digits, dashes and underscores.
  EXPECT_EQ(project["name"], "qm it's $(touch qm-pwned)");
  EXPECT_THAT(project["services"], Contains("web"));
  // The project is listed before its first start, so it is found by its file and not by its
  // containers.
  EXPECT_EQ(project["running"], 0);
  // The arrow points from a service to the one it depends on.
  EXPECT_EQ(project["topology"], Json::array({"worker → web"}));
  // Just the variable's name is reported; its value must not appear in the reply.
  EXPECT_EQ(project["environment"], Json::array({"web: TOKEN"}));

  auto up = compose("up");
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(replicas("web"), "1");
  // One web and one worker container are running now.
  EXPECT_EQ(find()["running"], 2);

  auto scaled = compose("scale", {{"command", "worker=2"}});
  ASSERT_TRUE(scaled) << scaled.error();
  EXPECT_EQ(replicas("worker"), "2");

  // The container's name is generated, so its full id is looked up by the service label and used
  // for the steps below.
  const std::string web =
      trim(server().run("docker ps -q --no-trunc --filter label=com.docker.compose.service=web"));
  // As in the lifecycle test, the start time shows a restart that the status would hide.
  const std::string before = inspect("{{.State.StartedAt}}", web);
  auto restarted = compose("restart", {{"service", "web"}});
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_NE(inspect("{{.State.StartedAt}}", web), before);

  // Output of a docker exec does not reach the container's log. Writing to the standard output of
  // process 1 does, and puts in a line that is easy to find.
  server().run(fmt::format("docker exec {} sh -c 'echo compose-log-line > /proc/1/fd/1'", web));
  auto logs = compose("logs", {{"service", "web"}, {"lines", 20}, {"since", "today"}});
  ASSERT_TRUE(logs) << logs.error();
  EXPECT_THAT(logs->get<std::string>(), HasSubstr("compose-log-line"));
  for (const Json& service : {Json("web"), Json("")}) {
    auto screen = docker(
        id, "get_logs",
        {{"request",
          {{"source", "compose"}, {"composePath", path}, {"service", service}, {"lines", 50}}}});
    ASSERT_TRUE(screen) << service << ": " << screen.error();
    EXPECT_THAT(screen->get<std::string>(), HasSubstr("compose-log-line")) << service;
  }

  // The arithmetic must reach the container's shell untouched and be worked out there: 6 * 7 gives
  // 42. The apostrophe tests the quoting on the way.
  auto exec =
      compose("exec", {{"service", "web"}, {"command", "echo \"it's $((6 * 7))\"; hostname"}});
  ASSERT_TRUE(exec) << exec.error();
  EXPECT_THAT(exec->get<std::string>(), HasSubstr("it's 42"));

  auto down = compose("down");
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(replicas("web"), "0");
  // With the containers gone the command is refused with the service's name in the message, not
  // with the runtime's error.
  auto stopped = compose("exec", {{"service", "web"}, {"command", "id"}});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Start web before running a command.");
  // Looked for at the end, after the path has been through all the Compose actions above.
  EXPECT_EQ(server().run("ls /root/qm-pwned /qm-pwned 2>/dev/null || true"), "");
}

TEST_F(BootedContainers, LoginWithoutSocketAccess) {
  server().run(fmt::format("docker run -d --name qm-sudo busybox:latest {} >/dev/null", kIdle));
  // The second profile below needs this password to log in, but does not store it for sudo.
  const std::string password = server().password(kSudoPasswordUser);

  const std::string with_password = sudo_password_profile();
  auto listed = listing(with_password, "containers", 0, 60);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["runtime"], "docker");
  EXPECT_THAT(names_of((*listed)["containers"]), Contains("qm-sudo"));
  ASSERT_TRUE(act(with_password, "stop", "qm-sudo"));  // repeated through sudo
  EXPECT_EQ(inspect("{{.State.Status}}", "qm-sudo"), "exited");
  ASSERT_TRUE(act(with_password, "start", "qm-sudo"));

  // Same user and same password as before; what differs is the stored sudo password. That alone
  // turns the listing into a request for one.
  const std::string without = password_profile(kSudoPasswordUser, password);
  auto refused = listing(without, "containers", 0, 60);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSudoPasswordNeeded);
  // Exec has a message of its own, since its result is a line for a terminal and adding a sudo
  // password to the profile is not among the remedies it offers.
  auto exec = docker(without, "container_exec", {{"container", "qm-sudo"}});
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error(),
            "Container Exec requires direct access to the Docker/Podman socket or passwordless "
            "sudo. Add the SSH user to the runtime's group, enable rootless Podman, or use the "
            "server terminal with sudo.");
  server().run("docker rm -f qm-sudo >/dev/null");
}

TEST_F(BootedContainers, FollowsContainerAndComposeLogs) {
  const std::string id = root_profile();
  // The counter makes each line different and the one-second pause keeps them coming, so lines
  // written after the stream starts can be expected soon.
  constexpr const char* kBeat =
      "sh -c 'trap \"exit 0\" TERM; i=0; while :; do i=$((i+1)); echo beat-$i; sleep 1; done'";
  server().run(fmt::format("docker run -d --name qm-follow busybox:latest {} >/dev/null", kBeat));
  // Compose would replace a single dollar sign itself; the doubled one reaches the container's
  // shell as one, so the loop counts there.
  server().run(fmt::format(
      "mkdir -p /srv/qm-follow && cat > /srv/qm-follow/compose.yml <<'EOF'\n"
      "services:\n"
      "  talker:\n"
      "    image: busybox:latest\n"
      "    command: [\"sh\", \"-c\", \"trap 'exit 0' TERM; i=0; while :; do i=$$((i+1)); echo "
      "talk-$$i; sleep 1; done\"]\n"
      "EOF\n"
      "docker compose -f /srv/qm-follow/compose.yml up -d >/dev/null 2>&1"));
  // Zero lines of history are asked for, so earlier output cannot satisfy the wait below.
  const Json sources[] = {
      {{"source", "container"}, {"container", "qm-follow"}, {"lines", 0}},
      {{"source", "compose"},
       {"composePath", "/srv/qm-follow/compose.yml"},
       {"service", "talker"},
       {"lines", 0}},
  };
  for (const auto& logs : sources) {
    SCOPED_TRACE(logs.dump());
    // The two programs print different words, so a stream that follows the wrong source finds no
    // match.
    const std::string word = logs["source"] == "container" ? "beat-" : "talk-";
    // The caller chooses the session id; the same one is used to start the stream, wait for its
    // output and close it.
    const std::string stream = new_uuid_v4();
    auto started = call("start_log_stream",
                        {{"request", {{"sessionId", stream}, {"serverId", id}, {"logs", logs}}}});
    ASSERT_TRUE(started) << started.error();
    // Two new lines written after the start (no history was asked for).
    EXPECT_TRUE(events.wait(stream, [&](const std::string& output, const auto&) {
      // Counts the hits in the output it is given and resumes one character after each. Output
      // with beat-7 and beat-8 gives 2 and ends the wait.
      std::size_t count = 0;
      for (auto at = output.find(word); at != std::string::npos; at = output.find(word, at + 1)) {
        ++count;
      }
      return count >= 2;
    })) << events.output(stream);
    ASSERT_TRUE(call("close_log_stream", {{"sessionId", stream}}));
    // The reason is read after the close command has returned, and it must name a deliberate stop
    // rather than a lost stream.
    EXPECT_EQ(events.closed_reason(stream), "Live log stream stopped");
  }
  // The project is taken down first with a grace period of one second, then the single container
  // is removed by force.
  server().run(
      "docker compose -f /srv/qm-follow/compose.yml down -t 1 >/dev/null 2>&1; docker rm -f "
      "qm-follow >/dev/null");
}

}  // namespace
}  // namespace qm
