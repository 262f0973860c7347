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
  // Writes a config holding only the ban section, with the backend name pasted in unquoted. "none"
  // runs the commands without a firewall, and any other word reaches the backend lookup as
  // written, so "iptables" yields the unknown-backend error.
  void writeConfig(const std::string& backend) {
    std::filesystem::create_directories(dir_.path() / "mirelock");
    std::ofstream(dir_.path() / "mirelock" / "config.yaml")
        << "ban:\n    duration: 24h0m0s\n    backend: " << backend << "\n";
  }
  // The temporary directory serves as both XDG_CONFIG_HOME and HOME, so the child finds only the
  // config written here. NO_COLOR with Terminal false keeps escape sequences out of the output, so
  // exact string comparisons hold.
  BinaryResult run(const std::vector<std::string>& args) {
    return RunBinary(args, {.Env = {{"XDG_CONFIG_HOME", dir_.path().string()},
                                    {"NO_COLOR", "1"},
                                    {"HOME", dir_.path().string()}},
                            .Terminal = false});
  }
  TempDir dir_;
};

TEST_F(BansCommandTest, ListWithNothingBanned) {
  writeConfig("none");
  const auto r = run({"bans", "list"});
  EXPECT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(r.Out, "No banned IPs\n");
  // The "none" backend still lists successfully, but it warns on standard error that bans are not
  // enforced.
  EXPECT_NE(r.Err.find("not enforced"), std::string::npos) << r.Err;
  // The command never writes the agent's cache file.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "mirelock" / "data" / "bans.json"));
}

TEST_F(BansCommandTest, UnbanOfAnAddressThatIsNotBanned) {
  writeConfig("none");
  const auto r = run({"bans", "unban", "203.0.113.4"});
  // Unbanning an address absent from the ban list is an error with exit status 1, reported only on
  // standard error.
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_NE(r.Err.find("Error: 203.0.113.4 is not banned\n"), std::string::npos) << r.Err;
}

TEST_F(BansCommandTest, ArgumentCountAndUnknownBackend) {
  writeConfig("none");
  struct Case {
    std::vector<std::string> Args;
    std::string Err;
  };
  // Each case compares the whole of standard error, so the argument-count message must be the only
  // line printed.
  const Case cases[] = {
      {{"bans", "unban"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"bans", "unban", "192.0.2.1", "192.0.2.2"}, "Error: accepts 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.size());
    const auto r = run(c.Args);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Err, c.Err);
  }
  // The config is overwritten in the same directory, and the unknown backend name is reported by a
  // command that needs a backend.
  writeConfig("iptables");
  const auto r = run({"bans", "list"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_NE(r.Err.find("Error: unknown ban backend \"iptables\""), std::string::npos) << r.Err;
}

TEST_F(BansCommandTest, GroupPrintsItsHelp) {
  // No config is written here: the group's help needs none.
  const auto r = run({"bans"});
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_NE(r.Out.find("View and manage banned IP addresses"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("List banned IPs"), std::string::npos);
  EXPECT_NE(r.Out.find("Unban an IP address"), std::string::npos);
}

}  // namespace
}  // namespace mirelock::testing
