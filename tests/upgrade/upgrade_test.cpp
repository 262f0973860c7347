/*
 * Tests PerformUpgrade: download a release, check its signature against the CA key in Options,
 * then install it over the running executable. The UpgradeTest fixture serves releases from a
 * loopback HttpServer. It reaches them through a RecordingTransport over curl, and each test
 * starts with bin/mirelock holding kOldContent at mode 0750. Releases are signed by a release key
 * whose certificate the fixture's CA issued. The tests check what a success installs and prints,
 * and that every failure leaves the executable and its directory as they were. Private mount
 * namespaces supply the busy-target and full-disk cases. Tests of copyFile and
 * RemoveLeftoverBackup follow, then tests against the platform simulator.
 */
#include "upgrade/upgrade.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "net/http.h"
#include "platform_sim.h"
#include "signing/issue.h"
#include "signing/signing.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "upgrade/fixtures.h"

namespace mirelock::upgrade {
namespace {

namespace fs = std::filesystem;
using mirelock::testing::HttpServer;
using mirelock::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingTransport;
using ::testing::StartsWith;

// What the target holds before each test; ExpectUntouched compares against it.
const std::string kOldContent = "old executable\n";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The inner scope closes the stream, so the data is written before the mode changes. `replace`
// sets exactly `mode`, whatever the umask.
void WriteAll(const fs::path& p, const std::string& data, fs::perms mode) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
  fs::permissions(p, mode, fs::perm_options::replace);
}

// Compares file contents without printing megabytes of binary on a mismatch.
::testing::AssertionResult HasContent(const fs::path& p, const std::string& want) {
  // On a mismatch, only the sizes and the first 24 bytes of each are printed.
  const std::string got = ReadAll(p);
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << p << " holds " << got.size() << " bytes starting "
         << ::testing::PrintToString(got.substr(0, 24)) << ", want " << want.size()
         << " bytes starting " << ::testing::PrintToString(want.substr(0, 24));
}

fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// Sorted, so ElementsAre does not depend on the order the directory lists its entries.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Some content that looks nothing like the old executable.
std::string ReleaseContent(std::size_t size) {
  // The literal is split because 'E' and 'F' are hex digits: written as one literal, they would
  // become part of the \x escape. The loop then pads to `size` with a fixed pattern (i = 0 gives
  // 7, i = 1 gives 138), so every run serves the same bytes.
  std::string out =
      "\x7f"
      "ELF new release\n";
  for (std::size_t i = 0; out.size() < size; ++i) out += static_cast<char>((i * 131 + 7) % 251);
  return out;
}

signing::KeyPair MustKeyPair() {
  // A failure is only an EXPECT, so fixture members can still be built; the empty key pair then
  // makes the signing steps fail visibly.
  auto k = signing::GenerateKeyPair();
  EXPECT_TRUE(k.has_value());
  return k.value_or(signing::KeyPair{});
}

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    bin_ = dir_.path() / "bin";
    fs::create_directory(bin_);
    target_ = bin_ / "mirelock";
    // Mode 0750 differs from the 0755 an install sets, so a test can tell whether the file was
    // replaced.
    WriteAll(target_, kOldContent, fs::perms(0750));
    transport_ = std::make_shared<RecordingTransport>(net::NewCurlTransport());
  }

  // ReleaseFileName() picks the file for the platform; Options.ReleaseURL holds only the
  // "/releases" base and the file name is appended to it.
  std::string ReleasePath() const { return "/releases/" + ReleaseFileName(); }
  std::string ReleaseURL() const { return server_.url() + ReleasePath(); }
  std::string Page() const { return server_.url() + "/download"; }

  Options Opts() {
    Options o;
    o.ReleaseURL = server_.url() + "/releases";
    o.DownloadPageURL = Page();
    o.CAPublicKey = signing::EncodeHex(ca_.PublicKey);
    // The lambda holds its own copy of the path, so the Options stay usable after the fixture
    // member changes.
    o.ExecutablePath = [t = target_]() -> core::Result<fs::path> { return t; };
    o.Out = &out_;
    return o;
  }

  // content signed by a release key whose certificate the CA issued.
  std::string Signed(const std::string& content, std::string_view purpose = "release",
                     std::int64_t notAfter = signing::UnixNow() + 3600,
                     const signing::KeyPair* ca = nullptr) {
    // The certificate's purpose and expiry come from the arguments, and it is issued by `ca` when
    // given, else by the fixture's CA. If issuing or signing fails, an EXPECT reports it and an
    // empty body is served.
    auto cert = signing::IssueCertificate("release-test", release_.PublicKey, purpose, notAfter,
                                          (ca != nullptr ? *ca : ca_).PrivateKey);
    EXPECT_TRUE(cert.has_value());
    auto signedBytes = signing::SignBinaryBytes(content, cert.value_or(signing::Certificate{}),
                                                release_.PrivateKey);
    EXPECT_TRUE(signedBytes.has_value());
    return signedBytes.value_or("");
  }

  // Each call replaces the reply, so a loop can serve a different body on each turn.
  void Serve(const std::string& body) { server_.Reply("GET", ReleasePath(), 200, body); }

  core::Status Run(const Options& o) {
    // "2.0.0" is the version the success message names.
    return PerformUpgrade(core::Context(), transport_, "2.0.0", o);
  }

  // The executable as it was, and nothing else beside it.
  void ExpectUntouched() {
    EXPECT_TRUE(HasContent(target_, kOldContent));
    EXPECT_EQ(Mode(target_), fs::perms(0750));
    EXPECT_THAT(Entries(bin_), ElementsAre("mirelock"));
  }

  TempDir dir_;
  fs::path bin_;
  fs::path target_;
  HttpServer server_;
  std::shared_ptr<RecordingTransport> transport_;
  std::ostringstream out_;
  signing::KeyPair ca_ = MustKeyPair();
  signing::KeyPair release_ = MustKeyPair();
};

