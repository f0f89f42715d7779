// What the process needs from its shell before anything else runs.
#pragma once

namespace tamsevo {

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that no file opened later
// (the run log's among them) takes the place of a standard stream; and ignores SIGPIPE, so that a
// write to a reader that has gone fails with EPIPE, which the run log ignores, rather than ending
// the process. Call it first, before any file is opened and before any thread exists.
void guardStandardStreams();

}  // namespace tamsevo
