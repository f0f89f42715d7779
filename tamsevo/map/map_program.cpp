#include "tamsevo/map/map_program.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tamsevo/log/run_log.h"
#include "tamsevo/map/grid.h"
#include "tamsevo/map/map_run.h"
#include "tamsevo/map/picture.h"
#include "tamsevo/map/progress.h"
#include "tamsevo/map/record_format.h"
#include "tamsevo/platform/files.h"
#include "tamsevo/platform/interrupts.h"
#include "tamsevo/platform/process.h"
#include "tamsevo/platform/unique_fd.h"
#include "tamsevo/query/address/resolver_address.h"
#include "tamsevo/query/address/system_resolvers.h"

namespace tamsevo {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
// Records gathered before they are written in one go.
constexpr size_t kWriteChunk = 64 * 1024;

// The transports' notices (time-outs, connections the server closed) have no place in a map's
// output: each record carries its own failure. They are dropped unless asked for.
class DiscardingSink final : public LogSink {
 public:
  void write(std::string_view) override {}
};

int usageError(const std::string& message) {
  writeStandard(StandardStream::Error,
                "tamsevo-map: " + message + "\nRun with --help for more information.\n");
  return kMapUsage;
}

// Where the records go: standard output or a file, written in whole records.
class RecordOutput {
 public:
  RecordOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  void add(const std::string& text) {
    pending_ += text;
    if (pending_.size() >= kWriteChunk) flush();
  }
  void flush() {
    std::string_view rest = pending_;
    while (!rest.empty() && !error_) {
      const DescriptorWrite written = writeOnce(fd_, rest);
      if (written.written < 0) {
        error_ = "writing " + name_ + ": " + errorDescription(written.error);
        break;
      }
      rest.remove_prefix(static_cast<size_t>(written.written));
    }
    pending_.clear();
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  int fd_;
  std::string name_;
  std::string pending_;
  std::optional<std::string> error_;
};

std::string today() {
  const LocalTime now = localTimeNow();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", now.year, now.month, now.day,
                now.hour, now.minute);
  return text;
}

// Writes a picture file whole; gives the error text when it cannot.
std::optional<std::string> writePicture(const std::string& path, const std::string& content) {
  UniqueFd fd(createFileForWriting(path));
  if (fd.get() < 0) return "creating " + path + ": " + errorDescription(errno);
  RecordOutput out(fd.get(), path);
  out.add(content);
  out.flush();
  if (out.error()) return out.error();
  if (Status closed = fd.reset(); !closed.ok())
    return "closing " + path + ": " + closed.error().message();
  return std::nullopt;
}

}  // namespace

int runMapProgram(const MapOptions& options) {
  if (!options.verbose) runLog().setSink(std::make_unique<DiscardingSink>());

  auto grid = parseGrid(options.grid);
  if (!grid.ok()) return usageError(grid.error().message());
  auto resolver = resolverAddress(options.resolver);
  if (!resolver.ok()) return usageError(resolver.error().message());
  auto address = parseResolverAddress(*resolver);
  if (!address.ok()) return usageError("invalid resolver: " + address.error().message());

  UniqueFd outputFile;
  int outputFd = standardDescriptor(StandardStream::Output);
  std::string outputName = "standard output";
  if (!options.output.empty()) {
    outputFile = UniqueFd(createFileForWriting(options.output));
    if (outputFile.get() < 0) {
      return usageError("creating " + options.output + ": " + errorDescription(errno));
    }
    outputFd = outputFile.get();
    outputName = options.output;
  }

  MapSettings settings;
  settings.question.domain = options.domain;
  settings.question.type = options.type == "AAAA" ? kTypeAAAA : kTypeA;
  settings.question.retries = options.retries;
  settings.resolver = *resolver;
  settings.client.timeout = options.timeout;
  settings.client.skipVerify = options.insecure;
  settings.parallel = options.parallel;
  settings.rate = options.rate;
  settings.prune = options.prune;

  const RecordFormat format = options.format == "csv" ? RecordFormat::Csv : RecordFormat::JsonLines;
  const bool drawing = !options.svg.empty() || !options.html.empty();
  const bool showProgress = !options.quiet && isTerminal(StandardStream::Error);
  RecordOutput output(outputFd, outputName);
  output.add(recordsPreamble(format));
  std::vector<MapRecord> kept;

  // A socket per worker: -j 1024 passes a soft limit of 1,024 descriptors.
  raiseDescriptorLimit();
  // The signals wait for the watcher from here on, before any other thread exists.
  registerInterrupts();
  MapRun* running = nullptr;
  auto write = [&](MapRecord&& record) {
    output.add(recordLine(record, format));
    if (drawing) kept.push_back(std::move(record));
  };
  auto flush = [&] {
    output.flush();
    if (output.error()) running->stop();
  };
  auto progress = [](const MapTally& tally, SteadyTime started) {
    const std::chrono::duration<double> age = std::chrono::steady_clock::now() - started;
    writeStandard(StandardStream::Error, "\r" + progressText(tally, age.count()) + "\x1b[K");
  };
  MapRun run(*grid, settings, write, flush,
             showProgress ? std::function<void(const MapTally&, SteadyTime)>(progress) : nullptr);
  running = &run;
  // Never joined: the process ends by exitNow, whatever the watcher is doing.
  std::thread watcher([&run] {
    (void)waitForInterrupt();
    run.stop();
  });

  const bool stopped = run.run();
  // Whole records only wait here: they go out after a stop too.
  output.flush();
  if (showProgress) writeStandard(StandardStream::Error, "\n");

  int status = kMapDone;
  if (output.error()) {
    writeStandard(StandardStream::Error, "tamsevo-map: " + *output.error() + "\n");
    status = kMapInterrupted;
  } else if (stopped) {
    status = kMapInterrupted;
  } else if (run.tally().replied == 0) {
    status = kMapNoReply;
  }

  if (drawing) {
    if (stopped) {
      for (MapRecord& record : run.unwritten()) kept.push_back(std::move(record));
    }
    PictureInfo info{options.domain, options.type, address->display(), today(), grid->isDefault()};
    const std::pair<const std::string*,
                    std::string (*)(const std::vector<MapRecord>&, const PictureInfo&)>
        pictures[] = {{&options.svg, renderSvg}, {&options.html, renderHtml}};
    for (const auto& [path, render] : pictures) {
      if (path->empty()) continue;
      if (auto failed = writePicture(*path, render(kept, info))) {
        writeStandard(StandardStream::Error, "tamsevo-map: " + *failed + "\n");
        if (status == kMapDone) status = kMapInterrupted;
      }
    }
  }
  if (Status closed = outputFile.reset(); !closed.ok() && status == kMapDone) {
    writeStandard(StandardStream::Error,
                  "tamsevo-map: closing " + outputName + ": " + closed.error().message() + "\n");
    status = kMapInterrupted;
  }
  // Lookups still in flight after a stop are not waited for.
  exitNow(status);
}

}  // namespace tamsevo
