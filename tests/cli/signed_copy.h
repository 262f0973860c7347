// A signed copy of an executable, made with mirelock-sign: a release key certified by the
// given CA for a day, then a signature trailer over the copy. For the tests that run an
// executable built with that CA's key, which starts only when signed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_binary.h"

namespace mirelock::testing {

inline ::testing::AssertionResult SignCopy(const std::string& signTool, const std::string& caKey,
                                           const std::filesystem::path& in,
                                           const std::filesystem::path& out) {
  const auto sign = [&](const std::vector<std::string>& args) {
    return RunBinary(args, {.Program = signTool});
  };
  const std::string release = out.string() + "-release";
  auto r = sign({"keygen", "--out", release});
  if (r.ExitStatus != 0) return ::testing::AssertionFailure() << "keygen: " << r.Err;
  r = sign({"cert", "--ca-key", caKey, "--key-id", "test-release", "--public-key-file",
            release + ".pub", "--purpose", "release", "--valid-for", "24h", "--out",
            release + ".cert"});
  if (r.ExitStatus != 0) return ::testing::AssertionFailure() << "cert: " << r.Err;
  r = sign({"sign-binary", "--key", release + ".key", "--cert", release + ".cert", "--in",
            in.string(), "--out", out.string()});
  if (r.ExitStatus != 0) return ::testing::AssertionFailure() << "sign-binary: " << r.Err;
  std::filesystem::permissions(out, std::filesystem::perms::owner_all);
  // The release key served its purpose: only the signed copy is left.
  for (const char* ext : {".key", ".pub", ".cert"}) std::filesystem::remove(release + ext);
  return ::testing::AssertionSuccess();
}

}  // namespace mirelock::testing
