/*
 * Parses HTTP/1.0 and 1.1 requests step by step from a buffer that the caller keeps filling. feed
 * consumes what it can and leaves the rest in the buffer, stopping at HeadRead so the caller can
 * judge the head before read_body lets the body in. Bodies are framed by a length or by chunks,
 * and both paths end in Complete. An error sets Failed with an HTTP status, and reset prepares the
 * reader for the next request.
 */
#include "app/http_request.h"

#include <algorithm>
#include <charconv>

namespace qm {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::size_t kChunkLineLimit = 1024;

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Field values may hold visible characters, spaces, tabs and bytes above 0x7F; no controls.
bool is_field_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

std::string_view trim_blanks(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// Only ASCII letters change, whatever the locale, so bytes above 0x7F pass through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// A line feed without the carriage return before it.
bool has_bare_line_feed(std::string_view text) {
  for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return true;
  }
  return false;
}

}  // namespace

// parse_head stores names in lower case, so `name` has to be lower case as well. The first match
// wins. A missing header and one with an empty value both give an empty view; has_header tells
// them apart.
std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

bool HttpRequest::has_header(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& item) { return item.first == name; });
}

// An HTTP/1.0 connection is never kept, whatever its headers say.
bool HttpRequest::keep_alive() const {
  return minor_version == 1 && lower(header("connection")) != "close";
}

// "/a?b=1" gives "/a". Without a question mark, find returns npos and substr keeps the whole
// target.
std::string_view HttpRequest::path() const {
  return std::string_view(target).substr(0, target.find('?'));
}

// A finished head leads to HeadRead, not Body, so body bytes that came with it stay in `input`.
// After read_body the caller has to feed again, even if nothing new has arrived.
HttpRequestReader::Stage HttpRequestReader::feed(SecretText& input) {
  if (m_stage == Stage::Head) feed_head(input);
  if (m_stage == Stage::Body) {
    if (m_chunked) {
      feed_chunked_body(input);
    } else {
      feed_length_body(input);
    }
  }
  return m_stage;
}

void HttpRequestReader::read_body() {
  if (m_stage != Stage::HeadRead) return;
  m_stage = expects_body() ? Stage::Body : Stage::Complete;
}

void HttpRequestReader::reset() {
  // The body is wiped before the assignment below replaces it, while its buffer is still at hand.
  wipe(m_request.body);
  m_request = HttpRequest{};
  m_stage = Stage::Head;
  m_started = false;
  m_chunked = false;
  m_remaining = 0;
  m_chunk = Chunk::Size;
  m_trailer_bytes = 0;
  m_error_status = 0;
}

void HttpRequestReader::fail(int status) {
  m_stage = Stage::Failed;
  m_error_status = status;
}

void HttpRequestReader::feed_head(SecretText& input) {
  if (!m_started) {
    // Blank lines before a request are allowed and ignored.
    std::size_t blank = 0;
    while (input.compare(blank, kCrlf.size(), kCrlf) == 0) blank += kCrlf.size();
    erase_front(input, blank);
    // A lone carriage return may be the first half of another blank line, so the request does not
    // start until the next byte settles it.
    if (input.empty() || input == "\r") return;
    m_started = true;
  }
  const auto end = input.find("\r\n\r\n");
  // Only the head and its closing blank line are examined; what follows may be body, where a bare
  // line feed is legitimate.
  const std::string_view seen(input.data(), end == SecretText::npos ? input.size() : end + 4);
  if (has_bare_line_feed(seen)) return fail(400);
  if (end == SecretText::npos) {
    // An unfinished head that already fills the limit could only end beyond it, hence >= here and
    // > for a finished one.
    if (input.size() >= m_limits.head_bytes) fail(431);
    return;
  }
  if (seen.size() > m_limits.head_bytes) return fail(431);
  if (!parse_head(seen.substr(0, end))) return;
  // Erasing waits until parsing is done, because the views in parse_head point into `input`; the
  // request keeps copies.
  erase_front(input, seen.size());
  m_stage = Stage::HeadRead;
}

