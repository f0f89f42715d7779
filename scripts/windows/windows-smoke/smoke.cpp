// Calls each Windows dependency once and prints what it reports; with a PEM certificate as
// argument, also says whether the system trust store accepts it.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <idn2.h>
#include <nghttp2/nghttp2.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Loads the system trust store and checks the certificate in `path` against it.
int check_system_trust(const char* path) {
  gnutls_x509_trust_list_t list = nullptr;
  gnutls_x509_trust_list_init(&list, 0);
  // The return value is the number of certificates added, or a negative error code, so both an
  // empty store and a failed load end as 1 when no path is given.
  int count = gnutls_x509_trust_list_add_system_trust(list, 0, 0);
  std::printf("system trust: %d certificates\n", count);
  if (path == nullptr) {
    gnutls_x509_trust_list_deinit(list, 1);
    return count > 0 ? 0 : 1;
  }
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string; the import below then fails and prints
  // the reason.
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The datum only points into `pem`, which must stay alive and unchanged until the import
  // returns.
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(pem.data()),
                      static_cast<unsigned>(pem.size())};
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  int rc = gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_PEM);
  if (rc < 0) {
    std::printf("certificate: %s\n", gnutls_strerror(rc));
    return 1;
  }
  unsigned status = 0;
  // Two results come back: `rc` tells whether the check could run, and `status` holds the verdict
  // as flags, zero meaning no objection. Success needs both to be zero.
  rc = gnutls_x509_trust_list_verify_crt(list, &crt, 1, 0, &status, nullptr);
  std::printf("certificate %s: %s\n", path,
              rc < 0 ? gnutls_strerror(rc) : (status == 0 ? "trusted" : "not trusted"));
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_trust_list_deinit(list, 1);
  return rc == 0 && status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (gnutls_global_init() < 0 || sodium_init() < 0) {
    std::printf("initialisation failed\n");
    return 1;
  }
  std::printf("gnutls %s\n", gnutls_check_version(nullptr));
  char* ascii = nullptr;
  // The literal is split because a hex escape takes every hex digit that follows it: unsplit, the
  // "c" of "cher" would join \xbc.
  int rc = idn2_to_ascii_8z(
      "b\xc3\xbc"
      "cher.example",
      &ascii, IDN2_NONTRANSITIONAL);
  std::printf("idn2 %s: %s\n", idn2_check_version(nullptr),
              rc == IDN2_OK ? ascii : idn2_strerror(rc));
  idn2_free(ascii);
  std::printf("nghttp2 %s\n", nghttp2_version(0)->version_str);
  std::printf("ngtcp2 %s\n", ngtcp2_version(0)->version_str);
  gnutls_session_t session = nullptr;
  gnutls_init(&session, GNUTLS_CLIENT);
  // This installs the QUIC hooks on the session without any handshake, so no network is needed.
  std::printf(
      "ngtcp2_crypto_gnutls client session: %s\n",
      ngtcp2_crypto_gnutls_configure_client_session(session) == 0 ? "configured" : "failed");
  gnutls_deinit(session);
  std::printf("nghttp3 %s\n", nghttp3_version(0)->version_str);
  std::printf("sodium %s\n", sodium_version_string());
  std::printf("json %s\n", nlohmann::json{{"ok", true}}.dump().c_str());
  int trust = check_system_trust(argc > 1 ? argv[1] : nullptr);
  gnutls_global_deinit();
  // A failed IDN conversion gives exit code 1 whatever the trust check returned.
  return rc == IDN2_OK ? trust : 1;
}
