/*
 * Creates the simulator's signing identity. The CA key pair is either read from the given private
 * key text or freshly generated, and new platform and release key pairs get certificates issued by
 * that CA. AuthResponse answers a challenge by signing it with the platform key and attaching the
 * platform certificate as JSON. Release turns content into one of five release variants: unsigned,
 * properly signed, or broken on purpose (expired certificate, wrong-purpose certificate, or
 * altered after signing). Everything is built once in Make, and the const methods afterwards only
 * read it.
 */
#include "signer.h"

#include <chrono>

#include "signing/issue.h"
#include "signing/signing.h"

namespace mirelock::platformsim {

namespace {

// Seconds since the Unix epoch, the unit in which certificate expiry times are given here.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Ed25519Signer final : public Signer {
 public:
  static core::Result<std::unique_ptr<Signer>> Make(std::string_view caPrivateKey) {
    auto s = std::make_unique<Ed25519Signer>();
    // This placeholder failure is always replaced by one of the two branches below.
    core::Result<signing::KeyPair> ca = core::Fail("no CA key");
    // Empty key text means a new random CA on each run, so clients must read CAPublicKeyHex
    // instead of relying on a fixed key.
    if (caPrivateKey.empty()) {
      ca = signing::GenerateKeyPair();
    } else {
      auto seed = signing::ParseKeyText(caPrivateKey);
      if (!seed) return core::Fail(core::Error::Wrap("CA private key", seed.error()));
      ca = signing::KeyPairFromPrivateKey(*seed);
    }
    auto platform = signing::GenerateKeyPair();
    auto release = signing::GenerateKeyPair();
    if (!ca) return core::Fail(ca.error());
    if (!platform) return core::Fail(platform.error());
    if (!release) return core::Fail(release.error());
    s->ca_ = *ca;
    s->platformKey_ = platform->PrivateKey;
    s->releaseKey_ = release->PrivateKey;
    const std::int64_t now = unixNow();
    // 365 × 86400 = 31,536,000 seconds. The two valid certificates expire one year after now.
    const std::int64_t year = 365LL * 86400;
    auto platformCert = signing::IssueCertificate(
        "sim-platform", platform->PublicKey, signing::kPurposePlatform, now + year, ca->PrivateKey);
    auto releaseCert = signing::IssueCertificate(
        "sim-release", release->PublicKey, signing::kPurposeRelease, now + year, ca->PrivateKey);
    // This certificate expires one day before now but uses the same release key, so expiry is the
    // only thing that differs from releaseCert_.
    auto expiredCert =
        signing::IssueCertificate("sim-release-expired", release->PublicKey,
                                  signing::kPurposeRelease, now - 86400, ca->PrivateKey);
    if (!platformCert) return core::Fail(platformCert.error());
    if (!releaseCert) return core::Fail(releaseCert.error());
    if (!expiredCert) return core::Fail(expiredCert.error());
    s->platformCert_ = *platformCert;
    s->releaseCert_ = *releaseCert;
    s->expiredCert_ = *expiredCert;
    return std::unique_ptr<Signer>(std::move(s));
  }

  std::string CAPublicKeyHex() const override { return signing::EncodeHex(ca_.PublicKey); }

  core::Result<nlohmann::json> AuthResponse(std::string_view nonce, std::string_view agentID,
                                            std::int64_t timestamp, bool corrupt) const override {
    // A corrupt answer signs another timestamp than the one it carries.
    auto signature =
        signing::SignChallenge(nonce, agentID, corrupt ? timestamp + 1 : timestamp, platformKey_);
    if (!signature) return core::Fail(signature.error());
    auto certText = signing::CertificateText(platformCert_);
    if (!certText) return core::Fail(certText.error());
    // The certificate is embedded as a parsed JSON object, not as a string.
    return nlohmann::json{{"certificate", nlohmann::json::parse(*certText)},
                          {"signature", *signature},
                          {"agent_id", agentID},
                          {"timestamp", timestamp}};
  }

  core::Result<std::string> Release(ReleaseKind kind, std::string_view content) const override {
    switch (kind) {
      case ReleaseKind::kUnsigned:
        return std::string(content);
      case ReleaseKind::kSigned:
        return signing::SignBinaryBytes(content, releaseCert_, releaseKey_);
      case ReleaseKind::kExpiredCertificate:
        return signing::SignBinaryBytes(content, expiredCert_, releaseKey_);
      case ReleaseKind::kWrongPurpose:
        // The signature is valid, but the certificate's purpose is platform, not release.
        return signing::SignBinaryBytes(content, platformCert_, platformKey_);
      case ReleaseKind::kTampered: {
        auto signedBytes = signing::SignBinaryBytes(content, releaseCert_, releaseKey_);
        if (!signedBytes) return signedBytes;
        // Change the content after signing, as a man in the middle would.
        if (!content.empty()) (*signedBytes)[0] = static_cast<char>((*signedBytes)[0] ^ 0x01);
        return signedBytes;
      }
    }
    // Reached only for a kind value outside the listed cases.
    return core::Fail("unknown release kind");
  }

 private:
  signing::KeyPair ca_{};
  signing::Key platformKey_{};
  signing::Key releaseKey_{};
  signing::Certificate platformCert_;
  signing::Certificate releaseCert_;
  signing::Certificate expiredCert_;
};

}  // namespace

core::Result<std::unique_ptr<Signer>> Signer::Create(std::string_view caPrivateKey) {
  return Ed25519Signer::Make(caPrivateKey);
}

}  // namespace mirelock::platformsim
