/*
 * Plays the resolver's end of DNSCrypt in memory and on loopback sockets. Making a certificate
 * creates the key pair and client magic; openQuery later finds the certificate by that magic,
 * decrypts with its secret key and yields the client's key and nonce half, which sealReply needs
 * to answer. The scripted resolver runs these steps on one thread: UDP and TCP input both go
 * through reply(), which records the message, builds a DNS reply and spoils it as the script asks.
 * The test thread shares the record of received messages with it under a mutex.
 */
#include "tests/query/transport/dnscrypt/dnscrypt_test_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace tamsevo::testing {
namespace {

constexpr std::array<uint8_t, 8> kResolverMagic = {0x72, 0x36, 0x66, 0x6e, 0x76, 0x57, 0x6a, 0x38};
// A box takes a 24-octet nonce: the client's 12 octets, then the resolver's 12. In a query the
// second half is zero.
constexpr size_t kHalfNonce = 12;
constexpr size_t kMac = 16;
// The classic NaCl calls want 32 zero octets before the plaintext and put 16 before the box. The
// 16 octets between the two are where the MAC goes.
constexpr size_t kNaclZeros = crypto_box_curve25519xsalsa20poly1305_ZEROBYTES;        // 32
constexpr size_t kNaclBoxZeros = crypto_box_curve25519xsalsa20poly1305_BOXZEROBYTES;  // 16
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeTxt = 16;

// sodium_init returns 1 when the library is already set up, so repeated calls are fine and only a
// negative result is a failure. Both make() functions call this first; openQuery and sealReply
// rely on the certificate they are given having been made that way.
void ensureSodium() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
}

// Most significant octet first, as DNS and the certificate have it: 0x1234 becomes 0x12, 0x34.
void putU16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void putU32(std::vector<uint8_t>& out, uint32_t value) {
  putU16(out, static_cast<uint16_t>(value >> 16));
  putU16(out, static_cast<uint16_t>(value));
}

uint16_t getU16(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint16_t>(in[at] << 8 | in[at + 1]);
}

// The shared key of the resolver's secret key and the client's public key.
std::array<uint8_t, 32> sharedKey(uint16_t esVersion, const uint8_t* clientKey,
                                  const uint8_t* resolverSecret) {
  // X25519 gives both ends the same secret from opposite halves of the two key pairs. The two
  // calls then hash it differently, so one pair yields a different key for each es-version, and
  // any version but 2 takes the XSalsa20 branch. A nonzero result means the client's public key
  // was unacceptable.
  std::array<uint8_t, 32> key{};
  int rc =
      esVersion == 2
          ? crypto_box_curve25519xchacha20poly1305_beforenm(key.data(), clientKey, resolverSecret)
          : crypto_box_curve25519xsalsa20poly1305_beforenm(key.data(), clientKey, resolverSecret);
  if (rc != 0) throw std::runtime_error("beforenm failed");
  return key;
}

// Offset just after the question of a query (names in queries are never compressed).
size_t questionEnd(std::span<const uint8_t> message) {
  size_t at = 12;
  while (at < message.size() && message[at] != 0) at += 1 + message[at];
  // One octet for the root label and four for QTYPE and QCLASS: 29 + 5 = 34 in the example above.
  // A message that breaks off early can give an offset beyond its end, which replyTo caps.
  return at + 1 + 4;
}

// A reply to the query: its header with QR and RA set, its question, and the given answers.
std::vector<uint8_t> replyTo(std::span<const uint8_t> query, uint16_t answers, bool truncated,
                             const std::vector<uint8_t>& answerRecords) {
  // The copy stops after the question, so records behind it in the query, such as an OPT record,
  // do not come back in the reply.
  const size_t end = std::min(questionEnd(query), query.size());
  std::vector<uint8_t> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
  // QR is set, the opcode becomes 0, RD is kept from the query and TC added on request: a query
  // with RD gives 0x81, or 0x83 when truncated.
  out[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x01) | (truncated ? 0x02 : 0));
  // RA set and RCODE 0, no error.
  out[3] = 0x80;
  out[6] = static_cast<uint8_t>(answers >> 8);
  out[7] = static_cast<uint8_t>(answers);
  // NSCOUNT and ARCOUNT came over with the header. They must be cleared because the records they
  // counted were not copied, and a parser would look for them past the end.
  for (size_t i = 8; i < 12; ++i) out[i] = 0;
  out.insert(out.end(), answerRecords.begin(), answerRecords.end());
  return out;
}