TEST_F(UpgradeTest, SignedReleaseIsInstalled) {
  const std::string release = Signed(ReleaseContent(64 * 1024));
  Serve(release);
  // A leftover backup from an earlier upgrade must not survive a successful install.
  WriteAll(bin_ / "mirelock.old", "left over from an earlier upgrade", fs::perms(0755));

  auto st = Run(Opts());
  ASSERT_TRUE(st.has_value()) << st.error().text();

  EXPECT_TRUE(HasContent(target_, release));
  EXPECT_EQ(Mode(target_), fs::perms(0755));
  // The backup went once the copy had worked; the download is gone.
  EXPECT_THAT(Entries(bin_), ElementsAre("mirelock"));
  EXPECT_EQ(out_.str(), "Downloading " + ReleaseURL() + "...\nDownloaded " +
                            std::to_string(release.size()) + " bytes\nUpgraded to version 2.0.0\n");

  // Exactly one GET of the release file, with no credentials. It is sent with the library's
  // default time limit and body cap, as the transport recorded them.
  ASSERT_EQ(server_.request_count(), 1u);
  const auto req = server_.requests()[0];
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Target, ReleasePath());
  EXPECT_FALSE(req.HasHeader("Authorization"));
  ASSERT_EQ(transport_->requests().size(), 1u);
  EXPECT_EQ(transport_->requests()[0].Timeout, kDownloadTimeout);
  EXPECT_EQ(transport_->requests()[0].MaxBodyBytes, kMaxDownloadBytes);
}

TEST_F(UpgradeTest, DownloadGoesToAnOwnerOnlyFileBesideTheExecutable) {
  Serve(Signed(ReleaseContent(4096)));
  std::vector<std::string> during;
  fs::perms tempMode{};
  // OnRequest runs before the request is sent, so the directory already shows the file the
  // download will be written into.
  transport_->OnRequest = [&](const net::Request&) {
    during = Entries(bin_);
    for (const auto& name : during) {
      if (name != "mirelock") tempMode = Mode(bin_ / name);
    }
  };
  auto st = Run(Opts());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_EQ(during.size(), 2u);
  EXPECT_EQ(during[0], "mirelock");
  EXPECT_THAT(during[1], ::testing::MatchesRegex("mirelock-[0-9A-Za-z]{12}"));
  EXPECT_EQ(tempMode, fs::perms(0600));
  EXPECT_THAT(Entries(bin_), ElementsAre("mirelock"));
}

