// Interrupt and termination signals: POSIX signals, or on Windows the console's control events
// turned into those signals.
#pragma once

#include <optional>

namespace tamsevo {

// The signals that end a run through the interrupt exit.
enum class InterruptSignal { Interrupt, Terminate, Quit, HangUp };

// A console control event of Windows.
enum class ConsoleEvent { CtrlC, CtrlBreak, Close, Logoff, Shutdown, Other };

// The signal a console event delivers: Ctrl+C and Ctrl+Break interrupt; closing the console,
// logging off and shutting down terminate; any other event is left to the system (nothing).
std::optional<InterruptSignal> signalForConsoleEvent(ConsoleEvent event);

// From now on the interrupt signals no longer end the process: they wait, one at a time, for
// waitForInterrupt. With POSIX signals they are blocked in the calling thread and every thread
// made later, so call it before any other thread exists. On Windows a console control handler
// takes the events of signalForConsoleEvent; for the terminating ones it does not hand the
// event back to the system until the process has ended.
void registerInterrupts();

// Waits until an interrupt signal arrives (after registerInterrupts) and gives it.
InterruptSignal waitForInterrupt();

}  // namespace tamsevo