// One answer record owned by the question's name (a pointer to offset 12).
void appendRecord(std::vector<uint8_t>& out, uint16_t type, const std::vector<uint8_t>& data) {
  // The two top bits mark a compression pointer and the rest is the offset, 12. This holds because
  // replyTo puts the question's name right after the header.
  out.insert(out.end(), {0xc0, 0x0c});
  putU16(out, type);
  // Class IN, followed by a TTL of 60 seconds.
  putU16(out, 1);
  putU32(out, 60);
  putU16(out, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// The certificate split over character-strings of at most 100 octets, so that they must be
// joined.
std::vector<uint8_t> txtData(const std::vector<uint8_t>& octets) {
  std::vector<uint8_t> data;
  // A certificate without extensions has 8 + 64 + 52 = 124 octets, so it goes out as strings of
  // 100 and 24, each behind its length octet, 126 octets in all.
  for (size_t at = 0; at < octets.size(); at += 100) {
    size_t length = std::min<size_t>(100, octets.size() - at);
    data.push_back(static_cast<uint8_t>(length));
    data.insert(data.end(), octets.begin() + static_cast<std::ptrdiff_t>(at),
                octets.begin() + static_cast<std::ptrdiff_t>(at + length));
  }
  return data;
}

// TCP may deliver fewer octets than asked for, so this reads on until length is reached. A closed
// connection (0) and an error or the receive time-out of serveTcp (-1) both give false; a length
// of 0 gives true without reading.
bool readExactly(int fd, uint8_t* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = recv(fd, buffer + got, length - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::string base64Url(const std::vector<uint8_t>& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (uint8_t octet : data) {
    // Only the lowest count bits are still unwritten; older ones are shifted out at the top or
    // masked off. After the inner loop at most 4 remain.
    bits = (bits << 8) | octet;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3f];
    }
  }
  // Leftover bits are filled with zeros on the right, and no "=" is added, as stamps want it. The
  // single octet 0x01 gives "A" for its top six bits, then 01 becomes 010000, "Q".
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3f];
  return out;
}

}  // namespace

ProviderKeys ProviderKeys::make() {
  ensureSodium();
  ProviderKeys keys;
  crypto_sign_ed25519_keypair(keys.publicKey.data(), keys.secretKey.data());
  return keys;
}

// The signed part is built first because the signature covers exactly those octets; header and
// signature are then put in front of it.
ServedCertificate ServedCertificate::make(const CertificateTerms& terms,
                                          const ProviderKeys& provider) {
  ensureSodium();
  ServedCertificate certificate;
  certificate.terms = terms;
  // X25519 key pairs do not depend on the es-version, so a test may change terms.esVersion later
  // and keep these keys.
  crypto_box_curve25519xsalsa20poly1305_keypair(certificate.resolverPublicKey.data(),
                                                certificate.resolverSecretKey.data());
  // A random magic for each certificate lets openQuery tell which of several a query was sealed
  // for.
  randombytes_buf(certificate.clientMagic.data(), certificate.clientMagic.size());
  const int64_t now = std::time(nullptr);
  // The order is fixed by the format: resolver key 32, client magic 8, serial 4, start 4, end 4,
  // together 52 octets, then the extensions.
  std::vector<uint8_t> signedPart(certificate.resolverPublicKey.begin(),
                                  certificate.resolverPublicKey.end());
  signedPart.insert(signedPart.end(), certificate.clientMagic.begin(),
                    certificate.clientMagic.end());
  putU32(signedPart, terms.serial);
  // Zero selects the default, an hour either side of now. Times are written as unsigned 32-bit
  // seconds, which reaches past the year 2100 used by the client tests.
  putU32(signedPart, static_cast<uint32_t>(terms.validFrom ? terms.validFrom : now - 3600));
  putU32(signedPart, static_cast<uint32_t>(terms.validUntil ? terms.validUntil : now + 3600));
  signedPart.insert(signedPart.end(), terms.extensions, 0x5a);

  std::array<uint8_t, 64> signature{};
  // A fresh key pair makes a well-formed signature that does not verify under the provider's key,
  // unlike random octets it fails for that reason alone.
  ProviderKeys signer = terms.signedByOther ? ProviderKeys::make() : provider;
  crypto_sign_ed25519_detached(signature.data(), nullptr, signedPart.data(), signedPart.size(),
                               signer.secretKey.data());
  std::vector<uint8_t>& out = certificate.octets;
  // Magic, es-version and the minor version 0 stand before the signature and are not covered by
  // it, so a bad magic or unknown es-version leaves the signature valid.
  out = {'D', 'N', 'S', terms.badMagic ? uint8_t{'X'} : uint8_t{'C'}};
  putU16(out, terms.esVersion);
  putU16(out, 0);
  out.insert(out.end(), signature.begin(), signature.end());
  out.insert(out.end(), signedPart.begin(), signedPart.end());
  return certificate;
}

