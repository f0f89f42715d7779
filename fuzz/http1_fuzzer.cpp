// Fuzz target for the HTTP/1.1 response reader.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz/fuzz_targets.h"
#include "tamsevo/query/transport/http/http1_codec.h"

namespace tamsevo::fuzz {
namespace {

[[noreturn]] void violated(const std::string& what) {
  std::fprintf(stderr, "http1 invariant violated: %s\n", what.c_str());
  std::abort();
}

// What the reader made of one response stream.
struct Outcome {
  std::optional<std::string> error;  // the first refusal, if any
  bool done = false;
  bool reusable = false;
  HttpResponse response;
};

// Feeds input to a fresh reader after one GET, in pieces of the sizes pieceSize gives, and
// tells it the peer closed the connection when the input ends before the response does.
template <typename PieceSize>
Outcome readResponse(std::span<const uint8_t> input, PieceSize pieceSize) {
  auto codec = makeHttp1Codec();
  auto url = parseHttpUrl("https://dns.example.test/dns-query?dns=AAAB");
  if (!url.ok()) violated("the fixed URL does not parse: " + url.error().message());
  if (!codec->startGet(*url, std::nullopt).ok()) violated("startGet failed");
  std::string request;
  if (!codec->takeOutput(request).ok() || !request.starts_with("GET /dns-query?dns=AAAB ")) {
    violated("request line: " + request.substr(0, 64));
  }
  Outcome outcome;
  size_t at = 0;
  while (at < input.size()) {
    const size_t size = std::min(pieceSize(at), input.size() - at);
    Status fed = codec->feed(input.subspan(at, size));
    at += size;
    if (!fed.ok()) {
      outcome.error = fed.error().message();
      break;
    }
  }
  if (!outcome.error && !codec->done()) {
    Status closed = codec->peerClosed();
    if (!closed.ok()) outcome.error = closed.error().message();
  }
  if (outcome.error) {
    if (outcome.error->empty()) violated("empty error text");
    return outcome;
  }
  outcome.done = codec->done();
  if (!outcome.done) violated("neither a response nor an error at the connection's end");
  if (!codec->headersDone()) violated("a response without its header block");
  outcome.reusable = codec->reusable();
  outcome.response = codec->takeResponse();
  return outcome;
}

}  // namespace

void http1Input(std::span<const uint8_t> input) {
  // The whole stream at once, then in small pieces of changing sizes: where the reads happen
  // to split the stream must not change what the reader makes of it.
  const Outcome whole = readResponse(input, [](size_t) { return size_t{1} << 30; });
  const Outcome pieces = readResponse(input, [](size_t at) { return 1 + (at * 7 + 3) % 13; });
  if (whole.error.has_value() != pieces.error.has_value()) {
    violated("split stream " +
             std::string(pieces.error ? "refused: " + *pieces.error : "accepted") +
             ", whole stream " + (whole.error ? "refused: " + *whole.error : "accepted"));
  }
  if (whole.error) return;
  const HttpResponse& a = whole.response;
  const HttpResponse& b = pieces.response;
  if (a.status != b.status || a.location != b.location || a.body != b.body ||
      whole.reusable != pieces.reusable) {
    violated("the split stream reads as another response");
  }
  if (a.status < 200 || a.status > 999) violated("final status " + std::to_string(a.status));
  if (a.body.size() > kMaxResponseBody) violated("body above the limit");
  if (a.body.size() > input.size()) violated("body longer than the stream");
}

}  // namespace tamsevo::fuzz

#ifdef TAMSEVO_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tamsevo::fuzz::http1Input(std::span<const uint8_t>(data, size));
  return 0;
}
#endif
