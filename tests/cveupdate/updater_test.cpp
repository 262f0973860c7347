/*
 * Tests CVEUpdater against a local HTTP server and a temporary data directory. It watches three
 * places where the updater's work shows: the signature set shared with the detection engine, the
 * saved cve_signatures.json file, and the updater's own count and last-update time. Loading reads
 * the file, updating downloads with a bearer token, installs and then saves, and ReloadIfChanged
 * follows the file as other processes replace it. Several tests check that a failure leaves the
 * set, the file and the time as they were, and the last one shows an update ending on cancellation
 * or deadline while the server holds its answer.
 */
#include "cveupdate/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>

#include "honeypot/cve.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace mirelock::cveupdate {
namespace {

using namespace std::chrono_literals;
using attack::CVESignature;
using honeypot::MarshalSignaturesFile;
using honeypot::SignaturesFile;
using honeypot::UnmarshalSignaturesFile;
using testing::HttpServer;

// Builds a signature whose name follows from its id, with fixed severity and score, so tests vary
// only the id and the pattern.
CVESignature sig(std::string id, std::string pattern) {
  const std::string name = "name of " + id;
  return CVESignature{std::move(id), name, std::move(pattern), "HIGH", 7.5};
}

// Reduces a list to its ids in order, so detections and sets compare as plain string vectors.
std::vector<std::string> ids(const std::vector<CVESignature>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.CVEID);
  return out;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// The engine's set that the updaters of a test install into; it starts empty.
class CVE : public ::testing::Test {
 protected:
  // Starts empty for every test. The updaters and the test both hold it, so a test can Set it
  // directly and then see what an updater installs.
  std::shared_ptr<honeypot::CVESignatures> active_ = std::make_shared<honeypot::CVESignatures>();
};

class Updater : public CVE {
 protected:
  std::string url() const { return server_.url() + "/v1/agent/cve/signatures"; }
  std::filesystem::path dataDir() const { return dir_.path() / "data"; }
  std::filesystem::path file() const { return dataDir() / "cve_signatures.json"; }

  // Registers a 200 JSON reply holding the given list with updated_at at core::Time(1000s), a
  // value the tests can tell apart from a download time.
  void ServeSignatures(const std::vector<CVESignature>& list) {
    server_.Reply("GET", "/v1/agent/cve/signatures", 200,
                  MarshalSignaturesFile(SignaturesFile{list, core::Time(1000s)}),
                  {{"Content-Type", "application/json"}});
  }

  testing::TempDir dir_;
  HttpServer server_;
  // One transport is shared by all updaters of a test, including those built to see the file as
  // another process would.
  std::shared_ptr<net::Transport> transport_ = net::NewCurlTransport();
};

TEST_F(Updater, MissingFileIsNotAnError) {
  CVEUpdater u(dataDir(), url(), transport_, active_);
  // A missing file counts as an empty set: the load succeeds with no signatures and a zero
  // last-update time.
  EXPECT_TRUE(u.LoadLocalSignatures());
  EXPECT_EQ(u.CustomSignatureCount(), 0);
  EXPECT_EQ(u.LastUpdate(), core::Time{});
}

TEST_F(Updater, LoadInstallsUsablePatternsAndCountsAll) {
  std::filesystem::create_directories(dataDir());
  // The empty pattern and the unbalanced a(b are stored and counted but not installed. The only
  // detection comes from exploit-me, matched regardless of case, and the a(b in the input matches
  // nothing.
  writeAll(file(), MarshalSignaturesFile(SignaturesFile{
                       {sig("CVE-E", ""), sig("CVE-BAD", "a(b"), sig("CVE-OK", "exploit-me")},
                       core::Time(1768472430s)}));
  CVEUpdater u(dataDir(), url(), transport_, active_);
  ASSERT_TRUE(u.LoadLocalSignatures());
  EXPECT_EQ(u.CustomSignatureCount(), 3);
  EXPECT_EQ(u.GetAllSignatures().size(), 3u);
  // Loading takes the last-update time from the file's updated_at.
  EXPECT_EQ(u.LastUpdate(), core::Time(1768472430s));
  EXPECT_EQ(ids(active_->Detect("EXPLOIT-ME a(b")), (std::vector<std::string>{"CVE-OK"}));
}

TEST_F(Updater, LoadErrors) {
  std::filesystem::create_directories(dataDir());
  // Unparsable content and an unreadable path give different prefixes: parse for the content and
  // read for the path.
  writeAll(file(), "{not json");
  CVEUpdater u(dataDir(), url(), transport_, active_);
  auto err = u.LoadLocalSignatures();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().text().starts_with("failed to parse signatures: ")) << err.error().text();

