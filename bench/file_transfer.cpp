// What moving files costs, next to OpenSSH's sftp (batch mode) and scp on the same loopback sshd.
//
//   scripts/bench.sh file_transfer [MiB] [files] [rounds]
//
// Starts its own sshd on 127.0.0.1 (as the tests do; run as root) and prints:
//   - one file of MiB (default 512) up and down, `rounds` times (default 5) in turns:
//     upload_path / download_path against `sftp -b` put / get and `scp`, median MB/s, and the
//     CPU time the client side spent per GB (this process; the tool and its ssh);
//   - a folder of 10,000 files of 4 KiB up and down, against `sftp -r`, in seconds;
//   - list_remote_files on a folder of 5,000 entries, end to end through use_connection, in ms.
// Targets: at least OpenSSH's throughput each way; listing under 150 ms.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "bench_server.h"
#include "bench_support.h"
#include "core/events.h"
#include "files/remote_files.h"
#include "files/transfers.h"
#include "ssh/server_call.h"

using namespace qm::bench;
namespace fs = std::filesystem;

namespace {

class Silent : public qm::EventSink {
 public:
  void emit(std::string_view, qm::Json) override {}
};

void make_file(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7919 % 251);
  for (std::size_t done = 0; done < bytes; done += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10'000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  TrustedServer bench;
  auto [state, id] = root_profile(bench);
  Silent events;
  const fs::path work = bench.home.path() / "work";
  const fs::path remote = work / "remote";
  const fs::path local = work / "local";
  fs::create_directories(remote);
  fs::create_directories(local);
  const std::vector<std::string> ssh_options = {
      "-o", "BatchMode=yes",
      "-o", "UserKnownHostsFile=" + bench.known_hosts.string(),
      "-i", bench.server.client_key().string(),
      "-P", std::to_string(bench.server.port())};
  const auto openssh = [&](std::string tool, std::vector<std::string> tail,
                           const std::string& batch = {}) {
    std::vector<std::string> cmd = {tool};
    cmd.insert(cmd.end(), ssh_options.begin(), ssh_options.end());
    if (!batch.empty()) {
      std::ofstream(work / "batch") << batch;
      cmd.insert(cmd.end(), {"-b", (work / "batch").string()});
    }
    cmd.insert(cmd.end(), tail.begin(), tail.end());
    require(run_process(cmd) == 0, tool + " failed");
  };
  const auto upload = [&](const fs::path& from, const fs::path& to) {
    auto done = qm::upload_path(*state, events, {id, from.string(), to.string(), true, {}});
    require(done.has_value(), done ? "" : done.error());
  };
  const auto download = [&](const fs::path& from, const fs::path& to) {
    auto done = qm::download_path(*state, events, {id, from.string(), to.string(), {}});
    require(done.has_value(), done ? "" : done.error());
  };
  const std::string host = "root@127.0.0.1";

  const std::size_t bytes = mib << 20;
  make_file(local / "big.bin", bytes);
  const double mb = static_cast<double>(bytes) / 1e6;
  // One contender's rate in MB/s and the CPU seconds its client side spent (this process for
  // Quillmere, the tool and its ssh for OpenSSH).
  struct Sample {
    double rate = 0;
    double cpu = 0;
  };
  const auto cpu_seconds = [](int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const auto sample = [&](int who, auto&& once) {
    const double cpu_before = cpu_seconds(who);
    const double ms = time_ms(once);
    return Sample{mb / (ms / 1000.0), cpu_seconds(who) - cpu_before};
  };
  // In turns, round after round, so a change of load weighs on every contender alike.
  std::map<std::string, std::vector<Sample>> samples;
  for (int round = 0; round < rounds; ++round) {
    samples["upload"].push_back(sample(RUSAGE_SELF, [&] { upload(local / "big.bin", remote); }));
    samples["sftp put"].push_back(sample(RUSAGE_CHILDREN, [&] {
      openssh(
          "sftp", {host},
          fmt::format("put {} {}\n", (local / "big.bin").string(), (remote / "p.bin").string()));
    }));
    samples["scp put"].push_back(sample(RUSAGE_CHILDREN, [&] {
      openssh("scp", {(local / "big.bin").string(), host + ":" + (remote / "s.bin").string()});
    }));
    samples["download"].push_back(
        sample(RUSAGE_SELF, [&] { download(remote / "big.bin", local / "down.bin"); }));
    samples["sftp get"].push_back(sample(RUSAGE_CHILDREN, [&] {
      openssh(
          "sftp", {host},
          fmt::format("get {} {}\n", (remote / "big.bin").string(), (local / "g.bin").string()));
    }));
    samples["scp get"].push_back(sample(RUSAGE_CHILDREN, [&] {
      openssh("scp", {host + ":" + (remote / "big.bin").string(), (local / "s.bin").string()});
    }));
    require(fs::file_size(local / "down.bin") == bytes, "the download is incomplete");
    for (const fs::path& made : {remote / "big.bin", remote / "p.bin", remote / "s.bin",
                                 local / "down.bin", local / "g.bin", local / "s.bin"}) {
      fs::remove(made);
    }
  }
  const auto medians = [&](const std::string& name) {
    std::vector<double> rates;
    std::vector<double> cpu;
    for (const auto& one : samples[name]) {
      rates.push_back(one.rate);
      cpu.push_back(one.cpu / (mb / 1000.0));
    }
    return std::pair{median(rates), median(cpu)};
  };
  fmt::print(
      "one file of {} MiB, {} rounds in turns: median MB/s (higher is better) and client "
      "CPU seconds per GB\n",
      mib, rounds);
  for (const auto& [ours, theirs] :
       {std::pair<std::string, std::vector<std::string>>{"upload", {"sftp put", "scp put"}},
        {"download", {"sftp get", "scp get"}}}) {
    const auto [rate, cpu] = medians(ours);
    std::string line = fmt::format("  {:9} Quillmere {:6.1f} ({:.2f} s/GB)", ours, rate, cpu);
    for (const auto& name : theirs) {
      const auto [other, other_cpu] = medians(name);
      line +=
          fmt::format("   {} {:6.1f} ({:.2f} s/GB, {:.2f}x)", name, other, other_cpu, rate / other);
    }
    fmt::print("{}\n", line);
  }

  const fs::path tree = local / "tree";
  fs::create_directories(tree);
  const std::string small(4096, 'q');
  for (int i = 0; i < files; ++i) std::ofstream(tree / fmt::format("f{:05}", i)) << small;
  fmt::print("a folder of {} files of 4 KiB, seconds (lower is better)\n", files);
  const double tree_up = time_ms([&] { upload(tree, remote / "tree"); });
  const double sftp_up = time_ms([&] {
    openssh("sftp", {host},
            fmt::format("put -r {} {}\n", tree.string(), (remote / "sftp-tree").string()));
  });
  fmt::print("  upload    Quillmere {:7.2f}   sftp -r {:7.2f}\n", tree_up / 1000, sftp_up / 1000);
  const double tree_down = time_ms([&] { download(remote / "tree", local / "got"); });
  const double sftp_down = time_ms([&] {
    openssh(
        "sftp", {host},
        fmt::format("get -r {} {}\n", (remote / "tree").string(), (local / "sftp-got").string()));
  });
  fmt::print("  download  Quillmere {:7.2f}   sftp -r {:7.2f}\n", tree_down / 1000,
             sftp_down / 1000);

  const fs::path folder = remote / "tree";
  const double listing = median_ms(2, 15, [&] {
    auto page = qm::use_connection(*state, id, std::nullopt, [&](qm::ServerCall& call) {
      return qm::list_remote_files(call, {folder.string(), false, 0, 5000});
    });
    require(page.has_value(), page ? "" : page.error());
  });
  fmt::print("list_remote_files, {} entries: {:.1f} ms median (target under 150 ms)\n",
             std::min(files, 5000), listing);
  return 0;
}
