// The server side of an HTTP/2 connection in a test, in memory (an nghttp2 server session): it
// records each request's header fields and, once a request is complete, lets the test answer it
// (or not).
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tamsevo::testing_http {

class H2TestPeer {
 public:
  // Called when a request is complete: its HEADERS ended the stream.
  using OnRequest = std::function<void(H2TestPeer&, int32_t stream)>;

  // Announces the limit of concurrent streams in its SETTINGS.
  explicit H2TestPeer(OnRequest onRequest, uint32_t streamLimit = 100);
  ~H2TestPeer();
  H2TestPeer(const H2TestPeer&) = delete;
  H2TestPeer& operator=(const H2TestPeer&) = delete;

  // The header fields of the stream's request.
  const std::map<std::string, std::string>& fields(int32_t stream) { return fields_[stream]; }
  // Requests complete so far.
  int requests() const { return requests_; }

  void respond(int32_t stream, const std::string& status, std::string body,
               const std::string& location = "");
  void reset(int32_t stream, uint32_t code);
  void goaway(int32_t lastStream);

  // Takes the client's octets; false when the session failed on them.
  bool feed(std::string_view data);
  // What the server has to send now.
  std::string output();
  // Both at once.
  std::string exchange(std::string_view fromClient) {
    feed(fromClient);
    return output();
  }

 private:
  OnRequest onRequest_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::map<std::string, std::string>> fields_;
  std::map<int32_t, std::string> bodies_;  // responses under way
  std::map<int32_t, size_t> sent_;
  int requests_ = 0;
};

}  // namespace tamsevo::testing_http
