/*
 * Unit tests for the signing library: strict hex decoding, CA key decoding, the canonical texts
 * that get signed, signing and verifying binaries in memory and on disk, certificate checks and
 * the order they run in, trailer layout and JSON rules, platform challenges and the self-integrity
 * check. The SigningTest fixture makes fresh CA, release and platform key pairs for each test and
 * issues certificates with the CA key. verifyBoth runs the in-memory and the file verifier at the
 * fixed time kNow and requires the same outcome from both. The three expect helpers tell apart a
 * bare sentinel error, a sentinel with detail text added, and a plain error that matches no
 * sentinel.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/host.h"
#include "signing/fixtures.h"
#include "support/temp_dir.h"

namespace mirelock::signing {
namespace {

using testing::kNow;
using testing::SignedCert;
using testing::WithTrailer;

// Raw-byte read of a whole file; an unopenable file gives an empty string.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes data as raw bytes, replacing any earlier contents, so embedded zero bytes survive.
void writeAll(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class SigningTest : public ::testing::Test {
 protected:
  // Each test gets three new, unrelated key pairs, so a signature made with one of them never
  // verifies under another.
  SigningTest()
      : ca_(testing::MustKeyPair()),
        release_(testing::MustKeyPair()),
        platform_(testing::MustKeyPair()) {}

  // Certificates expire one hour after kNow unless told otherwise; on an issue failure the test
  // fails and an empty Certificate is returned.
  Certificate releaseCert(std::int64_t notAfter = kNow + 3600) const {
    auto c =
        IssueCertificate("release-2027", release_.PublicKey, "release", notAfter, ca_.PrivateKey);
    EXPECT_TRUE(c.has_value());
    return c.value_or(Certificate{});
  }
  Certificate platformCert(std::int64_t notAfter = kNow + 3600) const {
    auto c =
        IssueCertificate("platform-1", platform_.PublicKey, "platform", notAfter, ca_.PrivateKey);
    EXPECT_TRUE(c.has_value());
    return c.value_or(Certificate{});
  }
  // The trailer JSON text that the producing side writes for content.
  std::string trailerJSONFor(const std::string& content, const Certificate* cert = nullptr,
                             const Key* key = nullptr) const {
    // By default the release certificate and key are used; passing others lets a test sign with a
    // wrong purpose or key.
    auto data =
        SignBinaryBytes(content, cert ? *cert : releaseCert(), key ? *key : release_.PrivateKey);
    EXPECT_TRUE(data.has_value());
    if (!data) return "";
    // Signed data is content, then trailer JSON, then a footer of kTrailerFooterSize bytes, so the
    // JSON is what lies between the content and the footer. An empty string is returned if signing
    // failed.
    return data->substr(content.size(), data->size() - content.size() - kTrailerFooterSize);
  }
  // content with the producing side's trailer rewritten by edit.
  template <typename Edit>
  std::string editedTrailer(const std::string& content, Edit edit, int indent = -1) const {
    // The trailer is parsed, changed, and dumped again; with indent -1 the dump is compact, and
    // with 2 it is pretty-printed, which gives different bytes for the same values.
    auto j = nlohmann::json::parse(trailerJSONFor(content));
    edit(j);
    return WithTrailer(content, j.dump(indent));
  }

  // Runs the in-memory and the file check on data; both must give the same outcome.
  core::Status verifyBoth(const std::string& data) {
    const auto path = dir_ / "signed.bin";
    writeAll(path, data);
    // Both checks use kNow, not the clock, so the expiry results are fixed.
    const auto fromBytes = VerifyBinaryBytesWithCA(data, ca_.PublicKey, kNow);
    const auto fromFile = VerifyBinaryWithCA(path, ca_.PublicKey, kNow);
    EXPECT_EQ(fromBytes.has_value(), fromFile.has_value());
    if (!fromBytes && !fromFile) {
      // Besides the same text, both paths must agree on whether the error wraps a cause.
      EXPECT_EQ(fromBytes.error().text(), fromFile.error().text());
      EXPECT_EQ(fromBytes.error().cause() == nullptr, fromFile.error().cause() == nullptr);
    }
    // The in-memory result is returned; any difference from the file check has already been
    // recorded as a failure.
    return fromBytes;
  }

  KeyPair ca_, release_, platform_;
  mirelock::testing::TempDir dir_;
};

// Turns a Result of any value type into a Status, dropping the value and keeping the error as it
// is.
template <typename T>
core::Status asStatus(const core::Result<T>& r) {
  if (r) return {};
  return core::Fail(r.error());
}

// Bare errors are the values themselves: no cause, identity intact.
void expectBare(const core::Status& st, const core::Error& value) {
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(core::Is(st.error(), value)) << st.error().text();
  EXPECT_EQ(st.error().text(), value.text());
  // A non-null cause means the sentinel was wrapped, even if the text still matched.
  EXPECT_EQ(st.error().cause(), nullptr) << "wrapped: " << st.error().text();
}

// The error must still be the sentinel by identity, while its text carries detail after the
// sentinel's own text.
void expectDetailed(const core::Status& st, const core::Error& value, const std::string& text) {
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(core::Is(st.error(), value)) << st.error().text();
  EXPECT_EQ(st.error().text(), text);
}

// The error must match none of the seven sentinels, so a caller testing for them treats it as some
// other failure.
void expectPlain(const core::Status& st, const std::string& text) {
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), text);
  for (const auto* v : {&ErrNotSigned, &ErrInvalidTrailer, &ErrCertExpired, &ErrCertPurpose,
                        &ErrCertSignature, &ErrBinarySignature, &ErrNoCAKey}) {
    EXPECT_FALSE(core::Is(st.error(), *v)) << text << " is " << v->text();
  }
}

TEST(SigningErrorsTest, FixedTexts) {
  EXPECT_EQ(ErrNotSigned.text(), "binary is not signed");
  EXPECT_EQ(ErrInvalidTrailer.text(), "invalid signature trailer");
  EXPECT_EQ(ErrCertExpired.text(), "certificate has expired");
  EXPECT_EQ(ErrCertPurpose.text(), "certificate purpose mismatch");
  EXPECT_EQ(ErrCertSignature.text(), "certificate CA signature is invalid");
  EXPECT_EQ(ErrBinarySignature.text(), "binary signature is invalid");
  EXPECT_EQ(ErrNoCAKey.text(), "no CA public key embedded (development build)");
}

// Decoding accepts either letter case and EncodeHex writes lower case, so the round trip lowers
// "00ff7A". Characters are checked before the length: "00\n" is odd but reports the newline at
// offset 2, while "abc" has only valid digits and reports the odd count. Printable bad bytes are
// quoted, and others are shown as 0xNN.
TEST(HexTest, StrictDecoding) {
  struct Case {
    std::string In;
    std::string Want;  // hex of the bytes, or the error text
    bool OK;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"00ff7A", "00ff7a", true},
      {"ABCDEF", "abcdef", true},
      {"abc", "odd number of hexadecimal digits (3)", false},
      {"0g", "invalid hexadecimal character 'g' at offset 1", false},
      {" 00", "invalid hexadecimal character ' ' at offset 0", false},
      {"00\n", "invalid hexadecimal character 0x0a at offset 2", false},
      {"0x00", "invalid hexadecimal character 'x' at offset 1", false},
      {"\xc3\xa9", "invalid hexadecimal character 0xc3 at offset 0", false},
  };
  for (const auto& c : cases) {
    auto got = DecodeHex(c.In);
    ASSERT_EQ(got.has_value(), c.OK) << "input: " << c.In;
    EXPECT_EQ(got ? EncodeHex(*got) : got.error().text(), c.Want) << "input: " << c.In;
  }
}

TEST(CAKeyTest, DecodeRules) {
  const std::string hex64(64, 'A');
  // An empty key text means no CA key was built in, and that is reported as the bare ErrNoCAKey.
  expectBare(asStatus(decodeCAPublicKey("")), ErrNoCAKey);
  struct Case {
    std::string In, Want;
  };
  // Decode errors gain a "failed to decode CA public key" prefix; a key must be exactly 32 bytes,
  // so 62 digits give 31 bytes and 66 give 33.
  for (const auto& c : std::vector<Case>{
           {"zz", "failed to decode CA public key: invalid hexadecimal character 'z' at offset 0"},
           {"abc", "failed to decode CA public key: odd number of hexadecimal digits (3)"},
           {std::string(62, 'a'), "invalid CA public key size: 31 bytes"},
           {std::string(66, 'a'), "invalid CA public key size: 33 bytes"}}) {
    auto got = decodeCAPublicKey(c.In);
    ASSERT_FALSE(got.has_value()) << c.In;
    EXPECT_EQ(got.error().text(), c.Want);
  }
  auto ok = decodeCAPublicKey(hex64);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 32u);
}

TEST(CanonicalTest, Formats) {
  // The four fields are joined with '|', a negative NotAfter keeps its sign, and CASignature is
  // left out because it is the signature over this text.
  EXPECT_EQ(canonicalString({.KeyID = "k",
                             .PublicKey = "AB",
                             .Purpose = "release",
                             .NotAfter = -5,
                             .CASignature = "ignored"}),
            "k|AB|release|-5");
  // The challenge message joins nonce, agent and timestamp with '|'.
  EXPECT_EQ(challengeMessage("n0", "agent-1", 1700000000), "n0|agent-1|1700000000");
}

TEST_F(SigningTest, SignedBytesAndFileVerify) {
  // The literal is split after \x7f because a hex escape would otherwise take the following E and
  // F as more hex digits.
  const std::string content =
      "\x7f"
      "ELF pretend executable\0with zero bytes";
  auto data = SignBinaryBytes(content, releaseCert(), release_.PrivateKey);
  ASSERT_TRUE(data.has_value()) << data.error().text();
  ASSERT_TRUE(data->starts_with(content));
  ASSERT_TRUE(data->ends_with("MLSIG002"));
  EXPECT_TRUE(verifyBoth(*data).has_value());
  // Through the key-text entry point (either case) and an empty file body.
  writeAll(dir_ / "f", *data);
  // The hex-text entry point must accept the CA key in lower case and, below, in upper case.
  EXPECT_TRUE(VerifyBinary(dir_ / "f", testing::Hex(ca_.PublicKey)).has_value());
  std::string upper = testing::Hex(ca_.PublicKey);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(VerifyBinary(dir_ / "f", upper).has_value());
  // Signing empty content is allowed and must verify as well.
  auto empty = SignBinaryBytes("", releaseCert(), release_.PrivateKey);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(verifyBoth(*empty).has_value());
  // Another CA does not accept it.
  const auto other = testing::MustKeyPair();
  // A trailer certified by one CA fails under any other CA's key at the certificate step.
  expectBare(VerifyBinaryBytesWithCA(*data, other.PublicKey, kNow), ErrCertSignature);
}

TEST_F(SigningTest, LayoutLimits) {
  // Footer layout: a little-endian 32-bit trailer length followed by the magic, 12 bytes in all.
  const std::string magic(kMagic);
  auto lengthErr = [](std::uint32_t n) {
    return "invalid signature trailer: trailer length " + std::to_string(n) + " is invalid";
  };
  // Unsigned: too short or no magic.
  expectBare(verifyBoth(""), ErrNotSigned);
  // Data no longer than the footer counts as unsigned even when it ends with the magic.
  expectBare(verifyBoth(testing::LE32(1) + magic), ErrNotSigned);  // 12 bytes
  expectBare(verifyBoth(std::string(4096, 'x')), ErrNotSigned);
  // A different magic text is not recognised, so the data counts as unsigned rather than having a
  // broken trailer.
  expectBare(verifyBoth(std::string(100, 'x') + testing::LE32(5) + "MLSIG001"), ErrNotSigned);
  // 13 bytes: a one-byte trailer is never an object.
  {
    // The length test passes here, so the error comes from the JSON parser, and its text is only
    // checked by prefix.
    auto st = verifyBoth("{" + testing::LE32(1) + magic);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(core::Is(st.error(), ErrInvalidTrailer));
    EXPECT_TRUE(
        st.error().text().starts_with("invalid signature trailer: [json.exception.parse_error"))
        << st.error().text();
  }
  // A length of zero, one above kMaxTrailerLength, more bytes than lie before the footer (21 of
  // 20), or 0xffffffff must all be refused by the length test itself, with no wrap-around to a
  // small value.
  expectDetailed(verifyBoth(std::string(20, 'x') + testing::LE32(0) + magic), ErrInvalidTrailer,
                 lengthErr(0));
  expectDetailed(verifyBoth(std::string(20, 'x') + testing::LE32(kMaxTrailerLength + 1) + magic),
                 ErrInvalidTrailer, lengthErr(kMaxTrailerLength + 1));
  expectDetailed(verifyBoth(std::string(20, 'x') + testing::LE32(21) + magic), ErrInvalidTrailer,
                 lengthErr(21));
  expectDetailed(verifyBoth(std::string(20, 'x') + testing::LE32(0xffffffffu) + magic),
                 ErrInvalidTrailer, lengthErr(0xffffffffu));
  // The whole file before the footer is trailer (empty content): passes the length test.
  {
    // A length equal to everything before the footer is allowed and leaves empty content, so the
    // parser is reached.
    auto st = verifyBoth(std::string(20, 'x') + testing::LE32(20) + magic);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with("invalid signature trailer: [json.exception"));
  }
}

TEST_F(SigningTest, TrailerOfExactlyTheLimitIsAccepted) {
  const std::string content = "content";
  std::string json = trailerJSONFor(content);
  // Padding with trailing spaces keeps the JSON values and signature the same while growing the
  // trailer to exactly the limit.
  json.append(kMaxTrailerLength - json.size(), ' ');  // white space does not change the values
  ASSERT_EQ(json.size(), kMaxTrailerLength);
  EXPECT_TRUE(verifyBoth(WithTrailer(content, json)).has_value());
  // One byte more gives 10485761, one past the limit of 10485760, and is refused.
  json.push_back(' ');
  expectDetailed(verifyBoth(WithTrailer(content, json)), ErrInvalidTrailer,
                 "invalid signature trailer: trailer length 10485761 is invalid");
}

TEST_F(SigningTest, CertificateChecksInOrder) {
  // A certificate whose NotAfter equals the current second is still valid: it has expired only
  // once the time is past NotAfter.
  const auto ok = releaseCert(kNow);
  EXPECT_TRUE(VerifyCertificateWithCA(ok, "release", ca_.PublicKey, kNow).has_value())
      << "NotAfter equal to the current second is still valid";

  // kNow - 1 is one second in the past, so the certificate has expired, and the message gives that
  // instant in UTC.
  expectDetailed(VerifyCertificateWithCA(releaseCert(kNow - 1), "release", ca_.PublicKey, kNow),
                 ErrCertExpired, "certificate has expired: expired at 2027-01-15T07:59:59Z");
  // Purpose is checked first, byte for byte.
  expectDetailed(VerifyCertificateWithCA(releaseCert(kNow - 1), "Release", ca_.PublicKey, kNow),
                 ErrCertPurpose,
                 "certificate purpose mismatch: expected \"Release\", got \"release\"");
  // Expiry comes before the signature: an expired certificate with a broken signature.
  auto expiredBadSig = releaseCert(kNow - 1);
  // The undecodable CA signature is never reached, because expiry is tested before the signature.
  expiredBadSig.CASignature = "nothex";
  expectDetailed(VerifyCertificateWithCA(expiredBadSig, "release", ca_.PublicKey, kNow),
                 ErrCertExpired, "certificate has expired: expired at 2027-01-15T07:59:59Z");

  auto badHex = ok;
  badHex.CASignature = "0z";
  // A CA signature that does not decode gives a detailed error that carries the decoder's message.
  expectDetailed(VerifyCertificateWithCA(badHex, "release", ca_.PublicKey, kNow), ErrCertSignature,
                 "certificate CA signature is invalid: failed to decode CA signature: invalid "
                 "hexadecimal character 'z' at offset 1");
  auto shortSig = ok;
  // 126 hex digits decode to 63 bytes; a wrong-size signature fails bare, with no detail.
  shortSig.CASignature.resize(126);  // 63 bytes
  expectBare(VerifyCertificateWithCA(shortSig, "release", ca_.PublicKey, kNow), ErrCertSignature);
  auto renamed = ok;
  // Changing KeyID or NotAfter changes the canonical text, so the CA signature no longer matches
  // and the error is bare.
  renamed.KeyID += "x";
  expectBare(VerifyCertificateWithCA(renamed, "release", ca_.PublicKey, kNow), ErrCertSignature);
  auto later = ok;
  later.NotAfter += 1;
  expectBare(VerifyCertificateWithCA(later, "release", ca_.PublicKey, kNow), ErrCertSignature);

  // A CA key of the wrong size is a plain error, not ErrCertSignature.
  const Bytes shortKey(31, 1);
  expectPlain(VerifyCertificateWithCA(ok, "release", shortKey, kNow),
              "invalid CA public key size: 31 bytes");
}

TEST_F(SigningTest, ExpiryTimesFarFromNowAreFormattedInUTC) {
  struct Case {
    std::int64_t NotAfter;
    std::string When;
  };
  // Expiry times before 1970, at year 1 and on a leap day must all be written in UTC.
  for (const auto& c : std::vector<Case>{{0, "1970-01-01T00:00:00Z"},
                                         {-1, "1969-12-31T23:59:59Z"},
                                         {-62135596800, "0001-01-01T00:00:00Z"},
                                         {951782400, "2000-02-29T00:00:00Z"}}) {
    expectDetailed(VerifyCertificateWithCA(releaseCert(c.NotAfter), "release", ca_.PublicKey, kNow),
                   ErrCertExpired, "certificate has expired: expired at " + c.When);
  }
  // The lowest possible value is still reported, not overflowed.
  auto st = VerifyCertificateWithCA(releaseCert(std::numeric_limits<std::int64_t>::min()),
                                    "release", ca_.PublicKey, kNow);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(core::Is(st.error(), ErrCertExpired));
  EXPECT_TRUE(st.error().text().ends_with("Z")) << st.error().text();
}

TEST_F(SigningTest, TrailerCertificateMustBeForReleases) {
  const std::string content = "payload";
  auto wrongPurpose = platformCert();
  // Signed with the platform key for its own certificate, so only the purpose can be wrong, and
  // that check fails first.
  auto data = WithTrailer(content, trailerJSONFor(content, &wrongPurpose, &platform_.PrivateKey));
  expectDetailed(verifyBoth(data), ErrCertPurpose,
                 "certificate purpose mismatch: expected \"release\", got \"platform\"");
  auto expired = releaseCert(kNow - 1);
  expectDetailed(verifyBoth(WithTrailer(content, trailerJSONFor(content, &expired))),
                 ErrCertExpired, "certificate has expired: expired at 2027-01-15T07:59:59Z");
}

TEST_F(SigningTest, UpperCaseHexIsAcceptedAndTheKeyTextIsSignedAsWritten) {
  const std::string content = "payload";
  std::string upperKey = testing::Hex(release_.PublicKey);
  for (char& ch : upperKey) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The certificate's public key is written in upper case and the CA signs that exact text.
  const auto upperCert = SignedCert({.KeyID = "release-upper",
                                     .PublicKey = upperKey,
                                     .Purpose = "release",
                                     .NotAfter = kNow,
                                     .CASignature = {}},
                                    ca_.PrivateKey);
  auto upperAll = [](nlohmann::json& j) {
    // Upper-casing the signature and CA signature changes their text but not the decoded bytes, so
    // the trailer still verifies.
    for (auto* s : {&j["signature"], &j["certificate"]["ca_signature"]}) {
      std::string t = *s;
      for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      *s = t;
    }
  };
  auto base = nlohmann::json::parse(trailerJSONFor(content, &upperCert));
  upperAll(base);
  EXPECT_TRUE(verifyBoth(WithTrailer(content, base.dump())).has_value());
  // The CA signed the upper-case text: the same key written in lower case is another text.
  base["certificate"]["public_key"] = testing::Hex(release_.PublicKey);
  expectBare(verifyBoth(WithTrailer(content, base.dump())), ErrCertSignature);
}

TEST_F(SigningTest, OneChangedByteAnywhereFailsButWhiteSpaceDoesNot) {
  const std::string content(5000, 'c');
  auto data = SignBinaryBytes(content, releaseCert(), release_.PrivateKey);
  ASSERT_TRUE(data.has_value());
  const std::string& good = *data;
  auto flipped = [&](std::size_t at, char to) {
    std::string d = good;
    d[at] = to;
    return d;
  };
  // The trailer JSON starts right after the content, and the offsets below are searched from
  // there.
  const std::size_t trailerAt = content.size();
  auto offsetOf = [&](const std::string& needle) {
    const auto p = good.find(needle, trailerAt);
    EXPECT_NE(p, std::string::npos) << needle;
    return p;
  };
  // A hex digit replaced by another hex digit keeps the text decodable.
  auto otherDigit = [&](std::size_t at) { return good[at] == '0' ? '1' : '0'; };
  const std::size_t keyIDAt = offsetOf("release-2027");
  // Each offset skips its key text and quotes in the compact trailer: 14 characters for
  // "public_key":", 16 for "ca_signature":" and 13 for "signature":"; the search for "signature"
  // cannot match inside "ca_signature" because there it follows an underscore, not a quote.
  const std::size_t pubAt = offsetOf("\"public_key\":\"") + 14;
  const std::size_t caSigAt = offsetOf("\"ca_signature\":\"") + 16;
  const std::size_t sigAt = offsetOf("\"signature\":\"") + 13;

  // Changing the first or last content byte breaks the binary signature; changing the key id,
  // public key or CA signature breaks the certificate; changing the signature breaks the binary
  // signature.
  expectBare(verifyBoth(flipped(0, 'd')), ErrBinarySignature);
  expectBare(verifyBoth(flipped(trailerAt - 1, 'd')), ErrBinarySignature);
  expectBare(verifyBoth(flipped(keyIDAt, 'R')), ErrCertSignature);
  expectBare(verifyBoth(flipped(pubAt + 5, otherDigit(pubAt + 5))), ErrCertSignature);
  expectBare(verifyBoth(flipped(caSigAt + 3, otherDigit(caSigAt + 3))), ErrCertSignature);
  expectBare(verifyBoth(flipped(sigAt + 3, otherDigit(sigAt + 3))), ErrBinarySignature);

  // Re-indented trailer: other bytes, same values.
  EXPECT_TRUE(verifyBoth(editedTrailer(
                             content, [](nlohmann::json&) {}, 2))
                  .has_value());
}

TEST_F(SigningTest, TrailerMembers) {
  const std::string content = "payload";
  // Unknown members are ignored.
  EXPECT_TRUE(verifyBoth(editedTrailer(content, [](nlohmann::json& j) {
                j["extra"] = {1, 2};
                j["certificate"]["comment"] = "x";
              })).has_value());
  // An absent signature stays empty: no signature bytes, so the check fails, unwrapped.
  expectBare(verifyBoth(editedTrailer(content, [](nlohmann::json& j) { j.erase("signature"); })),
             ErrBinarySignature);
  // An absent certificate is an empty one: its purpose is "".
  expectDetailed(
      verifyBoth(editedTrailer(content, [](nlohmann::json& j) { j.erase("certificate"); })),
      ErrCertPurpose, "certificate purpose mismatch: expected \"release\", got \"\"");
  expectDetailed(verifyBoth(WithTrailer(content, "[1]")), ErrInvalidTrailer,
                 "invalid signature trailer: trailer is not a JSON object (got array)");
  // A member of the wrong JSON type is a trailer error that names the member and its path.
  expectDetailed(
      verifyBoth(editedTrailer(content,
                               [](nlohmann::json& j) { j["certificate"]["not_after"] = "soon"; })),
      ErrInvalidTrailer,
      "invalid signature trailer: certificate: member \"not_after\": expected an integer, got "
      "string");
  expectDetailed(verifyBoth(editedTrailer(content, [](nlohmann::json& j) { j["signature"] = 7; })),
                 ErrInvalidTrailer,
                 "invalid signature trailer: member \"signature\": expected a string, got number");
  // Text after the JSON value makes the trailer invalid even though the JSON before it is sound.
  auto trailing = nlohmann::json::parse(trailerJSONFor(content)).dump() + "x";
  auto st = verifyBoth(WithTrailer(content, trailing));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(core::Is(st.error(), ErrInvalidTrailer));
}

// Nesting is bounded before the text is parsed: 10 MiB of "[" is refused at the 65th bracket.
TEST_F(SigningTest, DeeplyNestedTrailerIsRefusedBeforeParsing) {
  const std::string content = "content";
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  std::string objects;
  // 65 nested objects, each holding the next under key "a", with a 1 at the centre.
  for (int i = 0; i < 65; ++i) objects += "{\"a\":";
  objects += "1" + std::string(65, '}');
  const std::string tooDeep = "invalid signature trailer: trailer nested deeper than 64 levels";
  struct Case {
    const char* Name;
    std::string Trailer;
    std::string Want;
  } cases[] = {
      {"64 levels", arrays(64),
       "invalid signature trailer: trailer is not a JSON object (got array)"},
      {"65 levels", arrays(65), tooDeep},
      {"65 levels of objects", objects, tooDeep},
      {"the largest trailer, all brackets", std::string(kMaxTrailerLength, '['), tooDeep},
      {"brackets inside a text are not nesting",
       "{\"signature\":\"" + std::string(1000, '[') + "\"}",
       "certificate purpose mismatch: expected \"release\", got \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto st = verifyBoth(WithTrailer(content, c.Trailer));
    ASSERT_FALSE(st.has_value());
    // Identity with ErrInvalidTrailer is checked only for the depth and non-object cases; the
    // purpose case is checked by text alone.
    if (c.Want == tooDeep || c.Want.find("not a JSON object") != std::string::npos) {
      EXPECT_TRUE(core::Is(st.error(), ErrInvalidTrailer)) << st.error().text();
    }
    EXPECT_EQ(st.error().text(), c.Want);
  }
}

TEST_F(SigningTest, KeyAndSignatureDecoding) {
  const std::string content = "payload";
  auto withKey = [&](const std::string& keyText) {
    // SignedCert signs whatever key text it is given, so the CA signature is valid and only the
    // release key decoding can fail.
    const auto cert = SignedCert({.KeyID = "k",
                                  .PublicKey = keyText,
                                  .Purpose = "release",
                                  .NotAfter = kNow,
                                  .CASignature = {}},
                                 ca_.PrivateKey);
    return WithTrailer(content, trailerJSONFor(content, &cert));
  };
  expectPlain(verifyBoth(withKey("0g")),
              "failed to decode release public key: invalid hexadecimal character 'g' at offset 1");
  // "abcd" decodes to 2 bytes, a wrong key size, which is reported as a plain error.
  expectPlain(verifyBoth(withKey("abcd")), "invalid release public key size: 2");
  // An odd-length signature gives a detailed error, while a 62-byte cut below decodes to 63 bytes
  // and fails bare.
  expectDetailed(
      verifyBoth(editedTrailer(content, [](nlohmann::json& j) { j["signature"] = "abc"; })),
      ErrBinarySignature,
      "binary signature is invalid: failed to decode signature: odd number of hexadecimal digits "
      "(3)");
  expectBare(verifyBoth(editedTrailer(content,
                                      [](nlohmann::json& j) {
                                        std::string s = j["signature"];
                                        j["signature"] = s.substr(2);  // 63 bytes
                                      })),
             ErrBinarySignature);
}

TEST_F(SigningTest, LargeFileIsHashedExactlyUpToTheTrailer) {
  // Larger than the hash buffer and not a multiple of it.
  std::string content(3 * 1024 * 1024 + 12345, '\0');
  // A varied byte pattern, i * 131 + 7 taken modulo 256, so that blocks at different offsets
  // differ.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
  const auto path = dir_ / "large";
  writeAll(path, content);
  // Signing in place: the input and output paths are the same file.
  ASSERT_TRUE(SignBinaryFile(path, path, releaseCert(), release_.PrivateKey).has_value());
  EXPECT_TRUE(VerifyBinaryWithCA(path, ca_.PublicKey, kNow).has_value());
  // Changes at the start, at 1 MiB and at the last content byte must each be caught.
  for (std::size_t at : {std::size_t{0}, std::size_t{1 << 20}, content.size() - 1}) {
    std::string d = readAll(path);
    d[at] = static_cast<char>(d[at] ^ 1);
    expectBare(verifyBoth(d), ErrBinarySignature);
  }
}

TEST_F(SigningTest, FileReadFailure) {
  const auto missing = dir_ / "missing";
  // A missing file gives a plain error that carries the open failure and the path.
  expectPlain(VerifyBinaryWithCA(missing, ca_.PublicKey, kNow),
              "failed to read binary: open " + missing.string() + ": No such file or directory");
  // Reading a directory fails too; only the prefix is checked.
  auto st = VerifyBinaryWithCA(dir_.path(), ca_.PublicKey, kNow);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("failed to read binary: ")) << st.error().text();
}

TEST_F(SigningTest, DevelopmentBuildKeyFailsBeforeAnythingIsRead) {
  const auto missing = dir_ / "missing";
  // With an empty key the missing file is never opened: ErrNoCAKey comes back instead of a read
  // error.
  expectBare(VerifyBinary(missing, ""), ErrNoCAKey);
  expectBare(VerifyPlatformChallenge(Certificate{}, "", "", "", 0, ""), ErrNoCAKey);
  int finds = 0;
  auto findMissing = [&]() -> core::Result<std::filesystem::path> {
    ++finds;
    return missing;
  };
  // VerifySelf calls the finder exactly once before the empty key is reported.
  expectBare(VerifySelf(findMissing, ""), ErrNoCAKey);
  EXPECT_EQ(finds, 1);
  // Finding the executable comes first.
  auto cannotFind = []() -> core::Result<std::filesystem::path> {
    return core::Fail(core::Error("readlink /proc/self/exe: No such file or directory"));
  };
  // A finder failure is reported even with an empty key, because finding the executable comes
  // first.
  expectPlain(VerifySelf(cannotFind, ""),
              "failed to find own binary: readlink /proc/self/exe: No such file or directory");
  // A bad key is decoded and reported before the missing file is read.
  expectPlain(VerifyBinary(missing, "0z"),
              "failed to decode CA public key: invalid hexadecimal character 'z' at offset 1");
}

TEST_F(SigningTest, BuildDefaultWrappers) {
  // Only meaningful when built without a CA key; the wrappers without a key argument use the
  // built-in one.
  if (!CAPublicKey().empty()) GTEST_SKIP() << "built with a CA key";
  expectBare(VerifyBinary(dir_ / "missing"), ErrNoCAKey);
  expectBare(VerifySelf(), ErrNoCAKey);
  expectBare(VerifyPlatformChallenge(platformCert(), "", "n", "a", 1), ErrNoCAKey);
  expectBare(asStatus(getCAPublicKey()), ErrNoCAKey);
}

TEST_F(SigningTest, RunningExecutableIsUnsigned) {
  // This test binary carries no trailer.
  expectBare(VerifySelf(platform::ExecutablePath, testing::Hex(ca_.PublicKey)), ErrNotSigned);
}

// CheckSelfIntegrity takes no time argument, so the certificate is made valid against UnixNow()
// rather than kNow.
TEST_F(SigningTest, SelfIntegrityCheckLetsOnlyADevelopmentBuildRunUnsigned) {
  const std::string content =
      "\x7f"
      "ELF program bytes";
  auto signedBytes = SignBinaryBytes(content, releaseCert(UnixNow() + 3600), release_.PrivateKey);
  ASSERT_TRUE(signedBytes.has_value());
  std::string tampered = *signedBytes;
  // Byte 1 lies inside the content, so the trailer stays well formed and only the binary signature
  // fails.
  tampered[1] ^= 0x01;
  writeAll(dir_ / "signed", *signedBytes);
  writeAll(dir_ / "unsigned", content);
  writeAll(dir_ / "tampered", tampered);
  const std::string key = testing::Hex(ca_.PublicKey);
  struct Case {
    std::string File;
    std::string Key;
    const core::Error* Want;  // nullptr: the check passes
  };
  const Case cases[] = {
      {"signed", key, nullptr},
      // A release whose trailer was stripped is refused like a tampered one.
      {"unsigned", key, &ErrNotSigned},
      {"tampered", key, &ErrBinarySignature},
      // A development build has nothing to check against.
      {"unsigned", "", nullptr},
      {"tampered", "", nullptr},
  };
  // With a key, unsigned and tampered files are refused; with an empty key, every file passes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File + (c.Key.empty() ? " without a CA key" : " with a CA key"));
    const auto self = [p = dir_ / c.File]() -> core::Result<std::filesystem::path> { return p; };
    const auto st = CheckSelfIntegrity(self, c.Key);
    if (c.Want == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(core::Is(st.error(), *c.Want)) << st.error().text();
    }
  }
  // Not finding itself is a failure in every build.
  const auto cannotFind = []() -> core::Result<std::filesystem::path> {
    return core::Fail(core::Error("readlink /proc/self/exe: No such file or directory"));
  };
  expectPlain(CheckSelfIntegrity(cannotFind, ""),
              "failed to find own binary: readlink /proc/self/exe: No such file or directory");
}

TEST_F(SigningTest, PlatformChallenge) {
  const std::string nonce(64, 'a');
  const auto cert = platformCert();
  // A negative timestamp is signed and checked like any other value.
  auto sig = SignChallenge(nonce, "agent-7", -5, platform_.PrivateKey);
  ASSERT_TRUE(sig.has_value());
  auto check = [&](const Certificate& c, const std::string& s, const std::string& n,
                   const std::string& agent, std::int64_t ts) {
    return VerifyPlatformChallengeWithCA(c, s, n, agent, ts, ca_.PublicKey, kNow);
  };
  EXPECT_TRUE(check(cert, *sig, nonce, "agent-7", -5).has_value());
  std::string upperSig = *sig;
  // Upper-case signature hex decodes to the same bytes and verifies.
  for (char& ch : upperSig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(check(cert, upperSig, nonce, "agent-7", -5).has_value());
  EXPECT_TRUE(VerifyPlatformChallenge(cert, *sig, nonce, "agent-7", -5, testing::Hex(ca_.PublicKey))
                  .has_value());

  const std::string failed = "platform signature verification failed";
  // Changing the nonce, the agent, the timestamp's sign, or cutting one byte from the signature
  // all give the same plain failure text.
  expectPlain(check(cert, *sig, std::string(64, 'b'), "agent-7", -5), failed);
  expectPlain(check(cert, *sig, nonce, "agent-8", -5), failed);
  expectPlain(check(cert, *sig, nonce, "agent-7", 5), failed);
  expectPlain(check(cert, sig->substr(2), nonce, "agent-7", -5), failed);
  expectPlain(check(cert, "0x", nonce, "agent-7", -5),
              "failed to decode signature: invalid hexadecimal character 'x' at offset 1");

  // Certificate problems come first as sentinels: wrong purpose and expiry with detail, and a
  // changed key id bare.
  expectDetailed(check(releaseCert(), *sig, nonce, "agent-7", -5), ErrCertPurpose,
                 "certificate purpose mismatch: expected \"platform\", got \"release\"");
  expectDetailed(check(platformCert(kNow - 1), *sig, nonce, "agent-7", -5), ErrCertExpired,
                 "certificate has expired: expired at 2027-01-15T07:59:59Z");
  auto forged = cert;
  forged.KeyID = "platform-2";
  expectBare(check(forged, *sig, nonce, "agent-7", -5), ErrCertSignature);
  auto withKey = [&](const std::string& keyText) {
    return SignedCert({.KeyID = "p",
                       .PublicKey = keyText,
                       .Purpose = "platform",
                       .NotAfter = kNow,
                       .CASignature = {}},
                      ca_.PrivateKey);
  };
  expectPlain(
      check(withKey("q0"), *sig, nonce, "agent-7", -5),
      "failed to decode platform public key: invalid hexadecimal character 'q' at offset 0");
  // "00" decodes to one byte, so the platform key has the wrong size.
  expectPlain(check(withKey("00"), *sig, nonce, "agent-7", -5),
              "invalid platform public key size: 1");
}

}  // namespace
}  // namespace mirelock::signing
