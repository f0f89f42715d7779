/*
 * Fills a whole buffer through repeated readSome calls, telling an end before the first octet from
 * one part-way.
 */
#include "tamsevo/query/transport/net/byte_stream.h"

namespace tamsevo {

Status readExactly(ByteStream& stream, std::span<uint8_t> buf, SteadyTime deadline) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = stream.readSome(buf.subspan(got), deadline);
    if (!n.ok()) return n.error();
    if (*n == 0) return stream.endedEarly(got > 0);
    got += *n;
  }
  return {};
}

}  // namespace tamsevo
