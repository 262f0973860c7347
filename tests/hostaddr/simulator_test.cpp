// Address detection against the platform simulator's echo services, reached the way the
// product reaches them: the build's list under the platform override.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ip.h"
#include "hostaddr/hostaddr.h"
#include "net/http.h"
#include "platform_sim.h"
#include "support/temp_dir.h"

namespace mirelock::hostaddr {
namespace {

using platformsim::Override;
using platformsim::Simulator;

// Address the simulator's echo services report unless a case overrides them, so every case that
// ends on an unoverridden service expects this value.
constexpr char kEchoIP[] = "203.0.113.45";

class SimulatorEchoTest : public ::testing::Test {
 protected:
  // Each test gets a started simulator. base_ points MIRELOCK_PLATFORM_URL at it for the fixture's
  // lifetime; it is optional because the URL exists only after Start succeeds.
  void SetUp() override {
    platformsim::Options o;
    o.EchoIP = kEchoIP;
    sim_ = std::make_unique<Simulator>(o);
    ASSERT_TRUE(sim_->Start());
    base_.emplace("MIRELOCK_PLATFORM_URL", sim_->BaseURL());
  }

  // The echo paths the simulator was asked, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> paths;
    // Only HTTP arrivals under /echo/ count, so other traffic the simulator records cannot disturb
    // the expected sequence.
    for (const auto& a : sim_->Arrivals()) {
      if (a.Channel == "http" && a.Path.starts_with("/echo/")) paths.push_back(a.Path);
    }
    return paths;
  }

  std::unique_ptr<Simulator> sim_;
  std::optional<mirelock::testing::ScopedEnv> base_;
  std::shared_ptr<net::Transport> transport_ = net::NewCurlTransport();
};

// A 200 plain-text answer, the shape the "/ip" services give.
Override text(std::string body) {
  return Override{.Status = 200, .Body = std::move(body), .ContentType = "text/plain"};
}

TEST_F(SimulatorEchoTest, ServicesInOrder) {
  struct Case {
    const char* Name;
    std::map<std::string, Override> Answers;
    std::string IP;
    std::string Error;
    std::vector<std::string> Asked;
  };
  const Case cases[] = {
      {"the JSON service answers", {}, kEchoIP, "", {"/echo/1/"}},
      {"IPv6 from the JSON service",
       {{"/echo/1/", Override{.Status = 200, .Body = R"({"ip":"2001:db8::45"})"}}},
       "2001:db8::45",
       "",
       {"/echo/1/"}},
      {"503, then plain text",
       {{"/echo/1/", Override{.Status = 503}}},
       kEchoIP,
       "",
       {"/echo/1/", "/echo/2/ip"}},
      {"a trailing space is no address",
       {{"/echo/1/", Override{.Status = 503}}, {"/echo/2/ip", text("198.51.100.9 ")}},
       kEchoIP,
       "",
       {"/echo/1/", "/echo/2/ip", "/echo/3/"}},
      {"all four fail",
       {{"/echo/1/", Override{.Status = 503}},
        {"/echo/2/ip", Override{.Status = 503}},
        {"/echo/3/", text("not an address\n")},
        {"/echo/4/ip", Override{.Status = 500}}},
       "",
       "all IP detection services failed: HTTP 500",
       {"/echo/1/", "/echo/2/ip", "/echo/3/", "/echo/4/ip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Overrides and arrivals are cleared for each case so that the previous case's answers and
    // requests cannot leak into this one.
    sim_->ClearResponses();
    sim_->ClearArrivals();
    for (const auto& [path, answer] : c.Answers) sim_->SetResponse("GET", path, answer);
    auto got = DetectPublicIP(core::Context(), transport_);
    if (c.Error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.IP);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.Error);
    }
    EXPECT_EQ(asked(), c.Asked);
  }
  // The JSON service is asked for JSON.
  auto first = sim_->WaitForRequest("GET", "/echo/1/", std::chrono::seconds(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Query, "format=json");
}

TEST_F(SimulatorEchoTest, DetectIPsWithTheRealInterfaceList) {
  // The public address comes from the simulator, while the other two fields depend on this
  // machine's interfaces, so they are checked for kind rather than for value.
  auto got = DetectIPs(core::Context(), transport_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->PublicIP, kEchoIP);
  // What this machine has: either nothing, or addresses of the kind each field holds.
  if (!got->InternalIP.empty()) {
    auto ip = core::IPAddress::Parse(got->InternalIP);
    ASSERT_TRUE(ip) << got->InternalIP;
    EXPECT_TRUE(isPrivateIP(*ip)) << got->InternalIP;
  }
  if (!got->IPv6.empty()) {
    auto ip = core::IPAddress::Parse(got->IPv6);
    ASSERT_TRUE(ip) << got->IPv6;
    EXPECT_FALSE(ip->IsLoopback()) << got->IPv6;
  }
  // Absent local addresses must appear as empty strings, the same values the single-purpose
  // detectors give through value_or.
  EXPECT_EQ(*got, (IPInfo{kEchoIP, DetectInternalIP().value_or(""), DetectIPv6().value_or("")}));
}

}  // namespace
}  // namespace mirelock::hostaddr
