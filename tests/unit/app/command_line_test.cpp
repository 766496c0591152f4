// The executable's own options, run as a user would: what --version, --help and a mistake print,
// and how the process ends. None of them needs a display or touches the data folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace qm {
namespace {

#ifdef QM_BINARY
// What one run of the program left behind; code is -1 when the process did not exit by itself, for
// example after a signal.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the binary through the shell and collects both outputs. popen gives a pipe for standard
// output alone, so standard error goes to err_file, which is read back afterwards and removed.
Outcome run(const std::string& arguments, const std::string& err_file) {
  // The empty display variables and the data folder that does not exist make a run that needs
  // either one show up here. The arguments are not quoted, so the shell splits "--serve --port
  // 70000" into three words.
  const std::string command =
      "DISPLAY= WAYLAND_DISPLAY= XDG_DATA_HOME=/nonexistent/qm-cli " QM_BINARY " " + arguments +
      " 2>" + err_file;
  FILE* pipe = ::popen(command.c_str(), "r");
  Outcome result{-1, {}, {}};
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) result.out += buffer.data();
  // pclose waits for the process to end, so err_file is complete before it is read below.
  const int status = ::pclose(pipe);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (FILE* err = std::fopen(err_file.c_str(), "r")) {
    while (std::fgets(buffer.data(), buffer.size(), err)) result.err += buffer.data();
    std::fclose(err);
  }
  std::remove(err_file.c_str());
  return result;
}

TEST(CommandLine, VersionHelpAndMistakes) {
  const std::string err_file = ::testing::TempDir() + "qm-cli-stderr";

  const Outcome version = run("--version", err_file);
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "Quillmere " QM_VERSION "\n");
  EXPECT_EQ(version.err, "");

  for (const char* help_option : {"--help", "-h"}) {
    const Outcome help = run(help_option, err_file);
    EXPECT_EQ(help.code, 0) << help_option;
    EXPECT_TRUE(help.out.starts_with("Usage: quillmere [--serve [--port N]]\n")) << help.out;
    for (const char* option : {"--serve", "--port N", "--version", "--help"}) {
      EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
  }

  // Mistakes end with code 2 and write to standard error alone. 70000 is past 65535, and a --port
  // without a value gets the same message.
  const struct {
    const char* arguments;
    const char* message;
  } mistakes[] = {
      {"--bogus", "Unknown option --bogus; quillmere --help lists the options.\n"},
      {"--serve --port 70000", "The port must be a number from 1 to 65535.\n"},
      {"--serve --port", "The port must be a number from 1 to 65535.\n"},
  };
  for (const auto& mistake : mistakes) {
    const Outcome wrong = run(mistake.arguments, err_file);
    EXPECT_EQ(wrong.code, 2) << mistake.arguments;
    EXPECT_EQ(wrong.out, "") << mistake.arguments;
    EXPECT_EQ(wrong.err, mistake.message) << mistake.arguments;
  }
}
#endif

}  // namespace
}  // namespace qm