// The closing blank line is already cut off, so the last line has no line end and npos stops the
// loop. A head with only a request line skips the loop.
bool HttpRequestReader::parse_head(std::string_view head) {
  auto line_end = head.find(kCrlf);
  if (!parse_request_line(head.substr(0, line_end))) return false;
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + kCrlf.size());
    line_end = head.find(kCrlf);
    const auto line = head.substr(0, line_end);
    const auto colon = line.find(':');
    // No folded lines, no space before the colon, no empty names.
    if (colon == std::string_view::npos || colon == 0 ||
        !std::ranges::all_of(line.substr(0, colon), is_token_char)) {
      fail(400);
      return false;
    }
    const auto value = trim_blanks(line.substr(colon + 1));
    if (!is_field_value(value)) {
      fail(400);
      return false;
    }
    if (m_request.headers.size() == m_limits.header_count) {
      fail(431);
      return false;
    }
    m_request.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  }
  return parse_framing();
}

bool HttpRequestReader::parse_request_line(std::string_view line) {
  const auto first_space = line.find(' ');
  const auto last_space = line.rfind(' ');
  // Two distinct spaces are needed. Any further space falls into the target and is refused there:
  // "GET /a b HTTP/1.1" gives the target "/a b".
  if (first_space == std::string_view::npos || first_space == last_space) {
    fail(400);
    return false;
  }
  const auto method = line.substr(0, first_space);
  const auto target = line.substr(first_space + 1, last_space - first_space - 1);
  const auto version = line.substr(last_space + 1);
  const bool method_ok = !method.empty() && method.size() <= 16 &&
                         std::ranges::all_of(method, [](char c) { return c >= 'A' && c <= 'Z'; });
  const bool target_ok = target.starts_with('/') &&
                         std::ranges::all_of(target, [](char c) { return c > 0x20 && c < 0x7F; });
  if (!method_ok || !target_ok || !version.starts_with("HTTP/")) {
    fail(400);
    return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    fail(505);
    return false;
  }
  m_request.method = method;
  m_request.target = target;
  m_request.minor_version = version.back() - '0';
  return true;
}

// How the body is framed: chunked, a length, or none. Two framings, or two lengths, are refused
// rather than guessed between.
bool HttpRequestReader::parse_framing() {
  std::size_t encodings = 0;
  std::size_t lengths = 0;
  std::string_view length;
  for (const auto& [name, value] : m_request.headers) {
    if (name == "transfer-encoding") {
      ++encodings;
      m_chunked = lower(value) == "chunked";
    } else if (name == "content-length") {
      ++lengths;
      length = value;
    }
  }
  if (encodings > 0) {
    // Chunked framing does not exist in HTTP/1.0, so the header is refused there.
    if (lengths > 0 || m_request.minor_version == 0) {
      fail(400);
      return false;
    }
    if (encodings > 1 || !m_chunked) {
      fail(501);
      return false;
    }
    return true;
  }
  if (lengths == 0) return true;
  std::size_t size = 0;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), size);
  // from_chars stops at the first character that is no digit, so "12a" is caught by the end test.
  // A number too large still consumes its digits, passes this test and gets 413 below.
  if (lengths > 1 || length.empty() || error == std::errc::invalid_argument ||
      end != length.data() + length.size() || length.front() == '-' || length.front() == '+') {
    fail(400);
    return false;
  }
  if (error == std::errc::result_out_of_range || size > m_limits.body_bytes) {
    fail(413);
    return false;
  }
  m_remaining = size;
  // Room for small bodies at once; large ones grow as they arrive (each outgrown buffer is
  // cleared), so a length that is announced but never sent reserves little.
  m_request.body.reserve(std::min<std::size_t>(size, 1024 * 1024));
  return true;
}

