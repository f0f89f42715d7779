#include "tamsevo/sweep/sweep.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <thread>

#include "tamsevo/base/pause.h"
#include "tamsevo/base/saturating.h"
#include "tamsevo/cli/exit.h"
#include "tamsevo/log/run_log.h"
#include "tamsevo/platform/process.h"
#include "tamsevo/platform/wait.h"
#include "tamsevo/sweep/report.h"
#include "tamsevo/sweep/worker_pool.h"

namespace tamsevo {
namespace {

constexpr int kGridStep = 10;
constexpr int kGridLast = 250;

std::string requestLine(const std::string& subnet) {
  return "Requesting with subnet '" + subnet + "'\n";
}

void appendReply(DnsResponse response) {
  allReplies.lock()->push_back(std::move(response));
}

}  // namespace

LockGuarded<std::vector<DnsResponse>> allReplies;
std::atomic<bool> collectionBegun{false};

std::vector<std::string> subnetGrid() {
  std::vector<std::string> grid;
  for (int a = 0; a <= kGridLast; a += kGridStep) {
    for (int b = 0; b <= kGridLast; b += kGridStep) {
      grid.push_back(std::to_string(a) + "." + std::to_string(b) + ".0.0/16");
    }
  }
  return grid;
}

namespace {

// Runs the sweep: one batch of concurrent lookups per first octet, paced by settings.pauseMs.
void runSweep(const LookupSettings& settings) {
  const std::vector<std::string> grid = subnetGrid();
  constexpr size_t kBatchSize = kGridLast / kGridStep + 1;
  // Each batch's wait counter: one per lookup not yet ended. They outlive the pool, since a
  // lookup still touches its counter after the batch's wait has seen zero.
  std::vector<std::atomic<uint32_t>> pending(grid.size() / kBatchSize);
  // One thread per lookup of a batch, made at first need and reused by every batch.
  std::optional<WorkerPool> pool;
  auto workers = [&pool]() -> WorkerPool& {
    if (!pool) pool.emplace(size_t{kBatchSize});
    return *pool;
  };
  const bool paced = settings.pauseMs > 0;
  // Unpaced plain UDP lookups send their queries and await their replies on this thread, which
  // spares two thread wake-ups per lookup; the pool takes only lookups that must wait again.
  const bool together = !paced && lookupsRunTogether(settings);
  for (size_t batch = 0; batch * kBatchSize < grid.size(); ++batch) {
    std::atomic<uint32_t>& counter = pending[batch];
    const size_t first = batch * kBatchSize;
    if (!paced) {
      // Unpaced, the batch's request lines go to the log together, each still before its
      // lookup is handed over.
      std::vector<std::string> lines;
      lines.reserve(kBatchSize);
      for (size_t i = first; i < first + kBatchSize; ++i) lines.push_back(requestLine(grid[i]));
      logTexts(lines);
    }
    if (together) {
      dnsLookupsTogether(settings, std::span(grid).subspan(first, kBatchSize), appendReply,
                         [&workers, &counter](std::function<void()> rest) {
                           counter.fetch_add(1);
                           workers().submit([&counter, rest = std::move(rest)] {
                             rest();
                             if (counter.fetch_sub(1) == 1) futexWakeOne(counter);
                           });
                         });
    } else {
      for (size_t i = first; i < first + kBatchSize; ++i) {
        counter.fetch_add(1);
        const std::string& subnet = grid[i];
        if (paced) logText(requestLine(subnet));
        workers().stage([&settings, &counter, &subnet] {
          dnsLookup(settings, subnet, appendReply);
          // The lookup's last act, after its append and the close of its client.
          if (counter.fetch_sub(1) == 1) futexWakeOne(counter);
        });
        if (paced) {
          workers().startStaged();
          pauseMs(settings.pauseMs);
        }
      }
      // Unpaced, the batch's lookups start together, woken by one call rather than one by one,
      // each wake-up interrupting the logging of the next request.
      workers().startStaged();
    }
    // Only this thread waits on the counter.
    for (uint32_t left = counter.load(); left != 0; left = counter.load()) futexWait(counter, left);
    pauseMs(saturatingMultiply(10, settings.pauseMs));
  }
}

}  // namespace

void collectAddresses(int64_t ipVersion) {
  std::vector<std::string> texts;
  {
    // No lookup runs any more: the replies are only read here. They are copied out so that no
    // lock is held while the lines are written.
    auto replies = allReplies.lock();
    collectionBegun.store(true);
    if (ipVersion != 4 && ipVersion != 6) return;
    for (const DnsResponse& response : *replies) {
      for (const DnsAnswer& answer : response.Answer) {
        texts.push_back(ipVersion == 4 ? answer.A : answer.AAAA);
      }
    }
  }
  // Each address's line, followed by "Duplicate found!" when it was listed already, all written
  // as one group; the new addresses join the list after their lines are written, so a report
  // never lists an address whose line is missing.
  std::vector<std::string> listed = *nonDuplicateIPs.lock();
  const size_t known = listed.size();
  std::vector<std::string> lines;
  lines.reserve(2 * texts.size());
  for (const std::string& text : texts) {
    lines.push_back(text + "\n");
    if (std::find(listed.begin(), listed.end(), text) != listed.end()) {
      lines.push_back("Duplicate found!\n");
    } else {
      listed.push_back(text);
    }
  }
  logTexts(lines);
  auto ips = nonDuplicateIPs.lock();
  ips->insert(ips->end(), listed.begin() + static_cast<std::ptrdiff_t>(known), listed.end());
}

void reportSoFar(int64_t ipVersion) {
  if (ipVersion == 4 || ipVersion == 6) {
    auto replies = allReplies.lock();
    if (!collectionBegun.load()) {
      auto ips = nonDuplicateIPs.lock();
      for (const DnsResponse& response : *replies) {
        for (const DnsAnswer& answer : response.Answer) {
          const std::string& text = ipVersion == 4 ? answer.A : answer.AAAA;
          if (std::find(ips->begin(), ips->end(), text) == ips->end()) ips->push_back(text);
        }
      }
    }
  }
  resultsShocase();
}

void runMainRoutine(const LookupSettings& settings) {
  startInterruptWatcher();
  ech.store(dnsLookupECH(settings));
  runSweep(settings);
  collectAddresses(settings.ipVersion);
  resultsShocase();
  // The interrupt watcher still waits; end the process without unwinding it.
  exitNow(0);
}

}  // namespace tamsevo