std::optional<OpenedQuery> openQuery(std::span<const uint8_t> packet,
                                     const std::vector<ServedCertificate>& certificates) {
  // The least possible query is 8 + 32 + 12 + 16 = 68 octets. Below that, the fixed offsets would
  // run past the packet and box.size() - kMac would wrap around.
  if (packet.size() < 8 + 32 + kHalfNonce + kMac) return std::nullopt;
  OpenedQuery query;
  auto found = std::find_if(certificates.begin(), certificates.end(), [&](const auto& c) {
    return std::equal(c.clientMagic.begin(), c.clientMagic.end(), packet.begin());
  });
  if (found == certificates.end()) return std::nullopt;
  query.certificate = static_cast<size_t>(found - certificates.begin());
  // After the 8 octets of magic the public key takes 8 to 39, the nonce half 40 to 51, and the box
  // starts at 52.
  std::copy_n(packet.begin() + 8, 32, query.clientPublicKey.begin());
  std::copy_n(packet.begin() + 40, kHalfNonce, query.clientNonce.begin());
  // Zero-filled, so the resolver's half is already what a query uses.
  std::array<uint8_t, 24> nonce{};
  std::copy(query.clientNonce.begin(), query.clientNonce.end(), nonce.begin());

  std::span<const uint8_t> box = packet.subspan(52);
  const uint16_t esVersion = found->terms.esVersion;
  auto key = sharedKey(esVersion, query.clientPublicKey.data(), found->resolverSecretKey.data());
  std::vector<uint8_t> plain(box.size() - kMac);
  if (esVersion == 2) {
    if (crypto_box_curve25519xchacha20poly1305_open_easy_afternm(
            plain.data(), box.data(), box.size(), nonce.data(), key.data()) != 0) {
      return std::nullopt;
    }
  } else {
    // NaCl's own form: the box behind 16 zero octets, the message behind 32.
    std::vector<uint8_t> zeroPadded(kNaclBoxZeros, 0);
    zeroPadded.insert(zeroPadded.end(), box.begin(), box.end());
    std::vector<uint8_t> out(zeroPadded.size());
    if (crypto_box_curve25519xsalsa20poly1305_open_afternm(
            out.data(), zeroPadded.data(), zeroPadded.size(), nonce.data(), key.data()) != 0) {
      return std::nullopt;
    }
    // For a box of 272 octets zeroPadded and out have 288; without the first 32 that leaves 256,
    // the size of plain.
    std::copy(out.begin() + kNaclZeros, out.end(), plain.begin());
  }
  query.paddedLength = plain.size();
  // Searching from the end skips the zeros, and the first other octet must be the marker. The
  // message itself may end in 0x80 or zeros, as the marker added behind it is found first. All
  // zeros, or nothing at all, is refused.
  auto last = std::find_if(plain.rbegin(), plain.rend(), [](uint8_t o) { return o != 0; });
  if (last == plain.rend() || *last != 0x80) return std::nullopt;
  // The distance to rend counts the marker and all before it: for 45 octets padded to 256 it is
  // 46, and one less drops the marker.
  plain.resize(static_cast<size_t>(plain.rend() - last) - 1);
  query.message = std::move(plain);
  return query;
}