TEST_F(UpgradeTest, LinkedExecutableReplacesTheFileItNames) {
  const std::string release = Signed(ReleaseContent(4096));
  Serve(release);
  const fs::path links = dir_.path() / "links";
  fs::create_directory(links);
  fs::create_symlink("../bin/mirelock", links / "mirelock");
  Options o = Opts();
  // The executable is reached through a relative symlink. The file it names must be replaced and
  // the link kept, with nothing left in either directory.
  o.ExecutablePath = [l = links / "mirelock"]() -> core::Result<fs::path> { return l; };

  auto st = Run(o);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(fs::is_symlink(links / "mirelock"));
  EXPECT_TRUE(HasContent(target_, release));
  EXPECT_THAT(Entries(links), ElementsAre("mirelock"));
  EXPECT_THAT(Entries(bin_), ElementsAre("mirelock"));
}

TEST_F(UpgradeTest, RejectedDownloadsInstallNothing) {
  const std::string content = ReleaseContent(32 * 1024);
  const std::string good = Signed(content);
  std::string tampered = good;
  // Flipping one bit of the signed bytes must fail verification.
  tampered[100] ^= 0x01;
  const signing::KeyPair otherCA = MustKeyPair();
  // A trailer that ends with kMagic but declares an impossible length, so it reads as signed yet
  // cannot be parsed.
  std::string badLength =
      content + std::string("\xff\xff\xff\x7f", 4) + std::string(signing::kMagic);

  const std::string notSigned =
      "SECURITY: downloaded binary is not signed — rejecting. Re-download from " + Page();
  const std::string tamperedText =
      "SECURITY ALERT: downloaded binary has been tampered with — this could indicate a "
      "man-in-the-middle attack. Re-download from " +
      Page();
  struct Case {
    std::string Name;
    std::string Body;
    std::string Error;
  } cases[] = {
      {"unsigned", content, notSigned},
      {"empty file", "", notSigned},
      {"tampered content", tampered, tamperedText},
      {"expired certificate", Signed(content, "release", signing::UnixNow() - 3600), tamperedText},
      {"platform certificate", Signed(content, "platform"), tamperedText},
      {"certificate of another CA", Signed(content, "release", signing::UnixNow() + 3600, &otherCA),
       tamperedText},
      {"impossible trailer length", badLength, tamperedText},
  };
  // Serve replaces the body and out_ is cleared, so each case sees only its own download. The
  // output shows the download completed before it was rejected.
  for (const auto& c : cases) {
    Serve(c.Body);
    out_.str("");
    auto st = Run(Opts());
    ASSERT_FALSE(st.has_value()) << c.Name;
    EXPECT_EQ(st.error().text(), c.Error) << c.Name;
    EXPECT_EQ(out_.str(), "Downloading " + ReleaseURL() + "...\nDownloaded " +
                              std::to_string(c.Body.size()) + " bytes\n")
        << c.Name;
    ExpectUntouched();
  }
}

TEST_F(UpgradeTest, DevelopmentBuildRefusesEveryDownload) {
  Serve(Signed(ReleaseContent(4096)));
  Options o = Opts();
  // With no CA key, PerformUpgrade refuses with ErrNoCAKey and installs nothing.
  o.CAPublicKey.clear();
  auto st = Run(o);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "no CA public key embedded (development build)");
  EXPECT_TRUE(core::Is(st.error(), signing::ErrNoCAKey));
  ExpectUntouched();
}

