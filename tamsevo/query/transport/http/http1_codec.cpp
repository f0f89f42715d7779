/*
 * Writes one HTTP/1.1 GET at a time and reads its response piece by piece, however the octets are
 * split between calls. startGet() resets the reader and queues the request text for takeOutput();
 * feed() then appends to buffer_ and lets advance() run a state machine over it. Line states go
 * through takeLine() and onLine(), body states through takeBody(), until the response is done or
 * more octets are needed. Header lines leave their findings in contentLength_, chunked_ and
 * keepAlive_, from which endOfHeaders() picks how the body ends. A body without any framing is
 * finished only by peerClosed().
 */
#include "tamsevo/query/transport/http/http1_codec.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace tamsevo {
namespace {

// A header block longer than this is no answer of a DNS server.
constexpr size_t kMaxHeaderBlock = 64 * 1024;

// The sizes are compared first, since std::equal takes no end for b and would read past a shorter
// one.
bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char
           // above 0x7F can be; hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The result is a view into the caller's text, so it lives no longer than that text does.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Whether a comma-separated header value lists token (case ignored).
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    // std::min turns npos into the end of the value, so the last entry needs no case of its own.
    // For "a, close" the first pass compares "a" and drops 2 octets, the second compares "close".
    const size_t comma = std::min(value.find(','), value.size());
    if (equalNoCase(trimmed(value.substr(0, comma)), token)) return true;
    value.remove_prefix(std::min(comma + 1, value.size()));
  }
  return false;
}