std::vector<uint8_t> sealReply(std::span<const uint8_t> reply, const OpenedQuery& query,
                               const ServedCertificate& certificate) {
  std::array<uint8_t, 24> nonce{};
  std::copy(query.clientNonce.begin(), query.clientNonce.end(), nonce.begin());
  // A new random half for each call keeps nonces apart when reply() seals the same message twice
  // under one key.
  randombytes_buf(nonce.data() + kHalfNonce, kHalfNonce);
  std::vector<uint8_t> padded(reply.begin(), reply.end());
  // The marker goes in before the length is tested, so a reply of 63 octets becomes 64 and one of
  // 64 becomes 128.
  padded.push_back(0x80);
  while (padded.size() % 64 != 0) padded.push_back(0);

  const uint16_t esVersion = certificate.terms.esVersion;
  auto key =
      sharedKey(esVersion, query.clientPublicKey.data(), certificate.resolverSecretKey.data());
  std::vector<uint8_t> box(kMac + padded.size());
  if (esVersion == 2) {
    crypto_box_curve25519xchacha20poly1305_easy_afternm(box.data(), padded.data(), padded.size(),
                                                        nonce.data(), key.data());
  } else {
    std::vector<uint8_t> zeroPadded(kNaclZeros, 0);
    zeroPadded.insert(zeroPadded.end(), padded.begin(), padded.end());
    std::vector<uint8_t> out(zeroPadded.size());
    crypto_box_curve25519xsalsa20poly1305_afternm(out.data(), zeroPadded.data(), zeroPadded.size(),
                                                  nonce.data(), key.data());
    // The 16 zero octets before the MAC do not belong on the wire. With 64 octets of padded reply,
    // out has 96 and the box 80.
    std::copy(out.begin() + kNaclBoxZeros, out.end(), box.begin());
  }
  // The reply carries the full 24-octet nonce, since the client cannot know the resolver's half
  // otherwise.
  std::vector<uint8_t> out(kResolverMagic.begin(), kResolverMagic.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), box.begin(), box.end());
  return out;
}

