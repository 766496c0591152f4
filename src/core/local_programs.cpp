/*
 * Runs a batch of child processes from one thread, in a poll loop that starts them, drains their
 * pipes and reaps them. While a program's fd is open the loop reads from it; once the pipe ends,
 * fd becomes -1 and only waitpid is left to do. Each Running carries the index of its run, so
 * output and exit status land in the matching slot whatever order programs finish in. Programs
 * left at the deadline are reaped after the loop.
 */
#include "core/local_programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

struct Running {
  std::size_t index = 0;
  pid_t pid = -1;
  int fd = -1;  // the read end of its standard output; -1 once it ended
};

// This process's environment with `changes` applied, as "NAME=value" texts.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // The '=' has to match too: a change to HOME drops "HOME=/a" but keeps "HOMEPAGE=x".
    const bool replaced = std::ranges::any_of(changes, [&](const auto& change) {
      return text.size() > change.first.size() && text.starts_with(change.first) &&
             text[change.first.size()] == '=';
    });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : changes) entries.push_back(name + "=" + value);
  return entries;
}

// The null-terminated array posix_spawn expects; it points into `texts`, which must outlive it
// unchanged.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts one program with its standard output on a pipe; nullopt when it cannot start.
std::optional<Running> start(const ProgramRun& run, std::size_t index) {
  if (run.argv.empty()) return std::nullopt;
  std::array<int, 2> pipe_ends{};
  // Close-on-exec, so that programs started meanwhile on other threads do not hold it open.
  if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 is not close-on-exec, so descriptor 1 survives exec while the original
  // pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // Blocked and ignored signals are inherited through exec, so both are reset here for the child.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 means a new group whose id is the child's pid; the kill of -pid at the deadline relies
  // on it.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> arguments = run.argv;
  std::vector<std::string> environment = environment_with(run.environment);
  auto argv = pointers_to(arguments);
  auto envp = pointers_to(environment);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_ends[1]);
  // The parent's write end must be closed by now, or read would never see the pipe end.
  if (error != 0) {
    ::close(pipe_ends[0]);
    return std::nullopt;
  }
  return Running{index, pid, pipe_ends[0]};
}

// Death by a signal leaves the record at its defaults.
void record_exit(int status, ProgramOutput& output) {
  if (WIFEXITED(status)) {
    output.exited = true;
    output.exit_status = WEXITSTATUS(status);
  }
}

// Reads what is there; false once the pipe has ended.
bool read_some(int fd, std::string& out) {
  std::array<char, 16384> buffer{};
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  if (got == 0) return false;
  // Bytes past the cap are read and dropped, so the child does not block on a full pipe. With
  // 1,048,000 bytes held, room is 576, and a read of 16,384 adds just those.
  const auto room = kProgramOutputCap - std::min(kProgramOutputCap, out.size());
  out.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
  return true;
}

}  // namespace

std::vector<ProgramOutput> run_programs(const std::vector<ProgramRun>& runs,
                                        Clock::time_point deadline, std::size_t parallel) {
  std::vector<ProgramOutput> outputs(runs.size());
  std::vector<Running> running;
  std::size_t next = 0;
  parallel = std::max<std::size_t>(parallel, 1);
  while (next < runs.size() || !running.empty()) {
    while (running.size() < parallel && next < runs.size() && Clock::now() < deadline) {
      if (auto started = start(runs[next], next)) running.push_back(*started);
      // Moves on after a failed start too: that slot keeps its default record.
      ++next;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;

    // Wait for output; a program whose output has ended is looked at again every few
    // milliseconds until it has exited.
    std::vector<pollfd> waiting;
    for (const auto& program : running) {
      if (program.fd >= 0) waiting.push_back({program.fd, POLLIN, 0});
    }
    // Rounded up, since 0.4 ms cut to 0 would make poll spin until the deadline.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (waiting.size() < running.size()) wait = std::min(wait, std::chrono::milliseconds(5));
    ::poll(waiting.data(), waiting.size(), static_cast<int>(wait.count()));
    for (const auto& ready : waiting) {
      // A hang-up can come without POLLIN, so any event leads to a read, which then finds the end.
      if (ready.revents == 0) continue;
      auto program = std::ranges::find(running, ready.fd, &Running::fd);
      if (!read_some(program->fd, outputs[program->index].out)) {
        ::close(program->fd);
        program->fd = -1;
      }
    }
    // Output can end before the program does: a 0 from waitpid keeps it for the next round, and an
    // error drops it with no exit recorded.
    std::erase_if(running, [&](const Running& program) {
      if (program.fd >= 0) return false;
      int status = 0;
      const pid_t done = ::waitpid(program.pid, &status, WNOHANG);
      if (done == 0) return false;
      if (done == program.pid) record_exit(status, outputs[program.index]);
      return true;
    });
  }
  // Past the deadline: what still runs is ended, with everything it started.
  for (const auto& program : running) {
    int status = 0;
    // A program whose output ended and which has exited since the last check keeps its real
    // status.
    if (program.fd < 0 && ::waitpid(program.pid, &status, WNOHANG) == program.pid) {
      record_exit(status, outputs[program.index]);
      continue;
    }
    ::kill(-program.pid, SIGKILL);
    while (::waitpid(program.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (program.fd >= 0) ::close(program.fd);
  }
  return outputs;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view folders(path);
  while (true) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // Empty $PATH entries, which shells read as the current folder, are skipped.
    if (!folder.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat info {};
      // Folders can pass X_OK as well, hence the regular-file test; stat follows links, so a link
      // to a program counts.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

}  // namespace qm
