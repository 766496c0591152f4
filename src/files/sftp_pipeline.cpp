/*
 * Speaks SFTP version 3 by hand over its own channel, so that many requests can be sent before
 * their answers are read. Each request method appends one length-prefixed packet to m_outbox
 * between begin() and seal() and returns its id; flush() sends the queue. next_reply() flushes,
 * lets fill_packet() collect bytes in m_inbox until a whole packet is there, and parses it with
 * Reader. Answers are matched to requests by id. open() completes the handshake before the object
 * is handed out, and after a channel failure the stream cannot be picked up again.
 */
#include "files/sftp_pipeline.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "ssh/server_call.h"

namespace qm {
namespace {

constexpr std::uint32_t kVersion = 3;
// Request types.
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kVersionReply = 2;
constexpr std::uint8_t kOpen = 3;
constexpr std::uint8_t kClose = 4;
constexpr std::uint8_t kReadRequest = 5;
constexpr std::uint8_t kWriteRequest = 6;
constexpr std::uint8_t kFileSetStat = 10;
constexpr std::uint8_t kRemove = 13;
constexpr std::uint8_t kStat = 17;
constexpr std::uint8_t kRename = 18;
constexpr std::uint8_t kExtended = 200;
// Attribute flags.
constexpr std::uint32_t kAttrSize = 0x1;
constexpr std::uint32_t kAttrOwner = 0x2;
constexpr std::uint32_t kAttrPermissions = 0x4;
constexpr std::uint32_t kAttrTimes = 0x8;
constexpr std::uint32_t kAttrExtended = 0x80000000;
// A packet longer than this is not an answer to anything asked here.
constexpr std::uint32_t kMaxPacket = 4 * 1024 * 1024;
// Both looked for in the server's list of extensions during the handshake and sent as the name of
// the request in replace().
constexpr std::string_view kPosixRename = "posix-rename@openssh.com";

// Most significant byte first, as the protocol wants: 258 becomes the bytes 0, 0, 1, 2. The cast
// to char keeps only the lowest eight bits of each shifted value.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}
void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}
// The length goes before the bytes, so "abc" becomes 0, 0, 0, 3, 'a', 'b', 'c'. Nothing is escaped
// or terminated, and a zero byte in the text is sent like any other.
void put_string(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads a packet's fields front to back; any read past the end marks it malformed.
class Reader {
 public:
  // Holds a view, not a copy: the bytes must stay in place while the reader and the strings it
  // returned are in use.
  explicit Reader(std::string_view bytes) : m_rest(bytes) {}
  bool good() const { return m_good; }
  std::uint8_t u8() {
    if (m_rest.empty()) return bad(), 0;
    const auto value = static_cast<std::uint8_t>(m_rest.front());
    m_rest.remove_prefix(1);
    return value;
  }
  std::uint32_t u32() {
    if (m_rest.size() < 4) return bad(), 0;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(m_rest[i]);
    m_rest.remove_prefix(4);
    return value;
  }
  std::uint64_t u64() {
    // The high half is read in a statement of its own because the operands of | may be evaluated
    // in either order, which could swap the halves.
    const std::uint64_t high = u32();
    return (high << 32) | u32();
  }
  std::string_view string() {
    const std::uint32_t length = u32();
    if (m_rest.size() < length) return bad(), std::string_view();
    const std::string_view text = m_rest.substr(0, length);
    m_rest.remove_prefix(length);
    return text;
  }
  bool at_end() const { return m_rest.empty(); }

 private:
  // Emptying the rest makes later reads yield zero or an empty string too, so a caller can parse a
  // whole packet and check good() once at the end.
  void bad() {
    m_good = false;
    m_rest = {};
  }
  std::string_view m_rest;
  bool m_good = true;
};

// The fields have a fixed order in the packet and are present only when their flag is set, so each
// one has to be consumed, even if unused, for the next to be read correctly. The caller checks
// good() afterwards.
RemoteAttributes read_attributes(Reader& in) {
  RemoteAttributes out;
  const std::uint32_t flags = in.u32();
  if (flags & kAttrSize) out.size = in.u64();
  if (flags & kAttrOwner) {
    out.uid = in.u32();
    out.gid = in.u32();
  }
  if (flags & kAttrPermissions) out.mode = in.u32();
  if (flags & kAttrTimes) {
    (void)in.u32();  // access time
    out.modified_at = in.u32();
  }
  if (flags & kAttrExtended) {
    // The count comes from the server. Checking good() ends the loop as soon as the packet runs
    // out, however large the count is.
    for (std::uint32_t count = in.u32(); count > 0 && in.good(); --count) {
      (void)in.string();
      (void)in.string();
    }
  }
  return out;
}

}  // namespace

// Replies of other types count as success, so the caller still checks `type` before using the
// handle or attributes. A read at the end of the file is answered with status 1, for which this is
// false.
bool SftpReply::ok() const {
  return type != SftpPipeline::kStatusReply || status == 0;
}

std::string SftpReply::reason() const {
  return sftp_status_text(status);
}

// The channel handle closes the channel on the early returns; once the pipeline owns it, a failed
// handshake closes it along with the pipeline.
Result<SftpPipeline> SftpPipeline::open(ServerCall& call) {
  TRY(call.check_cancelled());
  LIBSSH2_SESSION* session = call.session().get();
  ChannelHandle channel(libssh2_channel_open_session(session));
  if (!channel) {
    return fail(fmt::format("Could not open SFTP subsystem: {}", ssh_error(session)));
  }
  if (libssh2_channel_subsystem(channel.get(), "sftp") != 0) {
    return fail(fmt::format("Could not open SFTP subsystem: {}", ssh_error(session)));
  }
  SftpPipeline pipe(call, std::move(channel));
  TRY(pipe.handshake());
  return pipe;
}

Result<> SftpPipeline::handshake() {
  // Built without begin() because this packet carries the version where others have an id. It is 9
  // bytes long, so seal() writes a length of 5: one for the type and four for the version.
  m_packet_start = m_outbox.size();
  m_outbox.append(4, '\0');
  m_outbox.push_back(static_cast<char>(kInit));
  put_u32(m_outbox, kVersion);
  seal();
  TRY(flush());
  TRY(fill_packet());
  Reader in(take_packet());
  if (in.u8() != kVersionReply || !in.good()) {
    return fail("Could not open SFTP subsystem: the server did not answer as SFTP");
  }
  (void)in.u32();  // the version the server speaks; version 3 requests suit them all
  // The rest of the answer is pairs of extension name and data. The data is skipped, but has to be
  // read to reach the next name.
  while (in.good() && !in.at_end()) {
    const std::string_view name = in.string();
    (void)in.string();
    if (in.good() && name == kPosixRename) m_posix_rename = true;
  }
  return {};
}

// Leaves four bytes for the length, which is unknown until the body is complete. m_packet_start
// remembers only one packet, so seal() must follow before the next begin().
std::uint32_t SftpPipeline::begin(std::uint8_t type) {
  m_packet_start = m_outbox.size();
  m_outbox.append(4, '\0');
  m_outbox.push_back(static_cast<char>(type));
  const std::uint32_t id = m_next_id++;
  put_u32(m_outbox, id);
  return id;
}

// The length does not count its own four bytes. A close request for a 4-byte handle has 1 + 4 + 4
// + 4 = 13 bytes after it; queued behind another 17 bytes it ends at 34, and 34 - 17 - 4 = 13.
void SftpPipeline::seal() {
  const auto length = static_cast<std::uint32_t>(m_outbox.size() - m_packet_start - 4);
  for (int i = 0; i < 4; ++i) {
    m_outbox[m_packet_start + static_cast<std::size_t>(i)] =
        static_cast<char>(length >> (24 - 8 * i));
  }
}

std::uint32_t SftpPipeline::open_file(std::string_view path, std::uint32_t flags,
                                      std::optional<std::uint32_t> mode) {
  const auto id = begin(kOpen);
  put_string(m_outbox, path);
  put_u32(m_outbox, flags);
  // Without a mode the attributes are just an empty set of flags, and the server picks the
  // permissions of a new file.
  put_u32(m_outbox, mode ? kAttrPermissions : 0);
  if (mode) put_u32(m_outbox, *mode);
  seal();
  return id;
}

// The data is copied into the queue, so the caller's buffer is free again on return. The offset is
// explicit, which lets several writes to one file be in flight together.
std::uint32_t SftpPipeline::write(std::string_view handle, std::uint64_t offset,
                                  std::string_view data) {
  const auto id = begin(kWriteRequest);
  put_string(m_outbox, handle);
  put_u64(m_outbox, offset);
  put_string(m_outbox, data);
  seal();
  return id;
}

// The answer may hold fewer bytes than asked for. They arrive in the `handle` field of the reply,
// or a status reply comes instead at the end of the file.
std::uint32_t SftpPipeline::read(std::string_view handle, std::uint64_t offset,
                                 std::uint32_t length) {
  const auto id = begin(kReadRequest);
  put_string(m_outbox, handle);
  put_u64(m_outbox, offset);
  put_u32(m_outbox, length);
  seal();
  return id;
}

// Permissions only: attributes that also carried the size would truncate the file to it.
std::uint32_t SftpPipeline::set_permissions(std::string_view handle, std::uint32_t mode) {
  const auto id = begin(kFileSetStat);
  put_string(m_outbox, handle);
  put_u32(m_outbox, kAttrPermissions);
  put_u32(m_outbox, mode);
  seal();
  return id;
}

std::uint32_t SftpPipeline::close(std::string_view handle) {
  const auto id = begin(kClose);
  put_string(m_outbox, handle);
  seal();
  return id;
}

std::uint32_t SftpPipeline::stat(std::string_view path) {
  const auto id = begin(kStat);
  put_string(m_outbox, path);
  seal();
  return id;
}

std::uint32_t SftpPipeline::remove_file(std::string_view path) {
  const auto id = begin(kRemove);
  put_string(m_outbox, path);
  seal();
  return id;
}

std::uint32_t SftpPipeline::rename(std::string_view from, std::string_view to) {
  const auto id = begin(kRename);
  put_string(m_outbox, from);
  put_string(m_outbox, to);
  seal();
  return id;
}

// An extended request names its extension first, followed by that extension's own fields.
std::uint32_t SftpPipeline::replace(std::string_view from, std::string_view to) {
  const auto id = begin(kExtended);
  put_string(m_outbox, kPosixRename);
  put_string(m_outbox, from);
  put_string(m_outbox, to);
  seal();
  return id;
}

// The message is formatted from m_failure because `reason` has been moved from by then.
std::string SftpPipeline::broken(std::string_view doing, std::string reason) {
  m_failure = std::move(reason);
  return fmt::format("Could not {}: {}", doing, m_failure);
}

Result<> SftpPipeline::flush() {
  // A view into m_outbox, so nothing may be queued while this loop runs. The queue is cleared only
  // after all of it is sent; when a write fails, part of it may already have gone out.
  std::string_view rest = m_outbox;
  while (!rest.empty()) {
    const auto sent = libssh2_channel_write(m_channel.get(), rest.data(), rest.size());
    if (sent < 0) return fail(broken("send SFTP requests", ssh_error(m_call->session().get())));
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  m_outbox.clear();
  return {};
}

Result<> SftpPipeline::fill_packet() {
  std::array<char, 65'536> buffer{};
  while (true) {
    // Taken anew on each pass, since appending to m_inbox can move its storage. Bytes beyond the
    // first packet stay there for the next call.
    const std::string_view waiting = unread();
    if (waiting.size() >= 4) {
      const std::uint32_t length = Reader(waiting).u32();
      // A packet has at least its type byte, so 0 is malformed. Checking the upper limit here
      // keeps a bad length from making m_inbox grow while waiting for it.
      if (length == 0 || length > kMaxPacket) {
        return fail(broken("read SFTP answers", "the server sent a malformed packet"));
      }
      // With a length of 13 and 10 bytes waiting, 17 are needed, so another read follows.
      if (waiting.size() >= 4 + std::size_t{length}) return {};
    }
    const auto got = libssh2_channel_read(m_channel.get(), buffer.data(), buffer.size());
    if (got < 0) return fail(broken("read SFTP answers", ssh_error(m_call->session().get())));
    if (got == 0) {
      // A read of 0 bytes is the end only if the channel says so; otherwise the loop reads again.
      if (libssh2_channel_eof(m_channel.get())) {
        return fail(broken("read SFTP answers", "the server closed the SFTP channel"));
      }
      continue;
    }
    // Answers already taken are dropped before more arrive, not one by one.
    m_inbox.erase(0, std::exchange(m_inbox_at, 0));
    m_inbox.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::string_view SftpPipeline::unread() const {
  return std::string_view(m_inbox).substr(m_inbox_at);
}

// Only valid after fill_packet() succeeded. For a length of 9 it moves m_inbox_at by 13 and
// returns the 9 bytes after the length. The view points into m_inbox and lasts until the next
// fill_packet().
std::string_view SftpPipeline::take_packet() {
  const std::string_view waiting = unread();
  const std::uint32_t length = Reader(waiting).u32();
  m_inbox_at += 4 + std::size_t{length};
  return waiting.substr(4, length);
}

Result<SftpReply> SftpPipeline::next_reply() {
  // Waiting with requests still queued could block forever on an answer to something never sent.
  if (!m_outbox.empty()) TRY(flush());
  TRY(fill_packet());
  Reader in(take_packet());
  SftpReply reply;
  reply.type = in.u8();
  reply.id = in.u32();
  switch (reply.type) {
    case kStatusReply:
      reply.status = in.u32();
      break;
    case kHandleReply:
    case kDataReply:
      // Copied, because the packet's bytes in m_inbox may be dropped when the next answer is read.
      reply.handle = std::string(in.string());
      break;
    case kAttributesReply:
      reply.attributes = read_attributes(in);
      break;
    default:
      break;
  }
  if (!in.good()) return fail(broken("read SFTP answers", "the server sent a malformed packet"));
  return reply;
}

// Takes the next answer whatever its id. With other requests still waiting, one of theirs could
// come first and would be treated as a broken stream.
Result<SftpReply> SftpPipeline::answer(std::uint32_t id) {
  auto reply = TRY(next_reply());
  if (reply.id != id) {
    return fail(broken("read SFTP answers", "the server answered a request that was not asked"));
  }
  return reply;
}

}  // namespace qm
