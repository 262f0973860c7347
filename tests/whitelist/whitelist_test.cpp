/*
 * Tests the whitelist module. Checker holds IP or network entries and matches address texts
 * against them. ReceiverWhitelist turns receiver and API URLs into checker entries and remembers
 * their hostnames for later refreshes. The threaded resolver bounds a blocking lookup by
 * cancellation and deadlines. FakeResolver serves fixed answers from a map and records every host
 * asked. LogCapture collects log lines so the tests can check the exact messages. HangingLookup
 * supplies a lookup that blocks until released, which lets the resolver's time limits be checked
 * without DNS. The last test uses the system resolver only for names the hosts file answers.
 */
#include "whitelist/whitelist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace mirelock::whitelist {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Log lines without their date and time prefix.
class LogCapture {
 public:
  // Installs a process-wide log hook, so only one LogCapture should be alive at a time. Lines
  // shorter than the 20-character timestamp are kept whole.
  LogCapture() {
    core::SetLogCapture([this](const std::string& line) {
      std::lock_guard lock(mu_);
      // "YYYY/MM/DD HH:MM:SS " precedes every line.
      lines_.push_back(line.size() >= 20 ? line.substr(20) : line);
    });
  }
  // Clears the hook so later tests do not write into a destroyed object.
  ~LogCapture() { core::SetLogCapture({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Answers come only from the map, and a host with no entry fails. Every call is recorded,
// including failed ones, so tests can check which names were looked up and in what order.
class FakeResolver : public Resolver {
 public:
  void Set(const std::string& host, std::vector<std::string> addrs) {
    std::lock_guard lock(mu_);
    answers_[host] = std::move(addrs);
  }
  void Remove(const std::string& host) {
    std::lock_guard lock(mu_);
    answers_.erase(host);
  }
  core::Result<std::vector<core::IPAddress>> LookupIP(const core::Context&,
                                                      const std::string& host) override {
    std::lock_guard lock(mu_);
    calls_.push_back(host);
    auto it = answers_.find(host);
    // This text is what ReceiverWhitelist puts after the colon in its resolve warnings.
    if (it == answers_.end()) return core::Fail("lookup " + host + ": no such host");
    std::vector<core::IPAddress> out;
    // The parse result is dereferenced unchecked, so every address given to Set must be a valid IP
    // text.
    for (const auto& a : it->second) out.push_back(*core::IPAddress::Parse(a));
    return out;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> answers_;
  std::vector<std::string> calls_;
};

// Reduces entries to their network texts for order-sensitive matchers.
std::vector<std::string> texts(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.IPNetwork);
  return out;
}

// A fresh Checker per case keeps entries from leaking between cases. A plain IPv4 address acts as
// a /32 and a plain IPv6 address as a /128. IPv4-mapped addresses match IPv4 entries, and IPv6
// entries never match IPv4 addresses.
TEST(CheckerTest, MatchingTable) {
  struct Case {
    std::string Entry;
    std::string IP;
    bool Want;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // IPv4 network, IPv4-mapped address
      {"10.0.0.0/8", "::ffff:11.0.0.1", false},
      {"192.0.2.7", "192.0.2.7", true},  // plain address: /32
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7", "::192.0.2.7", false},    // IPv4-compatible is not IPv4-mapped
      {"192.0.2.7/24", "192.0.2.200", true},  // host bits cleared
      {"192.0.2.7/24", "192.0.3.1", false},
      {"2001:db8::/32", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/32", "192.0.2.7", false},  // IPv6 network never holds IPv4
      {"2001:db8::1", "2001:db8::1", true},   // plain address: /128
      {"2001:db8::1", "2001:db8:0::1", true},
      {"2001:db8::1", "2001:db8::2", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "192.0.2.7", false},
      {"::/0", "::ffff:192.0.2.7", false},
      {"0.0.0.0/0", "::ffff:198.51.100.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      // An IPv4-mapped entry is its IPv4 address, not a slice of IPv6 space.
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7", true},
      {"::ffff:192.0.2.7", "::1", false},
      {"::ffff:192.0.2.7", "::2", false},
      // Entries that are neither networks nor addresses match nothing.
      {"not-an-ip", "10.0.0.1", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.1/", "10.0.0.1", false},
      {" 10.0.0.1", "10.0.0.1", false},
      {"", "10.0.0.1", false},
      {"localhost", "127.0.0.1", false},
      // Texts that are not addresses are never whitelisted.
      {"0.0.0.0/0", "garbage", false},
      {"0.0.0.0/0", "10.0.0.1/32", false},
      {"0.0.0.0/0", "", false},
      {"::/0", "fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    Checker checker;
    // Update reports success even for an entry that cannot be parsed. Such an entry simply matches
    // nothing.
    ASSERT_TRUE(checker.Update({{c.Entry, "test"}}));
    EXPECT_EQ(checker.IsWhitelisted(c.IP), c.Want)
        << "entry \"" << c.Entry << "\" ip \"" << c.IP << "\"";
  }
}

TEST(CheckerTest, FirstMatchingNetworkInAnyOrder) {
  Checker checker;
  // The unparsable first entry does not stop later entries of either family from matching.
  checker.Update({{"garbage", ""}, {"2001:db8::/32", ""}, {"198.51.100.0/24", ""}});
  EXPECT_TRUE(checker.IsWhitelisted("198.51.100.5"));
  EXPECT_TRUE(checker.IsWhitelisted("2001:db8::5"));
  EXPECT_FALSE(checker.IsWhitelisted("203.0.113.1"));
}

TEST(CheckerTest, DefaultsAndUpdateReplaceEverything) {
  Checker checker;
  EXPECT_FALSE(checker.IsWhitelisted("127.0.0.1"));  // a new checker is empty
  checker.Update(DefaultWhitelistEntries());
  EXPECT_THAT(texts(checker.Entries()), ElementsAre("127.0.0.1", "::1"));
  EXPECT_EQ(checker.Entries()[0].Description, "localhost (IPv4) - internal services");
  EXPECT_EQ(checker.Entries()[1].Description, "localhost (IPv6) - internal services");
  EXPECT_TRUE(checker.IsWhitelisted("127.0.0.1"));
  EXPECT_TRUE(checker.IsWhitelisted("::ffff:127.0.0.1"));
  EXPECT_TRUE(checker.IsWhitelisted("::1"));
  EXPECT_FALSE(checker.IsWhitelisted("127.0.0.2"));  // the single address only

  checker.AddEntries({{"203.0.113.9", "endpoint"}});
  // Update replaces the whole list, including entries added by AddEntries.
  ASSERT_TRUE(checker.Update({}));
  EXPECT_FALSE(checker.IsWhitelisted("127.0.0.1"));
  EXPECT_FALSE(checker.IsWhitelisted("203.0.113.9"));
  EXPECT_THAT(checker.Entries(), IsEmpty());
}

TEST(CheckerTest, UnparsableEntryStaysListedAndBlocksSameTextLater) {
  Checker checker;
  checker.Update({{"10.0.0.0/8", "corp"}, {"bogus/99", "typo"}});
  EXPECT_THAT(texts(checker.Entries()), ElementsAre("10.0.0.0/8", "bogus/99"));
  // Duplicates are found by text, so an unparsable entry kept in the list still blocks the same
  // text.
  EXPECT_EQ(checker.AddEntries({{"bogus/99", "again"}}), 0u);
  EXPECT_THAT(texts(checker.Entries()), ElementsAre("10.0.0.0/8", "bogus/99"));
}

TEST(CheckerTest, AddEntriesSkipsPresentDuplicateAndUnparsable) {
  Checker checker;
  checker.Update({{"10.0.0.0/8", "corp"}});
  const std::size_t added = checker.AddEntries({
      {"192.0.2.7", "one"},
      {"192.0.2.7", "one again"},     // same text twice: one added
      {"10.0.0.0/8", "present"},      // already there
      {"10.0.0.0/08", "other text"},  // not a valid prefix length text
      {"garbage", "skipped"},         // not added at all
      {"2001:db8::/32", "v6"},
  });
  EXPECT_EQ(added, 2u);
  EXPECT_THAT(texts(checker.Entries()), ElementsAre("10.0.0.0/8", "192.0.2.7", "2001:db8::/32"));
  // Of the repeated texts, the first one's description is kept.
  EXPECT_EQ(checker.Entries()[1].Description, "one");
  EXPECT_TRUE(checker.IsWhitelisted("2001:db8::1"));
  EXPECT_TRUE(checker.IsWhitelisted("::ffff:192.0.2.7"));
}

TEST(CheckerTest, SameNetworkWrittenDifferentlyIsAnotherEntry) {
  Checker checker;
  checker.Update({{"2001:db8::1", ""}});
  // Duplicate detection compares texts, not addresses, so both spellings of the same address are
  // added.
  EXPECT_EQ(checker.AddEntries({{"2001:DB8::1", ""}, {"2001:db8:0::1", ""}}), 2u);
}

class ReceiverWhitelistTest : public ::testing::Test {
 protected:
  ReceiverWhitelistTest() : rw_(checker_, resolver_) { checker_.Update(DefaultWhitelistEntries()); }

  // checker_ and resolver_ are declared before rw_ because its constructor receives them, and
  // members are built in declaration order.
  Checker checker_;
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  ReceiverWhitelist rw_;
  LogCapture log_;
};

TEST_F(ReceiverWhitelistTest, LiteralHostsNeedNoLookup) {
  // Arguments are the Central API, Primary Receiver and Secondary Receiver URLs, in that order,
  // and these labels appear in the log.
  rw_.WhitelistReceivers(core::Context(), "https://203.0.113.9:8443/v1",
                         "wss://[2001:db8:0::9]:443/ws", "http://[::ffff:198.51.100.9]");
  EXPECT_THAT(resolver_->calls(), IsEmpty());
  // Hostnames keeps the host as written in the URL, without brackets and without canonicalizing.
  EXPECT_THAT(rw_.Hostnames(), ElementsAre("203.0.113.9", "2001:db8:0::9", "::ffff:198.51.100.9"));
  // Each IP line shows the canonical address, with IPv4-mapped shown as IPv4, followed by the
  // label and the host as written.
  EXPECT_THAT(log_.lines(),
              ElementsAre("Whitelisted 3 receiver/API IPs (resolved from 3 hostnames)",
                          "  - 203.0.113.9 (Central API: 203.0.113.9)",
                          "  - 2001:db8::9 (Primary Receiver: 2001:db8:0::9)",
                          "  - 198.51.100.9 (Secondary Receiver: ::ffff:198.51.100.9)"));
  EXPECT_TRUE(checker_.IsWhitelisted("203.0.113.9"));
  EXPECT_TRUE(checker_.IsWhitelisted("2001:db8::9"));
  EXPECT_TRUE(checker_.IsWhitelisted("198.51.100.9"));
  EXPECT_TRUE(checker_.IsWhitelisted("127.0.0.1"));  // defaults stay
}

TEST_F(ReceiverWhitelistTest, ResolvedNamesSkipLinkLocal) {
  resolver_->Set("api.example.test",
                 {"203.0.113.10", "fe80::1", "169.254.1.1", "ff02::fb", "224.0.0.251",
                  "2001:db8::10", "::ffff:203.0.113.11", "::ffff:169.254.9.9", "224.0.1.1"});
  rw_.WhitelistReceivers(core::Context(), "https://api.example.test", "", "");
  EXPECT_THAT(resolver_->calls(), ElementsAre("api.example.test"));
  EXPECT_THAT(log_.lines(),
              ElementsAre("Whitelisted 4 receiver/API IPs (resolved from 1 hostnames)",
                          "  - 203.0.113.10 (Central API: api.example.test)",
                          "  - 2001:db8::10 (Central API: api.example.test)",
                          "  - 203.0.113.11 (Central API: api.example.test)",
                          "  - 224.0.1.1 (Central API: api.example.test)"));
  EXPECT_FALSE(checker_.IsWhitelisted("fe80::1"));
  EXPECT_FALSE(checker_.IsWhitelisted("169.254.1.1"));
}

TEST_F(ReceiverWhitelistTest, FailuresAreWarningsAndLeaveOtherEndpoints) {
  resolver_->Set("rx.example.test", {"198.51.100.20"});
  // The third URL has a space in its host, so it fails to parse and is never looked up.
  rw_.WhitelistReceivers(core::Context(), "https://gone.example.test/v1",
                         "https://rx.example.test:9443", "http://bad host/");
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "Warning: failed to resolve Central API hostname gone.example.test: lookup "
            "gone.example.test: no such host");
  EXPECT_THAT(lines[1], StartsWith("Warning: failed to parse Secondary Receiver URL http://bad "
                                   "host/: "));
  // The hostname count includes the host whose lookup failed but not the URL that failed to parse.
  EXPECT_EQ(lines[2], "Whitelisted 1 receiver/API IPs (resolved from 2 hostnames)");
  EXPECT_EQ(lines[3], "  - 198.51.100.20 (Primary Receiver: rx.example.test)");
  EXPECT_TRUE(checker_.IsWhitelisted("198.51.100.20"));
  // A failed lookup still remembers its host for the refresh.
  EXPECT_THAT(rw_.Hostnames(), ElementsAre("gone.example.test", "rx.example.test"));
}

TEST_F(ReceiverWhitelistTest, NothingCollectedWritesNothing) {
  rw_.WhitelistReceivers(core::Context(), "", "", "");
  // Without a scheme the text yields no host, and this is not reported as a parse failure.
  rw_.WhitelistReceivers(core::Context(), "api.example.test", "",
                         "");  // no scheme: no host, no line
  EXPECT_THAT(log_.lines(), IsEmpty());
  EXPECT_THAT(resolver_->calls(), IsEmpty());
  EXPECT_THAT(texts(checker_.Entries()), ElementsAre("127.0.0.1", "::1"));
}

TEST_F(ReceiverWhitelistTest, SharedHostListsEveryCollectedEntry) {
  resolver_->Set("platform.example.test", {"203.0.113.30"});
  rw_.WhitelistReceivers(core::Context(), "https://platform.example.test",
                         "wss://platform.example.test/rx", "");
  // One host behind two endpoints gives one IP, so the count is 1, but each endpoint gets its own
  // line and the hostname count is 2.
  EXPECT_THAT(log_.lines(),
              ElementsAre("Whitelisted 1 receiver/API IPs (resolved from 2 hostnames)",
                          "  - 203.0.113.30 (Central API: platform.example.test)",
                          "  - 203.0.113.30 (Primary Receiver: platform.example.test)"));
  // The shared IP is added once.
  EXPECT_THAT(texts(checker_.Entries()), ElementsAre("127.0.0.1", "::1", "203.0.113.30"));
}

TEST_F(ReceiverWhitelistTest, RefreshAddsBackAfterReplacement) {
  resolver_->Set("api.example.test", {"203.0.113.40"});
  rw_.WhitelistReceivers(core::Context(), "https://api.example.test", "https://203.0.113.41", "");
  checker_.Update({});  // the platform's whitelist replaced everything
  EXPECT_FALSE(checker_.IsWhitelisted("203.0.113.40"));

  resolver_->Set("api.example.test", {"203.0.113.42", "fe80::2"});
  const auto before = log_.lines().size();
  // Refresh resolves every remembered host again, drops link-local answers (fe80::2) and re-adds
  // literal hosts. Only when something new is added does it log a count.
  rw_.RefreshReceivers(core::Context());
  const auto lines = log_.lines();
  EXPECT_THAT(
      std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
      ElementsAre("Refreshed receiver whitelist: 2 new IPs added"));
  auto entries = checker_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  // Refreshed entries use a "Receiver/API: host" description and follow the order of Hostnames.
  EXPECT_EQ(entries[0], (Entry{"203.0.113.42", "Receiver/API: api.example.test"}));
  EXPECT_EQ(entries[1], (Entry{"203.0.113.41", "Receiver/API: 203.0.113.41"}));

  // Nothing new: no line. A name that now fails is skipped silently.
  resolver_->Remove("api.example.test");
  const auto quiet = log_.lines().size();
  // The failed lookup and the already-present literal add nothing, so no line is written.
  rw_.RefreshReceivers(core::Context());
  EXPECT_EQ(log_.lines().size(), quiet);
}

TEST_F(ReceiverWhitelistTest, RefreshOnlyAddsAndSkipsFailures) {
  resolver_->Set("a.example.test", {"203.0.113.50"});
  resolver_->Set("b.example.test", {"203.0.113.60"});
  rw_.WhitelistReceivers(core::Context(), "https://a.example.test", "https://b.example.test", "");
  resolver_->Set("a.example.test", {"203.0.113.51"});
  resolver_ = nullptr;  // the whitelist keeps its own reference
  rw_.RefreshReceivers(core::Context());
  EXPECT_TRUE(checker_.IsWhitelisted("203.0.113.50"));  // no longer resolved, still listed
  EXPECT_TRUE(checker_.IsWhitelisted("203.0.113.51"));
}

// With no remembered hosts, refresh neither resolves nor logs.
TEST_F(ReceiverWhitelistTest, RefreshWithoutHostnamesLooksNothingUp) {
  rw_.RefreshReceivers(core::Context());
  EXPECT_THAT(resolver_->calls(), IsEmpty());
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(ReceiverWhitelistTest, WhitelistReceiversForgetsEarlierHosts) {
  resolver_->Set("old.example.test", {"203.0.113.70"});
  resolver_->Set("new.example.test", {"203.0.113.71"});
  rw_.WhitelistReceivers(core::Context(), "https://old.example.test", "", "");
  rw_.WhitelistReceivers(core::Context(), "https://new.example.test", "", "");
  EXPECT_THAT(rw_.Hostnames(), ElementsAre("new.example.test"));
  rw_.RefreshReceivers(core::Context());
  // The first two calls come from the two WhitelistReceivers calls. The refresh looks up only the
  // newer host.
  EXPECT_THAT(resolver_->calls(),
              ElementsAre("old.example.test", "new.example.test", "new.example.test"));
}

// A lookup that hangs until released, as getaddrinfo does against a dead DNS server.
class HangingLookup {
 public:
  // Releasing on destruction lets any lookup thread still blocked in the lambda finish.
  ~HangingLookup() { Release(); }
  BlockingLookup fn() {
    // The lambda holds its own shared_ptr to the state, so it stays valid if it outlives this
    // object on a resolver thread.
    return [state = state_](const std::string&) -> core::Result<std::vector<core::IPAddress>> {
      std::unique_lock lock(state->Mu);
      state->Started = true;
      state->Cv.notify_all();
      // Started is set and signalled before waiting, so WaitStarted can tell that the lookup is in
      // progress.
      state->Cv.wait(lock, [&] { return state->Released; });
      return std::vector<core::IPAddress>{*core::IPAddress::Parse("203.0.113.80")};
    };
  }
  bool WaitStarted(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->Mu);
    // Returns false if no lookup started within the limit.
    return state_->Cv.wait_for(lock, limit, [&] { return state_->Started; });
  }
  void Release() {
    {
      // Released is set under the lock so a waiter cannot miss the change between checking it and
      // sleeping.
      std::lock_guard lock(state_->Mu);
      state_->Released = true;
    }
    state_->Cv.notify_all();
  }

 private:
  struct State {
    std::mutex Mu;
    std::condition_variable Cv;
    bool Started = false;
    bool Released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(ThreadedResolver, CancellationEndsAHangingLookupPromptly) {
  using Clock = std::chrono::steady_clock;
  HangingLookup hang;
  // The resolver's own one-hour limit leaves cancellation as the only thing that can end the
  // lookup in time.
  auto resolver = NewThreadedResolver(hang.fn(), std::chrono::hours(1));
  core::CancelSource cancel;
  auto pending = std::async(
      std::launch::async, [&] { return resolver->LookupIP(cancel.context(), "dns.example.test"); });
  // Cancelling only after the lookup has started tests ending an in-flight lookup, not skipping
  // one.
  ASSERT_TRUE(hang.WaitStarted(std::chrono::seconds(30)));
  const auto cancelledAt = Clock::now();
  cancel.Cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "lookup ignored the cancellation";
  EXPECT_LT(Clock::now() - cancelledAt, std::chrono::seconds(20));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled)) << r.error().text();
  // The error text joins "lookup", the host and the context's reason.
  EXPECT_EQ(r.error().text(), "lookup dns.example.test: context canceled");
}

TEST(ThreadedResolver, DeadlinesOfTheCallerAndOfTheResolverBothEndIt) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  HangingLookup hang;
  const struct {
    const char* Name;
    core::Duration Limit;
    core::Duration CallerTimeout;
  } cases[] = {
      {"resolver limit", 200ms, std::chrono::hours(1)},
      {"caller deadline", std::chrono::hours(1), 200ms},
  };
  // Each case makes exactly one limit short. Both cases share one hang state that is never
  // released inside the loop, so each lookup can only end by a deadline.
  for (const auto& c : cases) {
    auto resolver = NewThreadedResolver(hang.fn(), c.Limit);
    const auto start = Clock::now();
    // Either deadline, the caller's or the resolver's, is reported as ErrDeadlineExceeded.
    auto r = resolver->LookupIP(core::Context().WithTimeout(c.CallerTimeout), "dns.example.test");
    EXPECT_LT(Clock::now() - start, 20s) << c.Name;
    ASSERT_FALSE(r) << c.Name;
    EXPECT_TRUE(core::Is(r.error(), core::ErrDeadlineExceeded))
        << c.Name << ": " << r.error().text();
  }
  // A context already done starts nothing.
  core::CancelSource cancel;
  cancel.Cancel();
  int calls = 0;
  auto counting = NewThreadedResolver(
      [&](const std::string&) -> core::Result<std::vector<core::IPAddress>> {
        ++calls;
        return std::vector<core::IPAddress>{};
      },
      1s);
  // The lookup fails, and the counter proves the function was never called.
  EXPECT_FALSE(counting->LookupIP(cancel.context(), "x.example.test"));
  EXPECT_EQ(calls, 0);
}

TEST(ThreadedResolver, AnswerInTimePassesThrough) {
  HangingLookup hang;
  // Released beforehand, so the lookup's wait returns at once with its fixed address.
  hang.Release();
  auto resolver = NewThreadedResolver(hang.fn(), std::chrono::seconds(30));
  auto r = resolver->LookupIP(core::Context(), "dns.example.test");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], *core::IPAddress::Parse("203.0.113.80"));
}

}  // namespace
}  // namespace mirelock::whitelist

namespace mirelock::whitelist {
namespace {

// Only names the hosts file answers: tests never reach DNS.
TEST(SystemResolverTest, ResolvesNumericAndLocalNames) {
  // A numeric host yields exactly that one address.
  auto literal = SystemResolver()->LookupIP(core::Context(), "127.0.0.1");
  ASSERT_TRUE(literal) << literal.error().text();
  ASSERT_EQ(literal->size(), 1u);
  EXPECT_EQ((*literal)[0].String(), "127.0.0.1");

  auto local = SystemResolver()->LookupIP(core::Context(), "localhost");
  ASSERT_TRUE(local) << local.error().text();
  ASSERT_FALSE(local->empty());
  // Every address that localhost resolves to, IPv4 or IPv6, must be a loopback address.
  for (const auto& a : *local) EXPECT_TRUE(a.IsLoopback()) << a.String();
}

}  // namespace
}  // namespace mirelock::whitelist
