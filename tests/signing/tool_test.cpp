// mirelock-sign end to end: what the executable writes must verify with the library, and a
// changed byte must not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "signing/issue.h"
#include "signing/json.h"
#include "signing/signing.h"
#include "support/temp_dir.h"

// Declared so that posix_spawn can hand the test's own environment to the child process.
extern char** environ;

namespace mirelock::signing {
namespace {

namespace fs = std::filesystem;

// Status stays -1 when the spawn fails, the wait fails or the child ends by a signal; otherwise it
// holds the exit code. Out holds what the child wrote to standard output.
struct Run {
  int Status = -1;
  std::string Out;
};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string rather
// than an error.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs mirelock-sign with args (no shell), standard output to a file in dir.
Run runTool(const fs::path& dir, std::vector<std::string> args) {
  // The tool's path becomes argv[0] and is also the path posix_spawn runs, so there is no PATH
  // search; args is taken by value so that data() gives the non-const char* that argv needs, and
  // those pointers stay valid while args lives.
  args.insert(args.begin(), MIRELOCK_SIGN_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = (dir / "tool.stdout").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File action on descriptor 1 only: the child's standard output goes to tool.stdout, truncated
  // for each run, while standard error is left alone.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  Run run;
  // Only a successful spawn is waited for; on any failure Status keeps -1.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) run.Status = WEXITSTATUS(st);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.Out = readAll(outPath);
  return run;
}

// A key that does not parse is recorded as a test failure, but an empty Key is returned so that
// the test can go on.
Key keyFile(const fs::path& p) {
  auto k = ParseKeyText(readAll(p));
  EXPECT_TRUE(k.has_value()) << p;
  return k.value_or(Key{});
}

TEST(SignToolTest, KeysCertificateSignedCopyAndChallenge) {
  mirelock::testing::TempDir dir;
  const auto d = dir.path();
  auto p = [&](const char* name) { return (d / name).string(); };

  // Key pairs: private key owner-only, public key printed and written.
  auto ca = runTool(d, {"keygen", "--out", p("ca")});
  // The first keygen's output is kept so that the printed public key can be compared with ca.pub.
  ASSERT_EQ(ca.Status, 0);
  ASSERT_EQ(runTool(d, {"keygen", "--out", p("release")}).Status, 0);
  ASSERT_EQ(runTool(d, {"keygen", "--out", p("platform")}).Status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(p("ca.key").c_str(), &st), 0);
  // Only the permission bits are compared: the private key must be readable and writable by the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ca.Out, readAll(d / "ca.pub"));
  const Key caPub = keyFile(d / "ca.pub");
  // Deriving the pair from the written private key must give the same public key that keygen wrote
  // out.
  EXPECT_EQ(KeyPairFromPrivateKey(keyFile(d / "ca.key"))->PublicKey, caPub);
  // An existing private key is not replaced without --force.
  const std::string caKeyBefore = readAll(d / "ca.key");
  // A second keygen onto existing key files must exit with 1 and leave the private key byte for
  // byte unchanged.
  EXPECT_EQ(runTool(d, {"keygen", "--out", p("ca")}).Status, 1);
  EXPECT_EQ(readAll(d / "ca.key"), caKeyBefore);

  // A certificate with a validity relative to issue time, given by --valid-for.
  ASSERT_EQ(runTool(d, {"cert", "--ca-key", p("ca.key"), "--key-id", "release-2027",
                        "--public-key-file", p("release.pub"), "--purpose", "release",
                        "--valid-for", "24h", "--out", p("release.cert")})
                .Status,
            0);
  ASSERT_EQ(runTool(d, {"cert", "--ca-key", p("ca.key"), "--key-id", "platform-1",
                        "--public-key-file", p("platform.pub"), "--purpose", "platform",
                        "--not-after", "2099-01-01T00:00:00Z", "--out", p("platform.cert")})
                .Status,
            0);
  auto platformCert = ParseCertificateText(readAll(d / "platform.cert"));
  ASSERT_TRUE(platformCert.has_value());
  // With --not-after the certificate's NotAfter is the Unix second of the given UTC time,
  // 2099-01-01T00:00:00Z.
  EXPECT_EQ(platformCert->NotAfter, 4070908800);

  // Sign a copy of a real executable: the tool itself.
  fs::copy_file(MIRELOCK_SIGN_BINARY, d / "program");
  // The tool's own executable is used as realistic binary content to sign.
  const std::string original = readAll(d / "program");
  ASSERT_EQ(runTool(d, {"sign-binary", "--key", p("release.key"), "--cert", p("release.cert"),
                        "--in", p("program"), "--out", p("program.signed")})
                .Status,
            0);
  // Signing writes a new file: the input is untouched, and the output is the input followed by a
  // trailer ending in kMagic.
  EXPECT_EQ(readAll(d / "program"), original);
  const std::string signedBytes = readAll(d / "program.signed");
  ASSERT_TRUE(signedBytes.starts_with(original));
  ASSERT_TRUE(signedBytes.ends_with(kMagic));
  EXPECT_TRUE(VerifyBinaryWithCA(d / "program.signed", caPub).has_value());
  // The same file also verifies through the entry point that takes the CA key as hex text.
  EXPECT_TRUE(VerifyBinary(d / "program.signed", EncodeHex(caPub)).has_value());
  EXPECT_EQ(runTool(d, {"verify-binary", "--ca-public-key-file", p("ca.pub"), "--in",
                        p("program.signed")})
                .Out,
            "Signature valid\n");

  // One changed byte of the content.
  std::string tampered = signedBytes;
  // The offset lies inside the original content, never in the trailer, so this must fail as a
  // binary signature error rather than a trailer error.
  tampered[original.size() / 2] ^= 0x20;
  std::ofstream(d / "program.tampered", std::ios::binary) << tampered;
  auto bad = VerifyBinaryWithCA(d / "program.tampered", caPub);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(core::Is(bad.error(), ErrBinarySignature));
  EXPECT_EQ(bad.error().text(), "binary signature is invalid");
  EXPECT_EQ(runTool(d, {"verify-binary", "--ca-public-key-file", p("ca.pub"), "--in",
                        p("program.tampered")})
                .Status,
            1);
  // The unsigned original.
  auto unsignedResult = VerifyBinaryWithCA(d / "program", caPub);
  // A file without a trailer is reported as unsigned, not as a bad signature.
  ASSERT_FALSE(unsignedResult.has_value());
  EXPECT_EQ(unsignedResult.error().text(), "binary is not signed");

  // A challenge answer, alone and as the whole auth_response data object.
  const std::string nonce(64, 'f');
  // With --timestamp and no --cert, the tool prints only the signature: 128 hex digits, which is
  // 64 bytes, plus a newline, which gives 129 characters.
  auto sig = runTool(d, {"sign-challenge", "--key", p("platform.key"), "--nonce", nonce, "--agent",
                         "agent-1", "--timestamp", "1800000000"});
  ASSERT_EQ(sig.Status, 0);
  ASSERT_EQ(sig.Out.size(), 129u);
  // substr drops the trailing newline before the signature is checked.
  EXPECT_TRUE(VerifyPlatformChallengeWithCA(*platformCert, sig.Out.substr(0, 128), nonce, "agent-1",
                                            1800000000, caPub)
                  .has_value());
  // With --cert and no --timestamp, the tool prints a JSON object holding certificate, signature,
  // agent_id and timestamp, and the timestamp it chose is read back from that object.
  auto resp = runTool(d, {"sign-challenge", "--key", p("platform.key"), "--nonce", nonce, "--agent",
                          "agent-1", "--cert", p("platform.cert")});
  ASSERT_EQ(resp.Status, 0);
  auto data = nlohmann::json::parse(resp.Out);
  auto cert = CertificateFromJSON(data["certificate"]);
  ASSERT_TRUE(cert.has_value());
  EXPECT_TRUE(VerifyPlatformChallengeWithCA(*cert, data["signature"].get<std::string>(), nonce,
                                            data["agent_id"].get<std::string>(),
                                            data["timestamp"].get<std::int64_t>(), caPub)
                  .has_value());
  // The same signature checked against a different nonce must fail with the generic platform
  // verification text.
  auto wrongNonce = VerifyPlatformChallengeWithCA(*cert, data["signature"].get<std::string>(),
                                                  std::string(64, 'e'), "agent-1",
                                                  data["timestamp"].get<std::int64_t>(), caPub);
  ASSERT_FALSE(wrongNonce.has_value());
  EXPECT_EQ(wrongNonce.error().text(), "platform signature verification failed");
}

}  // namespace
}  // namespace mirelock::signing
