// Fuzz target: the signature trailer of release executables, checked against a CA key of the
// target's own. The first input byte picks how the rest becomes a file:
//   0  the bytes as they are (a file of any shape);
//   1  the bytes as a trailer's JSON text, after a fixed content, with a correct footer;
//   2  like 1, but the footer's length field taken from the first four bytes;
//   3  the bytes as content, signed properly: it must verify, and fail with one byte changed.
// In every mode the in-memory check and the check of the same bytes written to a file give
// the same result, a file that does not end with the magic is "not signed", and a file that
// verifies has a trailer that parses with a release certificate still valid.
//
//   fuzz_signing -dict=fuzz/signing.dict fuzz/corpus/signing
#include "signing/signing.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "signing/issue.h"

namespace {

using namespace mirelock::signing;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kContent =
    "\x7f"
    "ELF fixed content of the target";

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

struct Keys {
  KeyPair CA;
  KeyPair Release;
  Certificate Cert;
  std::filesystem::path File;

  ~Keys() {
    std::error_code ec;
    std::filesystem::remove(File, ec);
  }
};

Keys& keys() {
  static Keys k = [] {
    Keys out;
    Key seed{};
    seed.fill(1);
    out.CA = *KeyPairFromPrivateKey(seed);
    seed.fill(2);
    out.Release = *KeyPairFromPrivateKey(seed);
    out.Cert = *IssueCertificate("release-fuzz", out.Release.PublicKey, kPurposeRelease,
                                 kNow + 3600, out.CA.PrivateKey);
    out.File = std::filesystem::temp_directory_path() /
               ("mirelock-fuzz-signing-" + std::to_string(getpid()));
    return out;
  }();
  return k;
}

std::string footer(std::uint32_t length) {
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return f + std::string(kMagic);
}

mirelock::core::Status verifyBoth(const std::string& file) {
  Keys& k = keys();
  const ByteView ca(k.CA.PublicKey);
  auto inMemory = VerifyBinaryBytesWithCA(file, ca, kNow);
  {
    std::ofstream out(k.File, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  auto fromFile = VerifyBinaryWithCA(k.File, ca, kNow);
  check(inMemory.has_value() == fromFile.has_value(), "file and memory agree");
  if (!inMemory) check(inMemory.error().text() == fromFile.error().text(), "same error");

  if (!file.ends_with(kMagic)) {
    check(!inMemory && mirelock::core::Is(inMemory.error(), ErrNotSigned), "unsigned shape");
  }
  if (inMemory) {
    check(file.size() >= kTrailerFooterSize, "room for a footer");
    const auto* f = reinterpret_cast<const unsigned char*>(file.data() + file.size() - 12);
    const std::uint32_t length = f[0] | f[1] << 8 | f[2] << 16 | std::uint32_t(f[3]) << 24;
    auto trailer = parseTrailer(std::string_view(file).substr(file.size() - 12 - length, length));
    check(trailer.has_value(), "verified trailer parses");
    check(trailer->Certificate.Purpose == kPurposeRelease, "release certificate");
    check(trailer->Certificate.NotAfter >= kNow, "certificate not expired");
  }
  return inMemory;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)verifyBoth(std::string(rest));
      break;
    case 1:
      (void)verifyBoth(std::string(kContent) + std::string(rest) +
                       footer(static_cast<std::uint32_t>(rest.size())));
      break;
    case 2: {
      if (rest.size() < 4) return 0;
      const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
      const std::uint32_t length = p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
      (void)verifyBoth(std::string(kContent) + std::string(rest.substr(4)) + footer(length));
      break;
    }
    case 3: {
      Keys& k = keys();
      auto signedFile = SignBinaryBytes(rest, k.Cert, k.Release.PrivateKey);
      check(signedFile.has_value(), "content signs");
      check(verifyBoth(*signedFile).has_value(), "signed content verifies");
      if (!rest.empty()) {
        std::string changed = *signedFile;
        changed[rest.size() / 2] ^= 0x01;
        auto st = verifyBoth(changed);
        check(!st && mirelock::core::Is(st.error(), ErrBinarySignature), "changed content fails");
      }
      break;
    }
  }
  return 0;
}
