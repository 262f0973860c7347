// The backend contract against the real kernel: nftables in a fresh network namespace per
// test, removed afterwards.
#include <thread>

#include "../backend_contract.h"
#include "support/netns.h"

namespace mirelock::ban::testing {
namespace {

struct NftEnv {
  std::unique_ptr<mirelock::testing::NetNs> ns;  // destroyed last
  std::unique_ptr<Backend> backend;

  std::optional<std::string> Prepare() {
    if (!mirelock::testing::NetNs::Available()) {
      return "no network namespaces here: " + mirelock::testing::NetNs::UnavailableReason();
    }
    auto n = mirelock::testing::NetNs::Create();
    if (!n) {
      ADD_FAILURE() << n.error().text();
      return "namespace setup failed";
    }
    ns = std::move(*n);
    auto b = ns->Run([] { return NewNftablesBackend(); });
    if (!b) {
      ADD_FAILURE() << b.error().text();
      return "backend setup failed";
    }
    backend = std::move(*b);
    return std::nullopt;
  }
  void Within(const std::function<void(Backend&)>& body) {
    ns->Run([&] { body(*backend); });
  }
  void Advance(core::Duration d) { std::this_thread::sleep_for(d); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Nftables, BackendContract, ::testing::Types<NftEnv>);

}  // namespace
}  // namespace mirelock::ban::testing
