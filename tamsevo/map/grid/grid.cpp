/*
 * Turns the text of a grid into runs of evenly spaced networks and works out a subnet from its
 * index by address arithmetic, without storing each one. parseGrid sends its text to gridOfText,
 * or a file's content to gridOfLines; both check networks with parseNetwork and store them through
 * Grid::add. That method keeps runs_, starts_ and total_ in step, which at and interleaved rely on
 * to find the run an index falls in.
 */
#include "tamsevo/map/grid/grid.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <iterator>

#include "tamsevo/base/ip_text.h"
#include "tamsevo/log/quote.h"
#include "tamsevo/platform/files.h"
#include "tamsevo/query/message/address_text.h"
#include "tamsevo/query/message/cidr.h"

namespace tamsevo {
namespace {

constexpr int kDefaultStep = 10;
constexpr int kDefaultLast = 250;

// Adds `steps` units of the bit at prefix position `length` (counted from the left) to the
// address; what carries past the first octet is dropped (no run reaches it).
void advance(Subnet& subnet, uint64_t steps) {
  const int bits = subnet.size * 8;
  if (subnet.length == 0 || steps == 0) return;
  int bit = bits - subnet.length;  // value of one step: 2^bit
  int octet = subnet.size - 1 - bit / 8;
  uint64_t carry = steps << (bit % 8);  // steps stay below 2^21
  for (; octet >= 0 && carry != 0; --octet) {
    carry += subnet.octets[octet];
    subnet.octets[octet] = static_cast<uint8_t>(carry & 0xFF);
    carry >>= 8;
  }
}

// A network "address/prefix" whose address has no bit set past the prefix: a host address
// with a prefix is more likely a slip than the network around it.
Result<Subnet> parseNetwork(std::string_view text) {
  auto cidr = parseCidr(text);
  if (!cidr.ok()) return Error(quote(std::string(text)) + " is no network (address/prefix)");
  Subnet subnet;
  subnet.size = static_cast<uint8_t>(cidr->Network.size());
  std::copy(cidr->Network.begin(), cidr->Network.end(), subnet.octets.begin());
  subnet.length = prefixLength(cidr->Mask);
  const std::string_view address = text.substr(0, text.find('/'));
  const auto v4 = parseIPv4(address);
  const auto v6 = parseIPv6(address);
  const bool hostBits = v4 ? !std::equal(v4->begin(), v4->end(), subnet.octets.begin())
                           : v6 && !std::equal(v6->begin(), v6->end(), subnet.octets.begin());
  if (hostBits) {
    return Error(std::string(text) + " has host bits set (the network is " + subnet.text() + ")");
  }
  return subnet;
}

std::string_view trimmed(std::string_view text) {
  const char* blanks = " \t\r";
  size_t first = text.find_first_not_of(blanks);
  // A text of blanks alone ends here, since substr throws when it starts at npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string Subnet::text() const {
  std::string text;
  appendText(text);
  return text;
}

void Subnet::appendText(std::string& out) const {
  // Dotted decimal, or RFC 5952 text also for an IPv4-mapped network.
  if (size == 4) {
    appendAddressText(out, address());
  } else {
    appendIpv6Text(out, address());
  }
  out += '/';
  char digits[4];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), length);
  out.append(digits, written.ptr);
}

bool Subnet::within(const Subnet& network) const {
  // sharedBits stops at the shorter prefix, here the outer network's, so reaching that length
  // means all of its bits match.
  return size == network.size && length >= network.length &&
         sharedBits(*this, network) >= network.length;
}

Subnet Subnet::truncated(int bits) const {
  Subnet out = *this;
  out.length = bits;
  for (int i = 0; i < size; ++i) {
    const int here = std::clamp(bits - i * 8, 0, 8);
    // The clamp keeps the shift between 0 and 8. For 20 bits, the first two octets get 0xFF, the
    // third 0xF0 and the fourth 0, as the cast drops the high byte.
    out.octets[i] &= static_cast<uint8_t>(0xFF00 >> here);
  }
  return out;
}

int sharedBits(const Subnet& a, const Subnet& b) {
  if (a.size != b.size) return 0;
  const int limit = std::min(a.length, b.length);
  int bits = 0;
  for (int i = 0; i < a.size && bits < limit; ++i) {
    const uint8_t differ = a.octets[i] ^ b.octets[i];
    if (differ == 0) {
      bits += 8;
      continue;
    }
    bits += std::countl_zero(differ);
    break;
  }
  // Whole octets can overshoot a prefix that ends inside one: a /12 and a /16 with equal octets
  // count 16, cut to 12.
  return std::min(bits, limit);
}

Subnet networkInside(const Subnet& network, int length, uint64_t n) {
  Subnet inside = network.truncated(network.length);
  inside.length = length;
  advance(inside, n);
  return inside;
}

// Neighbours lie ten networks apart, so add joins none of them and each subnet is a run of its
// own.
Grid Grid::defaultGrid() {
  Grid grid;
  for (int a = 0; a <= kDefaultLast; a += kDefaultStep) {
    for (int b = 0; b <= kDefaultLast; b += kDefaultStep) {
      Subnet subnet;
      subnet.octets[0] = static_cast<uint8_t>(a);
      subnet.octets[1] = static_cast<uint8_t>(b);
      subnet.length = 16;
      (void)grid.add({subnet, 1});
    }
  }
  grid.isDefault_ = true;
  return grid;
}

