// VerifyBinaryWithCA on a 20 MB signed file, median of repeated runs with the file in the page
// cache, beside two baselines from the same run: OpenSSL SHA-256 of the 20 MB already in memory,
// and reading the file in 1 MiB pieces while hashing it (the least any file check must do).
#include "signing/signing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "signing/issue.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
// The size is decimal, 20,000,000 bytes, not 20 MiB. It divides by 8, so the fill loop covers
// every byte.
constexpr std::size_t kSize = 20 * 1000 * 1000;
// An odd run count makes index 7 the exact middle.
constexpr int kRuns = 15;

struct Figure {
  double WallMs;  // median wall-clock time
  double CPUMs;   // median process CPU time: what the figure would be on an idle machine
};

// It runs f kRuns times and takes wall time from steady_clock and process CPU time from
// std::clock. The two lists are sorted separately, so the two medians may come from different
// runs.
template <typename F>
Figure median(F&& f) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = Clock::now();
    const std::clock_t c0 = std::clock();
    f();
    cpu.push_back(1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// This is a one-shot digest. out must hold 32 bytes, and only a return of 1 counts as success.
bool sha256(const void* data, std::size_t n, unsigned char* out) {
  unsigned int len = 0;
  return EVP_Digest(data, n, out, &len, EVP_sha256(), nullptr) == 1;
}

}  // namespace

int main() {
  namespace signing = mirelock::signing;
  mirelock::testing::TempDir dir;
  const auto path = dir / "mirelock-linux-amd64";

  std::string content(kSize, '\0');
  // A fixed seed makes the content identical on every run.
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(content.data() + i, &v, 8);
  }
  // The CA key signs the release key's certificate, and verification later checks against the CA's
  // public key only.
  auto ca = signing::GenerateKeyPair();
  auto rel = signing::GenerateKeyPair();
  if (!ca || !rel) return 1;
  // The certificate expires an hour after UnixNow, long enough for every run.
  auto cert = signing::IssueCertificate("release-bench", rel->PublicKey, "release",
                                        signing::UnixNow() + 3600, ca->PrivateKey);
  if (!cert) return 1;
  auto signedData = signing::SignBinaryBytes(content, *cert, rel->PrivateKey);
  if (!signedData) return 1;
  // The file holds the signed bytes, which are larger than the content, so the read baseline
  // hashes more than 20 MB.
  std::ofstream(path, std::ios::binary)
      .write(signedData->data(), static_cast<std::streamsize>(signedData->size()));

  // Because of && short-circuiting, once one check fails the later calls are skipped, so their
  // timings become meaningless. The program then exits before printing anything.
  bool ok = true;
  const Figure verify =
      median([&] { ok = ok && signing::VerifyBinaryWithCA(path, ca->PublicKey).has_value(); });
  const Figure verifyBytes = median(
      [&] { ok = ok && signing::VerifyBinaryBytesWithCA(*signedData, ca->PublicKey).has_value(); });
  unsigned char digest[32];
  const Figure hash = median([&] { ok = ok && sha256(content.data(), content.size(), digest); });
  const Figure readHash = median([&] {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // The last, shorter piece sets failbit, but gcount() is still above 0, so it is hashed too.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
  });
  if (!ok) {
    std::fprintf(stderr, "a check failed\n");
    return 1;
  }

  std::printf("signed file: %zu bytes (content %zu), median of %d runs, page cache warm\n",
              signedData->size(), content.size(), kRuns);
  std::printf("%-38s %10s %10s %8s\n", "", "wall ms", "cpu ms", "ratio");
  auto row = [&](const char* name, const Figure& f) {
    // The ratio divides the verify wall time by the row's, so the first row always prints 1.00.
    std::printf("%-38s %10.2f %10.2f %8.2f\n", name, f.WallMs, f.CPUMs, verify.WallMs / f.WallMs);
  };
  row("VerifyBinaryWithCA (file)", verify);
  row("VerifyBinaryBytesWithCA (in memory)", verifyBytes);
  row("baseline: SHA-256 of 20 MB in memory", hash);
  row("baseline: read + SHA-256 of the file", readHash);
  std::printf("ratio = VerifyBinaryWithCA wall time / the row's wall time\n");
  // Only the median wall time is checked against the 100 ms target.
  std::printf("target VerifyBinaryWithCA < 100 ms: %s (%.2f ms)\n",
              verify.WallMs < 100 ? "met" : "MISSED", verify.WallMs);
  return 0;
}
