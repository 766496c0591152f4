// Session establishment against a real OpenSSH server: logins, bastion chains, relays.
#include "ssh/session.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/error_object.h"
#include "core/json.h"
#include "integration/ssh/ssh_test_env.h"
#include "ssh/host_key_trust.h"

namespace qm {
namespace {

using test::SshServer;
using test::SshTestEnv;

// Each live thread has one entry in /proc/self/task; "." and ".." are skipped by their leading
// dot. A folder that cannot be opened counts as 0 threads. The bastion tests take a count before
// connecting and compare later ones with it, so no other thread may start or end in between.
std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

// The locked key is tried twice with the same profile. Only the stored passphrase differs between
// the two attempts, so the second result shows that the secret was read and used.
TEST(SshLogin, KeyFilesWithAndWithoutPassphrase) {
  SshTestEnv env;
  auto& server = SshServer::shared();

  // The profile for root carries the plain client key. The null token means that nothing can
  // cancel this attempt.
  auto plain = establish_session(env.profile("root-key"), env.sources(), nullptr);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(test::remote_output(*plain, "id -un"), "root\n");

  ServerProfile locked = env.profile("root-pass-key");
  // profile() gave this entry the plain client key as well, so the path is replaced. No passphrase
  // is stored yet, and the next attempt must fail at authentication.
  locked.key_path = server.client_key_with_passphrase().string();
  auto no_passphrase = establish_session(locked, env.sources(), nullptr);
  ASSERT_FALSE(no_passphrase);
  // Only the start is compared. It holds the profile's name, which is the same as its id here, and
  // the text after the colon is left open.
  EXPECT_TRUE(
      no_passphrase.error().starts_with("SSH key authentication failed for root-pass-key: "))
      << no_passphrase.error();
  // Secrets are found by the pair of profile id and kind. The sources look into the map when they
  // are called, so the next attempt sees this value.
  env.set_secret(locked.id, SecretKind::KeyPassphrase, test::kKeyPassphrase);
  auto with_passphrase = establish_session(locked, env.sources(), nullptr);
  ASSERT_TRUE(with_passphrase) << with_passphrase.error();

  // "~/" means the home folder; the file is copied there under another name.
  std::filesystem::create_directories(env.home() / "keys");
  // env.home() is the folder that HOME names while env lives, so "~/keys/mine" must lead to this
  // copy. The server accepts it because the content is that of the client key.
  std::filesystem::copy_file(server.client_key(), env.home() / "keys" / "mine");
  ServerProfile tilde = env.profile("tilde");
  tilde.key_path = "~/keys/mine";
  EXPECT_TRUE(establish_session(tilde, env.sources(), nullptr));
}

// Each problem with the key file must be reported by its own text: no path chosen, a path under
// "~/" that leads nowhere, and a "~name" path.
TEST(SshLogin, KeyProblemsAreNamed) {
  SshTestEnv env;
  ServerProfile p = env.profile("web");
  p.key_path.reset();
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "Choose an SSH private key for web");
  p.key_path = "~/missing/key";
  // The message shows the path after expansion, so "~/missing/key" appears as a full path under
  // the private home. The "~other" case below shows its text unchanged.
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "The SSH private key does not exist: " + (env.home() / "missing/key").string());
  p.key_path = "~other/key";  // another user's home is not expanded
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "The SSH private key does not exist: ~other/key");
}

TEST(SshLogin, PasswordsAndTheirFailures) {
  SshTestEnv env;
  // A user other than root gets a password profile from profile(). No secret is stored at first,
  // which is the case the first check needs.
  ServerProfile p = env.profile("pw", test::kSudoPasswordUser);
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "No password is stored for pw. Edit its connection to add it.");
  // An empty password counts as none stored: the source now returns a value, yet the message stays
  // the same as for a missing entry.
  env.set_secret(p.id, SecretKind::Password, "");
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "No password is stored for pw. Edit its connection to add it.");

  env.set_secret(p.id, SecretKind::Password, test::kUserPassword);
  auto session = establish_session(p, env.sources(), nullptr);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(test::remote_output(*session, "id -un"), std::string(test::kSudoPasswordUser) + "\n");

  // This replaces the right password under the same id and kind. The earlier session was already
  // established, so the new value matters only to the next login.
  env.set_secret(p.id, SecretKind::Password, "wrong password");
  auto wrong = establish_session(p, env.sources(), nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("Password authentication failed for pw: "))
      << wrong.error();
}

