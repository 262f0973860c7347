// `mirelock ports ...` as an operator meets it: the built executable with a temporary
// configuration directory, judged by its output, exit status and the file it saves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "run_binary.h"
#include "support/temp_dir.h"

namespace mirelock::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh fixture and so its own temporary directory: the configuration file starts
// absent, and every command run in one test reads and writes the same file.
class PortsCommandTest : public ::testing::Test {
 protected:
  // This is the path the executable is expected to use under XDG_CONFIG_HOME; the tests check
  // whether it exists and compare its bytes.
  fs::path configFile() const { return dir_.path() / "mirelock" / "config.yaml"; }

  BinaryResult run(const std::vector<std::string>& args) {
    BinaryOptions o;
    // Pointing XDG_CONFIG_HOME at the temporary directory keeps the executable away from the real
    // configuration. Mapping MIRELOCK_PLATFORM_URL to nullopt removes it from the inherited
    // environment. NO_COLOR keeps the output plain, so exact texts can be compared.
    o.Env["XDG_CONFIG_HOME"] = dir_.path().string();
    o.Env["MIRELOCK_PLATFORM_URL"] = std::nullopt;
    o.Env["NO_COLOR"] = "1";
    std::vector<std::string> full = {"ports"};
    full.insert(full.end(), args.begin(), args.end());
    return RunBinary(full, o);
  }

  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::vector<std::string>& args) {
    BinaryResult r = run(args);
    // args must not be empty, since args[0] names the failing command in the message.
    EXPECT_EQ(r.ExitStatus, 0) << args[0] << ": " << r.Err;
    return r.Out;
  }

  std::string fileText() const {
    // A missing file opens as a failed stream, so fileText returns "" when nothing has been saved
    // yet.
    std::ifstream in(configFile(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  config::PortsConfig saved() const {
    auto cfg = config::Parse(fileText());
    // A parse failure is recorded here. A default PortsConfig is then returned, so the caller's
    // own expectations still run instead of dereferencing an empty result.
    EXPECT_TRUE(cfg) << fileText();
    return cfg ? cfg->Ports : config::PortsConfig{};
  }

  TempDir dir_;
};

TEST_F(PortsCommandTest, InvalidPortNumbers) {
  for (const char* cmd : {"add", "remove"}) {
    // The cases are zero, one past 65535, a name, trailing letters, an empty argument and a number
    // beyond 64 bits; the message repeats the argument exactly as given.
    for (const char* arg : {"0", "65536", "ssh", "22x", "", "99999999999999999999"}) {
      SCOPED_TRACE(std::string(cmd) + " [" + arg + "]");
      BinaryResult r = run({cmd, arg});
      EXPECT_EQ(r.ExitStatus, 1);
      EXPECT_EQ(r.Err, std::string("Error: invalid port number: ") + arg + "\n");
      EXPECT_EQ(r.Out, "");
    }
  }
  EXPECT_FALSE(fs::exists(configFile())) << "argument errors come before the file is read";
  // A missing argument is a separate error, checked after the invalid numbers.
  BinaryResult r = run({"add"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Err, "Error: accepts 1 arg(s), received 0\n");
}

TEST_F(PortsCommandTest, AddRemoveAndList) {
  // The first add on a fresh host writes a complete default file with the one port.
  EXPECT_EQ(ok({"add", "8080"}), "Added port 8080 (HTTP-PROXY)\n");
  // Besides the one custom port, the new file holds the default profile.
  EXPECT_EQ(saved().Profile, "standard");
  EXPECT_EQ(saved().Custom, std::vector<int>{8080});
  const std::string before = fileText();
  // A duplicate add only reports; the byte comparison shows nothing was rewritten.
  EXPECT_EQ(ok({"add", "8080"}), "Port 8080 is already added\n");
  EXPECT_EQ(fileText(), before);

  EXPECT_EQ(ok({"remove", "22"}), "Removed port 22\n");
  EXPECT_EQ(saved().Exclude, std::vector<int>{22});
  // Removing twice does not list 22 twice in Exclude.
  EXPECT_EQ(ok({"remove", "22"}), "Removed port 22\n");
  EXPECT_EQ(saved().Exclude, std::vector<int>{22});
  // 12345 is in neither the profile nor Custom, so it is reported as removed but no exclusion is
  // recorded.
  EXPECT_EQ(ok({"remove", "12345"}), "Removed port 12345\n");
  EXPECT_EQ(saved().Exclude, std::vector<int>{22});

  // Adding back clears the exclusion and makes the port a custom one.
  EXPECT_EQ(ok({"add", "22"}), "Added port 22 (SSH)\n");
  EXPECT_TRUE(saved().Exclude.empty());
  // Custom keeps insertion order: 8080 first, then 22.
  EXPECT_EQ(saved().Custom, (std::vector<int>{8080, 22}));
  // A port with no known name is shown as TCP- followed by its number.
  EXPECT_EQ(ok({"add", "12345"}), "Added port 12345 (TCP-12345)\n");

  const std::string list = ok({"list"});
  // The port column is right-aligned to seven characters. A custom entry is labelled custom even
  // when its profile also has it.
  EXPECT_NE(list.find("     22  SSH                   custom\n"), std::string::npos) << list;
  EXPECT_NE(list.find(" 8080  HTTP-PROXY            custom\n"), std::string::npos) << list;
  EXPECT_NE(list.find("     21  FTP                   standard\n"), std::string::npos) << list;
  EXPECT_NE(list.find("     23  TELNET                minimal\n"), std::string::npos) << list;
  // 31 is the standard profile's 30 plus 12345; 8080 and 22 are already in standard and add
  // nothing.
  EXPECT_NE(list.find("Active ports (31):\n"), std::string::npos) << list;
  EXPECT_NE(list.find("\nCustom ports: [8080 22 12345]\n"), std::string::npos) << list;
  // The excluded section is left out when Exclude is empty.
  EXPECT_EQ(list.find("Excluded ports"), std::string::npos) << list;

  // Removing a custom port that is also in the profile drops it and excludes it.
  EXPECT_EQ(ok({"remove", "8080"}), "Removed port 8080\n");
  EXPECT_EQ(saved().Custom, (std::vector<int>{22, 12345}));
  EXPECT_EQ(saved().Exclude, std::vector<int>{8080});
}

TEST_F(PortsCommandTest, ListExactly) {
  ok({"profile", "minimal"});
  ok({"add", "8080"});
  ok({"add", "9999"});
  ok({"remove", "23"});
  // Rows are sorted by port. Minimal has 10 ports, and only 8 minimal rows appear beside the
  // removed 23, so 8080 is one of them: 10 − 23 + 9999 gives 10.
  EXPECT_EQ(ok({"list"}),
            "Port profile: minimal\n"
            "\n"
            "Active ports (10):\n"
            "     22  SSH                   minimal\n"
            "     80  HTTP                  minimal\n"
            "    443  HTTPS                 minimal\n"
            "   3306  MYSQL                 minimal\n"
            "   3389  RDP                   minimal\n"
            "   5432  POSTGRESQL            minimal\n"
            "   6379  REDIS                 minimal\n"
            "   8080  HTTP-PROXY            custom\n"
            "   9999  ABYSS                 custom\n"
            "  27017  MONGODB               minimal\n"
            "\n"
            "Custom ports: [8080 9999]\n"
            "\n"
            "Excluded ports: [23]\n");
}

TEST_F(PortsCommandTest, ListOnAFreshHost) {
  const std::string list = ok({"list"});
  // rfind(x, 0) == 0 tests for a prefix. With no file, list shows the standard defaults.
  EXPECT_EQ(list.rfind("Port profile: standard\n\nActive ports (30):\n", 0), 0u) << list;
  EXPECT_FALSE(fs::exists(configFile())) << "list writes nothing";
}

TEST_F(PortsCommandTest, Profiles) {
  ok({"remove", "22"});
  ok({"add", "12345"});
  // Changing the profile clears Exclude but keeps Custom, so the active count becomes 91 + 12345 =
  // 92.
  EXPECT_EQ(ok({"profile", "full"}),
            "Changed profile from standard (30 ports) to full (91 ports)\n");
  EXPECT_TRUE(saved().Exclude.empty());
  EXPECT_EQ(saved().Custom, std::vector<int>{12345});
  EXPECT_NE(ok({"list"}).find("Active ports (92):\n"), std::string::npos);
  EXPECT_EQ(ok({"profile", "minimal"}),
            "Changed profile from full (91 ports) to minimal (10 ports)\n");

  // Names are case-sensitive, and "custom" is refused as a target even though a file may contain
  // it.
  for (const char* bad : {"custom", "Full", "", "huge"}) {
    SCOPED_TRACE(bad);
    BinaryResult r = run({"profile", bad});
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Err, std::string("Error: invalid profile: ") + bad +
                         " (must be minimal, standard, or full)\n");
  }
  // The refused changes left the saved profile untouched.
  EXPECT_EQ(saved().Profile, "minimal");

  // A configured "custom" profile is reported with the standard list's count.
  std::string text = fileText();
  // 16 is the length of "profile: minimal".
  text.replace(text.find("profile: minimal"), 16, "profile: custom");
  std::ofstream(configFile(), std::ios::binary) << text;
  EXPECT_EQ(ok({"profile", "standard"}),
            "Changed profile from custom (30 ports) to standard (30 ports)\n");
}

TEST_F(PortsCommandTest, Scan) {
  // -p is the short form of --profile.
  BinaryResult bad = run({"scan", "-p", "custom"});
  EXPECT_EQ(bad.ExitStatus, 1);
  EXPECT_EQ(bad.Err, "Error: invalid profile: custom (must be minimal, standard, or full)\n");

  const std::string out = ok({"scan", "--profile", "minimal"});
  // The scan time varies, so only the prefix and the summary count are matched.
  EXPECT_EQ(out.rfind("Scanning minimal profile ports for availability...\n\n"
                      "Port Scan Results (scanned 10 ports in ",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find(" of 10 ports available for honeypot use\n"), std::string::npos) << out;

  // Without the flag the configured profile is scanned; "custom" needs the flag.
  EXPECT_NE(ok({"scan"}).find("Scanning standard profile ports"), std::string::npos);
  ok({"profile", "full"});
  std::string text = fileText();
  // 13 is the length of "profile: full".
  text.replace(text.find("profile: full"), 13, "profile: custom");
  std::ofstream(configFile(), std::ios::binary) << text;
  EXPECT_EQ(run({"scan"}).Err,
            "Error: invalid profile: custom (must be minimal, standard, or full)\n");
}

TEST_F(PortsCommandTest, DamagedFileIsNotReplaced) {
  fs::create_directories(configFile().parent_path());
  // This YAML cannot be parsed.
  std::ofstream(configFile(), std::ios::binary) << "ports: [unclosed\n";
  for (auto args : std::vector<std::vector<std::string>>{
           {"add", "8080"}, {"remove", "22"}, {"profile", "full"}}) {
    SCOPED_TRACE(args[0]);
    BinaryResult r = run(args);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_NE(r.Err.find("failed to parse config"), std::string::npos) << r.Err;
    // Each writing command must fail before saving and leave the damaged bytes exactly as they
    // were.
    EXPECT_EQ(fileText(), "ports: [unclosed\n");
  }
  // Reading commands fall back to the defaults.
  EXPECT_NE(ok({"list"}).find("Port profile: standard\n"), std::string::npos);
}

}  // namespace
}  // namespace mirelock::testing
