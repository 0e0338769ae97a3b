/*
 * Makes a certificate authority and a server certificate signed by it, using GnuTLS, and writes
 * them as PEM files into a new folder under /tmp. makeTestPki() calls makeCert() without an issuer
 * for the CA, then with that CA for the leaf, exports both, computes the leaf's pin and frees the
 * handles. GnuTLS errors go through check() and become exceptions.
 */
#include "support/test_pki.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "core/net/tls_client.h"

namespace tavrel::test {
namespace {

// GnuTLS reports errors as negative codes; zero and positive results pass.
void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

std::string exportPem(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  // GnuTLS allocates out.data, so it is copied and then released with gnutls_free.
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export certificate");
  std::string pem(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

void write(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// Plain handles without a destructor: whoever receives a Made has to deinit both.
struct Made {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;
};

// A null issuer makes a self-signed CA and leaves names unused; otherwise the result is a server
// leaf signed by the issuer.
Made makeCert(const std::string& cn, const std::vector<std::string>& names, const Made* issuer,
              int serial, LeafValidity validity = LeafValidity::Current) {
  Made m;
  check(gnutls_x509_privkey_init(&m.key), "key init");
  check(gnutls_x509_privkey_generate(m.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generate");
  check(gnutls_x509_crt_init(&m.crt), "crt init");
  check(gnutls_x509_crt_set_version(m.crt, 3), "version");
  // Big-endian: serial 2 becomes the bytes 00 02.
  unsigned char s[2] = {static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial)};
  check(gnutls_x509_crt_set_serial(m.crt, s, sizeof s), "serial");
  const time_t now = std::time(nullptr);
  const bool expired = validity == LeafValidity::Expired;
  // The expired window, from two days to one day ago, is in order but over; the current one began
  // an hour ago, which tolerates a clock slightly behind.
  const time_t from = expired ? now - 2 * 86400 : now - 3600;
  const time_t until = expired ? now - 86400 : now + 86400;
  check(gnutls_x509_crt_set_activation_time(m.crt, from), "activation");
  check(gnutls_x509_crt_set_expiration_time(m.crt, until), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(m.crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size()), "dn");
  check(gnutls_x509_crt_set_key(m.crt, m.key), "set key");
  check(gnutls_x509_crt_set_basic_constraints(m.crt, issuer ? 0 : 1, -1), "constraints");
  if (issuer) {
    check(gnutls_x509_crt_set_key_usage(m.crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
    check(gnutls_x509_crt_set_key_purpose_oid(m.crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
    for (const auto& n : names) {
      unsigned char ip[16];
      if (inet_pton(AF_INET, n.c_str(), ip) == 1) {
        check(gnutls_x509_crt_set_subject_alt_name(m.crt, GNUTLS_SAN_IPADDRESS, ip, 4, GNUTLS_FSAN_APPEND), "san");
      } else {
        check(gnutls_x509_crt_set_subject_alt_name(m.crt, GNUTLS_SAN_DNSNAME, n.data(), n.size(), GNUTLS_FSAN_APPEND),
              "san");
      }
    }
  } else {
    check(gnutls_x509_crt_set_key_usage(m.crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "usage");
  }
  check(gnutls_x509_crt_set_subject_key_id(m.crt, reinterpret_cast<const unsigned char*>(cn.data()),
                                           std::min<size_t>(cn.size(), 20)),
        "key id");
  // Signing comes last because the signature covers the fields set above.
  if (issuer) {
    check(gnutls_x509_crt_sign2(m.crt, issuer->crt, issuer->key, GNUTLS_DIG_SHA256, 0), "sign");
  } else {
    check(gnutls_x509_crt_sign2(m.crt, m.crt, m.key, GNUTLS_DIG_SHA256, 0), "self-sign");
  }
  return m;
}

}  // namespace

TestPki makeTestPki(const std::vector<std::string>& names, LeafValidity validity) {
  TestPki pki;
  char tmpl[] = "/tmp/tavrel-pki-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  pki.dir = tmpl;
  Made ca = makeCert("Tavrel Test CA", {}, nullptr, 1);
  // With no names the leaf is called "leaf" and has no alternative name. The CA stays current even
  // when the leaf is expired.
  Made leaf = makeCert(names.empty() ? "leaf" : names.front(), names, &ca, 2, validity);

  const std::string caPem = exportPem(ca.crt);
  pki.caFile = pki.dir + "/ca.pem";
  pki.certFile = pki.dir + "/cert.pem";
  pki.keyFile = pki.dir + "/key.pem";
  write(pki.caFile, caPem);
  // Leaf first, then its issuer: the order in which TLS sends a chain.
  write(pki.certFile, exportPem(leaf.crt) + caPem);
  gnutls_datum_t key{};
  check(gnutls_x509_privkey_export2(leaf.key, GNUTLS_X509_FMT_PEM, &key), "export key");
  write(pki.keyFile, std::string(reinterpret_cast<const char*>(key.data), key.size));
  gnutls_free(key.data);

  gnutls_datum_t der{};
  check(gnutls_x509_crt_export2(leaf.crt, GNUTLS_X509_FMT_DER, &der), "export der");
  // The pin covers the whole DER certificate, so the new key made on each call changes it.
  pki.leafPin = core::sha256Hex({der.data, der.size});
  gnutls_free(der.data);

  for (auto* m : {&ca, &leaf}) {
    gnutls_x509_crt_deinit(m->crt);
    gnutls_x509_privkey_deinit(m->key);
  }
  return pki;
}

}  // namespace tavrel::test
