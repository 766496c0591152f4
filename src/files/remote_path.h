// Remote paths as the file commands take them from the page and give them back.
//
//   const std::string path = remote_path_argument("  /etc/app.conf ");  // "/etc/app.conf"
//   join_remote("/", "etc");                                            // "/etc"
//
// Remote paths are POSIX paths, joined with "/" whatever the local system. A file name on a
// server is a string of bytes that need not be UTF-8, but JSON carries only UTF-8 text. The
// listing therefore gives each entry two forms: `path` for people (invalid bytes shown as
// U+FFFD) and, when the bytes are not UTF-8, `rawPath`, which keeps them: each byte that is not
// part of valid UTF-8 is written as the private-use character U+EF00 + byte (the bytes of a real
// character in U+EF80..U+EFFF are escaped the same way, so the form is reversible). Every path
// argument of the file commands is read back through remote_path_argument(), which undoes the
// escape; a path without such characters passes unchanged.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// The argument trimmed of surrounding white space, "." when nothing is left, with escaped bytes
// restored.
[[nodiscard]] std::string remote_path_argument(std::string_view text);

// Raw bytes in the reversible text form described above.
[[nodiscard]] std::string escape_remote_bytes(std::string_view bytes);
// The bytes again; text without escapes comes back unchanged.
[[nodiscard]] std::string unescape_remote_bytes(std::string_view text);

// Folder and name with one "/" between them (none added after a folder ending in "/").
[[nodiscard]] std::string join_remote(std::string_view folder, std::string_view name);

// The last component of a path, or empty when it has none ("/", ".", "..", "a/..", "a/").
[[nodiscard]] std::string_view remote_file_name(std::string_view path);

// Everything before the last "/": "/srv" for "/srv/a", "/" for "/a", empty for a bare name.
[[nodiscard]] std::string_view remote_parent(std::string_view path);

}  // namespace qm
