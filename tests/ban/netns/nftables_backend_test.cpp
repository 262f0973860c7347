// The backend contract against the real kernel: nftables in a fresh network namespace per
// test, removed afterwards.
#include <thread>

#include "../backend_contract.h"
#include "ban/manager.h"
#include "platform/nftables.h"
#include "support/netns.h"

namespace mirelock::ban::testing {
namespace {

// Plugs the nftables backend into the typed BackendContract suite. Prepare returns a reason
// string, or nullopt once both the namespace and the backend exist. Within runs each contract body
// on the namespace's side. Advance really sleeps, because element timeouts run on the kernel's
// clock and no fake clock can move them.
struct NftEnv {
  std::unique_ptr<mirelock::testing::NetNs> Ns;  // destroyed last
  std::unique_ptr<ban::Backend> Backend;

  // If namespaces are unavailable, only a reason comes back and no failure is recorded. A failed
  // namespace or backend setup also raises ADD_FAILURE, so a broken environment shows up as an
  // error rather than passing quietly.
  std::optional<std::string> Prepare() {
    if (!mirelock::testing::NetNs::Available()) {
      return "no network namespaces here: " + mirelock::testing::NetNs::UnavailableReason();
    }
    auto n = mirelock::testing::NetNs::Create();
    if (!n) {
      ADD_FAILURE() << n.error().text();
      return "namespace setup failed";
    }
    Ns = std::move(*n);
    // The backend is built inside the namespace so that its table and sets land in the fresh
    // namespace and not the host's.
    auto b = Ns->Run([] { return NewNftablesBackend(); });
    if (!b) {
      ADD_FAILURE() << b.error().text();
      return "backend setup failed";
    }
    Backend = std::move(*b);
    return std::nullopt;
  }
  void Within(const std::function<void(ban::Backend&)>& body) {
    Ns->Run([&] { body(*Backend); });
  }
  void Advance(core::Duration d) { std::this_thread::sleep_for(d); }
};

// Runs every BackendContract test once with NftEnv, under the instance name Nftables.
INSTANTIATE_TYPED_TEST_SUITE_P(Nftables, BackendContract, ::testing::Types<NftEnv>);

}  // namespace
}  // namespace mirelock::ban::testing

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mirelock::ban {
namespace {

// Drops CAP_NET_ADMIN from the calling thread only (capabilities are per thread).
bool dropNetAdmin() {
  // Version 3 of the capability ABI uses two 32-bit data words, and pid 0 means the calling
  // thread. CAP_NET_ADMIN is 12, so the bit cleared is word 0, mask 1<<12. Only the effective set
  // changes.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

class NftablesBackendTest : public mirelock::testing::NetNsTest {};

// Without the capability, the backend must print nothing and put everything in its error: the
// errno text, the privilege it needs and the "none" fallback. A manager given an empty backend
// name fails with exactly the same text, so here the empty name resolves to nftables.
TEST_F(NftablesBackendTest, WithoutPrivilegeConstructionFailsAndNamesTheNoneBackend) {
  ns().Run([] {
    ASSERT_TRUE(dropNetAdmin());
    ::testing::internal::CaptureStderr();
    auto b = NewNftablesBackend();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "only the error may tell it";
    ASSERT_FALSE(b.has_value());
    const std::string& text = b.error().text();
    EXPECT_NE(text.find("Operation not permitted"), std::string::npos) << text;
    EXPECT_NE(text.find("needs root (CAP_NET_ADMIN)"), std::string::npos) << text;
    EXPECT_NE(text.find("set ban.backend to \"none\""), std::string::npos) << text;
    auto m = Manager::NewManagerWithBackend(std::chrono::hours(24), "");
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), text);
  });
}

// Setting up twice (agent and a command, or a restart) leaves one copy of each rule, and
// other tables are left alone.
TEST_F(NftablesBackendTest, SetupIsIdempotentAndTouchesNoOtherTable) {
  // A foreign ip table with a rule of its own is created first, and its listing is snapshotted so
  // it can be compared after two backend setups.
  ns().Run([] {
    auto nft = platform::NftSession::Open();
    ASSERT_TRUE(nft.has_value());
    ASSERT_TRUE(
        (*nft)->Run("add table ip other\nadd chain ip other c { type filter hook input "
                    "priority 0; policy accept; }\nadd rule ip other c counter"));
    const std::string otherBefore = (*nft)->Run("list table ip other").value_or("");
    auto first = NewNftablesBackend();
    ASSERT_TRUE(first.has_value()) << first.error().text();
    ASSERT_TRUE((*first)->Ban("192.0.2.9", std::chrono::hours(1), "r"));
    auto second = NewNftablesBackend();
    ASSERT_TRUE(second.has_value()) << second.error().text();
    auto table = (*nft)->Run("list table inet mirelock");
    ASSERT_TRUE(table.has_value());
    // Counts occurrences by restarting the search one character past each hit. For example, a
    // needle listed twice yields 2, which would expose a duplicated rule.
    auto count = [&](const std::string& needle) {
      std::size_t n = 0;
      for (auto at = table->find(needle); at != std::string::npos;
           at = table->find(needle, at + 1)) {
        ++n;
      }
      return n;
    };
    // Each of the four drop rules (IPv4 and IPv6, by source and by destination) and each input and
    // output hook must appear exactly once after the second setup.
    EXPECT_EQ(count("ip saddr @ban4 drop"), 1u) << *table;
    EXPECT_EQ(count("ip6 saddr @ban6 drop"), 1u);
    EXPECT_EQ(count("ip daddr @ban4 drop"), 1u);
    EXPECT_EQ(count("ip6 daddr @ban6 drop"), 1u);
    EXPECT_EQ(count("hook input"), 1u);
    EXPECT_EQ(count("hook output"), 1u);
    EXPECT_NE(table->find("192.0.2.9"), std::string::npos);  // bans survive a second setup
    EXPECT_EQ((*nft)->Run("list table ip other").value_or("?"), otherBefore);
  });
}

}  // namespace
}  // namespace mirelock::ban