TEST(SshLogin, KeyboardInteractiveThroughPam) {
  // With the password method switched off, the same kind of profile has to get in through
  // keyboard-interactive. This needs a server of its own, since the shared one runs with other
  // options.
  SshServer server({"PasswordAuthentication no"});
  // Given this server, env writes its host key to known_hosts and profile() fills in its host and
  // port. With the shared server here the login would not meet the option set above.
  SshTestEnv env(server);
  ServerProfile p = env.profile("kbd", test::kNoPasswordSudoUser);
  env.set_secret(p.id, SecretKind::Password, test::kUserPassword);
  auto session = establish_session(p, env.sources(), nullptr);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(test::remote_output(*session, "id -un"), std::string(test::kNoPasswordSudoUser) + "\n");

  env.set_secret(p.id, SecretKind::Password, "wrong password");
  // A wrong password must give the same message as with the plain password method, although the
  // login takes another route.
  auto wrong = establish_session(p, env.sources(), nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("Password authentication failed for kbd: "))
      << wrong.error();
}

TEST(SshLogin, APublickeyOnlyServerRefusesPasswordProfilesByName) {
  // The server accepts public keys alone, so even the correct password stored below is of no use.
  // The error must list what the server offers and point to a key instead.
  SshServer server({"AuthenticationMethods publickey"});
  SshTestEnv env(server);
  ServerProfile p = env.profile("keys-only", test::kSudoPasswordUser);
  env.set_secret(p.id, SecretKind::Password, test::kUserPassword);
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "Password authentication is not supported by keys-only (server offers: publickey). "
            "Try using an SSH private key.");
}

TEST(SshLogin, TheHostKeyIsCheckedBeforeAnyCredential) {
  SshTestEnv env;
  // The constructor of env has just written the server's key into this file. Without the file the
  // key is unknown, and the login must stop there.
  std::filesystem::remove(env.home() / ".ssh" / "known_hosts");
  ServerProfile p = env.profile("unknown", test::kSudoPasswordUser);
  env.set_secret(p.id, SecretKind::Password, test::kUserPassword);
  const auto log_path = SshServer::shared().dir() / "sshd.log";
  // The shared server's log may already name this user from earlier tests. Remembering the size
  // lets the search below cover just what this attempt adds.
  const auto log_size_before = std::filesystem::file_size(log_path);
  auto failed = establish_session(p, env.sources(), nullptr);
  ASSERT_FALSE(failed);
  // The error is one text, and to_error_object() turns it into the object whose "kind" tells an
  // unknown host key from other failures.
  EXPECT_EQ(to_error_object(failed.error())["kind"], "hostKeyUnknown");
  // sshd logs no attempt for the user: the password never left this machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The log is read from the remembered size onward. The user's name in that part would mean that
  // sshd had been told who wants to log in, which comes after the host key check.
  std::ifstream log(log_path);
  log.seekg(static_cast<std::streamoff>(log_size_before));
  const std::string text{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text.find(test::kSudoPasswordUser), std::string::npos) << text;
}

TEST(SshLogin, UnreachableAndUnresolvableHosts) {
  SshTestEnv env;
  ServerProfile p = env.profile("nowhere");
  // Names under .invalid are reserved and never resolve, so this fails on every machine. Only the
  // start is compared, as the resolver's own text follows.
  p.host = "no-such-host.invalid";
  EXPECT_TRUE(establish_session(p, env.sources(), nullptr)
                  .error()
                  .starts_with("Could not resolve no-such-host.invalid: "));
  p.host = "127.0.0.1";
  p.port = 1;  // nothing listens there
  EXPECT_EQ(establish_session(p, env.sources(), nullptr).error(),
            "Could not reach 127.0.0.1: Connection refused");
}

TEST(SshLogin, ACancelledOperationStopsAtTheNextStep) {
  SshTestEnv env;
  // The token is set before the call, so the attempt must end with the cancel message although the
  // server, key and profile would allow a login.
  auto token = new_cancel_token();
  token->store(true);
  EXPECT_EQ(establish_session(env.profile("c"), env.sources(), token).error(),
            "Operation cancelled");
}

