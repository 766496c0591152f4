// What unlocking the credential vault costs, next to one Argon2id derivation by the reference
// `argon2` command-line tool with the same parameters.
//
// The derivation is meant to be the whole price of an unlock: the file is small, so reading,
// decrypting and decoding it should vanish next to 64 MiB of Argon2id. The target below says so.
// An unlock that reads with read_vault and then derives the key again for later writes pays for
// two derivations; read_vault_with_key pays for one, and is what an unlock calls.
//
// Each run times every contender in turn, so a busy machine slows them all alike; both the wall
// clock and the CPU time (the tool's from wait4) are shown, and the verdict uses CPU time, which
// other work on the machine disturbs least.
//
//   scripts/bench.sh vault_unlock [runs]      (default 5 runs of each)
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vault/vault_file.h"

namespace {

using qm::bench::median;
namespace fs = std::filesystem;

constexpr std::string_view kPassword = "bench master password";
// ASCII, because the argon2 tool takes its salt as a command-line word.
constexpr std::string_view kSaltText = "quillmere-bench!";
constexpr double kTargetRatio = 1.10;

template <class T>
T check(qm::Result<T> result) {
  if (!result) throw std::runtime_error(result.error());
  return std::move(*result);
}

void check(const qm::Result<>& result) {
  if (!result) throw std::runtime_error(result.error());
}

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
};

double ms_of(const timeval& tv) {
  return tv.tv_sec * 1e3 + tv.tv_usec / 1e3;
}

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Times one call made in this process.
Timing time_here(const std::function<void()>& body) {
  auto wall = std::chrono::steady_clock::now();
  double cpu = process_cpu_ms();
  body();
  return {
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count(),
      process_cpu_ms() - cpu};
}

// Runs `argon2 SALT -id -t 3 -m 16 -p 1 -l 32 -r` (-m 16 is 2^16 KiB) with the password on
// standard input and returns the hex key it prints; `timing` gets what the run cost, start-up
// included, as it would for anyone calling the tool.
std::string argon2_tool_key(std::string_view password, Timing* timing = nullptr) {
  auto wall = std::chrono::steady_clock::now();
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string salt(kSaltText);
  std::vector<std::string> args = {"argon2", salt, "-id", "-t", "3",  "-m",
                                   "16",     "-p", "1",   "-l", "32", "-r"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "argon2", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) throw std::runtime_error("cannot run argon2 (Debian package argon2)");
  (void)!::write(in[1], password.data(), password.size());
  ::close(in[1]);
  std::string output;
  char buffer[256];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (timing) {
    timing->wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
    timing->cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("argon2 failed");
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output;
}

std::string hex(const qm::VaultKey& key) {
  std::string text;
  for (std::size_t i = 0; i < key.size(); ++i) text += fmt::format("{:02x}", key.data()[i]);
  return text;
}

}  // namespace

int main(int argc, char** argv) try {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  std::string folder_pattern = (fs::temp_directory_path() / "quillmere-bench-XXXXXX").string();
  if (!::mkdtemp(folder_pattern.data())) throw std::runtime_error("mkdtemp failed");
  fs::path folder = folder_pattern;
  fs::path vault = folder / "quillmere.credentials";

  qm::VaultSalt salt{};
  std::copy(kSaltText.begin(), kSaltText.end(), salt.begin());
  qm::VaultKey key = check(qm::derive_vault_key(kPassword, salt));
  qm::SecretsMap secrets;
  for (int i = 0; i < 20; ++i) {
    qm::ServerSecrets s;
    s.password = fmt::format("password number {}", i);
    s.sudo_password = fmt::format("sudo password number {}", i);
    secrets.emplace(fmt::format("00000000-0000-4000-8000-{:012}", i), std::move(s));
  }
  check(qm::write_vault(vault, secrets, key, salt));

  // Same parameters, or the comparison means nothing.
  if (argon2_tool_key(kPassword) != hex(key)) {
    throw std::runtime_error("the argon2 tool derived a different key: parameters differ");
  }

  struct Contender {
    std::string name;
    std::function<Timing()> run;
    std::vector<double> wall{};
    std::vector<double> cpu{};
  };
  std::vector<Contender> contenders = {
      {"argon2 tool, one derivation",
       [] {
         Timing t;
         (void)argon2_tool_key(kPassword, &t);
         return t;
       }},
      {"derive_vault_key",
       [&] { return time_here([&] { (void)check(qm::derive_vault_key(kPassword, salt)); }); }},
      {"unlock as read_vault + derive_vault_key",
       [&] {
         return time_here([&] {
           auto contents = check(qm::read_vault(vault, kPassword));
           (void)check(qm::derive_vault_key(kPassword, contents.salt));
         });
       }},
      {"unlock as read_vault_with_key",
       [&] { return time_here([&] { (void)check(qm::read_vault_with_key(vault, kPassword)); }); }},
  };
  for (int i = 0; i < runs; ++i) {
    for (auto& c : contenders) {
      Timing t = c.run();
      c.wall.push_back(t.wall_ms);
      c.cpu.push_back(t.cpu_ms);
    }
  }

  double tool_wall = median(contenders[0].wall);
  double tool_cpu = median(contenders[0].cpu);
  fmt::print("Vault unlock, median of {} interleaved runs (Argon2id 64 MiB, 3 passes, 1 lane)\n",
             runs);
  fmt::print("  {:<40} {:>10} {:>7} {:>10} {:>7}\n", "", "wall ms", "ratio", "CPU ms", "ratio");
  for (const auto& c : contenders) {
    double wall = median(c.wall);
    double cpu = median(c.cpu);
    bool is_tool = &c == &contenders[0];
    fmt::print("  {:<40} {:>10.1f} {:>6.2f}x {:>10.1f} {:>6.2f}x  {}\n", c.name, wall,
               wall / tool_wall, cpu, cpu / tool_cpu,
               is_tool                          ? "(reference)"
               : cpu / tool_cpu <= kTargetRatio ? "within target"
                                                : "OVER TARGET");
  }
  fmt::print(
      "Target: an unlock costs no more than one argon2 tool derivation + 10% "
      "(CPU {:.1f} ms, wall {:.1f} ms)\n",
      tool_cpu * kTargetRatio, tool_wall * kTargetRatio);

  fs::remove_all(folder);
  return 0;
} catch (const std::exception& e) {
  fmt::print(stderr, "bench_vault_unlock: {}\n", e.what());
  return 1;
}