TEST_F(UpgradeTest, FailedDownloadsLeaveNothingBehind) {
  // Four failures, each checked to leave the executable untouched: an HTTP 404; a 64 KiB release
  // against a 1024-byte cap; a reply delayed 60 s against a 300 ms limit, which must surface as
  // ErrDeadlineExceeded; and a server that has stopped.
  server_.Reply("GET", ReleasePath(), 404, "not here");
  auto st = Run(Opts());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "download failed: HTTP 404");
  // After a 404 only the "Downloading" line is printed.
  EXPECT_EQ(out_.str(), "Downloading " + ReleaseURL() + "...\n");
  ExpectUntouched();

  Serve(Signed(ReleaseContent(64 * 1024)));
  Options small = Opts();
  small.MaxDownloadBytes = 1024;
  st = Run(small);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("failed to download: GET \"" + ReleaseURL() + "\""));
  ExpectUntouched();

  server_.Handle("GET", ReleasePath(),
                 HttpServer::Delayed(std::chrono::seconds(60), {.Status = 200, .Body = "late"}));
  Options hurried = Opts();
  hurried.DownloadTimeout = std::chrono::milliseconds(300);
  st = Run(hurried);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(core::Is(st.error(), core::ErrDeadlineExceeded)) << st.error().text();
  EXPECT_THAT(st.error().text(), StartsWith("failed to download: "));
  ExpectUntouched();

  Options gone = Opts();
  server_.Stop();  // the port now refuses connections
  st = Run(gone);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("failed to download: GET \"" + ReleaseURL() + "\""));
  ExpectUntouched();
}

TEST_F(UpgradeTest, ExecutableThatCannotBeFound) {
  Serve(Signed(ReleaseContent(4096)));
  Options o = Opts();
  // A failure to find the executable is wrapped with its own prefix and its text kept.
  o.ExecutablePath = []() -> core::Result<fs::path> {
    return core::Fail("readlink /proc/self/exe: No such file or directory");
  };
  auto st = Run(o);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "failed to find current binary: readlink /proc/self/exe: No such file or directory");

  // A path whose parent is a file, not a directory: nothing can be written beside it.
  const fs::path notDir = dir_.path() / "not-a-dir";
  WriteAll(notDir, "plain file", fs::perms(0644));
  o.ExecutablePath = [p = notDir / "mirelock"]() -> core::Result<fs::path> { return p; };
  st = Run(o);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "failed to resolve binary path: realpath " +
                                   (notDir / "mirelock").string() + ": Not a directory");
  EXPECT_TRUE(HasContent(notDir, "plain file"));

  // Nothing was downloaded for either.
  EXPECT_EQ(server_.request_count(), 0u);
  ExpectUntouched();
}

// A non-empty directory at the backup name cannot be removed. The install still succeeds and
// leaves it in place.
TEST_F(UpgradeTest, BackupNameThatCannotBeRemovedIsLeftAlone) {
  const std::string release = Signed(ReleaseContent(8192));
  Serve(release);
  // A non-empty directory at the backup name of an earlier upgrade: it cannot be removed, and
  // the install does not need it.
  fs::create_directory(bin_ / "mirelock.old");
  WriteAll(bin_ / "mirelock.old" / "keep", "x", fs::perms(0644));

  auto st = Run(Opts());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(HasContent(target_, release));
  EXPECT_EQ(Mode(target_), fs::perms(0755));
  EXPECT_THAT(Entries(bin_), ElementsAre("mirelock", "mirelock.old"));
  EXPECT_THAT(out_.str(), HasSubstr("Upgraded to version 2.0.0\n"));
}

// The backup a Windows install leaves while the replaced executable runs goes at the next
// start; nothing else of that name, and nothing a link of that name points to.
TEST(RemoveLeftoverBackupTest, OnlyARegularBackupGoes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> make;
    bool wantRemoved;
    std::vector<std::string> wantEntries;
  };
  const std::vector<Case> cases = {
      {"a backup file",
       [](const fs::path& d) { WriteAll(d / "mirelock.exe.old", "old", fs::perms(0755)); },
       true,
       {"mirelock.exe"}},
      {"no backup", [](const fs::path&) {}, false, {"mirelock.exe"}},
      {"a directory of that name",
       [](const fs::path& d) { fs::create_directory(d / "mirelock.exe.old"); },
       false,
       {"mirelock.exe", "mirelock.exe.old"}},
      {"a link of that name",
       [](const fs::path& d) {
         WriteAll(d / "precious", "keep", fs::perms(0644));
         fs::create_symlink(d / "precious", d / "mirelock.exe.old");
       },
       false,
       {"mirelock.exe", "mirelock.exe.old", "precious"}},
      {"another program's backup",
       [](const fs::path& d) { WriteAll(d / "other.exe.old", "other", fs::perms(0755)); },
       false,
       {"mirelock.exe", "other.exe.old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so the cases do not see each other's files.
    TempDir dir;
    const fs::path exe = dir.path() / "mirelock.exe";
    WriteAll(exe, "new", fs::perms(0755));
    c.make(dir.path());
    auto removed = RemoveLeftoverBackup(exe);
    ASSERT_TRUE(removed.has_value()) << removed.error().text();
    EXPECT_EQ(*removed, c.wantRemoved);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, c.wantEntries);
    EXPECT_TRUE(HasContent(exe, "new"));
    if (fs::exists(dir.path() / "precious")) {
      EXPECT_TRUE(HasContent(dir.path() / "precious", "keep"));
    }
  }
}

