// The two early ends of a run: the interrupt exit and the critical-error exit.
#pragma once

#include <functional>

#include "tamsevo/base/result.h"

namespace tamsevo {

// The error that stands for an interrupt or termination signal; check recognises this very
// object, not its message.
extern const Error errInterrupt;

// Sets the function that prints the report of the addresses gathered so far; check calls it.
void setReportPrinter(std::function<void()> print);

// Returns when error is null; otherwise logs the interrupt or critical-error exit, prints the
// report and ends the process with status 1 at once.
void check(const Error* error);

// Registers the interrupt signals (SIGINT, SIGTERM, SIGQUIT and SIGHUP, or on Windows the
// console's control events) and starts the thread that turns the first of them into
// check(&errInterrupt). Call it before any other thread exists.
void startInterruptWatcher();

}  // namespace tamsevo
