#include "tamsevo/sweep/sweep.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tamsevo/cli/exit.h"
#include "tamsevo/cli/run_log.h"
#include "tamsevo/sweep/report.h"

namespace tamsevo {
namespace {

constexpr int kGridStep = 10;
constexpr int kGridLast = 250;

void pauseMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

LockGuarded<std::vector<DnsResponse>> allReplies;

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
  const size_t batchSize = kGridLast / kGridStep + 1;
  for (size_t first = 0; first < grid.size(); first += batchSize) {
    // The batch's wait counter: one per lookup not yet ended.
    std::atomic<int> pending{0};
    std::vector<std::thread> tasks;
    tasks.reserve(batchSize);
    for (size_t i = first; i < first + batchSize; ++i) {
      pending.fetch_add(1);
      const std::string& subnet = grid[i];
      logText("Requesting with subnet '" + subnet + "'\n");
      tasks.emplace_back([&settings, &pending, subnet] {
        dnsLookup(settings, subnet, [](DnsResponse response) {
          allReplies.lock()->push_back(std::move(response));
        });
        // The lookup's last act, after its append and the close of its client.
        if (pending.fetch_sub(1) == 1) pending.notify_all();
      });
      pauseMs(settings.pauseMs);
    }
    for (int left = pending.load(); left != 0; left = pending.load()) pending.wait(left);
    for (std::thread& task : tasks) task.join();
    pauseMs(10 * settings.pauseMs);
  }
}

void collectAddresses(int64_t ipVersion) {
  if (ipVersion != 4 && ipVersion != 6) return;
  // No lookup runs any more: the replies are only read here.
  auto replies = allReplies.lock();
  for (const DnsResponse& response : *replies) {
    for (const DnsAnswer& answer : response.Answer) {
      const std::string& text = ipVersion == 4 ? answer.A : answer.AAAA;
      logOperands({text});
      auto ips = nonDuplicateIPs.lock();
      if (std::find(ips->begin(), ips->end(), text) != ips->end()) {
        logText("Duplicate found!\n");
        continue;
      }
      ips->push_back(text);
    }
  }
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
