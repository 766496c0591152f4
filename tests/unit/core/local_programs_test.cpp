// Running local programs without a shell: outputs and statuses in order, and a deadline that
// ends what still runs, with the programs it started.
#include "core/local_programs.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LocalPrograms, OutputsAndStatusesInTheOrderOfTheRuns) {
  const auto sh = find_program("sh");
  ASSERT_TRUE(sh);
  std::vector<ProgramRun> runs = {
      {{sh->native(), "-c", "sleep 0.2; printf slow"}, {}},
      {{sh->native(), "-c", "printf '%s' \"$GREETING\"; exit 3"}, {{"GREETING", "hello there"}}},
      {{"/nonexistent/program"}, {}},
      {{sh->native(), "-c", "cat; printf 'after stdin'"}, {}},  // stdin is /dev/null
      {{sh->native(), "-c", "head -c 2000000 /dev/zero"}, {}},
  };
  const auto outputs = run_programs(runs, Clock::now() + 10s, 2);
  ASSERT_EQ(outputs.size(), runs.size());
  EXPECT_TRUE(outputs[0].exited_with(0));
  EXPECT_EQ(outputs[0].out, "slow");
  EXPECT_TRUE(outputs[1].exited_with(3));
  EXPECT_EQ(outputs[1].out, "hello there");
  EXPECT_FALSE(outputs[2].exited) << "a program that cannot start";
  EXPECT_EQ(outputs[3].out, "after stdin");
  EXPECT_TRUE(outputs[4].exited_with(0));
  EXPECT_EQ(outputs[4].out.size(), kProgramOutputCap);
}

TEST(LocalPrograms, TheDeadlineEndsAProgramAndWhatItStarted) {
  const auto sh = find_program("sh");
  ASSERT_TRUE(sh);
  // The child that sleeps holds the output pipe open after its parent is killed.
  const auto started = Clock::now();
  const auto outputs =
      run_programs({{{sh->native(), "-c", "sleep 60 & echo $!; wait"}, {}}}, started + 300ms);
  EXPECT_LT(Clock::now() - started, 5s);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_FALSE(outputs[0].exited);
  const std::string sleeper = outputs[0].out.substr(0, outputs[0].out.find('\n'));
  ASSERT_FALSE(sleeper.empty());
  // Gone, or a zombie waiting for a parent that reaps it.
  std::ifstream stat("/proc/" + sleeper + "/stat");
  std::string pid, name, state;
  if (stat >> pid >> name >> state) {
    EXPECT_EQ(state, "Z") << "sleep " << sleeper << " still runs";
  }
}

TEST(LocalPrograms, FindsProgramsOnThePath) {
  EXPECT_TRUE(find_program("sh"));
  EXPECT_FALSE(find_program("no-such-program-here"));
  EXPECT_FALSE(find_program("/bin/sh")) << "a path is not a name";
  EXPECT_FALSE(find_program(""));
}

}  // namespace
}  // namespace qm