  std::filesystem::remove(file());
  std::filesystem::create_directory(file());  // a directory where the file should be
  err = u.LoadLocalSignatures();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().text().starts_with("failed to read signatures: ")) << err.error().text();

  // A FIFO is refused without waiting for a writer; a file above the bound without reading it
  // whole (sparse, so it costs no disk).
  std::filesystem::remove(file());
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  err = u.LoadLocalSignatures();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(),
            "failed to read signatures: open " + file().string() + ": not a regular file");
  std::filesystem::remove(file());
  writeAll(file(), "{}");
  // 64 << 20 = 67108864 bytes, the bound named in the message; the file is one byte over it.
  std::filesystem::resize_file(file(), (std::uintmax_t{64} << 20) + 1);
  err = u.LoadLocalSignatures();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(),
            "failed to read signatures: read " + file().string() + ": larger than 67108864 bytes");
  // None of the failed loads installed anything, so the count stays at zero.
  EXPECT_EQ(u.CustomSignatureCount(), 0);
}

TEST_F(Updater, UpdateSendsCredentialsInstallsAndSaves) {
  ServeSignatures({sig("CVE-A", "wp-admin"), sig("CVE-B", "")});
  CVEUpdater u(dataDir(), url(), transport_, active_);
  const core::Time before = core::Now();
  ASSERT_TRUE(u.UpdateSignatures(core::Context::Background(), "s3cret")) << "update failed";

  // Exactly one request is sent, carrying the token as a Bearer header and asking for JSON.
  ASSERT_EQ(server_.request_count(), 1u);
  const auto req = server_.requests()[0];
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(req.Header("Accept"), "application/json");

  // Both signatures count, even though CVE-B's empty pattern cannot detect anything.
  EXPECT_EQ(u.CustomSignatureCount(), 2);
  EXPECT_GE(u.LastUpdate(), before);  // the time of the download, not the body's updated_at
  EXPECT_EQ(ids(active_->Detect("GET /WP-ADMIN/")), (std::vector<std::string>{"CVE-A"}));

  // Saved whole, 0644, in a directory made 0755, with no temporary file left behind.
  auto saved = UnmarshalSignaturesFile(readAll(file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Signatures, u.GetAllSignatures());
  EXPECT_EQ(saved->UpdatedAt, u.LastUpdate());
  namespace fs = std::filesystem;
  // The file must be 0644 and the directory 0755, compared after masking off everything but the
  // permission bits.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(fs::status(dataDir()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  // Only the signatures file may remain, so a single entry means the save left no temporary file.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dataDir())) ++entries;
  EXPECT_EQ(entries, 1);

  // A fresh updater finds the same set in the file.
  CVEUpdater again(dataDir(), url(), transport_, active_);
  ASSERT_TRUE(again.LoadLocalSignatures());
  EXPECT_EQ(again.GetAllSignatures(), u.GetAllSignatures());
}

TEST_F(Updater, FailuresChangeNothing) {
  ServeSignatures({sig("CVE-OLD", "old")});
  CVEUpdater u(dataDir(), url(), transport_, active_);
  ASSERT_TRUE(u.UpdateSignatures(core::Context::Background(), "t"));
  const std::string fileBefore = readAll(file());
  const core::Time timeBefore = u.LastUpdate();

  // Each case is served in turn to the same updater. After each failure the ids, the time, the
  // detection and the file bytes must equal those from the first successful update. A JSON array
  // body is refused like a truncated one.
  struct {
    int Status;
    std::string Body;
    std::string Error;
  } cases[] = {
      {404, "not found", "server returned status 404"},
      {500, "", "server returned status 500"},
      {200, "{\"signatures\": [", "failed to parse signatures: "},
      {200, "[]", "failed to parse signatures: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Error);
    server_.Reply("GET", "/v1/agent/cve/signatures", c.Status, c.Body);
    auto err = u.UpdateSignatures(core::Context::Background(), "t");
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().text().starts_with(c.Error)) << err.error().text();
    EXPECT_EQ(ids(u.GetAllSignatures()), (std::vector<std::string>{"CVE-OLD"}));
    EXPECT_EQ(u.LastUpdate(), timeBefore);
    EXPECT_EQ(ids(active_->Detect("old")), (std::vector<std::string>{"CVE-OLD"}));
    EXPECT_EQ(readAll(file()), fileBefore);
  }

  // With the server stopped the transport fails before any status arrives, giving the fetch
  // prefix. An unparsable URL fails earlier still, when the request is created.
  server_.Stop();
  auto err = u.UpdateSignatures(core::Context::Background(), "t");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().text().starts_with("failed to fetch signatures: ")) << err.error().text();

  CVEUpdater badURL(dataDir(), "not a url", transport_, active_);
  err = badURL.UpdateSignatures(core::Context::Background(), "t");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().text().starts_with("failed to create request: ")) << err.error().text();
}

