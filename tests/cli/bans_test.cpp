// `bans list` and `bans unban` with the "none" backend (no firewall needed); the same commands
// against nftables run in a network namespace (tests/ban/netns/bans_command_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run_binary.h"
#include "support/temp_dir.h"

namespace mirelock::testing {
namespace {

class BansCommandTest : public ::testing::Test {
 protected:
  void writeConfig(const std::string& backend) {
    std::filesystem::create_directories(dir_.path() / "mirelock");
    std::ofstream(dir_.path() / "mirelock" / "config.yaml")
        << "ban:\n    duration: 24h0m0s\n    backend: " << backend << "\n";
  }
  BinaryResult run(const std::vector<std::string>& args) {
    return RunBinary(args, {.env = {{"XDG_CONFIG_HOME", dir_.path().string()},
                                    {"NO_COLOR", "1"},
                                    {"HOME", dir_.path().string()}},
                            .terminal = false});
  }
  TempDir dir_;
};

TEST_F(BansCommandTest, ListWithNothingBanned) {
  writeConfig("none");
  const auto r = run({"bans", "list"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "No banned IPs\n");
  EXPECT_NE(r.err.find("not enforced"), std::string::npos) << r.err;
  // The command never writes the agent's cache file.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "mirelock" / "data" / "bans.json"));
}

TEST_F(BansCommandTest, UnbanOfAnAddressThatIsNotBanned) {
  writeConfig("none");
  const auto r = run({"bans", "unban", "203.0.113.4"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error: 203.0.113.4 is not banned\n"), std::string::npos) << r.err;
}

TEST_F(BansCommandTest, ArgumentCountAndUnknownBackend) {
  writeConfig("none");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"bans", "unban"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"bans", "unban", "192.0.2.1", "192.0.2.2"}, "Error: accepts 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    const auto r = run(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, c.err);
  }
  writeConfig("iptables");
  const auto r = run({"bans", "list"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Error: unknown ban backend \"iptables\""), std::string::npos) << r.err;
}

TEST_F(BansCommandTest, GroupPrintsItsHelp) {
  const auto r = run({"bans"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.out.find("View and manage banned IP addresses"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("List banned IPs"), std::string::npos);
  EXPECT_NE(r.out.find("Unban an IP address"), std::string::npos);
}

}  // namespace
}  // namespace mirelock::testing