// The last entry of a comma-separated header value.
std::string_view lastToken(std::string_view value) {
  const size_t comma = value.rfind(',');
  return trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

class Http1Codec final : public HttpCodec {
 public:
  Status startGet(const HttpUrl& url, const std::optional<std::string>& authorization) override {
    response_ = HttpResponse{};
    state_ = State::StatusLine;
    headersDone_ = false;
    headerOctets_ = 0;
    // Octets left over from an earlier exchange must not be read as the start of this response.
    buffer_.clear();
    output_ += "GET " + url.target + " HTTP/1.1\r\nHost: " + url.hostHeader() +
               "\r\nAccept: application/dns-message\r\n";
    if (authorization) output_ += "Authorization: " + *authorization + "\r\n";
    output_ += "\r\n";
    return {};
  }

  Status takeOutput(std::string& out) override {
    out += output_;
    output_.clear();
    return {};
  }

  Status feed(std::span<const uint8_t> data) override {
    if (state_ == State::Done) {
      // Octets after the response: nothing was asked for them, so the connection is not reused.
      if (!data.empty()) keepAlive_ = false;
      return {};
    }
    buffer_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return advance();
  }

  Status peerClosed() override {
    if (state_ == State::Done) return {};
    keepAlive_ = false;
    // This is the one state in which the end of the connection is also the proper end of the
    // response; in any other unfinished state something is still owed.
    if (state_ == State::BodyToEnd) {
      state_ = State::Done;
      return {};
    }
    // Plain "EOF" means that no part of a status line was waiting, which also holds right after an
    // interim response, as that returns to StatusLine.
    return Error(state_ == State::StatusLine && buffer_.empty() ? "EOF" : "unexpected EOF");
  }

  bool done() const override { return state_ == State::Done; }
  bool headersDone() const override { return headersDone_; }
  // Moves the response out, so it can be taken once per GET; startGet() puts a fresh one in its
  // place.
  HttpResponse takeResponse() override { return std::move(response_); }
  bool reusable() const override { return keepAlive_ && state_ == State::Done; }

 private:
  enum class State {
    StatusLine,
    Headers,
    Body,
    ChunkSize,
    ChunkData,
    ChunkEnd,
    Trailer,
    BodyToEnd,
    Done
  };

  // Takes one line (without its line feed and any carriage return) from the buffer; false
  // until a whole line is there.
  Result<bool> takeLine(std::string& line) {
    const size_t end = buffer_.find('\n');
    if (end == std::string::npos) {
      // Without a line feed the buffer would grow for as long as the peer keeps sending, so an
      // unfinished line is bounded here and finished ones by headerOctets_ below.
      if (buffer_.size() > kMaxHeaderBlock) return Error("header line too long");
      return false;
    }
    line.assign(buffer_, 0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The line was copied out before this, as erasing shifts the buffer's contents.
    buffer_.erase(0, end + 1);
    headerOctets_ += end + 1;
    if (headerOctets_ > kMaxHeaderBlock) return Error("header block too long");
    return true;
  }

  Status statusLine(const std::string& line) {
    // "HTTP/1.1 200 OK"
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ') {
      return Error("malformed HTTP response: " + line.substr(0, 64));
    }
    int code = 0;
    auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 12, code);
    // All three octets must be digits of the number: "20x" stops early at the x, and "099" gives
    // 99, which is below 100.
    if (ec != std::errc() || end != line.data() + 12 || code < 100) {
      return Error("malformed HTTP status line: " + line.substr(0, 64));
    }
    response_.status = code;
    http10_ = line[7] == '0';
    // The version sets the default: HTTP/1.1 keeps the connection unless a header says close,
    // HTTP/1.0 drops it unless a header says keep-alive.
    keepAlive_ = !http10_;
    response_.location.clear();
    // The framing found in an interim response's headers must not carry over to the final
    // response, so it is forgotten at each status line.
    contentLength_.reset();
    chunked_ = false;
    // takeLine() has already counted the status line itself; the count starts over here, giving
    // each interim or final header block its own allowance.
    headerOctets_ = 0;
    return {};
  }

  Status header(const std::string& line) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      return Error("malformed HTTP header line: " + line.substr(0, 64));
    }
    const std::string_view name(line.data(), colon);
    // Both views point into line, so whatever outlives this call, such as the location, is copied
    // into a string.
    const std::string_view value = trimmed(std::string_view(line).substr(colon + 1));
    if (equalNoCase(name, "content-length")) {
      size_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The whole value has to be one decimal number that fits size_t, so an empty value, "12a"
      // and "5, 5" are refused. A repeated header is accepted when it gives the same length, as
      // two different lengths would leave the body's end ambiguous.
      if (ec != std::errc() || end != value.data() + value.size() ||
          (contentLength_ && *contentLength_ != length)) {
        return Error("invalid Content-Length: " + std::string(value.substr(0, 32)));
      }
      contentLength_ = length;
    } else if (equalNoCase(name, "transfer-encoding")) {
      chunked_ = equalNoCase(lastToken(value), "chunked");
      if (!chunked_) return Error("unsupported Transfer-Encoding: " + std::string(value));
    } else if (equalNoCase(name, "connection")) {
      if (listsToken(value, "close")) keepAlive_ = false;
      if (http10_ && listsToken(value, "keep-alive")) keepAlive_ = true;
    } else if (equalNoCase(name, "location")) {
      response_.location = std::string(value);
    }
    return {};
  }

  // The header block has ended: an interim response starts over, a final one picks its body's
  // framing.
  Status endOfHeaders() {
    const long status = response_.status;
    // Tested before the interim case, which would otherwise swallow it; after a 101 the connection
    // would no longer speak HTTP/1.1.
    if (status == 101) return Error("unexpected 101 Switching Protocols");
    if (status < 200) {
      state_ = State::StatusLine;
      return {};
    }
    headersDone_ = true;
    // These statuses never have a body, even when a Content-Length is given, so they are tested
    // before any framing; waiting for the announced octets would hang.
    if (status == 204 || status == 304) {
      // Chunked framing is tested before Content-Length and so wins when a response has both.
      state_ = State::Done;
    } else if (chunked_) {
      state_ = State::ChunkSize;
    } else if (contentLength_) {
      // An announced length over the limit is refused before any of the body is read.
      if (*contentLength_ > kMaxResponseBody) return bodyTooLarge();
      remaining_ = *contentLength_;
      state_ = remaining_ == 0 ? State::Done : State::Body;
    } else {
      // The server has to close the connection to end such a body, so no further request can
      // follow on it.
      keepAlive_ = false;
      state_ = State::BodyToEnd;
    }
    return {};
  }

  Status bodyTooLarge() {
    // The rest of the body stays unread, so the next response could not be found on this
    // connection.
    keepAlive_ = false;
    return Error("body is larger than " + std::to_string(kMaxResponseBody) + " octets");
  }

  // Moves up to `limit` octets of the buffer into the body.
  Status takeBody(size_t limit) {
    const size_t count = std::min(limit, buffer_.size());
    // The limit is checked against the running total, because neither a chunked body nor one that
    // ends with the connection tells its full size beforehand.
    if (response_.body.size() + count > kMaxResponseBody) return bodyTooLarge();
    response_.body.insert(response_.body.end(), buffer_.begin(), buffer_.begin() + count);
    buffer_.erase(0, count);
    return {};
  }

  // Runs until a state lacks octets, an error occurs or the response is done. One call can pass
  // through many states, as a whole response may arrive in one piece, and the next call resumes
  // from state_ and remaining_.
  Status advance() {
    std::string line;
    for (;;) {
      switch (state_) {
        case State::StatusLine:
        case State::Headers:
        case State::ChunkSize:
        case State::ChunkEnd:
        case State::Trailer: {
          auto got = takeLine(line);
          if (!got.ok()) return got.error();
          // Only part of a line is there: it stays in the buffer and is looked at again with the
          // next octets.
          if (!*got) return {};
          if (Status handled = onLine(line); !handled.ok()) return handled;
          break;
        }
        case State::Body: {
          const size_t before = buffer_.size();
          if (Status taken = takeBody(remaining_); !taken.ok()) return taken;
          // The shrinking of the buffer tells how much was taken. With 10 octets remaining and 4
          // in the buffer, 4 move to the body and 6 remain, so the loop leaves to wait.
          remaining_ -= before - buffer_.size();
          if (remaining_ > 0) return {};
          state_ = State::Done;
          break;
        }
        case State::ChunkData: {
          const size_t before = buffer_.size();
          if (Status taken = takeBody(remaining_); !taken.ok()) return taken;
          remaining_ -= before - buffer_.size();
          if (remaining_ > 0) return {};
          state_ = State::ChunkEnd;
          break;
        }
        case State::BodyToEnd:
          // Nothing marks the end here, so the state stays as it is until peerClosed().
          return takeBody(buffer_.size());
        case State::Done:
          // Octets behind the response that came in the same piece count like those that feed()
          // gets later: the connection is not reused.
          if (!buffer_.empty()) keepAlive_ = false;
          return {};
      }
    }
  }

  Status onLine(const std::string& line) {
    switch (state_) {
      case State::StatusLine:
        if (line.empty()) return {};  // a stray empty line before the status line is skipped
        if (Status ok = statusLine(line); !ok.ok()) return ok;
        state_ = State::Headers;
        return {};
      case State::Headers:
        if (line.empty()) return endOfHeaders();
        return header(line);
      case State::ChunkSize: {
        // A chunk extension after the semicolon is ignored: "1a;x=1" leaves "1a", which is 26
        // octets. Without a semicolon find() gives npos and substr() keeps the whole line.
        const std::string_view size = trimmed(std::string_view(line).substr(0, line.find(';')));
        size_t length = 0;
        auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), length, 16);
        if (size.empty() || ec != std::errc() || end != size.data() + size.size()) {
          return Error("malformed chunk size: " + line.substr(0, 32));
        }
        // Bounds a single chunk early; the sum of all chunks is checked in takeBody().
        if (length > kMaxResponseBody) return bodyTooLarge();
        remaining_ = length;
        // A chunk of size zero is the last one and has no data, so trailer lines follow it
        // directly.
        state_ = length == 0 ? State::Trailer : State::ChunkData;
        return {};
      }
      case State::ChunkEnd:
        // The line break after a chunk's data must follow at once; a chunk longer than its
        // announced size shows up here.
        if (!line.empty()) return Error("malformed chunk end");
        state_ = State::ChunkSize;
        return {};
      case State::Trailer:
        // Trailer fields are read and dropped; the empty line after them ends the response.
        if (line.empty()) state_ = State::Done;
        return {};
      // advance() calls this for line states only; these are listed so that the switch names every
      // state.
      case State::Body:
      case State::ChunkData:
      case State::BodyToEnd:
      case State::Done:
        break;
    }
    return {};
  }

  // Starts as Done, so that a codec that has not sent anything yet reports itself reusable.
  State state_ = State::Done;
  std::string output_;
  std::string buffer_;  // received octets not yet taken
  HttpResponse response_;
  size_t headerOctets_ = 0;
  // Empty when no Content-Length came, which differs from a length of zero: the former may read to
  // the connection's end, the latter has no body.
  std::optional<size_t> contentLength_;
  size_t remaining_ = 0;  // of the body or the current chunk
  bool chunked_ = false;
  bool http10_ = false;
  bool keepAlive_ = true;
  bool headersDone_ = false;
};

}  // namespace

std::unique_ptr<HttpCodec> makeHttp1Codec() {
  return std::make_unique<Http1Codec>();
}

}  // namespace tamsevo