// Returns 0 when stat fails, so a check against 0 also catches a file that was never seen.
ino_t Inode(const fs::path& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The temp file's inode is captured while the download is in flight. After the install, the target
// must have that inode, which shows the download was renamed into place rather than copied.
TEST_F(UpgradeTest, VerifiedDownloadIsInstalledByOneRename) {
  // A kill at any moment leaves the path naming a whole executable: the old file is never
  // written, and the new one is the download itself, renamed once it is complete.
  const std::string release = Signed(ReleaseContent(256 * 1024));
  Serve(release);
  ino_t downloadInode = 0;
  transport_->OnRequest = [&](const net::Request&) {
    for (const auto& name : Entries(bin_)) {
      if (name != "mirelock") downloadInode = Inode(bin_ / name);
    }
  };
  // An open descriptor stands in for the running process. After the rename it still refers to the
  // old inode, whose size and mode are then checked as unchanged.
  const int running = open(target_.c_str(), O_RDONLY);
  ASSERT_GE(running, 0);
  const ino_t oldInode = Inode(target_);

  auto st = Run(Opts());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  ASSERT_NE(downloadInode, 0u);
  EXPECT_EQ(Inode(target_), downloadInode) << "the new executable was copied, not renamed";
  EXPECT_NE(Inode(target_), oldInode);
  EXPECT_TRUE(HasContent(target_, release));
  EXPECT_EQ(Mode(target_), fs::perms(0755));
  // What the running process maps is the old file, unchanged.
  struct stat old {};
  ASSERT_EQ(fstat(running, &old), 0);
  EXPECT_EQ(old.st_size, static_cast<off_t>(kOldContent.size()));
  EXPECT_EQ(old.st_mode & 0777, 0750u);
  close(running);
  EXPECT_THAT(Entries(bin_), ElementsAre("mirelock"));
}

// Runs fn on a thread of its own that has left the process's mount namespace, so mounts it
// makes are seen by nobody else and vanish with the thread. Returns why not, when it cannot.
template <typename F>
std::optional<std::string> InPrivateMountNamespace(F fn) {
  std::optional<std::string> unavailable;
  std::thread t([&] {
    if (unshare(CLONE_NEWNS) != 0) {
      unavailable = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      unavailable = std::string("mount --make-rprivate /: ") + std::strerror(errno);
      return;
    }
    fn();
  });
  // The lambda captures by reference, so the join must finish before `unavailable` is read. An
  // ASSERT failure inside fn returns only from fn, but the failure is still recorded.
  t.join();
  return unavailable;
}

// Bind-mounting the target onto itself makes it a mount point, and the read-only remount keeps it
// from being written. Renaming the verified download over it then fails with EBUSY. The error
// names the temp file and the target, and the rejected download must be removed.
TEST_F(UpgradeTest, UnreplaceableExecutableIsLeftAsItWas) {
  const std::string release = Signed(ReleaseContent(8192));
  Serve(release);
  auto unavailable = InPrivateMountNamespace([&] {
    // The executable is a mount point: renaming over it is refused (busy), even for root. Its
    // directory stays writable.
    ASSERT_EQ(mount(target_.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, target_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
              0)
        << std::strerror(errno);

    auto st = Run(Opts());
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(),
                ::testing::MatchesRegex("failed to replace binary: rename " + bin_.string() +
                                        "/mirelock-[0-9A-Za-z]{12} " + target_.string() +
                                        ": Device or resource busy"));
    ExpectUntouched();
  });
  if (unavailable) GTEST_SKIP() << *unavailable;
}

TEST_F(UpgradeTest, RoomForTheDownloadIsRoomEnough) {
  // Beside the executable there is room for the download but not for a second copy of it: the
  // install needs none.
  const std::string release = Signed(ReleaseContent(150 * 1024));
  Serve(release);
  auto unavailable = InPrivateMountNamespace([&] {
    // A 256 KiB tmpfs hides the real bin directory for this thread, so the old executable is
    // written again inside it. A release of about 150 KiB fits once but not twice.
    ASSERT_EQ(mount("tmpfs", bin_.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0)
        << std::strerror(errno);
    WriteAll(target_, kOldContent, fs::perms(0750));
    auto st = Run(Opts());
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_TRUE(HasContent(target_, release));
    EXPECT_THAT(Entries(bin_), ElementsAre("mirelock"));

    // A download that does not fit fails before the executable is touched.
    WriteAll(target_, kOldContent, fs::perms(0750));
    Serve(Signed(ReleaseContent(300 * 1024)));
    st = Run(Opts());
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), StartsWith("failed to save download: "));
    EXPECT_THAT(st.error().text(), HasSubstr("No space left on device"));
    ExpectUntouched();
  });
  if (unavailable) GTEST_SKIP() << *unavailable;
}

