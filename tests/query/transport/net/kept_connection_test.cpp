// The retry of an exchange on a kept connection: once, and only when the peer had closed the
// connection before any of the reply arrived.
#include "tamsevo/query/transport/net/kept_connection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/query/transport/net/memory_stream.h"

namespace tamsevo {
namespace {

TEST(KeptConnectionTest, RetriesOnceWhenThePeerClosedBeforeTheReply) {
  // How each attempt on a connection fails, or nullptr when it succeeds.
  struct Attempt {
    const char* error;
    bool replyBegan;
    bool peerClosed;
  };
  struct Case {
    const char* name;
    bool kept;
    std::vector<Attempt> attempts;  // in the order the exchange runs them
    bool reconnectFails;
    size_t expectedRuns;
    const char* result;  // the error, or nullptr for the reply
  };
  const Attempt closedBefore{"EOF", false, true};
  const Attempt closedAfter{"unexpected EOF", true, true};
  const Attempt timedOut{"i/o timeout", false, false};
  const Attempt replied{nullptr, true, false};
  const Case cases[] = {
      {"kept, closed before the reply: one retry",
       true,
       {closedBefore, replied},
       false,
       2,
       nullptr},
      {"kept, closed after the reply began: no retry",
       true,
       {closedAfter},
       false,
       1,
       "unexpected EOF"},
      {"kept, open but silent: no retry", true, {timedOut}, false, 1, "i/o timeout"},
      {"new connection, closed before the reply: no retry", false, {closedBefore}, false, 1, "EOF"},
      {"kept, replied: nothing more", true, {replied}, false, 1, nullptr},
      {"kept, the retry closed too: no third run",
       true,
       {closedBefore, closedBefore},
       false,
       2,
       "EOF"},
      {"kept, no new connection to be had", true, {closedBefore}, true, 1, "connect: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<MemoryStream> stream;
    stream.emplace(std::vector<uint8_t>{}, 1, false);
    size_t runs = 0;
    size_t reconnects = 0;
    auto result = exchangeOnKept<std::string>(
        c.kept, [&]() -> ByteStream& { return *stream; },
        [&](bool& replyBegan) -> Result<std::string> {
          const Attempt& attempt = c.attempts.at(runs++);
          // The stream tells whether the peer closed it, as the last read found.
          stream.emplace(std::vector<uint8_t>{}, 1, attempt.peerClosed);
          if (attempt.peerClosed) (void)stream->readSome(std::span<uint8_t>(), SteadyTime::max());
          replyBegan = attempt.replyBegan;
          if (attempt.error != nullptr) return Error(attempt.error);
          return std::string("reply");
        },
        [&]() -> Status {
          ++reconnects;
          if (c.reconnectFails) return Error("connect: refused");
          return {};
        });
    EXPECT_EQ(runs, c.expectedRuns);
    EXPECT_EQ(reconnects, c.expectedRuns - 1 + (c.reconnectFails ? 1 : 0));
    if (c.result == nullptr) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(*result, "reply");
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.result);
    }
  }
}

}  // namespace
}  // namespace tamsevo
