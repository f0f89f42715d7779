// A small DNS-over-QUIC server for the end-to-end tests, on ngtcp2's server API with GnuTLS
// (the QUIC side is quic_lab_server.h): it forwards each query to a plain DNS server on
// 127.0.0.1 (the Knot lab) and answers on the query's stream, or misbehaves in one of the fault
// modes. Single-threaded; it serves until SIGTERM. Once it listens it prints "ready HOST PORT";
// with --record FILE it appends one JSON line per query: the ALPN, the fault applied, whether
// the query came as early data, whether the TLS session was resumed, the query's stream, the
// number of its connection (1 for the first that carried a query) and how many streams of that
// connection were open as it came, its own included.
//
//   tamsevo_doq_server --cert PEM --key PEM --upstream PORT [--listen HOST]... [--port P]
//                      [--alpn NAME]... [--mode MODE] [--every N] [--no-resumption]
//                      [--max-streams N] [--record FILE]
//
// Modes, applied to the first arrival of every Nth distinct query (--every, default 1; a query
// sent again, on any connection, is answered), the others being answered:
//   answer   the upstream's reply, framed by the chosen ALPN
//   silence  nothing at all on the stream
//   reset    RESET_STREAM with DOQ_INTERNAL_ERROR
//   close    half of the reply, then CONNECTION_CLOSE with DOQ_INTERNAL_ERROR
//   short    a length prefix larger than the message, then FIN
//   id       the reply with a message ID other than 0
//   twice    the reply twice on the same stream
// --alpn names the protocols offered, in order of preference (default "doq"; under any other,
// such as a draft's "doq-i02", messages go without a length prefix). --max-streams sets how many
// streams a client may have open at once (default 100): each stream that closes lets it open
// one more. --no-resumption gives every
// connection a new ticket key, so no ticket is ever accepted and early data is always refused.
// A packet of a connection the server no longer knows goes unanswered: it sends no stateless
// resets.
#include <fstream>
#include <set>

#include "quic_lab_server.h"

namespace {

struct Options : lab::ServerOptions {
  std::vector<std::string> alpns;
  uint64_t maxStreams = 100;
};

Options options;

const std::set<std::string> kModes = {"answer", "silence", "reset", "close",
                                      "short",  "id",      "twice"};

constexpr uint64_t kDoqInternalError = 0x1;

// The distinct queries seen so far, and how many.
std::set<std::vector<uint8_t>> seen;
uint64_t distinct = 0;
// The connections that carried a query so far.
int connections = 0;

class DoqPeer : public lab::DoqStreamsPeer {
 public:
  int streamData(int64_t id, const uint8_t* data, size_t length, bool fin, bool early) override {
    if (number_ == 0) number_ = ++connections;
    lab::DoqStream& s = take(id, data, length, early);
    if (fin) answer(id, s);
    return 0;
  }

 private:
  void record(const lab::DoqStream& s, const std::string& fault) {
    if (options.record.empty()) return;
    std::ofstream out(options.record, std::ios::app);
    out << "{\"alpn\": " << lab::jsonString(alpn()) << ", \"fault\": " << lab::jsonString(fault)
        << ", \"early\": " << (s.early ? "true" : "false")
        << ", \"resumed\": " << (resumed() ? "true" : "false") << ", \"stream\": \""
        << lab::hex(s.in) << "\", \"connection\": " << number_ << ", \"open\": " << streams_.size()
        << "}\n";
  }

  // Answers one complete query stream as the mode says.
  void answer(int64_t id, lab::DoqStream& s) {
    const bool prefixed = alpn() == "doq";
    std::vector<uint8_t> query = s.in;
    if (prefixed) query.erase(query.begin(), query.begin() + std::min<size_t>(2, query.size()));
    std::string mode = "answer";
    if (seen.insert(query).second && ++distinct % options.every == 0) mode = options.mode;
    record(s, mode);
    if (mode == "silence") return;
    if (mode == "reset") {
      ngtcp2_conn_shutdown_stream(conn, id, kDoqInternalError);
      return;
    }
    std::vector<uint8_t> reply = lab::forward(options.upstream, query);
    if (reply.size() < 12) {
      ngtcp2_conn_shutdown_stream(conn, id, kDoqInternalError);
      return;
    }
    if (mode == "id") reply[1] ^= 0x5a;
    std::vector<uint8_t> framed;
    const size_t announced = mode == "short" ? reply.size() + 10 : reply.size();
    if (prefixed) {
      framed.push_back(static_cast<uint8_t>(announced >> 8));
      framed.push_back(static_cast<uint8_t>(announced & 0xff));
    }
    framed.insert(framed.end(), reply.begin(), reply.end());
    if (mode == "twice") {
      std::vector<uint8_t> copy = framed;
      framed.insert(framed.end(), copy.begin(), copy.end());
    }
    if (mode == "close") {
      framed.resize(framed.size() / 2);
      closeWith = kDoqInternalError;
    }
    s.out = std::move(framed);
    s.fin = mode != "close";
  }

  int number_ = 0;  // the connection's, once it carried a query
};

bool parse(int argc, char** argv) {
  const bool parsed = lab::parseOptions(argc, argv, kModes, options,
                                        [](const std::string& flag, const std::string& value) {
                                          if (flag == "--max-streams") {
                                            options.maxStreams = std::stoull(value);
                                            return true;
                                          }
                                          if (flag != "--alpn") return false;
                                          options.alpns.push_back(value);
                                          return true;
                                        });
  if (options.alpns.empty()) options.alpns = {"doq"};
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) return 2;
  // DoQ has no unidirectional streams.
  return lab::run(
      options, options.alpns,
      {.peerUniStreams = 0, .peerBidiStreams = options.maxStreams, .resetUnknown = false},
      [] { return std::make_unique<DoqPeer>(); });
}
