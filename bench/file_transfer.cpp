// What moving files costs, next to OpenSSH's sftp (batch mode) and scp on the same loopback sshd.
//
//   scripts/bench.sh file_transfer [MiB] [files]
//
// Starts its own sshd on 127.0.0.1 (as the tests do; run as root) and prints:
//   - one file of MiB (default 512) up and down: upload_path / download_path against
//     `sftp -b` put / get and `scp`, in MB/s;
//   - a folder of 10,000 files of 4 KiB up and down, against `sftp -r`, in seconds;
//   - list_remote_files on a folder of 5,000 entries, end to end through use_connection, in ms.
// Targets: at least OpenSSH's throughput each way; listing under 150 ms.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  const auto rate = [&](double ms) { return mb / (ms / 1000.0); };
  fmt::print("one file of {} MiB, MB/s (higher is better)\n", mib);
  const double up = time_ms([&] { upload(local / "big.bin", remote); });
  const double sftp_put = time_ms([&] {
    openssh("sftp", {host},
            fmt::format("put {} {}\n", (local / "big.bin").string(), (remote / "p.bin").string()));
  });
  const double scp_put = time_ms([&] {
    openssh("scp", {(local / "big.bin").string(), host + ":" + (remote / "s.bin").string()});
  });
  fmt::print("  upload    Quillmere {:7.1f}   sftp put {:7.1f}   scp {:7.1f}\n", rate(up),
             rate(sftp_put), rate(scp_put));
  const double down = time_ms([&] { download(remote / "big.bin", local / "down.bin"); });
  const double sftp_get = time_ms([&] {
    openssh("sftp", {host},
            fmt::format("get {} {}\n", (remote / "big.bin").string(), (local / "g.bin").string()));
  });
  const double scp_get = time_ms([&] {
    openssh("scp", {host + ":" + (remote / "big.bin").string(), (local / "s.bin").string()});
  });
  fmt::print("  download  Quillmere {:7.1f}   sftp get {:7.1f}   scp {:7.1f}\n", rate(down),
             rate(sftp_get), rate(scp_get));
  for (const char* name : {"big.bin", "p.bin", "s.bin"}) fs::remove(remote / name);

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
