// The process's standard streams and its immediate end.
#pragma once

#include <cstdint>
#include <optional>

#include <string_view>

namespace tamsevo {

enum class StandardStream { Input = 0, Output = 1, Error = 2 };

// Opens the null device on whichever standard stream is closed, so that no file opened later
// (the run log's among them) takes its place; and makes a write to a reader that has gone fail
// (EPIPE, which the run log ignores) rather than end the process. On Windows the streams also
// pass bytes as they are: no CR LF for a line feed, no code-page conversion. Call it first,
// before any file is opened and before any thread exists.
void guardStandardStreams();

// The descriptor of a standard stream, for writes.
int standardDescriptor(StandardStream stream);

// Lets the process open as many descriptors as the system allows it (the soft limit raised to
// the hard one), for a program that keeps a socket per worker, and gives how many that is;
// nothing where the system sets no such limit on sockets (Windows) or it is unlimited.
std::optional<uint64_t> raiseDescriptorLimit();

// Whether the stream is a terminal (a console on Windows), not a file or a pipe.
bool isTerminal(StandardStream stream);

// Writes all of text to the stream, a piece at a time if the system takes less; gives up
// silently when the stream takes nothing.
void writeStandard(StandardStream stream, std::string_view text);

// Ends the process at once with the status: no destructors, no flushing of C streams, other
// threads stopped wherever they are.
[[noreturn]] void exitNow(int status);

}  // namespace tamsevo
