#include "tamsevo/platform/interrupts.h"

#include <gtest/gtest.h>

namespace tamsevo {
namespace {

// Windows' console events cannot be sent under Wine (only Ctrl+C arrives, from SIGINT), so the
// mapping is checked here, on every build.
TEST(ConsoleEventTest, EachEventDeliversItsSignalOrIsLeftToTheSystem) {
  struct Case {
    const char* name;
    ConsoleEvent event;
    std::optional<InterruptSignal> signal;
  };
  const Case cases[] = {
      {"Ctrl+C", ConsoleEvent::CtrlC, InterruptSignal::Interrupt},
      {"Ctrl+Break", ConsoleEvent::CtrlBreak, InterruptSignal::Interrupt},
      {"console closed", ConsoleEvent::Close, InterruptSignal::Terminate},
      {"log-off", ConsoleEvent::Logoff, InterruptSignal::Terminate},
      {"shut-down", ConsoleEvent::Shutdown, InterruptSignal::Terminate},
      {"any other event", ConsoleEvent::Other, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signalForConsoleEvent(c.event), c.signal);
  }
}

}  // namespace
}  // namespace tamsevo
