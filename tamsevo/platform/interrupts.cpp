#include "tamsevo/platform/interrupts.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include <atomic>
#include <cstdint>

#include "tamsevo/platform/wait.h"

namespace tamsevo {

std::optional<InterruptSignal> signalForConsoleEvent(ConsoleEvent event) {
  switch (event) {
    case ConsoleEvent::CtrlC:
    case ConsoleEvent::CtrlBreak:
      return InterruptSignal::Interrupt;
    case ConsoleEvent::Close:
    case ConsoleEvent::Logoff:
    case ConsoleEvent::Shutdown:
      return InterruptSignal::Terminate;
    case ConsoleEvent::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

#ifdef _WIN32

namespace {

// The first signal delivered, plus one; zero while none has come. Later ones are dropped, as
// the queue has room for one.
std::atomic<uint32_t> delivered{0};

ConsoleEvent consoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      return ConsoleEvent::CtrlC;
    case CTRL_BREAK_EVENT:
      return ConsoleEvent::CtrlBreak;
    case CTRL_CLOSE_EVENT:
      return ConsoleEvent::Close;
    case CTRL_LOGOFF_EVENT:
      return ConsoleEvent::Logoff;
    case CTRL_SHUTDOWN_EVENT:
      return ConsoleEvent::Shutdown;
    default:
      return ConsoleEvent::Other;
  }
}

// Runs on a thread the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD type) {
  const auto signal = signalForConsoleEvent(consoleEvent(type));
  if (!signal) return FALSE;
  uint32_t none = 0;
  if (delivered.compare_exchange_strong(none, static_cast<uint32_t>(*signal) + 1)) {
    futexWakeBits(delivered, ~0u);
  }
  // Returning would let the system end the process now; the interrupt exit ends it instead,
  // or the system's own time limit for these events does.
  if (*signal == InterruptSignal::Terminate) {
    for (;;) Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void registerInterrupts() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

InterruptSignal waitForInterrupt() {
  for (uint32_t value = delivered.load();; value = delivered.load()) {
    if (value != 0) return static_cast<InterruptSignal>(value - 1);
    futexWait(delivered, 0);
  }
}

#else

namespace {

sigset_t interruptSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&signals, signal);
  return signals;
}

}  // namespace

void registerInterrupts() {
  const sigset_t signals = interruptSignals();
  // Blocked here, the signals stay pending for sigwait in every thread made later.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

InterruptSignal waitForInterrupt() {
  const sigset_t signals = interruptSignals();
  int received = 0;
  sigwait(&signals, &received);
  switch (received) {
    case SIGTERM:
      return InterruptSignal::Terminate;
    case SIGQUIT:
      return InterruptSignal::Quit;
    case SIGHUP:
      return InterruptSignal::HangUp;
    default:
      return InterruptSignal::Interrupt;
  }
}

#endif

}  // namespace tamsevo
