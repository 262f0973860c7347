// `upgrade` and `verify` as real processes. The executable that upgrades itself is always a
// copy of mirelock-testca (which trusts the simulator's CA) in the test's own directory, never
// an executable of the build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "run_binary.h"
#include "signed_copy.h"

namespace mirelock::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(MIRELOCK_TESTCA_BINARY) && defined(MIRELOCK_SIGN_BINARY)

// Fixture that gives each test a freshly started simulator serving a small shell-script release,
// plus a private copy of the test-CA executable in a temporary directory; original_ keeps that
// copy's bytes so a test can prove a run left it untouched.
class UpgradeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platformsim::Options o = simOptions();
    o.ReleaseContent = "#!/bin/sh\necho new release\n";
    sim_ = std::make_unique<platformsim::Simulator>(o);
    // ASSERT in SetUp stops the test here if the simulator fails, before any copy is made.
    ASSERT_TRUE(sim_->Start());
    copy_ = work_.path() / "mirelock";
    fs::copy_file(MIRELOCK_TESTCA_BINARY, copy_);
    original_ = readFile(copy_);
  }

  // Runs a program with its config directory under the work directory, colour disabled so output
  // compares as plain text, and the platform URL pointed at the simulator.
  BinaryResult run(const fs::path& program, const std::vector<std::string>& args) {
    return RunBinary(args, {.Env = {{"XDG_CONFIG_HOME", (work_.path() / "home").string()},
                                    {"NO_COLOR", "1"},
                                    {"MIRELOCK_PLATFORM_URL", sim_->BaseURL()}},
                            .Program = program.string()});
  }
  // The signing tool gets no environment overrides; only its exit status and messages are used.
  BinaryResult sign(const std::vector<std::string>& args) {
    return RunBinary(args, {.Program = MIRELOCK_SIGN_BINARY});
  }
  // Counts every request to a path under /releases/ since the simulator started, so the total is
  // cumulative across runs in one test; each bool adds 0 or 1.
  int downloads() {
    int n = 0;
    for (const auto& a : sim_->Arrivals()) n += a.Path.starts_with("/releases/");
    return n;
  }

  TempDir work_;
  std::unique_ptr<platformsim::Simulator> sim_;
  fs::path copy_;
  std::string original_;
};

// Each case sets the platform's latest version and checks the exact stdout of a run that exits 0:
// "v1.87.0" counts as equal to 1.87, and with -f/--force an equal or lower version is still
// reported as an update.
TEST_F(UpgradeCommandTest, CheckAndUpToDate) {
  struct Case {
    std::string Latest;
    std::vector<std::string> Args;
    std::string Out;
  };
  const Case cases[] = {
      {"1.88",
       {"upgrade", "--check"},
       "Checking for updates...\n  Current version: 1.87\n  Latest version:  1.88\n\n"
       "⚠ Update available: 1.87 -> 1.88\nRun 'mirelock upgrade' to install the update.\n"},
      {"v1.87.0",
       {"upgrade"},
       "Checking for updates...\n  Current version: 1.87\n  Latest version:  v1.87.0\n\n"
       "✓ You are running the latest version!\n"},
      {"1.86",
       {"upgrade", "-f", "-c"},
       "Checking for updates...\n  Current version: 1.87\n  Latest version:  1.86\n\n"
       "⚠ Update available: 1.87 -> 1.86\nRun 'mirelock upgrade' to install the update.\n"},
      // A component beyond what 32 bits hold is still a newer version, not 0.
      {"99999999999.0.0",
       {"upgrade", "--check"},
       "Checking for updates...\n  Current version: 1.87\n  Latest version:  99999999999.0.0\n\n"
       "⚠ Update available: 1.87 -> 99999999999.0.0\nRun 'mirelock upgrade' to install the "
       "update.\n"},
      {"1.87",
       {"upgrade", "--force", "--check"},
       "Checking for updates...\n  Current version: 1.87\n  Latest version:  1.87\n\n"
       "⚠ Update available: 1.87 -> 1.87\nRun 'mirelock upgrade' to install the update.\n"},
      // The platform's version text reaches the terminal escaped on every line that shows it.
      {"1.88\x1b]0;owned\x07\x1b[2J\r\u009b1m",
       {"upgrade", "--check"},
       "Checking for updates...\n  Current version: 1.87\n"
       "  Latest version:  1.88\\x1b]0;owned\\x07\\x1b[2J\\r\\u009b1m\n\n"
       "⚠ Update available: 1.87 -> 1.88\\x1b]0;owned\\x07\\x1b[2J\\r\\u009b1m\n"
       "Run 'mirelock upgrade' to install the update.\n"},
  };
  // SCOPED_TRACE labels any failure with the version under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Latest);
    sim_->SetVersion(c.Latest);
    const auto r = run(copy_, c.Args);
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_EQ(r.Out, c.Out);
  }
  // Neither --check nor an up-to-date run fetches a release, so the executable must still hold its
  // original bytes.
  EXPECT_EQ(downloads(), 0);
  EXPECT_EQ(readFile(copy_), original_);
}

