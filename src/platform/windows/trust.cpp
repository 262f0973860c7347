#include "platform/trust.h"

// wincrypt.h needs the declarations of windows.h, which win_error.h includes.
// clang-format off
#include "platform/windows/win_error.h"
#include <wincrypt.h>
// clang-format on

#include <memory>
#include <string_view>

namespace mirelock::platform {
namespace {

// Whether the store's entry may vouch for a TLS server, by the tests of libcurl's own reader
// of the store.
bool vouchesForServers(PCCERT_CONTEXT cert) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  if (CompareFileTime(&cert->pCertInfo->NotBefore, &now) > 0 ||
      CompareFileTime(&now, &cert->pCertInfo->NotAfter) > 0) {
    return false;
  }
  BYTE keyUsage[2] = {};
  // Without the extension it returns false and leaves the error code zero.
  SetLastError(0);
  if (CertGetIntendedKeyUsage(cert->dwCertEncodingType, cert->pCertInfo, keyUsage,
                              sizeof keyUsage)) {
    if ((keyUsage[0] & CERT_KEY_CERT_SIGN_KEY_USAGE) == 0) return false;
  } else if (GetLastError() != 0) {
    return false;
  }
  // The certificate's extension and the store's own properties together; no usage listed at
  // all means every usage.
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size) || size == 0) return false;
  auto buf = std::make_unique<BYTE[]>(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.get());
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) {
    // No list at all (CRYPT_E_NOT_FOUND) means every usage; an empty one means none.
    return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  }
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
  }
  return false;
}

}  // namespace

bool HasNativeRootStore() { return true; }

core::Result<std::vector<std::string>> SystemRootCertificates() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    return core::Fail(core::Error::Wrap("open ROOT certificate store", FromWin32(GetLastError())));
  }
  std::vector<std::string> out;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->pbCertEncoded == nullptr || cert->cbCertEncoded == 0) continue;
    if (!vouchesForServers(cert)) continue;
    out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

}  // namespace mirelock::platform
