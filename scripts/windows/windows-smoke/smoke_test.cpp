// A GoogleTest program over the Windows dependencies: each case runs real library code, so a
// DLL that loads but misbehaves under Wine fails here.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <idn2.h>
#include <sodium.h>

#include <array>
#include <string>
#include <thread>

TEST(WindowsDeps, IdnConvertsBothWays) {
  char* ascii = nullptr;
  // The split keeps the "c" out of the \xbc escape. ASSERT stops the case here on failure, before
  // `ascii` is compared or converted back.
  ASSERT_EQ(idn2_to_ascii_8z("b\xc3\xbc"
                             "cher.example",
                             &ascii, IDN2_NONTRANSITIONAL),
            IDN2_OK);
  EXPECT_STREQ(ascii, "xn--bcher-kva.example");
  char* unicode = nullptr;
  // Feeding the converted name back in must restore the exact UTF-8 octets the case started from.
  ASSERT_EQ(idn2_to_unicode_8z8z(ascii, &unicode, 0), IDN2_OK);
  EXPECT_STREQ(unicode,
               "b\xc3\xbc"
               "cher.example");
  // libidn2 allocated both strings, so its own idn2_free releases them; on Windows a DLL may use a
  // different heap from the program.
  idn2_free(ascii);
  idn2_free(unicode);
}

TEST(WindowsDeps, GnutlsHashesAKnownVector) {
  ASSERT_EQ(gnutls_global_init(), 0);
  std::array<unsigned char, 32> digest{};
  // The length 3 leaves out the literal's terminator, and a SHA-256 digest fills the 32-octet
  // array exactly.
  ASSERT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, "abc", 3, digest.data()), 0);
  gnutls_datum_t raw{digest.data(), static_cast<unsigned>(digest.size())};
  gnutls_datum_t hex{};
  // The library allocates `hex.data`, which gnutls_free must release; 32 octets become 64
  // characters.
  ASSERT_EQ(gnutls_hex_encode2(&raw, &hex), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(hex.data), hex.size),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  gnutls_free(hex.data);
  gnutls_global_deinit();
}

TEST(WindowsDeps, SodiumBoxRoundTripsAcrossThreads) {
  ASSERT_GE(sodium_init(), 0);
  std::array<unsigned char, crypto_box_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_box_SECRETKEYBYTES> sk{};
  crypto_box_keypair(pk.data(), sk.data());
  const std::string message = "one resolver, many subnets";
  std::array<unsigned char, crypto_box_NONCEBYTES> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  // The sealed text is the message plus a 16-octet authenticator: 26 octets become 42.
  std::string sealed(message.size() + crypto_box_MACBYTES, '\0');
  // Sealing on another thread checks that the POSIX-thread runtime works under Wine.
  int sealed_status = -1;
  std::thread sealer([&] {
    // One key pair plays both sender and recipient, so the same `pk` and `sk` open the box later.
    sealed_status = crypto_box_easy(reinterpret_cast<unsigned char*>(sealed.data()),
                                    reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), nonce.data(), pk.data(), sk.data());
  });
  // The join must come before `sealed_status` and `sealed` are read: it orders the thread's writes
  // before these reads, so no lock is needed.
  sealer.join();
  ASSERT_EQ(sealed_status, 0);
  std::string opened(message.size(), '\0');
  // Opening verifies the authenticator first, so a changed octet, nonce or key gives a non-zero
  // status.
  ASSERT_EQ(crypto_box_open_easy(reinterpret_cast<unsigned char*>(opened.data()),
                                 reinterpret_cast<const unsigned char*>(sealed.data()),
                                 sealed.size(), nonce.data(), pk.data(), sk.data()),
            0);
  EXPECT_EQ(opened, message);
}