// A loopback listener that accepts connections, reads what the client says first (its SSH
// banner) and then never says a word: a server whose sshd hangs after accepting.
class SilentServer {
 public:
  // Port 0 lets the kernel choose a free port, and getsockname() reads back which one it was. The
  // thread starts last, once the listener and the port are set, because run() uses the listener at
  // once.
  SilentServer() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("silent server: cannot listen");
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
  }
  // run() sees the flag after its current poll, which waits 20 ms at most. The sockets are closed
  // after the join because until then the thread still polls them and may add to m_clients.
  ~SilentServer() {
    m_stop = true;
    m_thread.join();
    for (const pollfd& client : m_clients) ::close(client.fd);
    ::close(m_listener);
  }

  std::uint16_t port() const { return m_port; }
  // How many clients have sent their first bytes (and now wait for an answer).
  std::size_t heard() {
    const std::lock_guard lock(m_mutex);
    return m_heard;
  }
  // Waits until `count` clients have been heard in all.
  bool wait_for_clients(std::size_t count) {
    std::unique_lock lock(m_mutex);
    // The count covers the server's whole life, so callers add the number they expect to the one
    // they read earlier. Clients already heard count at once; after 60 s without enough of them
    // the result is false.
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_heard >= count; });
  }

 private:
  // One thread serves every client. Each round builds the poll list anew with the listener at
  // index 0 and client i - 1 at index i, then accepts at most one connection and reads from the
  // clients that have sent something.
  void run() {
    while (!m_stop) {
      std::vector<pollfd> waiting{{m_listener, POLLIN, 0}};
      for (const pollfd& client : m_clients) waiting.push_back(client);
      ::poll(waiting.data(), waiting.size(), 20);
      if (waiting[0].revents & POLLIN) {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        // The new client is not in this round's waiting list. The loop below runs over that list,
        // so its indexes still match m_clients, and the newcomer is polled from the next round on.
        if (client >= 0) m_clients.push_back({client, POLLIN, 0});
      }
      for (std::size_t i = 1; i < waiting.size(); ++i) {
        // A client whose events are 0 has been heard already. Skipping it keeps the count at one
        // per client, however much more it sends.
        if (!(waiting[i].revents & POLLIN) || m_clients[i - 1].events == 0) continue;
        char buffer[512];
        if (::recv(waiting[i].fd, buffer, sizeof(buffer), 0) > 0) {
          m_clients[i - 1].events = 0;  // heard: from now on, silence
          // The lock covers m_heard, which the test's thread reads. m_clients needs none: this
          // thread alone uses it until the destructor has joined it.
          const std::lock_guard lock(m_mutex);
          ++m_heard;
          m_changed.notify_all();
        }
      }
    }
  }

  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::vector<pollfd> m_clients;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::size_t m_heard = 0;
  std::thread m_thread;
};

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

// `attempts` runs of `work` against the silent server, all cancelled together once every one of
// them waits for the server; the time from the cancel to each return, and each result.
template <typename Work>
std::vector<std::pair<double, Result<>>> cancel_together(SilentServer& server, int attempts,
                                                         Work work) {
  // The server counts over its whole life and serves several rounds. With 5 clients heard before
  // and 20 attempts now, the wait below is for 25.
  const std::size_t heard_before = server.heard();
  std::vector<CancelToken> tokens;
  for (int i = 0; i < attempts; ++i) tokens.push_back(new_cancel_token());
  // Both vectors get their full size before the threads start, so nothing moves while they run.
  // Each thread writes only its own index, and the joins make the values visible here.
  std::vector<std::optional<Result<>>> results(attempts);
  std::vector<Clock::time_point> ended(attempts);
  std::vector<std::thread> threads;
  for (int i = 0; i < attempts; ++i) {
    // The index is captured by value because the loop changes it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      results[i] = work(tokens[i]);
      ended[i] = Clock::now();
    });
  }
  // A timeout is only remembered here and checked after the joins. The tokens must be set and the
  // threads joined either way, since destroying a running thread object ends the program.
  const bool heard = server.wait_for_clients(heard_before + static_cast<std::size_t>(attempts));
  // The clock is read before the first token is set, so the time spent setting the others counts
  // toward the result and no delay is hidden.
  const auto cancelled = Clock::now();
  for (const auto& token : tokens) token->store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(heard);
  std::vector<std::pair<double, Result<>>> out;
  for (int i = 0; i < attempts; ++i) {
    out.emplace_back(Milliseconds(ended[i] - cancelled).count(), *results[i]);
  }
  return out;
}

// Sorts its own copy and takes the middle value. For 5 values that is index 2; for 20 it is index
// 10, the upper of the two middle ones. The list must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The bound is generous for a loaded machine; the design target is a quarter of a second, and
// the measured figures are printed.
constexpr double kCancelBoundMs = 2000;

