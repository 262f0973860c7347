/*
 * Tests key handling, certificate issue and file signing: a known Ed25519 key must reproduce fixed
 * vectors, key text must survive a round trip, certificates must verify against their CA and parse
 * back from their text, and signing a file must match signing its bytes in memory. Every check
 * uses the fixed kNow, and the fixture's certificate expires a minute after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "signing/fixtures.h"
#include "support/temp_dir.h"

namespace mirelock::signing {
namespace {

using testing::kNow;
namespace fs = std::filesystem;

// Parses hex key text; a failure is recorded against the test and an empty Key is returned so the
// test can go on.
Key keyOf(const std::string& hex) {
  auto k = ParseKeyText(hex);
  EXPECT_TRUE(k.has_value()) << hex;
  return k.value_or(Key{});
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// RFC 8032 section 7.1, test 1 and test 2: pure Ed25519, no pre-hash, no context.
TEST(Ed25519Test, RFC8032Vectors) {
  struct Case {
    std::string Secret, Pub, Message, Signature;
  };
  for (const auto& c : std::vector<Case>{
           {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
           {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "\x72",
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"}}) {
    auto pair = KeyPairFromPrivateKey(keyOf(c.Secret));
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(EncodeHex(pair->PublicKey), c.Pub);
    // Ed25519 signing is deterministic, so the same key and message must give exactly the expected
    // signature.
    auto sig = Sign(pair->PrivateKey, c.Message);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(EncodeHex(*sig), c.Signature);
  }
}

TEST(KeyTextTest, RoundTripAndErrors) {
  const auto pair = testing::MustKeyPair();
  const std::string text = EncodeKeyText(pair.PrivateKey);
  // 64 hex digits for the 32 key bytes plus a newline; parsing trims the surrounding blanks and CR
  // LF.
  EXPECT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(keyOf("  " + text + "\r\n"), pair.PrivateKey);
  // 62 hex digits decode to 31 bytes, so the length check, not the hex check, refuses it.
  auto shortKey = ParseKeyText(std::string(62, 'a'));
  ASSERT_FALSE(shortKey.has_value());
  EXPECT_EQ(shortKey.error().text(), "invalid key: 31 bytes, want 32");
  auto badKey = ParseKeyText("xy");
  ASSERT_FALSE(badKey.has_value());
  EXPECT_EQ(badKey.error().text(), "invalid key: invalid hexadecimal character 'x' at offset 0");
}

TEST(IssueTest, CertificateFieldsAndRefusals) {
  const auto ca = testing::MustKeyPair();
  const auto key = testing::MustKeyPair();
  auto cert = IssueCertificate("release-2027", key.PublicKey, "release", kNow, ca.PrivateKey);
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(cert->KeyID, "release-2027");
  EXPECT_EQ(cert->PublicKey, EncodeHex(key.PublicKey));
  EXPECT_EQ(cert->Purpose, "release");
  EXPECT_EQ(cert->NotAfter, kNow);
  // 128 hex digits: the 64-byte signature.
  EXPECT_EQ(cert->CASignature.size(), 128u);
  EXPECT_TRUE(VerifyCertificateWithCA(*cert, "release", ca.PublicKey, kNow).has_value());

  auto text = CertificateText(*cert);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("{\"key_id\":\"release-2027\",\"public_key\":\"")) << *text;
  auto back = ParseCertificateText(*text);
  ASSERT_TRUE(back.has_value());
  // Compared through canonicalString, the string the CA signs, plus the signature itself.
  EXPECT_EQ(canonicalString(*back), canonicalString(*cert));
  EXPECT_EQ(back->CASignature, cert->CASignature);
  // The certificate file is read with the trailer's bound on nesting.
  auto deep = ParseCertificateText(std::string(1 << 20, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "invalid certificate: certificate nested deeper than 64 levels");
  auto broken = ParseCertificateText("{\"key_id\":");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text().starts_with("invalid certificate: [json.exception"))
      << broken.error().text();

  // A '|' in the key ID or purpose, or an empty purpose, makes IssueCertificate refuse.
  EXPECT_FALSE(IssueCertificate("a|b", key.PublicKey, "release", kNow, ca.PrivateKey));
  EXPECT_FALSE(IssueCertificate("a", key.PublicKey, "rel|ease", kNow, ca.PrivateKey));
  EXPECT_FALSE(IssueCertificate("a", key.PublicKey, "", kNow, ca.PrivateKey));
}

class SignFileTest : public ::testing::Test {
 protected:
  // NotAfter is kNow + 60, so each verification at kNow falls inside the certificate's validity.
  SignFileTest() : ca_(testing::MustKeyPair()), release_(testing::MustKeyPair()) {
    auto c =
        IssueCertificate("release-2027", release_.PublicKey, "release", kNow + 60, ca_.PrivateKey);
    EXPECT_TRUE(c.has_value());
    cert_ = c.value_or(Certificate{});
  }
  fs::path write(const std::string& name, const std::string& data) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  KeyPair ca_, release_;
  Certificate cert_;
  mirelock::testing::TempDir dir_;
};

TEST_F(SignFileTest, CopyKeepsInputAndPermissions) {
  const std::string content(300000, 'e');
  const auto in = write("in", content);
  // Owner rwx and group r-x: the output must end up with exactly these.
  fs::permissions(in, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const auto out = dir_ / "out";
  ASSERT_TRUE(SignBinaryFile(in, out, cert_, release_.PrivateKey).has_value());
  EXPECT_EQ(readAll(in), content);
  EXPECT_EQ(fs::status(out).permissions(), fs::status(in).permissions());
  EXPECT_TRUE(VerifyBinaryWithCA(out, ca_.PublicKey, kNow).has_value());
  // The same bytes as the in-memory form.
  auto mem = SignBinaryBytes(content, cert_, release_.PrivateKey);
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ(readAll(out), *mem);
  // No out.signing-tmp file may be left beside the output.
  EXPECT_FALSE(fs::exists(dir_ / "out.signing-tmp"));
}

TEST_F(SignFileTest, InPlaceAndAlreadySigned) {
  const auto path = write("bin", "program bytes");
  ASSERT_TRUE(SignBinaryFile(path, path, cert_, release_.PrivateKey).has_value());
  EXPECT_TRUE(VerifyBinaryWithCA(path, ca_.PublicKey, kNow).has_value());
  const std::string once = readAll(path);
  // Signing a file that already ends with the trailer magic is refused, and the file is left as it
  // was.
  auto again = SignBinaryFile(path, path, cert_, release_.PrivateKey);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(),
            path.string() + " is already signed (it ends with the trailer magic)");
  EXPECT_EQ(readAll(path), once);
  // The same refusal with another output path creates neither the output nor its temporary file.
  auto toCopy = SignBinaryFile(path, dir_ / "copy", cert_, release_.PrivateKey);
  ASSERT_FALSE(toCopy.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "copy"));
  EXPECT_FALSE(fs::exists(dir_ / "copy.signing-tmp"));

  // A missing input fails at open with the system's error text.
  auto missing = SignBinaryFile(dir_ / "nope", dir_ / "x", cert_, release_.PrivateKey);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "open " + (dir_ / "nope").string() + ": No such file or directory");
}

}  // namespace
}  // namespace mirelock::signing
