// Uploads and downloads of files and folder trees: events, conflicts, staging names,
// cancellation and a server that goes away.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "integration/files/files_test_env.h"
#include "ssh/operations.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::FilesTest;
using testing::IsEmpty;

// Runs uploads and downloads through `invoke` and compares the files on both sides, the reply and
// the progress events. The server shares this machine's disk, so `at(...)` reaches the remote side
// directly, and `local` is the other side. `events` collects what a transfer reports; `take()`
// hands that over and empties it, so a test that counts events clears earlier ones first.
// `events.on_progress` runs in the middle of a transfer and lets a test cancel it, change a file
// or end the server's sessions at a known point; it stays set until it is replaced.
class Transfers : public FilesTest {
 protected:
  // `operation` is the id that cancel_operation takes, so a test that cancels must give the same
  // id to both. `remote_folder` receives the contents of a local folder, or a single file under
  // its own name.
  Reply upload(const fs::path& local, const fs::path& remote_folder, bool overwrite,
               const std::string& operation = "upload") {
    return invoke("upload_path", {{"localPath", local.string()},
                                  {"remotePath", remote_folder.string()},
                                  {"overwrite", overwrite},
                                  {"operationId", operation}});
  }
  // For a file, `local` is the new file's own path; for a folder it is the parent, and the tree
  // appears below it under its remote name.
  Reply download(const fs::path& remote_path, const fs::path& local,
                 const std::string& operation = "download") {
    return invoke("download_path", {{"remotePath", remote_path.string()},
                                    {"localPath", local.string()},
                                    {"operationId", operation}});
  }
  // A sparse file: big, and quick to make and to read.
  static void make_big(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ASSERT returns from this helper alone, which is why the helper returns void; the calling
    // test runs on with the failure recorded.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  // Cancels `operation` once a transfer has moved `bytes`.
  void cancel_after(std::uint64_t bytes, const std::string& operation) {
    // The hook outlives this call, so it copies its arguments. The flag sits behind a shared
    // pointer to keep the lambda copyable, which an atomic member would prevent; copies share the
    // one flag, and exchange lets a single event cancel.
    events.on_progress = [bytes, operation,
                          fired = std::make_shared<std::atomic<bool>>()](const Json& event) {
      if (event["completedBytes"].get<std::uint64_t>() >= bytes && !fired->exchange(true)) {
        (void)cancel_operation(operation);
      }
    };
  }

  test::TempDir local;
};

TEST_F(Transfers, UploadsAFolderTreeIntoTheDestinationWithProgress) {
  const fs::path proj = local.path() / "proj";
  write(proj / "a.txt", std::string(300'000, 'a'));
  write(proj / "sub/b.txt", "b");
  write(proj / "sub/deeper/c.txt", "");
  fs::create_directories(proj / "empty/also-empty");
  fs::create_symlink(proj / "a.txt", proj / "link-to-a");
  fs::create_symlink(proj / "nowhere", proj / "dangling");
  fs::create_directory_symlink(proj / "sub", proj / "link-to-sub");
  // Opening a pipe that nobody writes to would block, so the upload has to recognise and skip it.
  ASSERT_EQ(::mkfifo((proj / "pipe").c_str(), 0644), 0);

  // `srv` does not exist yet, and the contents of `proj` land directly in it, not in srv/proj.
  const auto reply = upload(proj, at("srv"), false);
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  EXPECT_EQ(read(at("srv/a.txt")), std::string(300'000, 'a'));
  EXPECT_EQ(read(at("srv/sub/b.txt")), "b");
  EXPECT_TRUE(fs::is_regular_file(at("srv/sub/deeper/c.txt")));
  EXPECT_TRUE(fs::is_directory(at("srv/empty/also-empty")));
  EXPECT_EQ(read(at("srv/link-to-a")), std::string(300'000, 'a'));
  // symlink_status looks at the entry itself; following a dangling link would report it absent
  // even if it had been made.
  for (const char* left_out : {"dangling", "link-to-sub", "pipe"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("srv") / left_out))) << left_out;
  }
  EXPECT_THAT(names_with(at("srv"), "quillmere"), IsEmpty());

  const auto progress = events.take();
  ASSERT_GE(progress.size(), 3u);
  const Json& start = progress.front();
  EXPECT_EQ(start["direction"], "upload");
  EXPECT_EQ(start["path"], proj.string());
  EXPECT_EQ(start["totalFiles"], 3);  // links are not counted
  EXPECT_EQ(start["totalBytes"], 300'001);
  EXPECT_EQ(start["completedBytes"], 0);
  EXPECT_EQ(start["done"], false);
  std::uint64_t last = 0;
  // Leaves out the first and last events. In between, each event must add something, and at most
  // 128 KiB, so the 300,000 bytes of a.txt need at least three.
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    const auto bytes = progress[i]["completedBytes"].get<std::uint64_t>();
    EXPECT_GT(bytes, last);
    EXPECT_LE(bytes - last, 131'072u);
    last = bytes;
  }
  const Json& final = progress.back();
  EXPECT_EQ(final, reply.body);
  EXPECT_EQ(final["done"], true);
  EXPECT_EQ(final["error"], nullptr);
  EXPECT_EQ(final["path"], proj.string());
  EXPECT_EQ(final["completedFiles"], 4);  // the link's content went too
  EXPECT_EQ(final["transferId"], start["transferId"]);
}

TEST_F(Transfers, ConflictsAreListedAndReplacedOnlyWhenAsked) {
  const fs::path proj = local.path() / "proj";
  // Seven conflicts are more than the five paths a refusal lists, so `count` and the length of
  // `paths` differ.
  for (int i = 0; i < 7; ++i) {
    write(proj / ("f" + std::to_string(i)), "new");
    write(at("srv/f" + std::to_string(i)), "old");
  }
  write(proj / "fresh", "new");
  fs::permissions(at("srv/f3"), static_cast<fs::perms>(0751));

  const auto refused = upload(proj, at("srv"), false);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.body["kind"], "uploadConflict") << refused.body.dump();
  EXPECT_EQ(refused.body["count"], 7);
  EXPECT_EQ(refused.body["paths"].size(), 5u);
  EXPECT_THAT(refused.body["paths"][0].get<std::string>(),
              testing::StartsWith(at("srv/f").string()));
  EXPECT_FALSE(fs::exists(at("srv/fresh"))) << "nothing is uploaded";
  EXPECT_EQ(read(at("srv/f0")), "old");
  // A refusal still ends in an event with `done`, unlike a missing local source in the next test,
  // which sends none.
  EXPECT_EQ(events.take().back()["done"], true);

  ASSERT_TRUE(upload(proj, at("srv"), true).ok);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(read(at("srv/f" + std::to_string(i))), "new");
  EXPECT_EQ(mode_of(at("srv/f3")), 0751u);
  EXPECT_EQ(read(at("srv/fresh")), "new");

  // One file onto one that exists.
  const auto single = upload(proj / "f1", at("srv"), false);
  EXPECT_EQ(single.body["count"], 1);
  EXPECT_EQ(single.body["paths"], Json::array({at("srv/f1").string()}));
  EXPECT_THAT(names_with(at("srv"), "quillmere"), IsEmpty());
}

TEST_F(Transfers, CancellingAnUploadLeavesTheServerAsItWas) {
  make_big(local.path() / "big.bin", 200'000'000);
  write(at("srv/big.bin"), "the old one");
  // A tenth of the file: far enough in for data to be staged, with plenty left when the
  // cancellation arrives.
  cancel_after(20'000'000, "cancel-upload");
  const auto reply = upload(local.path() / "big.bin", at("srv"), true, "cancel-upload");
  EXPECT_EQ(error_of(reply), "Operation cancelled");
  // `overwrite` is on, so the old file survives because the new bytes went to another name first,
  // not because of the conflict check.
  EXPECT_EQ(read(at("srv/big.bin")), "the old one");
  EXPECT_THAT(names_with(at("srv"), "quillmere"), IsEmpty());
  const Json final = events.take().back();
  EXPECT_EQ(final["error"], "Operation cancelled");
  // Back to 0 although at least 20,000,000 was reported on the way: the unfinished file does not
  // count.
  EXPECT_EQ(final["completedBytes"], 0);
  EXPECT_EQ(final["totalBytes"], 200'000'000);

  EXPECT_EQ(error_of(upload(local.path() / "missing", at("srv"), false)),
            "The local upload source does not exist");
  EXPECT_THAT(events.take(), IsEmpty()) << "no transfer began";
}

TEST_F(Transfers, DownloadsFilesAndFoldersWithoutReplacingAnything) {
  write(at("tree/a.txt"), std::string(200'000, 'a'));
  write(at("tree/sub/b.txt"), "b");
  fs::create_directories(at("tree/empty"));
  write(at("empty.txt"), "");

  const fs::path into = local.path() / "new/nested";
  auto folder = download(at("tree"), into);
  ASSERT_TRUE(folder.ok) << folder.body.dump();
  EXPECT_EQ(read(into / "tree/a.txt"), std::string(200'000, 'a'));
  EXPECT_EQ(read(into / "tree/sub/b.txt"), "b");
  EXPECT_TRUE(fs::is_directory(into / "tree/empty"));
  EXPECT_EQ(folder.body["totalFiles"], 2);
  EXPECT_EQ(folder.body["completedBytes"], 200'001);
  EXPECT_THAT(names_with(local.path(), "quillmere"), IsEmpty());
  // Empties the list, so the two events counted below belong to the next download.
  events.take();

  auto empty = download(at("empty.txt"), local.path() / "copy.txt");
  ASSERT_TRUE(empty.ok) << empty.body.dump();
  const auto progress = events.take();
  ASSERT_EQ(progress.size(), 2u) << "a start and a final event, no block";
  EXPECT_EQ(progress[1]["completedFiles"], 1);
  EXPECT_EQ(progress[1]["completedBytes"], 0);

  // Never over something local.
  write(local.path() / "taken.txt", "mine");
  EXPECT_EQ(error_of(download(at("tree/a.txt"), local.path() / "taken.txt")),
            "The download destination already exists: " + (local.path() / "taken.txt").string());
  EXPECT_EQ(read(local.path() / "taken.txt"), "mine");
  // `into` itself may exist; the conflict is the folder that would be made inside it.
  EXPECT_EQ(error_of(download(at("tree"), into)),
            "The download destination already exists: " + (into / "tree").string());
  const Json failed = events.take().back();
  EXPECT_EQ(failed["done"], true);
  // The tree holds 200,001 bytes; the refusal came before they were added up.
  EXPECT_EQ(failed["totalBytes"], 0);
  EXPECT_THAT(failed["error"].get<std::string>(), testing::StartsWith("The download destination"));
  EXPECT_EQ(error_of(download(at("missing"), local.path() / "m")),
            "Could not inspect remote source: No such file or directory");
}

// Reads are sized by the counted size: every length around those sizes arrives whole, and a
// file that grew or shrank after it was counted still arrives as it is when fetched.
TEST_F(Transfers, DownloadedFilesArriveWholeAtEverySizeAndAfterAChange) {
  // Each step of one byte moves 7 letters, and every 251 bytes the sequence slips by one more:
  // byte 0 is 'a', byte 1 is 'h', byte 251 is 'q' where it would otherwise be 'p'. The whole
  // repeats after 3,263 bytes, which divides neither 4,096 nor kChunk, so a block displaced by
  // such a distance shows.
  const auto pattern = [](std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
  };
  constexpr std::size_t kChunk = 1'048'576;
  const std::vector<std::size_t> sizes = {
      0, 1, 4095, 4096, 4097, 30'000, 30'001, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk + 5};
  for (const std::size_t size : sizes) write(at("sizes/f" + std::to_string(size)), pattern(size));
  write(at("sizes/grows"), pattern(4096));
  write(at("sizes/shrinks"), pattern(kChunk + 10));
  events.on_progress = [&, changed = false](const Json& event) mutable {
    // Waits for an event with the total known and no file finished. Several events may match, so
    // `changed` limits the rewrite to one time.
    if (changed || event["completedFiles"] != 0 || event["totalFiles"] == 0) return;
    changed = true;  // counted, nothing fetched yet
    // From 4,096 to 3,145,731 bytes, so the read has to go on well past the counted size; the
    // other file drops from 1,048,586 to 100, so its read ends early.
    write(at("sizes/grows"), pattern(3 * kChunk + 3));
    write(at("sizes/shrinks"), pattern(100));
  };

  const auto reply = download(at("sizes"), local.path() / "got");
  ASSERT_TRUE(reply.ok) << reply.body.dump();
  for (const std::size_t size : sizes) {
    EXPECT_EQ(read(local.path() / "got/sizes" / ("f" + std::to_string(size))), pattern(size))
        << size;
  }
  EXPECT_EQ(read(local.path() / "got/sizes/grows"), pattern(3 * kChunk + 3));
  EXPECT_EQ(read(local.path() / "got/sizes/shrinks"), pattern(100));
  EXPECT_EQ(reply.body["completedFiles"], sizes.size() + 2);

  // A single file counted at one size and fetched at another.
  write(at("one.bin"), pattern(10));
  events.on_progress = [&, changed = false](const Json&) mutable {
    // std::exchange returns the old flag, so the first event alone rewrites the file: counted as
    // 10 bytes, fetched as 1,048,583.
    if (!std::exchange(changed, true)) write(at("one.bin"), pattern(kChunk + 7));
  };
  ASSERT_TRUE(download(at("one.bin"), local.path() / "one.bin").ok);
  EXPECT_EQ(read(local.path() / "one.bin"), pattern(kChunk + 7));

  // Uploading with replacement into folders the upload makes itself.
  events.on_progress = nullptr;
  // `overwrite` is on while nothing stands in the way, so replacing has to cope with targets that
  // are missing.
  ASSERT_TRUE(upload(local.path() / "got", at("fresh"), true).ok);
  EXPECT_EQ(read(at("fresh/sizes/f4097")), pattern(4097));
  EXPECT_EQ(read(at("fresh/sizes/grows")), pattern(3 * kChunk + 3));
  EXPECT_THAT(names_with(at("fresh"), "quillmere"), IsEmpty());
}

// Folders of many small files move many files at a time; every file still arrives whole under
// its own name, a failure or a cancellation in the middle leaves no staging file behind.
TEST_F(Transfers, ManySmallFilesArriveWholeAndStopCleanly) {
  const fs::path tree = local.path() / "tree";
  constexpr int kFiles = 400;
  const auto content = [](int i) {
    // The run of letters stays under 9,000 and the number at the end makes each file unique: file
    // 3 is 111 times 'd' and then "3", file 0 is just "0".
    return std::string(static_cast<std::size_t>(i * 37 % 9000), 'a' + i % 26) + std::to_string(i);
  };
  // i % 3 picks the folder, which is why f003 is looked for in d0 and f100 in d1 further down.
  for (int i = 0; i < kFiles; ++i) write(tree / fmt::format("d{}/f{:03}", i % 3, i), content(i));

  ASSERT_TRUE(upload(tree, at("up"), false).ok);
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(read(at(fmt::format("up/d{}/f{:03}", i % 3, i))), content(i)) << i;
  }
  const Json uploaded = events.take().back();
  EXPECT_EQ(uploaded["completedFiles"], kFiles);
  EXPECT_EQ(uploaded["completedBytes"], uploaded["totalBytes"]);

  const auto down = download(at("up"), local.path() / "got");
  ASSERT_TRUE(down.ok) << down.body.dump();
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(read(local.path() / fmt::format("got/up/d{}/f{:03}", i % 3, i)), content(i)) << i;
  }
  EXPECT_EQ(down.body["completedFiles"], kFiles);

  // Replacing: a folder standing where a file goes fails that file with a clear reason, and
  // replaced files keep their mode.
  fs::permissions(at("up/d0/f003"), static_cast<fs::perms>(0700));
  fs::remove(at("up/d1/f100"));
  fs::create_directories(at("up/d1/f100"));
  const auto blocked = upload(tree, at("up"), true);
  EXPECT_EQ(error_of(blocked), fmt::format("Could not finish uploading {}: A folder is in the way",
                                           at("up/d1/f100").string()));
  EXPECT_THAT(names_with(at("up"), "quillmere"), IsEmpty());
  // fs::remove takes a folder only when it is empty, so this also shows that nothing was put
  // inside.
  fs::remove(at("up/d1/f100"));
  ASSERT_TRUE(upload(tree, at("up"), true).ok);
  EXPECT_EQ(mode_of(at("up/d0/f003")), 0700u);
  EXPECT_EQ(read(at("up/d0/f003")), content(3));

  // Cancelled once some files are through.
  for (const auto& [operation, run] : std::vector<std::pair<std::string, std::function<Reply()>>>{
           {"cancel-up", [&] { return upload(tree, at("again"), false, "cancel-up"); }},
           {"cancel-down",
            [&] { return download(at("up"), local.path() / "again", "cancel-down"); }}}) {
    // Counts files where cancel_after counts bytes: the tree stays under 4 MB and would never
    // reach a limit like 20,000,000.
    events.on_progress = [operation,
                          fired = std::make_shared<std::atomic<bool>>()](const Json& event) {
      if (event["completedFiles"].get<int>() >= 20 && !fired->exchange(true)) {
        (void)cancel_operation(operation);
      }
    };
    EXPECT_EQ(error_of(run()), "Operation cancelled") << operation;
    EXPECT_EQ(events.take().back()["error"], "Operation cancelled") << operation;
  }
  EXPECT_THAT(names_with(remote.path(), "quillmere"), IsEmpty());
  EXPECT_THAT(names_with(local.path(), "quillmere"), IsEmpty());
  // Files that had already arrived go as well: a cancelled folder download leaves no part of its
  // tree.
  EXPECT_FALSE(fs::exists(local.path() / "again"));
}

TEST_F(Transfers, CancellingADownloadRemovesWhatItStaged) {
  make_big(at("big.bin"), 200'000'000);
  const fs::path made = local.path() / "made/for/this";
  cancel_after(20'000'000, "cancel-download");
  EXPECT_EQ(error_of(download(at("big.bin"), made / "big.bin", "cancel-download")),
            "Operation cancelled");
  EXPECT_FALSE(fs::exists(local.path() / "made")) << "the folders it made are gone";
  EXPECT_THAT(names_with(local.path(), "quillmere"), IsEmpty());
  EXPECT_EQ(events.take().back()["error"], "Operation cancelled");
}

TEST_F(Transfers, AServerThatGoesAwayEndsTheTransferWithItsError) {
  // A server of its own, so that ending its sessions touches no other test.
  test::SshServer own;
  env.trust(own);
  const auto id = save_server(*state, test::root_key_draft("own", own)).value().server.id;
  make_big(at("big.bin"), 400'000'000);
  write(at("srv/big.bin"), "the old one");
  make_big(local.path() / "big.bin", 400'000'000);
  const auto kill_sessions = [&own] {
    // -P picks the children of that process and leaves the process itself running, which the
    // download below needs to connect again. pkill returns 1 when nothing matches, hence `||
    // true`.
    test::run_shell("pkill -KILL -P " + std::to_string(own.pid()) + " || true");
  };
  std::atomic<bool> killed = false;
  events.on_progress = [&](const Json& event) {
    if (event["completedBytes"].get<std::uint64_t>() >= 20'000'000 && !killed.exchange(true)) {
      kill_sessions();
    }
  };
  const auto up = invoke("upload_path", {{"serverId", id},
                                         {"localPath", (local.path() / "big.bin").string()},
                                         {"remotePath", at("srv").string()},
                                         {"overwrite", true}});
  EXPECT_FALSE(up.ok);
  // The message tells which side broke: the upload fails while writing to the server, the download
  // below while reading from it.
  EXPECT_THAT(events.take().back()["error"].get<std::string>(),
              testing::StartsWith("Could not write"));
  EXPECT_EQ(read(at("srv/big.bin")), "the old one");

  // The hook from above is still installed; clearing the flag arms it for the download.
  killed = false;
  const auto down =
      invoke("download_path", {{"serverId", id},
                               {"remotePath", at("big.bin").string()},
                               {"localPath", (local.path() / "got/big.bin").string()}});
  EXPECT_FALSE(down.ok);
  EXPECT_THAT(events.take().back()["error"].get<std::string>(),
              testing::StartsWith("Could not read"));
  EXPECT_FALSE(fs::exists(local.path() / "got"));
}

}  // namespace
}  // namespace qm
