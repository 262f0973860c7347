/*
 * Builds an in-memory certificate authority with OpenSSL. The constructor generates a P-256 key
 * and a self-signed CA certificate with serial 1, and keeps its PEM for clients to trust. Issue
 * makes a fresh key for each leaf, signs the leaf with the CA key, returns key and certificate as
 * PEM, and frees its own OpenSSL objects before returning. Serials for leaves come from a counter
 * starting at 2, so leaves from one CA never share a serial with each other or with the CA.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>
#include <utility>

namespace mirelock::testing {

namespace {

// BIO_get_mem_data only points into the BIO's buffer; the string copies those bytes before the
// caller frees the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = bioText(bio);
  BIO_free(bio);
  return out;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string out = bioText(bio);
  BIO_free(bio);
  return out;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The issuer is passed so extensions such as keyid:always can read the issuer's subject key
  // identifier; for the CA itself, issuer and subject are the same certificate.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  // An extension string OpenSSL cannot parse throws rather than leaving a certificate without it.
  if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  // Version numbers are zero-based, so 2 means X.509 v3, the version that can carry extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Backdated one hour, so a verifier whose clock runs slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  std::string PEM;
  // Mutable so the const Issue can take the next number; it starts at 2 because the CA certificate
  // uses 1.
  mutable std::atomic<long> NextSerial{2};
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
  impl_->Key = EVP_EC_gen("P-256");
  impl_->Cert = newCert(impl_->Key, "mirelock test CA", 1);
  // Issuer name equals subject name, which makes the certificate self-issued before it is
  // self-signed below.
  X509_set_issuer_name(impl_->Cert, X509_get_subject_name(impl_->Cert));
  addExtension(impl_->Cert, impl_->Cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(impl_->Cert, impl_->Cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // This identifier must exist before Issue runs: the leaf's keyid:always authority identifier
  // copies it, and the extension call throws without it.
  addExtension(impl_->Cert, impl_->Cert, NID_subject_key_identifier, "hash");
  X509_sign(impl_->Cert, impl_->Key, EVP_sha256());
  impl_->PEM = certPem(impl_->Cert);
}

// Only the OpenSSL objects need freeing by hand; the unique_ptr destroys Impl itself.
TestCa::~TestCa() {
  X509_free(impl_->Cert);
  EVP_PKEY_free(impl_->Key);
}

const std::string& TestCa::cert_pem() const { return impl_->PEM; }

KeyAndCertPem TestCa::Issue(const std::vector<std::string>& dns_names,
                            const std::vector<std::string>& ip_addresses) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = newCert(key, "mirelock test server", impl_->NextSerial++);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->Cert));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  addExtension(cert, impl_->Cert, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, impl_->Cert, NID_ext_key_usage, "serverAuth");
  addExtension(cert, impl_->Cert, NID_authority_key_identifier, "keyid:always");
  // With no names at all, the leaf carries no subject alternative name extension.
  if (!san.empty()) addExtension(cert, impl_->Cert, NID_subject_alt_name, san);
  X509_sign(cert, impl_->Key, EVP_sha256());
  KeyAndCertPem out{keyPem(key), certPem(cert)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace mirelock::testing