ScriptedDnsCryptResolver::ScriptedDnsCryptResolver(Script script,
                                                   std::vector<CertificateTerms> certificates,
                                                   const ProviderKeys& provider)
    : script_(script) {
  for (const CertificateTerms& terms : certificates) {
    certificates_.push_back(ServedCertificate::make(terms, provider));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // A UDP port first, then TCP on the same port; a few tries in case TCP's is taken.
  for (int attempt = 0; attempt < 20 && listener_ < 0; ++attempt) {
    if (udp_ >= 0) close(udp_);
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_port = 0;
    bind(udp_, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(udp_, reinterpret_cast<sockaddr*>(&address), &length);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    if (bind(tcp, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(tcp, 8) == 0) {
      listener_ = tcp;
      port_ = ntohs(address.sin_port);
    } else {
      close(tcp);
    }
  }
  if (listener_ < 0) throw std::runtime_error("no port free for UDP and TCP");
  // Started last: serve() reads the sockets and certificates without a lock, which works because
  // they are set by now and stay unchanged until the thread has ended.
  thread_ = std::thread([this] { serve(); });
}

ScriptedDnsCryptResolver::~ScriptedDnsCryptResolver() {
  // serve() sees the flag once its current poll or connection is done. The sockets are closed
  // after the join, so the thread never polls a closed descriptor.
  stop_ = true;
  thread_.join();
  close(udp_);
  close(listener_);
}

// Returns a copy, so a test can go through it while the thread still adds entries.
std::vector<ScriptedDnsCryptResolver::Received> ScriptedDnsCryptResolver::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void ScriptedDnsCryptResolver::serve() {
  std::vector<uint8_t> buffer(65535);
  while (!stop_) {
    pollfd fds[2] = {{udp_, POLLIN, 0}, {listener_, POLLIN, 0}};
    // The 50 ms limit bounds how long an idle thread takes to notice stop_.
    if (poll(fds, 2, 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      ssize_t n = recvfrom(udp_, buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&peer), &peerLength);
      if (n <= 0) continue;
      // Replies leave in the order of the vector, which StrayThenAnswer depends on; an empty
      // vector sends nothing.
      for (const auto& out : reply("udp", {buffer.data(), static_cast<size_t>(n)})) {
        sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
      }
    }
    if (fds[1].revents & POLLIN) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd >= 0) serveTcp(fd);
    }
  }
}

void ScriptedDnsCryptResolver::serveTcp(int fd) {
  // Two seconds per read, so a client that connects and stays quiet cannot hold up this thread,
  // and with it UDP service and the destructor's join, for good.
  timeval wait{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  uint8_t prefix[2];
  // One transaction per connection, as the protocol has it.
  if (readExactly(fd, prefix, 2)) {
    // DNS over TCP puts the message length in two octets, high one first.
    std::vector<uint8_t> message(static_cast<size_t>(prefix[0] << 8 | prefix[1]));
    if (readExactly(fd, message.data(), message.size())) {
      for (auto out : reply("tcp", message)) {
        // The braces are evaluated before the insertion, so the prefix holds the length without
        // itself. The loop takes out by value because it is changed here.
        out.insert(out.begin(),
                   {static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())});
        // MSG_NOSIGNAL turns a write to a connection the client has closed into an error instead
        // of a SIGPIPE that would end the test process.
        send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
  }
  close(fd);
}

std::vector<std::vector<uint8_t>> ScriptedDnsCryptResolver::reply(const std::string& transport,
                                                                  std::span<const uint8_t> packet) {
  // A sealed packet that does not open is recorded too, with certificateQuery false and opened
  // empty.
  Received received{transport, false, std::nullopt};
  // An unencrypted query begins with a DNS header whose QDCOUNT is 1; a sealed one with a
  // client magic.
  const bool certificateQuery =
      packet.size() > 12 && getU16(packet, 4) == 1 &&
      std::none_of(certificates_.begin(), certificates_.end(), [&](const auto& c) {
        // A random client magic may by chance hold 0, 1 where QDCOUNT stands; comparing it with
        // the known magics keeps such a query on the sealed path.
        return std::equal(c.clientMagic.begin(), c.clientMagic.end(), packet.begin());
      });
  if (certificateQuery) {
    received.certificateQuery = true;
    {
      // Recorded before the reply goes out, so a client that has its reply will find the query in
      // received().
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(received);
    }
    // TC with no records sends the client to TCP, where the same query gets the full set below.
    if (script_ == Script::CertificatesOverTcp && transport == "udp") {
      return {replyTo(packet, 0, true, {})};
    }
    std::vector<uint8_t> records;
    for (const ServedCertificate& certificate : certificates_) {
      appendRecord(records, kTypeTxt, txtData(certificate.octets));
    }
    return {replyTo(packet, static_cast<uint16_t>(certificates_.size()), false, records)};
  }

  received.opened = openQuery(packet, certificates_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(received);
  }
  // Silent is tested after recording, so tests can still count the queries it left unanswered.
  if (!received.opened || script_ == Script::Silent) return {};
  const OpenedQuery& query = *received.opened;
  const ServedCertificate& certificate = certificates_[query.certificate];
  std::vector<uint8_t> message = query.message;
  if (message.size() < 12) return {};
  const bool truncate = script_ == Script::TruncateOverUdp && transport == "udp";
  std::vector<uint8_t> answers;
  const bool asksA = getU16(message, questionEnd(message) - 4) == kTypeA;
  if (asksA && !truncate) appendRecord(answers, kTypeA, {kAnswer.begin(), kAnswer.end()});
  std::vector<uint8_t> dns = replyTo(message, answers.empty() ? 0 : 1, truncate, answers);
  // Changed before sealing, so the box opens normally and only a comparison of the DNS message IDs
  // can notice.
  if (script_ == Script::OtherId) dns[1] ^= 0x5a;

  std::vector<uint8_t> sealed = sealReply(dns, query, certificate);
  switch (script_) {
    case Script::WrongMagic:
      sealed[0] ^= 0xff;
      return {sealed};
    // The box is correctly sealed for the altered nonce, so it is the client's comparison of nonce
    // halves that has to refuse it.
    case Script::OtherNonce: {
      OpenedQuery other = query;
      other.clientNonce[0] ^= 0xff;
      return {sealReply(dns, other, certificate)};
    }
    case Script::StrayThenAnswer: {
      OpenedQuery other = query;
      other.clientNonce[11] ^= 0x01;
      return {sealReply(dns, other, certificate), sealed};
    }
    // These scripts had their effect before this point, or want none; the sealed reply goes out as
    // it is.
    case Script::Answer:
    case Script::TruncateOverUdp:
    case Script::CertificatesOverTcp:
    case Script::OtherId:
    case Script::Silent:
      break;
  }
  return {sealed};
}

std::string dnsCryptStamp(uint16_t port, std::span<const uint8_t> providerKey,
                          const std::string& providerName) {
  // Octet 1 marks a DNSCrypt stamp; the eight after it are the properties, none of them claimed.
  std::vector<uint8_t> payload = {1, 0, 0, 0, 0, 0, 0, 0, 0};
  // Each field follows a single length octet, so it may have at most 255 octets.
  auto lp = [&](std::span<const uint8_t> field) {
    payload.push_back(static_cast<uint8_t>(field.size()));
    payload.insert(payload.end(), field.begin(), field.end());
  };
  const std::string server = "127.0.0.1:" + std::to_string(port);
  lp({reinterpret_cast<const uint8_t*>(server.data()), server.size()});
  lp(providerKey);
  lp({reinterpret_cast<const uint8_t*>(providerName.data()), providerName.size()});
  return "sdns://" + base64Url(payload);
}

}  // namespace tamsevo::testing