TEST_F(UpgradeCommandTest, InstallsOnlyASignedRelease) {
  sim_->SetVersion("1.88");
  const std::string page = sim_->BaseURL() + "/download";
  struct Case {
    platformsim::ReleaseKind Kind;
    std::string Err;
  };
  // Both refusals exit 1 and name the simulator's download page in the error.
  const Case refused[] = {
      {platformsim::ReleaseKind::kUnsigned,
       "Error: SECURITY: downloaded binary is not signed — rejecting. Re-download from " + page +
           "\n"},
      {platformsim::ReleaseKind::kTampered,
       "Error: SECURITY ALERT: downloaded binary has been tampered with — this could indicate a "
       "man-in-the-middle attack. Re-download from " +
           page + "\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(platformsim::Name(c.Kind)));
    sim_->SetRelease(c.Kind);
    const auto r = run(copy_, {"upgrade"});
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Err, c.Err);
    EXPECT_EQ(readFile(copy_), original_) << "a refused release must not be installed";
    // Nothing is left beside the executable.
    for (const auto& e : fs::directory_iterator(work_.path())) {
      EXPECT_TRUE(e.path() == copy_ || e.path().filename() == "home") << e.path();
    }
  }

  // The signed release is installed: stdout starts with the version summary and "Downloading", and
  // ends with the restart hint.
  sim_->SetRelease(platformsim::ReleaseKind::kSigned);
  const auto r = run(copy_, {"upgrade"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_TRUE(
      r.Out.starts_with("Checking for updates...\n  Current version: 1.87\n"
                        "  Latest version:  1.88\n\nDownloading "))
      << r.Out;
  EXPECT_TRUE(
      r.Out.ends_with("✓ Upgraded to version 1.88\n\nRestart the service to use the new "
                      "version:\n"))
      << r.Out;
  EXPECT_EQ(readFile(copy_), sim_->ReleaseBytes(platformsim::ReleaseKind::kSigned));
  // Mask 0777 keeps only the permission bits, so the installed file must be rwxr-xr-x.
  struct stat st {};
  ASSERT_EQ(stat(copy_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The installed release's version is shown escaped, in the progress line and the summary.
TEST_F(UpgradeCommandTest, InstalledVersionIsShownEscaped) {
  // A version string carrying ESC and BEL bytes; the signed release is still installed.
  sim_->SetVersion("1.88\x1b[2J\x1b]0;owned\x07");
  const auto r = run(copy_, {"upgrade"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(readFile(copy_), sim_->ReleaseBytes(platformsim::ReleaseKind::kSigned));
  // No raw ESC or BEL byte may reach stdout anywhere.
  EXPECT_EQ(r.Out.find('\x1b'), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find('\x07'), std::string::npos) << r.Out;
  // The progress line without the check mark and the final summary both show the escaped form.
  EXPECT_NE(r.Out.find("\nUpgraded to version 1.88\\x1b[2J\\x1b]0;owned\\x07\n"), std::string::npos)
      << r.Out;
  EXPECT_TRUE(
      r.Out.ends_with("✓ Upgraded to version 1.88\\x1b[2J\\x1b]0;owned\\x07\n\nRestart the "
                      "service to use the new version:\n"))
      << r.Out;
}

// An equal version installs nothing unless --force is given; because downloads() is cumulative, 1
// after the second run means only the forced run fetched the release.
TEST_F(UpgradeCommandTest, ForceReinstallsTheSameVersion) {
  sim_->SetVersion("1.87");
  auto r = run(copy_, {"upgrade"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(downloads(), 0);
  r = run(copy_, {"upgrade", "--force"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(readFile(copy_), sim_->ReleaseBytes(platformsim::ReleaseKind::kSigned));
}

// Expected verify statuses: 2 for not signed (no CA key, or no trailer), 0 for a valid signature,
// 1 for tampering; extra arguments do not change the result.
TEST_F(UpgradeCommandTest, VerifyExitStatuses) {
  const std::string page = sim_->BaseURL() + "/download";
  // A build without a CA key, and an unsigned build that has one.
  auto r = run(MIRELOCK_BINARY, {"verify"});
  EXPECT_EQ(r.ExitStatus, 2);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Not signed: no CA public key embedded (development build)\n");
  r = run(copy_, {"verify", "extra", "args"});
  EXPECT_EQ(r.ExitStatus, 2);
  EXPECT_EQ(r.Err, "Not signed: binary is not signed\n");

  // A copy signed with a release key that the test CA certified.
  const fs::path rel = work_.path() / "release";
  // keygen writes the .key and .pub files that the next two steps read.
  ASSERT_EQ(sign({"keygen", "--out", rel.string()}).ExitStatus, 0);
  // The test CA certifies the new public key for the release purpose for 24 hours.
  auto cert = sign({"cert", "--ca-key", MIRELOCK_TESTCA_KEY, "--key-id", "test-release",
                    "--public-key-file", rel.string() + ".pub", "--purpose", "release",
                    "--valid-for", "24h", "--out", rel.string() + ".cert"});
  ASSERT_EQ(cert.ExitStatus, 0) << cert.Err;
  const fs::path signedCopy = work_.path() / "signed";
  auto s = sign({"sign-binary", "--key", rel.string() + ".key", "--cert", rel.string() + ".cert",
                 "--in", copy_.string(), "--out", signedCopy.string()});
  ASSERT_EQ(s.ExitStatus, 0) << s.Err;
  r = run(signedCopy, {"verify"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out, "Signature valid\n");
  EXPECT_EQ(r.Err, "");

  // One byte of the signed content changed: its last one, in the section headers, which the
  // loader does not read, so the tampered copy still runs.
  std::string bytes = readFile(signedCopy);
  // Reads one byte as an unsigned 32-bit value, so bytes of 0x80 and up are not sign-extended.
  const auto u = [&](size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  const size_t t = bytes.size();
  // The length of the signature data is read little-endian from bytes t-12 to t-9; that data sits
  // just before the last 12 bytes, and the signed content ends just before it.
  const std::uint32_t trailer = u(t - 12) | u(t - 11) << 8 | u(t - 10) << 16 | u(t - 9) << 24;
  // Guarantees t-12-trailer is at least 1, so the index below cannot underflow.
  ASSERT_LT(trailer + 12u, t);
  // Example: t=1000 and trailer=300 give last=687, the final byte of the signed content.
  const size_t last = t - 12 - trailer - 1;
  // Flipping the lowest bit is enough to break the signature.
  bytes[last] = static_cast<char>(bytes[last] ^ 0x01);
  const fs::path tampered = work_.path() / "tampered";
  writeFile(tampered, bytes);
  // Sets the permissions to exactly owner read, write and execute, so the tampered copy can be
  // run.
  fs::permissions(tampered, fs::perms::owner_all);
  r = run(tampered, {"verify"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err,
            "SECURITY ALERT: Binary has been tampered with!\nRe-download from " + page + "\n");
}

// A signed copy and a build without a CA key both pass the integrity check and stop at enrolment;
// an unsigned or tampered copy stops at the integrity check; every case exits 1 with nothing on
// stdout.
TEST_F(UpgradeCommandTest, StartRunsOnlyASignedExecutableOfABuildWithACAKey) {
  // Not enrolled: a start that passes its integrity check stops at the enrolment check next.
  const std::string notEnrolled =
      "Error: Mirelock not initialized. Run 'mirelock init --code <CODE>' first\n";
  const fs::path signedCopy = work_.path() / "signed";
  // The signed copy must exist before the tampering below.
  ASSERT_TRUE(SignCopy(MIRELOCK_SIGN_BINARY, MIRELOCK_TESTCA_KEY, copy_, signedCopy));
  // The last signed byte changed, in the section headers, which the loader does not read.
  std::string bytes = readFile(signedCopy);
  const auto u = [&](size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  const size_t t = bytes.size();
  // Same trailer length and offset arithmetic as in VerifyExitStatuses.
  const std::uint32_t trailer = u(t - 12) | u(t - 11) << 8 | u(t - 10) << 16 | u(t - 9) << 24;
  ASSERT_LT(trailer + 12u, t);
  bytes[t - 12 - trailer - 1] ^= 0x01;
  const fs::path tampered = work_.path() / "tampered";
  writeFile(tampered, bytes);
  fs::permissions(tampered, fs::perms::owner_all);
  struct Case {
    std::string Name;
    fs::path Program;
    std::string Err;
  };
  const Case cases[] = {
      {"signed", signedCopy, notEnrolled},
      {"development build (no CA key)", MIRELOCK_BINARY, notEnrolled},
      // A release whose trailer was stripped, and one whose bytes changed.
      {"unsigned", copy_, "Error: integrity check failed: binary is not signed\n"},
      {"tampered", tampered, "Error: integrity check failed: binary signature is invalid\n"},
  };
  // start runs without enrolment in every case, so the error text alone tells which check stopped
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto r = run(c.Program, {"start"});
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, c.Err);
  }
}

#endif

}  // namespace
}  // namespace mirelock::testing
