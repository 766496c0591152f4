#include "ssh/libssh2_handles.h"

#include <mutex>

namespace qm {

void ensure_libssh2_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

void SessionDeleter::operator()(LIBSSH2_SESSION* session) const {
  // No disconnect message here: only an explicit disconnect says goodbye (see connections.h);
  // otherwise the server simply sees the connection close.
  libssh2_session_free(session);
}

void ChannelDeleter::operator()(LIBSSH2_CHANNEL* channel) const {
  libssh2_channel_free(channel);
}

std::string ssh_error(LIBSSH2_SESSION* session) {
  char* message = nullptr;
  int length = 0;
  libssh2_session_last_error(session, &message, &length, 0);
  if (!message || length == 0) return "Unknown error";
  return std::string(message, static_cast<std::size_t>(length));
}

}  // namespace qm