TEST_F(Updater, TokenThatCouldSplitHeadersIsRefused) {
  ServeSignatures({sig("CVE-A", "a")});
  CVEUpdater u(dataDir(), url(), transport_, active_);
  // A CR LF in the token would end the Authorization header early and start another one. The
  // update fails without sending anything, as the zero request count shows.
  auto err = u.UpdateSignatures(core::Context::Background(), "t\r\nX-Injected: 1");
  ASSERT_FALSE(err);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Updater, SaveFailureKeepsTheNewSetActive) {
  ServeSignatures({sig("CVE-NEW", "fresh")});
  // A file where the data directory should be.
  writeAll(dir_.path() / "blocked", "x");
  // The data directory path names a regular file, so saving cannot create the directory. The
  // downloaded set is still installed and counted, and only the save is reported.
  CVEUpdater u(dir_.path() / "blocked", url(), transport_, active_);
  auto err = u.UpdateSignatures(core::Context::Background(), "t");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().text().starts_with("failed to create data directory: "))
      << err.error().text();
  EXPECT_EQ(ids(active_->Detect("fresh")), (std::vector<std::string>{"CVE-NEW"}));
  EXPECT_EQ(u.CustomSignatureCount(), 1);

  // The directory exists but the file cannot be replaced: a directory holds its name.
  std::filesystem::create_directories(file());
  writeAll(file() / "keep", "x");
  CVEUpdater v(dataDir(), url(), transport_, active_);
  err = v.UpdateSignatures(core::Context::Background(), "t");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().text().starts_with("failed to write signatures: ")) << err.error().text();
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dataDir())) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind
}

// The running agent's view: each look installs the file only when it was replaced, removed
// or came back, and a damaged file keeps what is active and is reported once.
TEST_F(Updater, ReloadFollowsTheFileAsOtherProcessesReplaceIt) {
  CVEUpdater watcher(dataDir(), url(), transport_, active_);
  // Seeds the set with a leftover entry that the first look must clear.
  active_->Set({sig("CVE-LEFTOVER", "leftover")});

  // No file: the first look installs the empty set, as a start would; then nothing to do.
  auto r = watcher.ReloadIfChanged();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(active_->Detect("leftover").empty());
  r = watcher.ReloadIfChanged();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // `cve update` in another process replaces the file (a command installs into no set; the
  // one here is cleared so that the look has to install it).
  ServeSignatures({sig("CVE-2021-44228", R"(\$\{jndi:)")});
  // With nullptr as the set, this updater only downloads and saves, as the command in another
  // process would.
  CVEUpdater cli(dataDir(), url(), transport_, nullptr);
  ASSERT_TRUE(cli.UpdateSignatures(core::Context::Background(), "t"));
  active_->Set({});
  r = watcher.ReloadIfChanged();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(ids(active_->Detect("GET /${jndi:ldap://198.51.100.7/a}")),
            (std::vector<std::string>{"CVE-2021-44228"}));
  // After a reload the watcher reports exactly what the writer saved, including the writer's
  // last-update time.
  EXPECT_EQ(watcher.GetAllSignatures(), cli.GetAllSignatures());
  EXPECT_EQ(watcher.LastUpdate(), cli.LastUpdate());
  // A second look at the unchanged file installs nothing and returns false.
  r = watcher.ReloadIfChanged();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  ServeSignatures({sig("CVE-A", "wp-admin"), sig("CVE-B", "jndi")});
  ASSERT_TRUE(cli.UpdateSignatures(core::Context::Background(), "t"));
  active_->Set({});
  r = watcher.ReloadIfChanged();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(ids(active_->Detect("/wp-admin ${jndi:")),
            (std::vector<std::string>{"CVE-A", "CVE-B"}));

  // Damaged: the active set stays, the error comes once.
  writeAll(file(), "{\"signatures\": [");
  r = watcher.ReloadIfChanged();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to parse signatures: ")) << r.error().text();
  EXPECT_EQ(ids(active_->Detect("wp-admin")), (std::vector<std::string>{"CVE-A"}));
  EXPECT_EQ(watcher.CustomSignatureCount(), 2);
  // The damaged file has not changed since the failed look, so the next look reports no change
  // instead of repeating the error.
  r = watcher.ReloadIfChanged();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  // A FIFO in its place is refused without opening it, which would wait for a writer.
  std::filesystem::remove(file());
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  r = watcher.ReloadIfChanged();
  ASSERT_FALSE(r);
  // This reload wording puts the path before "is not a regular file", unlike the "open" form that
  // LoadLocalSignatures reports.
  EXPECT_EQ(r.error().text(),
            "failed to read signatures: " + file().string() + " is not a regular file");
  EXPECT_EQ(ids(active_->Detect("wp-admin")), (std::vector<std::string>{"CVE-A"}));

  // Grown beyond the bound: refused like a damaged file, the active set stays.
  std::filesystem::remove(file());
  writeAll(file(), "{}");
  std::filesystem::resize_file(file(), (std::uintmax_t{64} << 20) + 1);
  r = watcher.ReloadIfChanged();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to read signatures: read " + file().string() + ": larger than 67108864 bytes");
  EXPECT_EQ(ids(active_->Detect("wp-admin")), (std::vector<std::string>{"CVE-A"}));

  // Removed: nothing stays active, as after a restart.
  std::filesystem::remove(file());
  r = watcher.ReloadIfChanged();
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(active_->Detect("/wp-admin ${jndi:").empty());
  EXPECT_EQ(watcher.CustomSignatureCount(), 0);
  // LastUpdate returns to the zero Time, matching an updater that never found a file.
  EXPECT_EQ(watcher.LastUpdate(), core::Time{});
}