TEST(CopyFileTest, CopiesAndMakesExecutable) {
  TempDir dir;
  const fs::path src = dir / "src";
  const fs::path dst = dir / "dst";
  // 200 KiB plus 17 bytes, large enough to need several reads and to end on a partial one.
  const std::string big = ReleaseContent(200 * 1024 + 17);  // several buffers and a remainder
  struct Case {
    std::string Name;
    std::string Content;
    std::optional<std::string> Existing;  // dst before the copy
  } cases[] = {
      {"new file", big, std::nullopt},
      {"longer file truncated", "short", big},
      {"empty source", "", std::string("old")},
  };
  for (const auto& c : cases) {
    WriteAll(src, c.Content, fs::perms(0600));
    fs::remove(dst);
    if (c.Existing) WriteAll(dst, *c.Existing, fs::perms(0600));
    auto st = copyFile(src, dst);
    ASSERT_TRUE(st.has_value()) << c.Name << ": " << st.error().text();
    EXPECT_TRUE(HasContent(dst, c.Content)) << c.Name;
    EXPECT_EQ(Mode(dst), fs::perms(0755)) << c.Name;
  }

  // Errors name the failing open and its path, whether the source is missing or the destination's
  // directory is.
  auto st = copyFile(dir / "missing", dst);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "open " + (dir / "missing").string() + ": No such file or directory");

  st = copyFile(src, dir / "no-dir" / "dst");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "open " + (dir / "no-dir" / "dst").string() + ": No such file or directory");
}

// ---- Against the platform simulator: its version endpoint and its release files, signed by
// its own CA, reached through the build's addresses under the platform override.

class SimulatorUpgradeTest : public ::testing::Test {
 protected:
  // The simulator must be running before its URL goes into MIRELOCK_PLATFORM_URL, which points
  // DefaultOptions at it. base_ is declared after sim_, so the variable is restored before the
  // simulator is destroyed.
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    base_.emplace("MIRELOCK_PLATFORM_URL", sim_.BaseURL());
    bin_ = dir_.path() / "bin";
    fs::create_directory(bin_);
    target_ = bin_ / "mirelock";
    WriteAll(target_, kOldContent, fs::perms(0750));
  }

  Options Opts() {
    Options o = DefaultOptions();
    // Releases here are signed by the simulator's CA, so its key replaces the built-in one.
    o.CAPublicKey = sim_.CAPublicKeyHex();
    o.ExecutablePath = [t = target_]() -> core::Result<fs::path> { return t; };
    o.Out = &out_;
    return o;
  }
  std::string ReleasePath() const { return "/releases/" + ReleaseFileName(); }

  void ExpectUntouched() {
    EXPECT_TRUE(HasContent(target_, kOldContent));
    EXPECT_EQ(Mode(target_), fs::perms(0750));
    EXPECT_THAT(Entries(bin_), ElementsAre("mirelock"));
  }

  platformsim::Simulator sim_;
  std::optional<mirelock::testing::ScopedEnv> base_;
  TempDir dir_;
  fs::path bin_, target_;
  std::ostringstream out_;
  std::shared_ptr<net::Transport> transport_ = net::NewCurlTransport();
};

