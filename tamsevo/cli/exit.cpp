#include "tamsevo/cli/exit.h"

#include <chrono>
#include <thread>

#include "tamsevo/base/kept_until_exit.h"
#include "tamsevo/log/run_log.h"
#include "tamsevo/platform/interrupts.h"
#include "tamsevo/platform/process.h"

namespace tamsevo {

const Error errInterrupt("interrupt");

namespace {

constexpr std::chrono::milliseconds kExitLogWait{500};

// Set once by the entry point before any other thread exists; the interrupt exit may run while
// the process is already on its way out.
std::function<void()>& reportPrinter() {
  static KeptUntilExit<std::function<void()>> print;
  return *print;
}

}  // namespace

void setReportPrinter(std::function<void()> print) {
  reportPrinter() = std::move(print);
}

void check(const Error* error) {
  if (error == nullptr) return;
  // Another thread may hold the log while blocked on a console that takes nothing more: the
  // exit waits for it only this long, then writes its lines to the file alone.
  runLog().beginExit(kExitLogWait);
  const bool interrupt = error == &errInterrupt;
  logText((interrupt ? "\nSignal catched: " : "\nCritical error: ") + error->message() + "\n");
  if (reportPrinter()) reportPrinter()();
  logText(interrupt ? "\nExiting with an interrupt...\n" : "\nExiting with an error...\n");
  // No clean-up: other threads may still be working, and every log line is already written.
  exitNow(1);
}

void startInterruptWatcher() {
  registerInterrupts();
  // Never joined: the process ends while the watcher still waits, or the watcher ends it. Later
  // signals wait unread, so there is one interrupt exit only.
  static KeptUntilExit<std::thread> watcher([] {
    (void)waitForInterrupt();  // which signal came is not used
    check(&errInterrupt);
  });
}

}  // namespace tamsevo