Status Grid::add(Run run) {
  // Subtracting from the limit, which total_ never passes, avoids the overflow that adding a huge
  // count could cause.
  if (run.count > kMaxGridSubnets - total_) {
    return Error("more than " + std::to_string(kMaxGridSubnets) + " subnets");
  }
  // An empty run would repeat a start index; leaving it out keeps starts_ strictly rising for the
  // search in at.
  if (run.count == 0) return {};
  // A list of consecutive networks is held as one run, as a CIDR/LEN grid is.
  if (!runs_.empty()) {
    Run& last = runs_.back();
    // The step of the two joined: a run of one subnet takes the other's.
    const uint64_t step = last.count > 1 ? last.step : run.count > 1 ? run.step : 1;
    Subnet after = last.first;
    advance(after, last.count * step);
    if ((last.count == 1 || last.step == step) && (run.count == 1 || run.step == step) &&
        after == run.first) {
      last.step = step;
      last.count += run.count;
      total_ += run.count;
      return {};
    }
  }
  starts_.push_back(total_);
  total_ += run.count;
  runs_.push_back(run);
  return {};
}

Subnet Grid::at(size_t index) const {
  // Finds the first run starting past the index; the one before it holds the index. With starts 0,
  // 4 and 6, index 5 falls in the second run, at offset 1.
  auto after = std::upper_bound(starts_.begin(), starts_.end(), index);
  const size_t run = static_cast<size_t>(after - starts_.begin()) - 1;
  Subnet subnet = runs_[run].first;
  advance(subnet, (index - starts_[run]) * runs_[run].step);
  return subnet;
}

Result<Grid> Grid::ofRuns(const std::vector<Run>& runs, bool isDefault) {
  Grid grid;
  for (const Run& run : runs) {
    // Going through add rebuilds the start indexes and the total, and applies the size limit
    // again.
    if (Status added = grid.add(run); !added.ok()) return added.error();
  }
  grid.isDefault_ = isDefault;
  return grid;
}

Grid Grid::interleaved(size_t part, size_t parts) const {
  Grid share;
  for (size_t r = 0; r < runs_.size(); ++r) {
    const Run& run = runs_[r];
    // The run's first subnet of the share: the first index at or after its start that leaves
    // `part`.
    const uint64_t skip = (part + parts - starts_[r] % parts) % parts;
    if (skip >= run.count) continue;
    // The count is rounded up: (10 - 3 + 3) / 4 = 2 subnets, indexes 9 and 13. The step grows by
    // `parts`, as the subnets between belong to other shares.
    Run taken{run.first, (run.count - skip + parts - 1) / parts, run.step * parts};
    advance(taken.first, skip * run.step);
    (void)share.add(taken);
  }
  return share;
}

Result<Grid> gridOfText(std::string_view text) {
  if (text == "default") return Grid::defaultGrid();
  const size_t slash = text.rfind('/');
  const auto bad = [&](const std::string& why) {
    return Error("invalid grid \"" + std::string(text) + "\": " + why);
  };
  if (slash == std::string_view::npos || text.find('/') == slash) {
    return bad("not default, CIDR/LEN or @FILE");
  }
  auto network = parseNetwork(text.substr(0, slash));
  if (!network.ok()) return bad(network.error().message());
  const std::string_view lengthText = text.substr(slash + 1);
  const int bits = network->size * 8;
  int length = 0;
  // At most three digits, so the sum below cannot overflow an int.
  if (lengthText.empty() || lengthText.size() > 3 ||
      !std::all_of(lengthText.begin(), lengthText.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return bad("LEN is no number");
  }
  for (char c : lengthText) length = length * 10 + (c - '0');
  if (length > bits) return bad("LEN is beyond " + std::to_string(bits));
  if (length < network->length) return bad("LEN is shorter than the CIDR's prefix");
  // The limit is a power of two, so its trailing zeros are the most bits LEN may add: 20, which
  // also bounds the shift below.
  if (length - network->length > std::countr_zero(kMaxGridSubnets)) {
    return bad("more than " + std::to_string(kMaxGridSubnets) + " subnets");
  }
  Subnet first = *network;
  first.length = length;
  Grid grid;
  (void)grid.add({first, uint64_t{1} << (length - network->length)});
  return grid;
}

// The entries are views into `lines`, which must outlive them. Skipped lines still count, so the
// numbers match the file.
std::vector<std::pair<size_t, std::string_view>> listEntries(std::string_view lines) {
  std::vector<std::pair<size_t, std::string_view>> entries;
  // Bounded by the text: each round takes one line off it.
  for (size_t number = 1; !lines.empty(); ++number) {
    const size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    line = trimmed(line.substr(0, line.find('#')));
    if (!line.empty()) entries.emplace_back(number, line);
  }
  return entries;
}

Result<Grid> gridOfLines(std::string_view lines) {
  Grid grid;
  for (const auto& [number, line] : listEntries(lines)) {
    const std::string where = "line " + std::to_string(number);
    auto subnet = parseNetwork(line);
    if (!subnet.ok()) return Error(where + ": " + subnet.error().message());
    if (Status added = grid.add({*subnet, 1}); !added.ok()) return wrap(where, added.error());
  }
  if (grid.size() == 0) return Error("no subnet in the list");
  return grid;
}

Result<Grid> parseGrid(std::string_view value) {
  if (!value.starts_with('@')) return gridOfText(value);
  const std::string path(value.substr(1));
  auto content = readFileIfPresent(path);
  if (!content.ok()) return wrap("invalid grid", content.error());
  // A missing file comes back as an empty optional rather than an error, so its message is made
  // here.
  if (!*content) return Error("invalid grid: opening " + path + ": No such file or directory");
  auto grid = gridOfLines(**content);
  if (!grid.ok()) return wrap("invalid grid " + path, grid.error());
  return grid;
}

}  // namespace tamsevo
