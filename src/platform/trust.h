// The system's trusted root certificates, for the TLS clients (libcurl and the WebSocket
// client, both on OpenSSL). On POSIX the system's roots are a bundle that OpenSSL's default
// verify paths already name. On Windows they live in the ROOT certificate store, which
// OpenSSL cannot read: there a client either asks libcurl to read the store itself or adds
// the store's certificates to its own trust store.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace mirelock::platform {

// Whether the system keeps its trusted roots in a store that OpenSSL's default verify paths do
// not cover (Windows: yes; POSIX: no). Where it does, libcurl is told to read that store
// (its native-CA option) and SystemRootCertificates lists it for the other clients.
bool HasNativeRootStore();

// The DER encodings of the system store's certificates that may vouch for a TLS server, for a
// client to trust beside OpenSSL's default verify paths: POSIX: none. Windows: the ROOT store
// of the current user (which includes the machine's), leaving out what libcurl's reader of
// the store leaves out too (outside its validity period, a key usage without certificate
// signing, an enhanced key usage without server authentication), so that both clients trust
// the same roots. Fails with "open ROOT certificate store: <reason>". Safe from any thread;
// reads the store afresh on each call.
core::Result<std::vector<std::string>> SystemRootCertificates();

}  // namespace mirelock::platform