TEST(SshCancel, ACancelEndsAHandshakeWithASilentServer) {
  SshTestEnv env;
  SilentServer silent;
  ServerProfile p = env.profile("silent");
  p.port = silent.port();
  // cancel_together() wants a result without a value, so the session is reduced to success or its
  // error text.
  auto connect = [&](const CancelToken& token) -> Result<> {
    auto session = establish_session(p, env.sources(), token);
    if (!session) return fail(session.error());
    return {};
  };
  // Five rounds with a single client come first, then twenty clients at once, so a cancel that is
  // quick alone but slow in a crowd would show.
  std::vector<double> one_by_one;
  for (int round = 0; round < 5; ++round) {
    for (const auto& [ms, result] :
         cancel_together(silent, 1, [&](const CancelToken& token) { return connect(token); })) {
      EXPECT_EQ(result.error(), "Operation cancelled");
      EXPECT_LT(ms, kCancelBoundMs);
      one_by_one.push_back(ms);
    }
  }
  std::vector<double> together;
  for (const auto& [ms, result] :
       cancel_together(silent, 20, [&](const CancelToken& token) { return connect(token); })) {
    // The text matters as much as the time: a handshake that ended through a timeout would carry
    // another message.
    EXPECT_EQ(result.error(), "Operation cancelled");
    EXPECT_LT(ms, kCancelBoundMs);
    together.push_back(ms);
  }
  std::cout << "cancel to return, one connect: median " << median(one_by_one)
            << " ms; 20 connects: median " << median(together) << " ms, slowest "
            << *std::max_element(together.begin(), together.end()) << " ms\n";
}

// The host-key answers reconnect without a deadline of their own beyond the session's; the
// page's operation ends them.
TEST(SshCancel, ACancelEndsTheHostKeyAnswersToASilentServer) {
  SshTestEnv env;
  SilentServer silent;
  ServerProfile p = env.profile("silent");
  p.port = silent.port();
  // The two calls below get the profile's id, not the profile, so it has to be where the sources
  // can find it.
  env.add(p);
  const auto sources = env.sources();
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace_host_key" : "accept_host_key");
    for (const auto& [ms, result] : cancel_together(silent, 1, [&](const CancelToken& token) {
           // The fingerprint is only a placeholder. The server falls silent before it sends a host
           // key, so there is nothing to compare it with.
           return replace ? replace_host_key(sources, p.id, p.host, p.port, "SHA256:x", token)
                          : accept_host_key(sources, p.id, p.host, p.port, "SHA256:x", token);
         })) {
      EXPECT_EQ(result.error(), "Operation cancelled");
      EXPECT_LT(ms, kCancelBoundMs);
    }
  }
}

// Profiles "hop0" (the target) to "hop{n-1}", each reaching the test server through the next.
std::vector<ServerProfile> chain_of(SshTestEnv& env, int length) {
  std::vector<ServerProfile> chain;
  for (int i = 0; i < length; ++i) {
    ServerProfile p = env.profile("hop" + std::to_string(i));
    // The last profile has no bastion and connects directly. For a length of 3, hop0 goes through
    // hop1, hop1 through hop2, and hop2 straight to the server.
    if (i + 1 < length) p.jump_host_id = "hop" + std::to_string(i + 1);
    env.add(p);
    chain.push_back(p);
  }
  return chain;
}

