#include "tamsevo/sweep/sweep.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tamsevo/base/saturating.h"
#include "tamsevo/cli/exit.h"
#include "tamsevo/log/run_log.h"
#include "tamsevo/sweep/futex.h"
#include "tamsevo/sweep/report.h"
#include "tamsevo/sweep/worker_pool.h"

namespace tamsevo {
namespace {

constexpr int kGridStep = 10;
constexpr int kGridLast = 250;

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

void runSweep(const LookupSettings& settings) {
  const std::vector<std::string> grid = subnetGrid();
  constexpr size_t kBatchSize = kGridLast / kGridStep + 1;
  // Each batch's wait counter: one per lookup not yet ended. They outlive the pool, since a
  // lookup still touches its counter after the batch's wait has seen zero.
  std::vector<std::atomic<uint32_t>> pending(grid.size() / kBatchSize);
  // One thread per lookup of a batch, made once and reused by every batch.
  WorkerPool pool(kBatchSize);
  for (size_t batch = 0; batch * kBatchSize < grid.size(); ++batch) {
    std::atomic<uint32_t>& counter = pending[batch];
    for (size_t i = batch * kBatchSize; i < (batch + 1) * kBatchSize; ++i) {
      counter.fetch_add(1);
      const std::string& subnet = grid[i];
      logText("Requesting with subnet '" + subnet + "'\n");
      pool.stage([&settings, &counter, &subnet] {
        dnsLookup(settings, subnet,
                  [](DnsResponse response) { allReplies.lock()->push_back(std::move(response)); });
        // The lookup's last act, after its append and the close of its client.
        if (counter.fetch_sub(1) == 1) futexWakeOne(counter);
      });
      if (settings.pauseMs > 0) {
        pool.startStaged();
        pauseMs(settings.pauseMs);
      }
    }
    // Unpaced, the batch's lookups start together, woken by one call rather than one by one,
    // each wake-up interrupting the logging of the next request.
    pool.startStaged();
    // Only this thread waits on the counter.
    for (uint32_t left = counter.load(); left != 0; left = counter.load()) futexWait(counter, left);
    pauseMs(saturatingMultiply(10, settings.pauseMs));
  }
}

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
  for (const std::string& text : texts) {
    logOperands({text});
    bool duplicate = false;
    {
      auto ips = nonDuplicateIPs.lock();
      duplicate = std::find(ips->begin(), ips->end(), text) != ips->end();
      if (!duplicate) ips->push_back(text);
    }
    if (duplicate) logText("Duplicate found!\n");
  }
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
  _exit(0);
}

}  // namespace tamsevo
