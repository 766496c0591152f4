// Owners for libssh2's C handles and the one place their errors become words.
//
// A channel never outlives its session: hold the SessionHandle in the object that owns the
// channels and declare it first, so it is destroyed last.
#pragma once

#include <libssh2.h>

#include <memory>
#include <string>

namespace qm {

// Initialises libssh2 once per process; safe to call from any thread, any number of times.
void ensure_libssh2_initialized();

struct SessionDeleter {
  void operator()(LIBSSH2_SESSION* session) const;
};
struct ChannelDeleter {
  void operator()(LIBSSH2_CHANNEL* channel) const;
};

using SessionHandle = std::unique_ptr<LIBSSH2_SESSION, SessionDeleter>;
using ChannelHandle = std::unique_ptr<LIBSSH2_CHANNEL, ChannelDeleter>;

// libssh2's last error text for the session ("Unknown error" when it has none).
std::string ssh_error(LIBSSH2_SESSION* session);

}  // namespace qm
