// Fuzz target for the DNSCrypt certificate parser and checks, the TXT records of a certificate
// reply, and the opening of a sealed reply.
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_targets.h"
#include "tamsevo/query/message/dns_message.h"
#include "tamsevo/query/transport/dnscrypt/dnscrypt_certificate.h"
#include "tamsevo/query/transport/dnscrypt/dnscrypt_cipher.h"

namespace tamsevo::fuzz {
namespace {

// Runs each input down three separate paths, as a certificate record, as a DNS reply and as a
// sealed reply, and aborts as soon as one is accepted or refused in the wrong way. The provider
// key and the session are built once from fixed seeds and shared by later inputs, and the time is
// a constant, so a saved input does not depend on the clock or on fresh keys.
constexpr int64_t kNow = 1'700'000'000;
constexpr uint16_t kTypeTxt = 16;

[[noreturn]] void violated(const std::string& what) {
  std::fprintf(stderr, "certificate invariant violated: %s\n", what.c_str());
  std::abort();
}

// The public half of a key pair made from a fixed seed: a real key whose secret no input has.
std::array<uint8_t, 32> providerKey() {
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 64> secretKey{};
  std::array<uint8_t, 32> seed{};
  // The fixed seed gives the same key in every run; the secret half is dropped on return.
  seed.fill(0x42);
  crypto_sign_ed25519_seed_keypair(publicKey.data(), secretKey.data(), seed.data());
  return publicKey;
}

// A session for a certificate of es-version 2 with a resolver key made from a fixed seed.
DnsCryptCipher& session() {
  // Built on the first call only; the object is never deleted, so the reference stays valid for
  // later inputs.
  static DnsCryptCipher* cipher = [] {
    if (!sodiumReady().ok()) violated("libsodium does not initialise");
    DnsCryptCertificate certificate;
    certificate.esVersion = 2;
    std::array<uint8_t, 32> secret{};
    std::array<uint8_t, 32> seed{};
    seed.fill(0x24);
    crypto_box_curve25519xchacha20poly1305_seed_keypair(certificate.resolverPublicKey.data(),
                                                        secret.data(), seed.data());
    auto made = DnsCryptCipher::make(certificate);
    if (!made.ok()) violated("no session: " + made.error().message());
    return new DnsCryptCipher(std::move(*made));
  }();
  return *cipher;
}

void asRecord(std::span<const uint8_t> input, std::span<const uint8_t> key) {
  auto certificate = parseDnsCryptCertificate(input);
  if (!certificate.ok()) {
    // A refusal is right only for a short record or one without the leading "DNSC"; the size test
    // comes first so that the four octets exist before they are compared.
    if (input.size() >= kDnsCryptCertificateSize && std::equal(input.begin(), input.begin() + 4,
                                                               std::string_view("DNSC").begin())) {
      violated("a record of certificate form refused: " + certificate.error().message());
    }
    return;
  }
  if (input.size() < kDnsCryptCertificateSize) violated("a short record read as a certificate");
  // The signed part is all that follows the first 72 octets: a 124-octet record leaves 52, and the
  // resolver key is the first 32 of those.
  if (certificate->signedPart.size() != input.size() - 72) violated("signed part of wrong size");
  if (!std::equal(certificate->resolverPublicKey.begin(), certificate->resolverPublicKey.end(),
                  input.begin() + 72)) {
    violated("resolver key read from the wrong place");
  }
  // The exact text matters: a record that is also outdated must still fail on its signature first.
  Status checked = checkDnsCryptCertificate(*certificate, key, kNow);
  if (checked.ok() || checked.error().message() != "bad signature") {
    violated("a certificate that no one signed was not refused for its signature");
  }
}

void asReply(std::span<const uint8_t> input, std::span<const uint8_t> key) {
  auto reply = dns::unpack(input);
  if (!reply.ok()) return;
  const auto records = txtRecords(*reply);
  // Counted independently of txtRecords, over the answer section alone, so that a skipped or added
  // record shows.
  const auto txt = std::count_if(reply->Answer.begin(), reply->Answer.end(),
                                 [](const dns::Record& r) { return r.Hdr.Rrtype == kTypeTxt; });
  if (records.size() != static_cast<size_t>(txt)) violated("TXT records lost or invented");
  auto chosen = chooseDnsCryptCertificate(records, key, kNow);
  if (chosen.ok()) violated("a certificate that no one signed was chosen");
  if (!chosen.error().message().starts_with("no certificate") &&
      !chosen.error().message().starts_with("no usable certificate: record ")) {
    violated("refusal without its reasons: " + chosen.error().message());
  }
}

}  // namespace

void certificateInput(std::span<const uint8_t> input) {
  static const std::array<uint8_t, 32> key = providerKey();
  asRecord(input, key);
  asReply(input, key);
  // Nothing an input can hold opens without the shared key.
  DnsCryptClientNonce nonce{};
  // A DNSCrypt reply repeats the client's nonce after 8 octets of magic. Taking it from the input
  // (8 + 12 = 20) lets the input match the nonce and reach the box itself; a shorter input keeps
  // the zero nonce.
  if (input.size() >= 20) std::copy_n(input.begin() + 8, nonce.size(), nonce.begin());
  auto opened = session().open(input, nonce);
  if (opened.ok()) violated("a reply opened without the shared key");
  if (opened.error().message().empty()) violated("empty error text");
}

}  // namespace tamsevo::fuzz

#ifdef TAMSEVO_LIBFUZZER
// The result is 0 for every input, since a broken invariant aborts the process instead of
// returning.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tamsevo::fuzz::certificateInput(std::span<const uint8_t>(data, size));
  return 0;
}
#endif
