// The file commands through the command table, as the page calls them, against the loopback
// OpenSSH server. That server is this machine, so a test prepares and checks the "remote" side
// with the local file system.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "app/server_commands.h"
#include "app/startup.h"
#include "core/dispatcher.h"
#include "core/events.h"
#include "core/task_runtime.h"
#include "integration/ssh/ssh_test_env.h"
#include "ssh/connections.h"
#include "support/root_draft.h"
#include "support/temp_dir.h"

namespace qm::test {

// Keeps the "transfer-progress" events; `on_progress` may act on each as it arrives.
class RecordedEvents : public EventSink {
 public:
  void emit(std::string_view event, Json payload) override {
    if (event != "transfer-progress") return;
    std::function<void(const Json&)> hook;
    {
      std::lock_guard lock(m_mutex);
      m_progress.push_back(payload);
      hook = on_progress;
    }
    if (hook) hook(payload);
  }
  std::vector<Json> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_progress, {});
  }
  std::function<void(const Json&)> on_progress;

 private:
  std::mutex m_mutex;
  std::vector<Json> m_progress;
};

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() : state(start_up(data.path()).value()), dispatcher(runtime) {
    register_commands(dispatcher, *state, events);
    server_id = save_server(*state, root_key_draft("files", server)).value().server.id;
    // The test server's accounts reach the test's folders.
    std::filesystem::permissions(remote.path(), std::filesystem::perms::all);
  }
  ~FilesTest() override { drop_all_connections(); }

  Reply invoke(const std::string& command, Json args) {
    if (!args.contains("serverId")) args["serverId"] = server_id;
    return dispatcher.call(command, args.dump());
  }
  // The error text of a failed call (the message of a "message" error object).
  std::string error_of(const Reply& reply) {
    EXPECT_FALSE(reply.ok) << reply.body.dump();
    if (reply.body.is_object() && reply.body.contains("message")) {
      return reply.body["message"].get<std::string>();
    }
    return reply.body.dump();
  }

  std::filesystem::path at(const std::string& name) const { return remote.path() / name; }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  }
  // Names in a folder that contain `part` (staging and temporary files).
  static std::vector<std::string> names_with(const std::filesystem::path& folder,
                                             const std::string& part) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const auto name = entry.path().filename().string();
      if (name.find(part) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }

  SshServer& server = SshServer::shared();
  SshTestEnv env{server};
  TempDir data;
  TempDir remote;
  std::unique_ptr<AppState> state;
  RecordedEvents events;
  TaskRuntime runtime;
  Dispatcher dispatcher;
  std::string server_id;
};

}  // namespace qm::test
