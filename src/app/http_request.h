// Reading one HTTP/1.1 request from bytes as they arrive, within fixed limits.
//
//   HttpRequestReader reader;
//   reader.feed(input);                       // consumes what it used from `input`
//   if (reader.stage() == Stage::HeadRead) {  // decide from the head, then read the body
//     reader.read_body();
//     reader.feed(input);
//   }
//   if (reader.stage() == Stage::Complete) use(reader.request());
//   if (reader.stage() == Stage::Failed) answer(reader.error_status());
//
// The head stops at HeadRead so the caller can refuse a request before its body is read. Bodies
// come framed by Content-Length or chunked; the size cap holds for both. Anything ambiguous
// (both framings, two lengths, bare line feeds, folded header lines) fails, so no two readers
// can disagree about where a request ends. Bytes consumed from the input are cleared: requests
// may carry passwords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/secret.h"

namespace qm {

struct HttpRequest {
  std::string method;
  std::string target;  // origin form: "/invoke/get_state"
  int minor_version = 1;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  SecretText body;

  // The value of the first header of that (lower-case) name, or empty.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // HTTP/1.1 unless "Connection: close"; HTTP/1.0 never.
  bool keep_alive() const;
  // The target without its query.
  std::string_view path() const;
};

class HttpRequestReader {
 public:
  struct Limits {
    std::size_t head_bytes = 16 * 1024;
    std::size_t header_count = 100;
    std::size_t body_bytes = 64 * 1024 * 1024;
  };
  enum class Stage { Head, HeadRead, Body, Complete, Failed };

  HttpRequestReader() : HttpRequestReader(Limits{}) {}
  explicit HttpRequestReader(Limits limits) : m_limits(limits) {}

  // Consumes bytes of the current request from the front of `input`; stops at HeadRead,
  // Complete or Failed. Returns the stage reached.
  Stage feed(SecretText& input);
  // Moves on from HeadRead to reading the body (Complete at once when there is none).
  void read_body();
  // Starts on the next request of the connection.
  void reset();

  Stage stage() const { return m_stage; }
  // Whether any byte of the current request has arrived.
  bool started() const { return m_started; }
  HttpRequest& request() { return m_request; }
  // 400, 413, 431, 501 or 505 once Failed.
  int error_status() const { return m_error_status; }
  // Whether the client announced a body (so a refusal must end the connection).
  bool expects_body() const { return m_chunked || m_remaining > 0; }

 private:
  enum class Chunk { Size, Data, DataEnd, Trailer };

  void feed_head(SecretText& input);
  void feed_length_body(SecretText& input);
  void feed_chunked_body(SecretText& input);
  bool parse_head(std::string_view head);
  bool parse_request_line(std::string_view line);
  bool parse_framing();
  // Takes one CRLF-ended line off `input` into `line`; false when it has not fully arrived or
  // failed (a line longer than `limit` fails with `too_long_status`).
  bool take_line(SecretText& input, std::string& line, std::size_t limit, int too_long_status);
  void fail(int status);

  Limits m_limits;
  Stage m_stage = Stage::Head;
  HttpRequest m_request;
  bool m_started = false;
  bool m_chunked = false;
  std::size_t m_remaining = 0;  // body bytes still to come (the current chunk's when chunked)
  Chunk m_chunk = Chunk::Size;
  std::size_t m_trailer_bytes = 0;
  int m_error_status = 0;
};

}  // namespace qm
