// The backend contract against the in-memory fake, on a manual clock. The same suite runs
// against nftables in a network namespace (netns/nftables_backend_test.cpp).
#include "backend_contract.h"

#include "fake_backend.h"

namespace mirelock::ban::testing {
namespace {

struct FakeEnv {
  ManualClock Clock;
  FakeBackend Backend{Clock};
  std::optional<std::string> Prepare() { return std::nullopt; }
  void Within(const std::function<void(ban::Backend&)>& body) { body(Backend); }
  void Advance(core::Duration d) { Clock.Advance(d); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, BackendContract, ::testing::Types<FakeEnv>);

}  // namespace
}  // namespace mirelock::ban::testing