TEST(SshBastion, ChainsOfThreeAndSixteenConnectAndSeventeenIsRefused) {
  SshTestEnv env;
  const std::size_t threads_before = thread_count();
  {
    auto three = chain_of(env, 3);
    auto session = establish_session(three[0], env.sources(), nullptr);
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(test::remote_output(*session, "echo through"), "through\n");
    // Three profiles need two relays: the target and the middle hop each travel through another
    // session, while the last one has a plain connection.
    EXPECT_EQ(thread_count(), threads_before + 2);  // one relay per hop
  }
  // Closing the target ends every relay thread.
  for (int i = 0; i < 200 && thread_count() != threads_before; ++i) {
    // The relays end on their own after the session is gone, so the count is polled for up to 200
    // times 10 ms, 2 s in all.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(thread_count(), threads_before);

  env.profiles.clear();
  // The limit counts the target too: sixteen profiles are one target and fifteen bastions, the
  // longest chain that must still work.
  auto sixteen = chain_of(env, 16);
  auto deep = establish_session(sixteen[0], env.sources(), nullptr);
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(test::remote_output(*deep, "echo deep"), "deep\n");

  env.profiles.clear();
  auto seventeen = chain_of(env, 17);
  auto refused = establish_session(seventeen[0], env.sources(), nullptr);
  ASSERT_FALSE(refused);
  // Compared by its end, because a failure along the chain can come with text in front, such as
  // "Could not connect through self: " in the next test.
  EXPECT_TRUE(refused.error().ends_with("Bastion chains are limited to 16 profiles"))
      << refused.error();
}

TEST(SshBastion, CyclesAndMissingBastionsAreNamed) {
  SshTestEnv env;
  ServerProfile self = env.profile("self");
  self.jump_host_id = "self";
  env.add(self);
  EXPECT_EQ(establish_session(self, env.sources(), nullptr).error(),
            "Could not connect through self: Bastion profiles contain a connection cycle");

  ServerProfile a = env.profile("a");
  ServerProfile b = env.profile("b");
  a.jump_host_id = "b";
  b.jump_host_id = "a";
  env.add(a);
  env.add(b);
  // Both profiles were stored with their links set, so the cycle must be found whichever of the
  // two is the target.
  for (const auto& start : {a, b}) {
    EXPECT_TRUE(establish_session(start, env.sources(), nullptr)
                    .error()
                    .ends_with("Bastion profiles contain a connection cycle"));
  }

  ServerProfile orphan = env.profile("target");
  orphan.jump_host_id = "deleted";
  // Nothing is stored under "deleted", so the source answers that the server no longer exists. The
  // message must instead name the profile whose bastion is missing.
  EXPECT_EQ(establish_session(orphan, env.sources(), nullptr).error(),
            "The bastion selected for target no longer exists");
}

TEST(SshBastion, ABastionsUnknownKeyNamesTheBastion) {
  SshTestEnv env;
  ServerProfile bastion = env.profile("bastion");
  bastion.host = "localhost";  // known_hosts only knows the server as 127.0.0.1
  env.add(bastion);
  ServerProfile target = env.profile("target");
  target.jump_host_id = "bastion";
  auto failed = establish_session(target, env.sources(), nullptr);
  ASSERT_FALSE(failed);
  const Json error = to_error_object(failed.error());
  EXPECT_EQ(error["kind"], "hostKeyUnknown") << failed.error();
  // Both profiles use the same port, so the host is what shows that the error is about the bastion
  // and not the target.
  EXPECT_EQ(error["host"], "localhost");
  EXPECT_EQ(error["port"], SshServer::shared().port());
}

TEST(SshBastion, CancellingTheOperationEndsTheRelays) {
  SshTestEnv env;
  const std::size_t threads_before = thread_count();
  auto token = new_cancel_token();
  auto chain = chain_of(env, 2);
  auto session = establish_session(chain[0], env.sources(), token);
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(thread_count(), threads_before + 1);
  // The session is established and stays alive through the loop below. The relay must therefore
  // end because of the token, not because its session was closed.
  token->store(true);
  for (int i = 0; i < 100 && thread_count() != threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(thread_count(), threads_before);
}

// The texts above, as the connection cache's one retry reads them.
TEST(SshLogin, OnlyFailuresThatMayPassAreWorthASecondAttempt) {
  // Each row pairs an error text with whether trying again is pointless. Two kinds of row begin
  // with "Password authentication" and expect different answers, so those two words alone cannot
  // decide it.
  const struct {
    std::string error;
    bool final;
  } cases[] = {
      {"Password authentication failed for web: Authentication failed", true},
      {"SSH key authentication failed for web: Unable to open public key file", true},
      {"SSH authentication was rejected by web", true},
      {"No password is stored for web. Edit its connection to add it.", true},
      {"The SSH private key does not exist: /root/.ssh/id_ed25519", true},
      {"Choose an SSH private key for web", true},
      {"MASTER_PASSWORD_REQUIRED: Unlock the credential vault to continue.", true},
      {R"(HOST_KEY_UNKNOWN:{"host":"h","port":22,"keyType":"k","fingerprint":"f"})", true},
      {"Could not reach 127.0.0.1: Connection refused", false},
      {"SSH handshake failed: Timeout waiting for banner", false},
      {"Password authentication is not supported by web (server offers: publickey). Try using "
       "an SSH private key.",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_final_connect_failure(c.error), c.final) << c.error;
  }
}

}  // namespace
}  // namespace qm
