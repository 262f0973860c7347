// A throwaway certificate authority for TLS tests, made at run time (nothing is committed): a
// fresh P-256 CA key and self-signed CA certificate, and leaf certificates it signs for the
// host names and IP addresses a test server answers on.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace mirelock::testing {

struct KeyAndCertPem {
  std::string KeyPEM;
  std::string CertPEM;
};

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate a client must trust.
  const std::string& cert_pem() const;

  // A server certificate with these subject alternative names, valid from an hour ago for a
  // day, signed by this CA.
  KeyAndCertPem Issue(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelock::testing