// The version reported comes from the simulator as it stands. "1.87.0" counts as up to date
// against "1.87", but "1.87" is behind "v2.0.1". A 503 becomes an error that names the status.
TEST_F(SimulatorUpgradeTest, VersionQueryFollowsThePlatform) {
  auto v = GetLatestVersion(core::Context(), transport_);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, "1.87");
  EXPECT_TRUE(IsUpToDate("1.87.0", *v));
  sim_.SetVersion("v2.0.1");
  v = GetLatestVersion(core::Context(), transport_);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, "v2.0.1");
  EXPECT_FALSE(IsUpToDate("1.87", *v));
  sim_.SetResponse("GET", "/v1/agent/version", platformsim::Override{.Status = 503});
  v = GetLatestVersion(core::Context(), transport_);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "failed to get version: HTTP 503");
}

TEST_F(SimulatorUpgradeTest, ReleaseFiles) {
  const std::string page = sim_.BaseURL() + "/download";
  const std::string notSigned =
      "SECURITY: downloaded binary is not signed — rejecting. Re-download from " + page;
  const std::string tampered =
      "SECURITY ALERT: downloaded binary has been tampered with — this could indicate a "
      "man-in-the-middle attack. Re-download from " +
      page;
  using platformsim::ReleaseKind;
  // kSigned comes last, so each rejected kind runs against the original executable, which
  // ExpectUntouched checks.
  const struct Case {
    ReleaseKind Kind;
    std::string Error;  // empty: installed
  } cases[] = {
      {ReleaseKind::kUnsigned, notSigned},
      {ReleaseKind::kTampered, tampered},
      {ReleaseKind::kExpiredCertificate, tampered},
      {ReleaseKind::kWrongPurpose, tampered},
      {ReleaseKind::kSigned, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platformsim::Name(c.Kind)));
    sim_.SetRelease(c.Kind);
    // The exact bytes served for this kind, used for the size in the output and for the content
    // once installed.
    const std::string served = sim_.ReleaseBytes(c.Kind);
    out_.str("");
    auto st = PerformUpgrade(core::Context(), transport_, "2.0.0", Opts());
    const std::string url = sim_.BaseURL() + ReleasePath();
    if (!c.Error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.Error);
      EXPECT_EQ(out_.str(), "Downloading " + url + "...\nDownloaded " +
                                std::to_string(served.size()) + " bytes\n");
      ExpectUntouched();
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(HasContent(target_, served));
    EXPECT_EQ(Mode(target_), fs::perms(0755));
    EXPECT_THAT(Entries(bin_), ElementsAre("mirelock"));
    EXPECT_EQ(out_.str(), "Downloading " + url + "...\nDownloaded " +
                              std::to_string(served.size()) +
                              " bytes\nUpgraded to version 2.0.0\n");
  }
}

TEST_F(SimulatorUpgradeTest, MissingReleaseFile) {
  // A 404 for the release file fails the download and installs nothing.
  sim_.SetResponse("GET", ReleasePath(),
                   platformsim::Override{.Status = 404, .Body = "no such release file"});
  auto st = PerformUpgrade(core::Context(), transport_, "2.0.0", Opts());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "download failed: HTTP 404");
  ExpectUntouched();
}

TEST_F(SimulatorUpgradeTest, UnreplaceableExecutable) {
  // The same busy-mount setup as UnreplaceableExecutableIsLeftAsItWas, this time with the
  // simulator's signed release; only the error's prefix is checked.
  auto unavailable = InPrivateMountNamespace([&] {
    ASSERT_EQ(mount(target_.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, target_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
              0)
        << std::strerror(errno);
    auto st = PerformUpgrade(core::Context(), transport_, "2.0.0", Opts());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), StartsWith("failed to replace binary: rename "));
    ExpectUntouched();
  });
  if (unavailable) GTEST_SKIP() << *unavailable;
}

}  // namespace
}  // namespace mirelock::upgrade