TEST(UpdateURL, FollowsThePlatformOverride) {
  // The URL is the platform override with the signatures path appended.
  testing::ScopedEnv platform("MIRELOCK_PLATFORM_URL", "http://127.0.0.1:9");
  EXPECT_EQ(DefaultCVEUpdateURL(), "http://127.0.0.1:9/v1/agent/cve/signatures");
}

// A platform that never answers: the update returns once its context ends, with the active
// set and the file untouched.
TEST_F(Updater, UpdateReturnsPromptlyWhenCancelledOrPastItsDeadline) {
  // The handler waits 60 seconds before answering, so only the context can end these updates well
  // inside the 20-second bounds.
  server_.Handle("GET", "/v1/agent/cve/signatures",
                 HttpServer::Delayed(60s, HttpServer::Response{.Status = 200, .Body = "{}"}));
  active_->Set({sig("CVE-OLD", "old")});
  CVEUpdater u(dataDir(), url(), transport_, active_);
  using Clock = std::chrono::steady_clock;

  core::CancelSource cancel;
  auto pending =
      std::async(std::launch::async, [&] { return u.UpdateSignatures(cancel.context(), "t"); });
  // Cancelling only after the server has seen the request makes the cancel hit a request in flight
  // rather than one not yet sent.
  ASSERT_TRUE(server_.WaitForRequests(1, 30s));
  const auto cancelledAt = Clock::now();
  cancel.Cancel();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "update ignored cancellation";
  EXPECT_LT(Clock::now() - cancelledAt, 20s);
  auto err = pending.get();
  ASSERT_FALSE(err);
  EXPECT_TRUE(core::Is(err.error(), core::ErrCanceled)) << err.error().text();

  const auto start = Clock::now();
  // A 200 ms deadline ends the second attempt the same way, reported as deadline exceeded rather
  // than canceled.
  err = u.UpdateSignatures(core::Context::Background().WithTimeout(200ms), "t");
  ASSERT_FALSE(err);
  EXPECT_TRUE(core::Is(err.error(), core::ErrDeadlineExceeded)) << err.error().text();
  EXPECT_LT(Clock::now() - start, 20s);

  EXPECT_EQ(ids(active_->Detect("old")), (std::vector<std::string>{"CVE-OLD"}));
  // Neither attempt installed or saved anything: the seeded set is intact and no file was ever
  // written.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace mirelock::cveupdate
