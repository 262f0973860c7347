/*
 * Drives the netsh-based Windows firewall backend through a FakeRunner and checks the exact netsh
 * argument lists it issues. It also checks how the backend turns exit statuses, start failures and
 * rule listings into results. Each fixture hands the runner to the backend by unique_ptr and keeps
 * a raw pointer, so tests can queue replies (Push), answer fixed argument lists (When), set a
 * fallback reply (SetDefault) and inspect recorded calls. The batch fixture gives the backend a
 * script directory and captures each "-f" script while it exists, so tests can compare its text,
 * location and permissions, then check nothing was left behind. The last tests reach the Manager's
 * clear-all and the backend selector by name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "ban/backend.h"
#include "ban/cache.h"
#include "ban/manager.h"
#include "platform/paths.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"

namespace mirelock::ban {
namespace {

using namespace std::chrono_literals;
using Reply = mirelock::testing::FakeRunner::Reply;
using Args = std::vector<std::string>;

// Single-command tests: the backend is built without a script directory.
class NetshBackendTest : public ::testing::Test {
 protected:
  // The runner is handed over by unique_ptr; runner_ keeps a raw pointer so tests can still script
  // and inspect it after the move.
  NetshBackendTest() {
    auto r = std::make_unique<mirelock::testing::FakeRunner>();
    runner_ = r.get();
    backend_ = NewWindowsFirewallBackend(std::move(r));
  }
  mirelock::testing::FakeRunner* runner_;
  std::unique_ptr<Backend> backend_;
};

// With nothing queued both adds succeed. The inbound rule is named Mirelock-Block-<ip> and the
// outbound one adds "-out"; each blocks remoteip=<ip>, and the inbound add runs first.
TEST_F(NetshBackendTest, BanRunsInboundThenOutboundAdd) {
  ASSERT_TRUE(backend_->Ban("198.51.100.9", 24h, "any reason"));
  const auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Executable, "netsh");
  EXPECT_EQ(calls[0].Args,
            (Args{"advfirewall", "firewall", "add", "rule", "name=Mirelock-Block-198.51.100.9",
                  "dir=in", "action=block", "remoteip=198.51.100.9", "enable=yes"}));
  EXPECT_EQ(calls[1].Args,
            (Args{"advfirewall", "firewall", "add", "rule", "name=Mirelock-Block-198.51.100.9-out",
                  "dir=out", "action=block", "remoteip=198.51.100.9", "enable=yes"}));
  EXPECT_EQ(backend_->Name(), "windows");
}

// Pushed replies are consumed by calls in order, so one Push decides the inbound add's outcome.
// The error text is "failed to add firewall rule: " followed by the cause, whether an exit status
// or the runner's start message.
TEST_F(NetshBackendTest, BanFailures) {
  // Inbound add fails: error, no outbound attempt.
  runner_->Push(Reply::Exit(1));
  auto s = backend_->Ban("2001:db8::5", 1h, "r");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "failed to add firewall rule: exit status 1");
  // A single recorded call shows the outbound add is skipped once the inbound one fails.
  EXPECT_EQ(runner_->callCount(), 1u);

  runner_->ClearCalls();
  runner_->Push(Reply::CannotStart("failed to start netsh: No such file or directory"));
  s = backend_->Ban("2001:db8::5", 1h, "r");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            "failed to add firewall rule: failed to start netsh: No such file or directory");

  // Outbound add fails: ignored.
  runner_->ClearCalls();
  // The first reply serves the inbound add and the second the outbound add. Only the outbound one
  // fails, so Ban still reports success after two calls.
  runner_->Push(Reply::Exit(0));
  runner_->Push(Reply::Exit(1));
  EXPECT_TRUE(backend_->Ban("2001:db8::5", 1h, "r"));
  EXPECT_EQ(runner_->callCount(), 2u);
}

// Rejected texts are a word, trailing words, a quote that would add a netsh argument, empty text,
// a CIDR range and a zoned IPv6 address. All three entry points refuse each one before any command
// is built.
TEST_F(NetshBackendTest, InvalidAddressRunsNothing) {
  for (const char* bad : {"word", "198.51.100.9 extra", "198.51.100.9\" dir=out", "",
                          "198.51.100.0/24", "fe80::1%12"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(backend_->Ban(bad, 1h, "r").has_value());
    EXPECT_FALSE(backend_->Unban(bad).has_value());
    EXPECT_FALSE(backend_->IsBanned(bad).has_value());
  }
  // Zero calls across all eighteen attempts shows validation comes before netsh is run.
  EXPECT_EQ(runner_->callCount(), 0u);
}

// Every call exits 1, as netsh does when no rule matches. Unban still runs both deletes, inbound
// name first, and succeeds, so lifting an absent ban is not an error.
TEST_F(NetshBackendTest, UnbanDeletesBothNamesAndIgnoresFailures) {
  runner_->SetDefault(Reply::Exit(1));  // "No rules match the specified criteria."
  EXPECT_TRUE(backend_->Unban("203.0.113.4"));
  const auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Args,
            (Args{"advfirewall", "firewall", "delete", "rule", "name=Mirelock-Block-203.0.113.4"}));
  EXPECT_EQ(calls[1].Args, (Args{"advfirewall", "firewall", "delete", "rule",
                                 "name=Mirelock-Block-203.0.113.4-out"}));
}

// IsBanned issues one "show rule" for the inbound name only. It decides by whether that name
// appears anywhere in the output, not by labels or the exit status.
TEST_F(NetshBackendTest, IsBannedAsksForTheInboundRule) {
  const Args show = {"advfirewall", "firewall", "show", "rule", "name=Mirelock-Block-192.0.2.7"};
  runner_->When(show, Reply::WithOutput("\r\nRule Name:    Mirelock-Block-192.0.2.7\r\n"
                                        "----------------------------------------\r\n"
                                        "Enabled:      Yes\r\n"));
  auto r = backend_->IsBanned("192.0.2.7");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(runner_->calls()[0].Args, show);

  // Another display language still shows the name: found by substring.
  runner_->Push(Reply::WithOutput("Regelname:    Mirelock-Block-192.0.2.7\r\n"));
  EXPECT_TRUE(*backend_->IsBanned("192.0.2.7"));
  // An exit 1 whose message lacks the name gives false, not an error.
  runner_->Push(Reply::Exit(1, "No rules match the specified criteria.\r\n"));
  EXPECT_FALSE(*backend_->IsBanned("192.0.2.7"));
  runner_->Push(Reply::WithOutput("Rule Name: Mirelock-Block-192.0.2.70\r\n"));
  EXPECT_TRUE(*backend_->IsBanned("192.0.2.7"));  // a substring, as netsh matched the name
  runner_->Push(Reply::WithOutput("Rule Name: Other\r\n"));
  EXPECT_FALSE(*backend_->IsBanned("192.0.2.7"));
  // When netsh cannot start, IsBanned gives a value of false rather than an error, unlike Ban and
  // ListBanned.
  runner_->Push(Reply::CannotStart("failed to start netsh"));
  auto failed = backend_->IsBanned("192.0.2.7");
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(*failed);
}

// Recorded "netsh advfirewall firewall show rule name=all dir=in" output, trimmed.
constexpr const char* kListingEnglish =
    "\r\n"
    "Rule Name:                            Mirelock-Block-198.51.100.9\r\n"
    "----------------------------------------------------------------------\r\n"
    "Enabled:                              Yes\r\n"
    "Direction:                            In\r\n"
    "RemoteIP:                             198.51.100.9/32\r\n"
    "Action:                               Block\r\n"
    "\r\n"
    "Rule Name:    Mirelock-Block-2001:db8::5\r\n"
    "----------------------------------------------------------------------\r\n"
    "Rule Name:                            Mirelock-Block-10.0.0.1-out\r\n"
    "Rule Name:                            Other rule\r\n"
    "Rule Name:                            Core Networking - DNS (UDP-Out)\r\n"
    "Description:  Rule Name: Mirelock-Block-192.0.2.200\r\n"
    "Rule Name:                            Mirelock-Block-198.51.100.9\r\n"
    "Rule Name:                            Mirelock-Block-\r\n"
    "   Rule Name:   Mirelock-Block-203.0.113.8   \r\n"
    "Ok.\r\n";

// The same rule in a German display uses the label "Regelname:", which the listing parser does not
// accept.
constexpr const char* kListingGerman =
    "\r\n"
    "Regelname:                            Mirelock-Block-198.51.100.9\r\n"
    "----------------------------------------------------------------------\r\n"
    "Aktiviert:                            Ja\r\n"
    "Richtung:                             Eingehend\r\n"
    "Remote-IP:                            198.51.100.9/32\r\n"
    "Aktion:                               Blockieren\r\n"
    "Ok.\r\n";

TEST_F(NetshBackendTest, ListBannedParsesRuleNames) {
  const Args list = {"advfirewall", "firewall", "show", "rule", "name=all", "dir=in"};
  runner_->When(list, Reply::WithOutput(kListingEnglish));
  auto r = backend_->ListBanned();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::string>{"198.51.100.9", "2001:db8::5", "10.0.0.1", "198.51.100.9",
                                          "203.0.113.8"}));
  EXPECT_EQ(runner_->calls()[0].Args, list);
}

// The parser matches only the English label, so a localised listing gives an empty list with
// success rather than an error.
TEST_F(NetshBackendTest, ListBannedInAnotherLanguageIsEmpty) {
  runner_->Push(Reply::WithOutput(kListingGerman));
  auto r = backend_->ListBanned();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

// A failing listing is an error prefixed "failed to list firewall rules: ".
TEST_F(NetshBackendTest, ListBannedFailure) {
  runner_->Push(Reply::Exit(1));
  auto r = backend_->ListBanned();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to list firewall rules: exit status 1");
}

// The batch forms through a script directory: what netsh is given, and what the script says.
class NetshBatchTest : public ::testing::Test {
 protected:
  // The backend gets dir_ as its script directory. At each "-f <path>" call the hook records three
  // things: whether the script sits directly in dir_, its text or the read error, and its
  // permissions. It captures them then because the directory is empty again once the batch ends.
  NetshBatchTest() {
    auto r = std::make_unique<mirelock::testing::FakeRunner>();
    runner_ = r.get();
    backend_ = NewWindowsFirewallBackend(std::move(r), dir_.path());
    runner_->OnCall([this](const mirelock::testing::FakeRunner::Call& c) {
      if (c.Args.size() != 2 || c.Args[0] != "-f") return;
      const std::filesystem::path p = c.Args[1];
      std::lock_guard lock(mu_);
      seenInDir_.push_back(p.parent_path() == dir_.path());
      auto content = platform::ReadFile(p);
      scripts_.push_back(content ? *content : "unreadable: " + content.error().text());
      std::error_code ec;
      perms_.push_back(std::filesystem::status(p, ec).permissions());
    });
  }

  // Returns a copy taken under mu_, so callers read a stable snapshot.
  std::vector<std::string> scripts() {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  // Whatever the batch leaves in the script directory.
  std::vector<std::string> leftovers() const {
    // Lists file names only; an empty result means every script was removed.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      out.push_back(e.path().filename().string());
    return out;
  }

  // Expected script text for one address: the inbound add, then the outbound add. Each is written
  // as netsh arguments without the program name and ends in CRLF, matching the argument lists Ban
  // passes.
  static std::string addLines(const std::string& ip) {
    return "advfirewall firewall add rule name=Mirelock-Block-" + ip +
           " dir=in action=block remoteip=" + ip + " enable=yes\r\n" +
           "advfirewall firewall add rule name=Mirelock-Block-" + ip +
           "-out dir=out action=block remoteip=" + ip + " enable=yes\r\n";
  }
  // Expected delete lines for one address: the inbound name, then the "-out" name.
  static std::string deleteLines(const std::string& ip) {
    return "advfirewall firewall delete rule name=Mirelock-Block-" + ip + "\r\n" +
           "advfirewall firewall delete rule name=Mirelock-Block-" + ip + "-out\r\n";
  }
  // Builds an English "show rule" listing with one block per address, in the shape ListBanned
  // parses, ending with "Ok.".
  static std::string listing(std::initializer_list<const char*> ips) {
    std::string out = "\r\n";
    for (const char* ip : ips) {
      out += std::string("Rule Name:                            Mirelock-Block-") + ip + "\r\n";
      out += "----------------------------------------------------------------------\r\n";
      out += "Enabled:                              Yes\r\n\r\n";
    }
    return out + "Ok.\r\n";
  }

  mirelock::testing::TempDir dir_;
  mirelock::testing::FakeRunner* runner_;
  std::unique_ptr<Backend> backend_;
  std::mutex mu_;
  std::vector<std::string> scripts_;           // guarded by mu_
  std::vector<bool> seenInDir_;                // guarded by mu_
  std::vector<std::filesystem::perms> perms_;  // guarded by mu_
};

// The listing that batch calls run afterwards to read back which inbound rules exist.
const Args kListAll = {"advfirewall", "firewall", "show", "rule", "name=all", "dir=in"};

// Three addresses give exactly two calls. The first is "netsh -f <script>" holding all six add
// lines in input order; the second is the listing. Here the listing names every address, so all
// three succeed.
TEST_F(NetshBatchTest, BanManyRunsOneScriptAndReadsTheOutcomeBack) {
  const std::vector<std::string> ips = {"198.51.100.9", "2001:db8::5", "203.0.113.4"};
  runner_->When(kListAll,
                Reply::WithOutput(listing({"198.51.100.9", "2001:db8::5", "203.0.113.4"})));
  const auto out = backend_->BanMany(ips, 24h, "threat feed");
  ASSERT_EQ(out.size(), 3u);
  for (const auto& s : out) EXPECT_TRUE(s.has_value());

  const auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Executable, "netsh");
  ASSERT_EQ(calls[0].Args.size(), 2u);
  EXPECT_EQ(calls[0].Args[0], "-f");
  EXPECT_EQ(calls[1].Args, kListAll);
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_EQ(scripts()[0],
            addLines("198.51.100.9") + addLines("2001:db8::5") + addLines("203.0.113.4"));
  // The script was written inside the configured directory and had no group or other permission
  // bits while netsh read it.
  EXPECT_TRUE(seenInDir_[0]);
  EXPECT_EQ(perms_[0] & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  EXPECT_TRUE(leftovers().empty());

  // The reasons are not kept in the firewall: the batch with reasons is the same script.
  runner_->ClearCalls();
  const std::vector<std::string> reasons = {"a", "b", "c"};
  // One reason per address. The second run adds one script and one listing, and its script text
  // equals the first, so reasons never reach netsh.
  const auto withReasons = backend_->BanManyWithReasons(ips, 24h, reasons);
  for (const auto& s : withReasons) EXPECT_TRUE(s.has_value());
  EXPECT_EQ(runner_->callCount(), 2u);
  EXPECT_EQ(scripts().at(1), scripts()[0]);
}

// netsh cannot say which line of a script failed: whatever its exit status, an address whose
// rule the listing lacks is asked about, and banned on its own when still missing, so that
// its error is the one Ban gives.
TEST_F(NetshBatchTest, BanManyFailuresAreReportedPerAddress) {
  // Each case scripts one BanMany run. The pushed reply goes to the first call, the "-f" run; the
  // others are keyed by exact argument lists; anything unmatched gets noRule.
  struct Case {
    const char* name;
    Reply script;                                  // the netsh -f run
    Reply listing;                                 // show rule name=all dir=in
    std::map<std::string, Reply> show;             // show rule name=<inbound> per address
    std::map<std::string, Reply> adds;             // the single inbound add per address
    std::map<std::string, std::string> wantError;  // address -> error; others succeed
    std::vector<std::string> wantSingleAdds;       // addresses banned on their own
  };
  // ok is exit 0 with no output, so as a "show" answer it lacks the rule name and counts as
  // absent.
  const Reply ok = Reply::Exit(0);
  const Reply noRule = Reply::Exit(1, "No rules match the specified criteria.\r\n");
  // In the first two cases the listing omits one address. Its "show" finds nothing, so it is
  // banned alone and its add's exit status becomes its error, whatever the script's own status.
  // The German listing names no rule the parser accepts, so every address is shown; each show
  // finds its name, so none is re-added. When the listing fails, only 2001:db8::5 is re-added,
  // because its show answer lacks the name. Its outbound add gets noRule and is ignored, as in
  // Ban.
  const std::vector<Case> cases = {
      {"one line failed, netsh says so",
       Reply::Exit(1),
       Reply::WithOutput(listing({"198.51.100.9", "203.0.113.4"})),
       {{"2001:db8::5", noRule}},
       {{"2001:db8::5", Reply::Exit(1)}},
       {{"2001:db8::5", "failed to add firewall rule: exit status 1"}},
       {"2001:db8::5"}},
      {"a failed line behind a clean exit status",
       ok,
       Reply::WithOutput(listing({"198.51.100.9", "2001:db8::5"})),
       {{"203.0.113.4", noRule}},
       {{"203.0.113.4", Reply::Exit(5)}},
       {{"203.0.113.4", "failed to add firewall rule: exit status 5"}},
       {"203.0.113.4"}},
      {"listing in another display language: each address asked, none re-banned",
       Reply::Exit(1),
       Reply::WithOutput("Regelname:    Mirelock-Block-198.51.100.9\r\n"),
       {{"198.51.100.9", Reply::WithOutput("Regelname: Mirelock-Block-198.51.100.9\r\n")},
        {"2001:db8::5", Reply::WithOutput("Regelname: Mirelock-Block-2001:db8::5\r\n")},
        {"203.0.113.4", Reply::WithOutput("Regelname: Mirelock-Block-203.0.113.4\r\n")}},
       {},
       {},
       {}},
      {"listing fails: the rule missing after the batch is added again on its own",
       ok,
       Reply::Exit(1),
       {{"198.51.100.9", Reply::WithOutput("Rule Name: Mirelock-Block-198.51.100.9\r\n")},
        {"2001:db8::5", ok},
        {"203.0.113.4", Reply::WithOutput("Rule Name: Mirelock-Block-203.0.113.4\r\n")}},
       {{"2001:db8::5", ok}},
       {},
       {"2001:db8::5"}},
      {"netsh cannot start: every address on its own, with its start error",
       Reply::CannotStart("failed to start netsh: not found"),
       ok,
       {},
       {{"198.51.100.9", Reply::CannotStart("failed to start netsh: not found")},
        {"2001:db8::5", Reply::CannotStart("failed to start netsh: not found")},
        {"203.0.113.4", Reply::CannotStart("failed to start netsh: not found")}},
       {{"198.51.100.9", "failed to add firewall rule: failed to start netsh: not found"},
        {"2001:db8::5", "failed to add firewall rule: failed to start netsh: not found"},
        {"203.0.113.4", "failed to add firewall rule: failed to start netsh: not found"}},
       {"198.51.100.9", "2001:db8::5", "203.0.113.4"}},
  };
  // When netsh cannot start, every address is banned alone and each carries "failed to add
  // firewall rule: " plus the start message.
  const std::vector<std::string> ips = {"198.51.100.9", "2001:db8::5", "203.0.113.4"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh runner and backend, so queued replies and recorded calls do not carry
    // over. All share dir_, whose emptiness is checked after each case.
    auto r = std::make_unique<mirelock::testing::FakeRunner>();
    auto* runner = r.get();
    auto backend = NewWindowsFirewallBackend(std::move(r), dir_.path());
    runner->Push(c.script);
    runner->When(kListAll, c.listing);
    for (const auto& [ip, reply] : c.show) {
      runner->When({"advfirewall", "firewall", "show", "rule", "name=Mirelock-Block-" + ip}, reply);
    }
    for (const auto& [ip, reply] : c.adds) {
      runner->When({"advfirewall", "firewall", "add", "rule", "name=Mirelock-Block-" + ip, "dir=in",
                    "action=block", "remoteip=" + ip, "enable=yes"},
                   reply);
    }
    // Anything else asked about a rule (a show not scripted above) finds none.
    runner->SetDefault(noRule);

    const auto out = backend->BanMany(ips, 1h, "r");
    ASSERT_EQ(out.size(), ips.size());
    for (std::size_t i = 0; i < ips.size(); ++i) {
      SCOPED_TRACE(ips[i]);
      auto want = c.wantError.find(ips[i]);
      if (want == c.wantError.end()) {
        EXPECT_TRUE(out[i].has_value()) << out[i].error().text();
      } else {
        ASSERT_FALSE(out[i].has_value());
        EXPECT_EQ(out[i].error().text(), want->second);
      }
    }
    // Collects the addresses given to single inbound adds: 9 arguments with "add" and "dir=in".
    // Each address is cut from the "remoteip=" argument by dropping that 9-character prefix, e.g.
    // "remoteip=2001:db8::5" gives "2001:db8::5". Script runs have 2 arguments and outbound adds
    // carry "dir=out", so neither is counted.
    std::vector<std::string> singleAdds;
    for (const auto& call : runner->calls()) {
      if (call.Args.size() == 9 && call.Args[2] == "add" && call.Args[5] == "dir=in")
        singleAdds.push_back(call.Args[7].substr(std::string("remoteip=").size()));
    }
    EXPECT_EQ(singleAdds, c.wantSingleAdds);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(NetshBatchTest, BanManyBelowTwoAddressesOrWithoutScriptRunsRuleByRule) {
  // Invalid addresses run nothing and fail as Ban does; a single valid one needs no script.
  const std::vector<std::string> ips = {"word", "192.0.2.7", "198.51.100.9 dir=out"};
  const auto out = backend_->BanMany(ips, 1h, "r");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FALSE(out[0].has_value());
  EXPECT_TRUE(out[1].has_value());
  EXPECT_FALSE(out[2].has_value());
  auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Args,
            (Args{"advfirewall", "firewall", "add", "rule", "name=Mirelock-Block-192.0.2.7",
                  "dir=in", "action=block", "remoteip=192.0.2.7", "enable=yes"}));
  EXPECT_TRUE(scripts().empty());

  // A script directory that cannot be written: the batch still happens, rule by rule.
  auto r = std::make_unique<mirelock::testing::FakeRunner>();
  auto* runner = r.get();
  // The "missing" subdirectory does not exist, so no script can be written. Two addresses then
  // give four add calls, inbound and outbound for each, all succeeding with the default replies.
  auto backend = NewWindowsFirewallBackend(std::move(r), dir_.path() / "missing");
  const std::vector<std::string> two = {"192.0.2.7", "192.0.2.8"};
  for (const auto& s : backend->BanMany(two, 1h, "r")) EXPECT_TRUE(s.has_value());
  calls = runner->calls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) EXPECT_EQ(c.Args.at(2), "add");
}

TEST_F(NetshBatchTest, UnbanManyRunsOneScriptAndRetriesAnUncleanOne) {
  // A text that would add a line of its own to the script is refused and written nowhere.
  const std::vector<std::string> ips = {
      "198.51.100.9", "192.0.2.1\r\nadvfirewall firewall delete rule name=all", "2001:db8::5"};
  // The entry carrying CRLF fails validation. The other two go into one script of four delete
  // lines in input order, inbound name before "-out" for each address.
  auto out = backend_->UnbanMany(ips);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].has_value());
  EXPECT_FALSE(out[1].has_value());
  EXPECT_TRUE(out[2].has_value());
  ASSERT_EQ(runner_->callCount(), 1u);
  EXPECT_EQ(runner_->calls()[0].Args.at(0), "-f");
  ASSERT_EQ(scripts().size(), 1u);
  EXPECT_EQ(scripts()[0], deleteLines("198.51.100.9") + deleteLines("2001:db8::5"));
  EXPECT_TRUE(leftovers().empty());

  // A script that ended unsuccessfully may have stopped at a missing rule: every address is
  // unbanned again on its own, and unbanning stays a success.
  runner_->ClearCalls();
  // The script exits 1, and so does every later call. UnbanMany then deletes each valid address's
  // two rules one by one, five calls in all. It still reports success for them because delete
  // failures are ignored, as in Unban.
  runner_->Push(Reply::Exit(1));
  runner_->SetDefault(Reply::Exit(1));
  out = backend_->UnbanMany(ips);
  EXPECT_TRUE(out[0].has_value());
  EXPECT_FALSE(out[1].has_value());
  EXPECT_TRUE(out[2].has_value());
  const auto calls = runner_->calls();
  // calls[0] is the script and calls[1] to calls[4] are the four single deletes; the last one,
  // unchecked here, is the 2001:db8::5 "-out" rule.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].Args, (Args{"advfirewall", "firewall", "delete", "rule",
                                 "name=Mirelock-Block-198.51.100.9"}));
  EXPECT_EQ(calls[2].Args, (Args{"advfirewall", "firewall", "delete", "rule",
                                 "name=Mirelock-Block-198.51.100.9-out"}));
  EXPECT_EQ(calls[3].Args,
            (Args{"advfirewall", "firewall", "delete", "rule", "name=Mirelock-Block-2001:db8::5"}));
  EXPECT_TRUE(leftovers().empty());
}

// The manager's clear-all lifts the listed bans in one batch and forgets them.
TEST_F(NetshBatchTest, ClearAllIsOneBatch) {
  // The listing spells one address in capitals. The count of 3 shows each listed entry is counted
  // once. The script shows an entry spelled differently from its lower-case form gets deletes
  // under both names, the lower-case one first.
  runner_->When(kListAll,
                Reply::WithOutput(listing({"198.51.100.9", "2001:DB8::5", "203.0.113.4"})));
  auto m = Manager::New(24h, std::move(backend_), Cache::NewCacheWithPath(""));
  ASSERT_TRUE(m->BanWithDuration("192.0.2.50", 1h, "r"));
  runner_->ClearCalls();
  auto n = m->ClearAll();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3);
  for (const char* ip : {"198.51.100.9", "2001:db8::5", "203.0.113.4"}) {
    // None of the listed addresses stays banned in the manager, including 2001:db8::5, which the
    // listing spelled in capitals.
    EXPECT_FALSE(m->IsBanned(ip)) << ip;
  }
  EXPECT_TRUE(m->IsBanned("192.0.2.50"));  // not listed by the firewall
  const auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 2u);  // the listing and one script
  EXPECT_EQ(calls[1].Args.at(0), "-f");
  EXPECT_EQ(scripts().back(), deleteLines("198.51.100.9") + deleteLines("2001:db8::5") +
                                  deleteLines("2001:DB8::5") + deleteLines("203.0.113.4"));
}

// Selector names must match exactly. "none" and "netsh" build backends, and the netsh one reports
// its name as "windows". A different case, a leading space, that reported name or an unsupported
// tool all give one fixed error that quotes the input and lists the accepted names.
TEST(BackendSelectionTest, NamesAndErrors) {
  EXPECT_EQ(DefaultBackendName(), "nftables");
  auto none = NewBackend("none");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->Name(), "none");
  auto netsh = NewBackend("netsh");
  ASSERT_TRUE(netsh.has_value());
  EXPECT_EQ((*netsh)->Name(), "windows");
  for (const char* bad : {"iptables", "NONE", "windows", " none"}) {
    SCOPED_TRACE(bad);
    auto b = NewBackend(bad);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text(),
              std::string("unknown ban backend \"") + bad +
                  "\": use \"netsh\", \"nftables\" or \"none\" (empty selects the platform "
                  "default, \"nftables\")");
  }
}

}  // namespace
}  // namespace mirelock::ban
