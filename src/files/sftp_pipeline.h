// SFTP with many requests in flight: a channel of its own speaking the protocol (version 3)
// directly, for work made of many small requests, where waiting one round trip per request
// would cost more than the work itself (a folder of thousands of small files).
//
//   auto pipe = TRY(SftpPipeline::open(call));
//   const auto id = pipe.open_file(staging, kOpenWrite | kOpenCreate | kOpenTruncate, 0644);
//   ... more requests ...
//   TRY(pipe.flush());
//   auto reply = TRY(pipe.next_reply());   // in the order the server answers
//
// The caller keeps its requests in flight bounded (see kMaxInFlightBytes): the channel is in
// blocking mode, so a writer that never read the answers would wait on a server that waits on
// it. Every path goes to the server as data in a request, never through a shell.
#pragma once

#include <libssh2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "files/sftp.h"
#include "ssh/libssh2_handles.h"

namespace qm {

class ServerCall;

// What a request's answer carried.
struct SftpReply {
  std::uint32_t id = 0;
  std::uint8_t type = 0;        // kStatusReply, kHandleReply, kDataReply or kAttributesReply
  std::uint32_t status = 0;     // of a status reply; 0 is success
  std::string handle;           // of a handle reply; the data of a data reply
  RemoteAttributes attributes;  // of an attributes reply

  bool ok() const;
  // The status in words, as Sftp::error() gives it.
  std::string reason() const;
};

class SftpPipeline {
 public:
  // Open flags.
  static constexpr std::uint32_t kOpenRead = 0x01;
  static constexpr std::uint32_t kOpenWrite = 0x02;
  static constexpr std::uint32_t kOpenCreate = 0x08;
  static constexpr std::uint32_t kOpenTruncate = 0x10;
  // Reply types.
  static constexpr std::uint8_t kStatusReply = 101;
  static constexpr std::uint8_t kHandleReply = 102;
  static constexpr std::uint8_t kDataReply = 103;
  static constexpr std::uint8_t kAttributesReply = 105;
  // Status codes.
  static constexpr std::uint32_t kEndOfFile = 1;

  // Requests may hold this many bytes of payload in flight at once: well inside the window the
  // server's sshd grants a session channel (2 MiB), so writing never waits on our own reading.
  static constexpr std::size_t kMaxInFlightBytes = 1'048'576;
  // The largest write or read in one request that every server takes.
  static constexpr std::size_t kMaxDataPerRequest = 32'768;

  // "Could not open SFTP subsystem: ..." when the server offers none.
  static Result<SftpPipeline> open(ServerCall& call);
  SftpPipeline(SftpPipeline&&) noexcept = default;

  // Whether the server replaces an existing target atomically on request
  // (posix-rename@openssh.com).
  bool replaces_atomically() const { return m_posix_rename; }

  // Each queues one request and returns its id; flush() sends what is queued.
  std::uint32_t open_file(std::string_view path, std::uint32_t flags,
                          std::optional<std::uint32_t> mode);
  std::uint32_t write(std::string_view handle, std::uint64_t offset, std::string_view data);
  std::uint32_t read(std::string_view handle, std::uint64_t offset, std::uint32_t length);
  std::uint32_t set_permissions(std::string_view handle, std::uint32_t mode);
  std::uint32_t close(std::string_view handle);
  std::uint32_t stat(std::string_view path);
  std::uint32_t remove_file(std::string_view path);
  // A plain rename: refused when `to` exists.
  std::uint32_t rename(std::string_view from, std::string_view to);
  // Replaces `to` atomically; only when replaces_atomically().
  std::uint32_t replace(std::string_view from, std::string_view to);

  [[nodiscard]] Result<> flush();
  // The next answer, waiting for it (after sending what is queued).
  [[nodiscard]] Result<SftpReply> next_reply();
  // The answer to request `id` when it is the only one waiting.
  [[nodiscard]] Result<SftpReply> answer(std::uint32_t id);
  // Why the channel last failed (the connection's error or a malformed answer), for messages
  // that name the file being moved.
  const std::string& failure() const { return m_failure; }

 private:
  SftpPipeline(ServerCall& call, ChannelHandle channel)
      : m_call(&call), m_channel(std::move(channel)) {}
  Result<> handshake();
  // Starts a request of `type`; returns its id, with the body to be appended to m_outbox and
  // the length sealed by seal().
  std::uint32_t begin(std::uint8_t type);
  void seal();
  // Reads until m_inbox holds one whole packet.
  Result<> fill_packet();
  std::string_view unread() const;
  // The body of the whole packet at the front of what is unread, which it then skips.
  std::string_view take_packet();
  // "Could not {doing}: {reason}", keeping the reason for failure().
  std::string broken(std::string_view doing, std::string reason);

  ServerCall* m_call;
  ChannelHandle m_channel;
  std::string m_outbox;
  std::size_t m_packet_start = 0;
  std::string m_inbox;
  std::size_t m_inbox_at = 0;  // where the unread answers begin
  std::uint32_t m_next_id = 1;
  bool m_posix_rename = false;
  std::string m_failure;
};

}  // namespace qm
