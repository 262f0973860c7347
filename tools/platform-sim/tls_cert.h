// The simulator's TLS server certificate, made at start: a fresh P-256 key and a self-signed
// certificate (CA:TRUE, so that trusting its PEM is enough for a client) for 127.0.0.1, ::1 and
// localhost, valid from an hour ago for thirty days.
#pragma once

#include <string>

#include "core/error.h"

namespace mirelock::platformsim {

struct TlsIdentity {
  std::string KeyPEM;
  std::string CertPEM;
};

core::Result<TlsIdentity> MakeLoopbackTlsIdentity();

}  // namespace mirelock::platformsim
