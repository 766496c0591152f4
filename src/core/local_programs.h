// Running programs on this computer and reading what they print, without a shell in between:
//
//   const auto ssh = find_program("ssh");
//   auto outputs = run_programs({{{ssh->native(), "-G", "--", alias}}}, deadline);
//   if (outputs[0].exited_with(0)) read(outputs[0].out);
//
// Each program starts in a process group of its own, with standard input and standard error on
// /dev/null, and at most `parallel` run at once. A program still running at the deadline is killed
// together with whatever it started, so a hung child never holds the caller. Nothing here fails:
// a program that could not start or was killed says so in its output record.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

struct ProgramRun {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // Variables set (or replaced) in the program's environment; the rest is this process's own.
  std::vector<std::pair<std::string, std::string>> environment;
};

struct ProgramOutput {
  bool exited = false;  // false: it could not start, or it was killed at the deadline
  int exit_status = -1;
  std::string out;  // standard output, at most kProgramOutputCap bytes

  bool exited_with(int status) const { return exited && exit_status == status; }
};

inline constexpr std::size_t kProgramOutputCap = 1 << 20;

// The outputs in the order of `runs`.
[[nodiscard]] std::vector<ProgramOutput> run_programs(
    const std::vector<ProgramRun>& runs, std::chrono::steady_clock::time_point deadline,
    std::size_t parallel = 8);

// The first executable file called `name` in the folders of $PATH.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace qm