void HttpRequestReader::feed_length_body(SecretText& input) {
  // Bytes beyond the announced length stay in `input` for the next request.
  const auto take = std::min(m_remaining, input.size());
  m_request.body.append(input.data(), take);
  erase_front(input, take);
  m_remaining -= take;
  if (m_remaining == 0) m_stage = Stage::Complete;
}

// False means either a failure or a line that has not fully arrived; m_stage tells which. An
// unfinished line counts against the limit too, so it cannot grow without end.
bool HttpRequestReader::take_line(SecretText& input, std::string& line, std::size_t limit,
                                  int too_long_status) {
  const auto end = input.find(kCrlf);
  const std::string_view seen(input.data(), end == SecretText::npos ? input.size() : end);
  if (has_bare_line_feed(seen)) {
    fail(400);
    return false;
  }
  if (seen.size() > limit) {
    fail(too_long_status);
    return false;
  }
  if (end == SecretText::npos) return false;
  line.assign(seen);
  erase_front(input, end + kCrlf.size());
  return true;
}

// Goes round until the input runs short, an error occurs or the body is complete. For
// "4\r\nWiki\r\n0\r\n\r\n", Size reads 4, Data takes "Wiki", DataEnd drops the line end, Size
// reads 0 and Trailer completes on the empty line.
void HttpRequestReader::feed_chunked_body(SecretText& input) {
  std::string line;
  while (m_stage == Stage::Body) {
    switch (m_chunk) {
      case Chunk::Size: {
        if (!take_line(input, line, kChunkLineLimit, 400)) return;
        // The size in hexadecimal, then optional extensions, which are ignored.
        const auto digits = line.find_first_not_of("0123456789abcdefABCDEF");
        const std::string_view rest = digits == std::string::npos
                                          ? std::string_view()
                                          : std::string_view(line).substr(digits);
        std::size_t size = 0;
        // For "1a;x", digits is 2, the size is 26 and the rest is ";x". A line of digits alone
        // gives npos, which min turns into the line's length.
        const auto [end, error] =
            std::from_chars(line.data(), line.data() + std::min(digits, line.size()), size, 16);
        if (digits == 0 || (!rest.empty() && !rest.starts_with(';') && !rest.starts_with(' ') &&
                            !rest.starts_with('\t'))) {
          return fail(400);
        }
        // The subtraction cannot wrap: each earlier chunk passed this same test, so the body never
        // exceeds the limit.
        if (error == std::errc::result_out_of_range ||
            size > m_limits.body_bytes - m_request.body.size()) {
          return fail(413);
        }
        m_remaining = size;
        m_chunk = size == 0 ? Chunk::Trailer : Chunk::Data;
        break;
      }
      case Chunk::Data: {
        const auto take = std::min(m_remaining, input.size());
        m_request.body.append(input.data(), take);
        erase_front(input, take);
        m_remaining -= take;
        // The chunk goes on in a later feed; m_remaining and m_chunk keep the place.
        if (m_remaining > 0) return;
        m_chunk = Chunk::DataEnd;
        break;
      }
      case Chunk::DataEnd:
        if (input.size() < kCrlf.size()) return;
        if (input.compare(0, kCrlf.size(), kCrlf) != 0) return fail(400);
        erase_front(input, kCrlf.size());
        m_chunk = Chunk::Size;
        break;
      case Chunk::Trailer:
        // All trailer lines share one allowance of head_bytes, line ends included, and it stops at
        // zero instead of wrapping. Their contents are dropped.
        const auto left =
            m_limits.head_bytes > m_trailer_bytes ? m_limits.head_bytes - m_trailer_bytes : 0;
        if (!take_line(input, line, left, 431)) return;
        m_trailer_bytes += line.size() + kCrlf.size();
        if (line.empty()) m_stage = Stage::Complete;
        break;
    }
  }
}

}  // namespace qm
