#include "tamsevo/platform/process.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>

namespace tamsevo {

#ifdef _WIN32

void guardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A console program started without one of its streams has no descriptor there (or one
    // without a handle behind it).
    if (_get_osfhandle(fd) == -1 || _get_osfhandle(fd) == -2) {
      int opened = _open("NUL", _O_RDWR | _O_BINARY);
      if (opened >= 0 && opened != fd) {
        _dup2(opened, fd);
        _close(opened);
      }
    }
    _setmode(fd, _O_BINARY);
  }
}

int standardDescriptor(StandardStream stream) {
  return static_cast<int>(stream);
}

std::optional<uint64_t> raiseDescriptorLimit() { return std::nullopt; }

bool isTerminal(StandardStream stream) {
  return _isatty(standardDescriptor(stream)) != 0;
}

void writeStandard(StandardStream stream, std::string_view text) {
  while (!text.empty()) {
    const unsigned piece = text.size() > 1u << 30 ? 1u << 30 : static_cast<unsigned>(text.size());
    const int written = _write(standardDescriptor(stream), text.data(), piece);
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void exitNow(int status) {
  // Ends every thread at once, like _exit; the C runtime's exit handlers do not run.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  _exit(status);  // not reached
}

#else

void guardStandardStreams() {
  signal(SIGPIPE, SIG_IGN);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower descriptor is open by now, so this open takes the closed one. It stays open
    // for the life of the process, like the stream it stands in for.
    (void)open("/dev/null", O_RDWR);
  }
}

int standardDescriptor(StandardStream stream) {
  return static_cast<int>(stream);
}

std::optional<uint64_t> raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

bool isTerminal(StandardStream stream) {
  return isatty(standardDescriptor(stream)) == 1;
}

void writeStandard(StandardStream stream, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(standardDescriptor(stream), text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void exitNow(int status) {
  _exit(status);
}

#endif

}  // namespace tamsevo