namespace mirelock::ban {
namespace {

// The table is deleted twice from outside the backend. After each deletion, the next Ban and then
// BanMany must recreate the table, its rules and its sets before adding elements.
TEST_F(NftablesBackendTest, TableRemovedBehindOurBackIsBuiltAgain) {
  ns().Run([] {
    auto b = NewNftablesBackend();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    auto nft = platform::NftSession::Open();
    ASSERT_TRUE(nft.has_value());
    ASSERT_TRUE((*b)->Ban("192.0.2.9", std::chrono::hours(1), "r"));
    ASSERT_TRUE((*nft)->Run("delete table inet mirelock"));
    ASSERT_TRUE((*b)->Ban("192.0.2.10", std::chrono::hours(1), "r"));
    ASSERT_TRUE((*nft)->Run("delete table inet mirelock"));
    const std::vector<std::string> batch = {"192.0.2.11", "2001:db8::11"};
    // BanMany returns one result per address. A mixed IPv4/IPv6 batch checks that both sets were
    // rebuilt.
    for (const auto& r : (*b)->BanMany(batch, std::chrono::hours(1), "r")) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    }
    auto table = (*nft)->Run("list table inet mirelock");
    ASSERT_TRUE(table.has_value());
    EXPECT_NE(table->find("ip saddr @ban4 drop"), std::string::npos);
    EXPECT_NE(table->find("192.0.2.11"), std::string::npos);
    EXPECT_NE(table->find("2001:db8::11"), std::string::npos);
  });
}

}  // namespace
}  // namespace mirelock::ban

namespace mirelock::ban {
namespace {

// Packets from IPv4 peers carry IPv4 addresses even when a dual-stack socket reports them as
// ::ffff:a.b.c.d, so such a ban goes into the IPv4 set.
TEST_F(NftablesBackendTest, IPv4MappedAddressesAreBannedAsIPv4) {
  // The mapped form is stored only in the IPv4 set. Lookups under either spelling find it,
  // ListBanned reports the plain IPv4 form, and an unban under the mapped spelling removes it.
  ns().Run([] {
    auto b = NewNftablesBackend();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    ASSERT_TRUE((*b)->Ban("::ffff:192.0.2.33", std::chrono::hours(1), "r"));
    EXPECT_TRUE((*b)->IsBanned("192.0.2.33").value_or(false));
    EXPECT_TRUE((*b)->IsBanned("::ffff:192.0.2.33").value_or(false));
    EXPECT_EQ((*b)->ListBanned().value_or(std::vector<std::string>{}),
              std::vector<std::string>{"192.0.2.33"});
    ASSERT_TRUE((*b)->Unban("::ffff:192.0.2.33"));
    EXPECT_FALSE((*b)->IsBanned("192.0.2.33").value_or(true));
  });
}

}  // namespace
}  // namespace mirelock::ban
