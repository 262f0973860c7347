// The command line as an operator meets it: the built executable, run with a temporary
// configuration directory, judged by exit status, standard output, standard error and the
// files it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "mirelock/build_settings.h"
#include "platform/process.h"
#include "run_binary.h"
#include "support/temp_dir.h"

// The parent's environment, handed to posix_spawn in runIntoFullDevice so the child sees the
// XDG_CONFIG_HOME set there.
extern char** environ;

namespace mirelock::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string instead
// of an error, so comparisons against it simply fail.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent directories first, so a config can be planted before any command has made the
// mirelock directory.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The file `config reset` writes, with the built-in platform address.
std::string defaultConfig() {
  // The api_url line takes its value from the build settings, so the expected text follows
  // whatever address the build was made with.
  return std::string(
             "hostname: \"\"\n"
             "ports:\n"
             "    profile: standard\n"
             "    custom: []\n"
             "    exclude: []\n"
             "tarpit:\n"
             "    enabled: true\n"
             "    delay: 3s\n"
             "    max_response_bytes: 1024\n"
             "ban:\n"
             "    duration: 24h0m0s\n"
             "    backend: \"\"\n"
             "logging:\n"
             "    level: info\n"
             "    file: \"\"\n"
             "cloud:\n"
             "    api_url: ") +
         build::kAPIURL + "\n";
}

// Replaces only the first occurrence of from. When from is not found, the text comes back
// unchanged, and an expectation built on it then equals the input.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A fresh configuration directory for each case; the child sees only it.
class CliTest : public ::testing::Test {
 protected:
  fs::path configFile() const { return dir_.path() / "mirelock" / "config.yaml"; }

  // MIRELOCK_PLATFORM_URL and NO_COLOR map to nullopt, which the colour test treats as unset. TERM
  // is xterm, so the colour test can change one variable at a time from here.
  BinaryOptions options() const {
    BinaryOptions o;
    o.Env["XDG_CONFIG_HOME"] = dir_.path().string();
    o.Env["MIRELOCK_PLATFORM_URL"] = std::nullopt;
    o.Env["NO_COLOR"] = std::nullopt;
    o.Env["TERM"] = "xterm";
    return o;
  }

  BinaryResult run(const std::vector<std::string>& args) { return RunBinary(args, options()); }

  TempDir dir_;
};

// Brackets each argument so empty or spaced words stay visible in a trace: {"tarpit.delay", ""}
// becomes "mirelock [tarpit.delay] []".
std::string describe(const std::vector<std::string>& args) {
  std::string s = "mirelock";
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

// ---- config set ---------------------------------------------------------------------------

struct SetCase {
  std::vector<std::string> Args;  // after "config set"
  std::string Error;              // empty: accepted
  std::string FileLine;           // the line the saved file must hold when accepted
};

// Covers every settable key, with accepted spellings, normalised values and refusals.
// Case-insensitive keys, duration and number parsing, and unsettable keys such as hostname are
// each checked against the saved line or the exact error.
TEST_F(CliTest, ConfigSetTable) {
  const std::vector<SetCase> cases = {
      {{"tarpit.enabled", "false"}, "", "    enabled: false\n"},
      {{"tarpit.enabled", "true"}, "", "    enabled: true\n"},
      {{"tarpit.enabled", "True"}, "invalid value for tarpit.enabled: True (use true/false)", ""},
      {{"tarpit.enabled", "1"}, "invalid value for tarpit.enabled: 1 (use true/false)", ""},
      {{"TARPIT.DELAY", "5s"}, "", "    delay: 5s\n"},
      {{"tarpit.delay", "1m30s"}, "", "    delay: 1m30s\n"},
      {{"tarpit.delay", "0"}, "", "    delay: 0s\n"},
      {{"--", "tarpit.delay", "-3s"}, "", "    delay: -3s\n"},
      {{"tarpit.delay", "-1m30s"}, "", "    delay: -1m30s\n"},
      {{"tarpit.delay", "5"}, "invalid duration: 5", ""},
      {{"tarpit.delay", ""}, "invalid duration: ", ""},
      {{"tarpit.max_response_bytes", "2048"}, "", "    max_response_bytes: 2048\n"},
      {{"tarpit.max_response_bytes", "2048kb"}, "", "    max_response_bytes: 2048\n"},
      {{"tarpit.max_response_bytes", "  \t12"}, "", "    max_response_bytes: 12\n"},
      {{"tarpit.max_response_bytes", "+7"}, "", "    max_response_bytes: 7\n"},
      {{"--", "tarpit.max_response_bytes", "-5"}, "", "    max_response_bytes: -5\n"},
      {{"tarpit.max_response_bytes", "-0"}, "", "    max_response_bytes: 0\n"},
      {{"tarpit.max_response_bytes", "kb"}, "invalid number: kb", ""},
      {{"tarpit.max_response_bytes", "+"}, "invalid number: +", ""},
      {{"tarpit.max_response_bytes", " x1"}, "invalid number:  x1", ""},
      {{"tarpit.max_response_bytes", "99999999999"}, "invalid number: 99999999999", ""},
      {{"ban.duration", "48h"}, "", "    duration: 48h0m0s\n"},
      {{"Ban.Duration", "0"}, "", "    duration: 0s\n"},
      {{"ban.duration", "7d"}, "invalid duration: 7d", ""},
      {{"logging.level", "WARN"}, "", "    level: warn\n"},
      {{"logging.level", "debug"}, "", "    level: debug\n"},
      {{"logging.level", "Error"}, "", "    level: error\n"},
      {{"logging.level", "verbose"}, "invalid log level: verbose (use debug/info/warn/error)", ""},
      {{"logging.file", "/var/log/mirelock.log"}, "", "    file: /var/log/mirelock.log\n"},
      {{"LOGGING.FILE", "logs/a b.log", "surplus"}, "", "    file: logs/a b.log\n"},
      {{"hostname", "h"}, "unknown config key: hostname", ""},
      {{"ports.profile", "full"}, "unknown config key: ports.profile", ""},
      {{"Cloud.API_URL", "x"}, "unknown config key: Cloud.API_URL", ""},
  };
  for (const SetCase& c : cases) {
    std::vector<std::string> args = {"config", "set"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    SCOPED_TRACE(describe(args));
    // Each case starts without a config directory, so the check that a refused value creates no
    // file means something.
    fs::remove_all(dir_.path() / "mirelock");
    BinaryResult r = run(args);
    if (c.Error.empty()) {
      // A leading "--" ends flag parsing so values like -3s or -5 are not read as shorthand flags.
      // Key and value then sit one position later.
      const bool dashes = c.Args[0] == "--";
      const std::string& key = c.Args[dashes ? 1 : 0];
      const std::string& value = c.Args[dashes ? 2 : 1];
      EXPECT_EQ(r.ExitStatus, 0);
      // The report echoes key and value as typed, not normalised. "2048kb" prints as given, while
      // the file holds 2048.
      EXPECT_EQ(r.Out, "Set " + key + " = " + value + "\n");
      EXPECT_EQ(r.Err, "");
      // Only the one expected line is searched for, not the whole file.
      EXPECT_NE(readFile(configFile()).find(c.FileLine), std::string::npos)
          << readFile(configFile());
    } else {
      EXPECT_EQ(r.ExitStatus, 1);
      EXPECT_EQ(r.Out, "");
      EXPECT_EQ(r.Err, "Error: " + c.Error + "\n");
      EXPECT_FALSE(fs::exists(configFile())) << "a refused value must not create the file";
    }
  }
}

// With no file present, set writes the complete default config with only the changed line
// different, readable and writable by the owner alone.
TEST_F(CliTest, ConfigSetWithoutFileWritesTheDefaultsWithTheOneChange) {
  BinaryResult r = run({"config", "set", "tarpit.delay", "10s"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(readFile(configFile()), replaced(defaultConfig(), "delay: 3s", "delay: 10s"));
  // Masking with perms::all drops the special bits, so the comparison covers only the nine
  // permission bits: 0600.
  EXPECT_EQ(fs::status(configFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CliTest, ConfigSetKeepsEverythingElseOfAnExistingFile) {
  // An enrolled-looking file: hostname and api_url differ from the defaults, and receiver_url is
  // added. set must keep all of these, while reset drops receiver_url.
  const std::string enrolled =
      replaced(replaced(defaultConfig(), "hostname: \"\"", "hostname: web1"),
               std::string("api_url: ") + build::kAPIURL,
               "api_url: https://onprem.example\n"
               "    receiver_url: https://rx.onprem.example");
  writeFile(configFile(), enrolled);
  BinaryResult r = run({"config", "set", "logging.level", "DEBUG"});
  ASSERT_EQ(r.ExitStatus, 0) << r.Err;
  EXPECT_EQ(readFile(configFile()), replaced(enrolled, "level: info", "level: debug"));

  // A refused value leaves the file as it was.
  r = run({"config", "set", "ban.duration", "2d"});
  EXPECT_EQ(r.ExitStatus, 1);
  // The refused duration leaves the file exactly as the previous successful set left it.
  EXPECT_EQ(readFile(configFile()), replaced(enrolled, "level: info", "level: debug"));
}

TEST_F(CliTest, SettingsAreNotWrittenOverAFileThatDoesNotParse) {
  // Each broken file must be refused by set before any write, and left byte for byte as it was.
  const std::vector<std::string> broken = {
      "tarpit: [\n",                                            // malformed YAML
      "tarpit:\n    delay: 5\n",                                // a bare number for a duration
      "hostname: h\ncloud:\n    api_url: [1, 2]\n",             // a list where text belongs
      defaultConfig().substr(0, 120),                           // cut short inside a key
      "hostname: h\ncloud:\n    api_url: \"https://api.mir\n",  // cut inside quotes
  };
  for (const std::string& content : broken) {
    SCOPED_TRACE(content);
    writeFile(configFile(), content);
    BinaryResult r = run({"config", "set", "tarpit.delay", "5s"});
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Out, "");
    // The error starts by naming the file it will not overwrite, then gives the parse failure
    // further on.
    EXPECT_TRUE(r.Err.starts_with("Error: refusing to overwrite " + configFile().string()))
        << r.Err;
    EXPECT_NE(r.Err.find(": failed to parse config: "), std::string::npos) << r.Err;
    EXPECT_EQ(readFile(configFile()), content);

    // Read-only commands fall back to the defaults; reset replaces the file as always.
    r = run({"config", "show"});
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(r.Out, "Current configuration:\n\n" + defaultConfig());
    r = run({"config", "reset"});
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(readFile(configFile()), defaultConfig());
  }
}

TEST_F(CliTest, ConcurrentChangesAreNeitherTornNorLost) {
  // Three processes change the same file side by side, each its own keys. Every change reads
  // the file, changes one key and writes it back; without the file's lock one process's
  // write goes over another's and loses its last change.
  ASSERT_EQ(run({"config", "reset"}).ExitStatus, 0);
  // After the last round, delay is 100s, printed as 1m40s, and duration is 100h, printed as
  // 100h0m0s. These are the values checked at the end.
  constexpr int kRounds = 100;
  // Ports 40001 to 40030 are added one per run. They accumulate in a list, so any lost update
  // shows up as a missing port.
  constexpr int kPorts = 30;
  // One failure list per thread, so no vector is written from two threads at once.
  std::vector<std::string> failures[3];
  // Runs argsOf(1) through argsOf(rounds) in turn and records every non-zero exit along with its
  // standard error.
  auto runAll = [&](int slot, const std::function<std::vector<std::string>(int)>& argsOf,
                    int rounds) {
    for (int i = 1; i <= rounds; ++i) {
      const auto args = argsOf(i);
      BinaryResult r = run(args);
      // A torn read shows up as a file that does not parse: the change is refused.
      if (r.ExitStatus != 0) failures[slot].push_back(describe(args) + ": " + r.Err);
    }
  };
  // Each thread starts at once; the three loops overlap until joined.
  std::thread delays(
      runAll, 0,
      [](int i) {
        return std::vector<std::string>{"config", "set", "tarpit.delay", std::to_string(i) + "s"};
      },
      kRounds);
  std::thread durations(
      runAll, 1,
      [](int i) {
        return std::vector<std::string>{"config", "set", "ban.duration", std::to_string(i) + "h"};
      },
      kRounds);
  std::thread ports(
      runAll, 2,
      [](int i) {
        return std::vector<std::string>{"ports", "add", std::to_string(40000 + i)};
      },
      kPorts);
  delays.join();
  durations.join();
  ports.join();
  // The message after << is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();

  const std::string file = readFile(configFile());
  EXPECT_NE(file.find("    delay: 1m40s\n"), std::string::npos) << file;
  EXPECT_NE(file.find("    duration: 100h0m0s\n"), std::string::npos) << file;
  for (int i = 1; i <= kPorts; ++i) {
    EXPECT_NE(file.find("        - " + std::to_string(40000 + i) + "\n"), std::string::npos)
        << "lost port " << 40000 + i << "\n"
        << file;
  }
}

// A config that is a symlink to /dev/zero never reaches end of file. Commands that must read it to
// change it stop at the 4194304-byte limit instead of reading forever.
TEST_F(CliTest, AConfigFileThatNeverEndsIsAnError) {
  fs::create_directories(configFile().parent_path());
  fs::create_symlink("/dev/zero", configFile());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"config", "set", "tarpit.delay", "5s"},
        std::vector<std::string>{"ports", "add", "8081"}}) {
    BinaryResult r = run(args);
    EXPECT_EQ(r.ExitStatus, 1) << describe(args);
    EXPECT_NE(r.Err.find("failed to read config: read " + configFile().string() +
                         ": larger than 4194304 bytes"),
              std::string::npos)
        << describe(args) << ": " << r.Err;
  }
  // Read-only commands finish, on the defaults.
  BinaryResult show = run({"config", "show"});
  // Read-only commands ignore the unreadable file and fall back to the defaults.
  EXPECT_EQ(show.ExitStatus, 0);
  EXPECT_EQ(show.Out, "Current configuration:\n\n" + defaultConfig());
  EXPECT_EQ(run({"ports", "list"}).ExitStatus, 0);
}

// Runs the executable with standard output on /dev/full; returns its exit status and what it
// wrote to standard error.
std::pair<int, std::string> runIntoFullDevice(const std::vector<std::string>& args,
                                              const fs::path& configHome) {
  // The error file lives in its own temporary directory. XDG_CONFIG_HOME is set in this process
  // through xdg, because the child receives this process's environ rather than BinaryOptions.
  TempDir errDir;
  const std::string errPath = (errDir.path() / "err").string();
  ScopedEnv xdg("XDG_CONFIG_HOME", configHome.string());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output opened on /dev/full makes every write fail with "No space left on device".
  // Standard error goes to a file created with mode 0600.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv is built from the strings' mutable buffers and ends with a null pointer, as posix_spawn
  // requires.
  std::vector<std::string> words = {MIRELOCK_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, MIRELOCK_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno; any failure is reported as
  // status -1.
  if (rc != 0) return {-1, "spawn failed"};
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal is reported as 128 plus the signal number, as shells do.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readFile(errPath)};
}

// Every listed command, including help, must notice the failed write to standard output and exit
// with status 1 and this exact message.
TEST_F(CliTest, OutputThatCannotBeWrittenFailsTheCommand) {
  ASSERT_EQ(run({"config", "reset"}).ExitStatus, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"config", "show"}, std::vector<std::string>{"config", "path"},
        std::vector<std::string>{"version"}, std::vector<std::string>{"ports", "list"},
        std::vector<std::string>{"config", "set", "tarpit.delay", "4s"},
        std::vector<std::string>{"help"}}) {
    auto [status, err] = runIntoFullDevice(args, dir_.path());
    EXPECT_EQ(status, 1) << describe(args);
    EXPECT_EQ(err, "Error: write standard output: No space left on device\n") << describe(args);
  }
  // The change itself was made; only its report was lost.
  EXPECT_NE(readFile(configFile()).find("    delay: 4s\n"), std::string::npos);
}

// ---- config show / reset / path -------------------------------------------------------------

TEST_F(CliTest, ConfigShowPrintsTheFileAsSaveWritesIt) {
  // show with no file prints the defaults and writes nothing.
  BinaryResult r = run({"config", "show"});
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Out, "Current configuration:\n\n" + defaultConfig());
  EXPECT_FALSE(fs::exists(configFile())) << "show must not write";

  // Written back in the file's own layout, whatever the spelling on disk.
  writeFile(configFile(),
            "tarpit:\n  enabled: false\n  delay: 90s\nports:\n  custom: [2222, 8080]\n"
            "unknown: ignored\n");
  // The file on disk uses two-space indentation, a flow list and an unknown key. show re-emits it
  // in the saved layout: four spaces, a block list, the unknown key dropped and 90s as 1m30s.
  // Fields missing from the file show zero values, not defaults.
  r = run({"config", "show"});
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Out,
            "Current configuration:\n\n"
            "hostname: \"\"\n"
            "ports:\n"
            "    profile: \"\"\n"
            "    custom:\n"
            "        - 2222\n"
            "        - 8080\n"
            "    exclude: []\n"
            "tarpit:\n"
            "    enabled: false\n"
            "    delay: 1m30s\n"
            "    max_response_bytes: 0\n"
            "ban:\n"
            "    duration: 0s\n"
            "    backend: \"\"\n"
            "logging:\n"
            "    level: \"\"\n"
            "    file: \"\"\n"
            "cloud:\n"
            "    api_url: \"\"\n");
}

// reset replaces a customised file with exactly the defaults, so keys absent from the defaults,
// such as receiver_url, disappear.
TEST_F(CliTest, ConfigResetRestoresEveryDefault) {
  writeFile(configFile(),
            "hostname: web1\ntarpit:\n    delay: 9s\ncloud:\n    api_url: https://onprem.example\n"
            "    receiver_url: https://rx.onprem.example\n");
  BinaryResult r = run({"config", "reset"});
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Out, "Configuration reset to defaults\n");
  EXPECT_EQ(r.Err, "");
  const std::string saved = readFile(configFile());
  EXPECT_EQ(saved, defaultConfig());
  EXPECT_EQ(saved.find("receiver_url"), std::string::npos);
}

// path prints the config file's location even when neither the file nor its directory exists, and
// creates neither.
TEST_F(CliTest, ConfigPathNamesTheFileWithoutCreatingIt) {
  BinaryResult r = run({"config", "path"});
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Out, configFile().string() + "\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "mirelock"));
}

// ---- version ---------------------------------------------------------------------------------

TEST_F(CliTest, VersionNamesProgramToolchainAndTarget) {
  // The first line is fixed. The next two are a labelled value and OS/Arch. Groups 1 and 2 capture
  // each label with its padding, so equal lengths mean both values start in the same column.
  BinaryResult r = run({"version"});
  EXPECT_EQ(r.ExitStatus, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.Out, m,
                               std::regex("Mirelock 1\\.87\n"
                                          "(  [^ :]+: +)[^ \n].*\n"
                                          "(  OS/Arch: )[a-z0-9]+/[a-z0-9]+\n")))
      << r.Out;
  EXPECT_EQ(m[1].length(), m[2].length()) << "values start in the same column";
}

// ---- errors, help and the global flag ------------------------------------------------------

struct ErrorCase {
  std::vector<std::string> Args;
  std::string Error;
};

// Each parse error prints exactly one "Error:" line on standard error and nothing on standard
// output. -v before an unknown command changes nothing, --bogus=1 is reported without its value,
// and in -vx the known v passes while x is reported with the whole cluster.
TEST_F(CliTest, ParseErrorsGiveOneErrorLineAndStatusOne) {
  const std::vector<ErrorCase> cases = {
      {{"nosuch"}, "unknown command \"nosuch\" for \"mirelock\""},
      {{"-v", "nosuch", "version"}, "unknown command \"nosuch\" for \"mirelock\""},
      {{"config", "sett", "a", "b"}, "unknown command \"sett\" for \"mirelock config\""},
      {{"version", "--bogus"}, "unknown flag: --bogus"},
      {{"version", "--bogus=1"}, "unknown flag: --bogus"},
      {{"config", "path", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"config", "path", "-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"logs", "-n"}, "flag needs an argument: --lines"},
      {{"logs", "--lines", "ten"},
       "invalid argument \"ten\" for \"-n, --lines\" flag: not an integer"},
      {{"help", "nosuch"}, "unknown help topic \"nosuch\""},
      {{"help", "config", "nosuch"}, "unknown help topic \"config nosuch\""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(describe(c.Args));
    BinaryResult r = run(c.Args);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "Error: " + c.Error + "\n");
  }
}

// Too few arguments print the command's help on standard output, identical to --help, then the
// error on standard error, and create no file.
TEST_F(CliTest, ConfigSetWithTooFewArgumentsPrintsItsHelpThenFails) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"config", "set"}, {"config", "set", "tarpit.delay"}}) {
    SCOPED_TRACE(describe(args));
    BinaryResult r = run(args);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Out, run({"config", "set", "--help"}).Out);
    EXPECT_EQ(r.Err, "Error: requires <key> and <value> arguments\n");
    EXPECT_FALSE(fs::exists(configFile()));
  }
}

// The whole help text is compared, including the key table, examples and the global -v flag.
TEST_F(CliTest, ConfigSetHelpShowsTheKeysAndExamples) {
  BinaryResult r = run({"config", "set", "-h"});
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_EQ(r.Out,
            "Set a configuration value.\n"
            "\n"
            "Available keys:\n"
            "  tarpit.enabled           true/false - Enable/disable tarpit behavior\n"
            "  tarpit.delay             duration (e.g., 3s, 5s, 10s) - Response delay\n"
            "  tarpit.max_response_bytes int - Max bytes to send\n"
            "  ban.duration             duration (e.g., 24h, 48h, 7d) - Ban duration\n"
            "  logging.level            debug/info/warn/error\n"
            "  logging.file             path to log file\n"
            "\n"
            "Usage:\n"
            "  mirelock config set <key> <value> [flags]\n"
            "\n"
            "Examples:\n"
            "  mirelock config set tarpit.delay 5s\n"
            "  mirelock config set ban.duration 48h\n"
            "  mirelock config set logging.level debug\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for set\n"
            "\n"
            "Global Flags:\n"
            "  -v, --verbose   Enable verbose output\n");
}

// The names under "Available Commands:", in the order shown.
std::vector<std::string> listedCommands(const std::string& help) {
  // Reads the lines after "Available Commands:\n", whose 20 characters are skipped, while they
  // begin with two spaces. The name is the text from column 2 to the next space, and the first
  // blank line ends the list. A missing heading yields an empty list.
  std::vector<std::string> names;
  auto at = help.find("Available Commands:\n");
  if (at == std::string::npos) return names;
  std::istringstream in(help.substr(at + 20));
  std::string line;
  while (std::getline(in, line) && line.starts_with("  ")) {
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

TEST_F(CliTest, HelpListsSubcommandsAlphabeticallyEverywhere) {
  // Running with no arguments prints the root help, which every help spelling below must match.
  const std::string rootHelp = run({}).Out;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help"}, {"--help"}, {"-h"}, {"-v", "help"}}) {
    SCOPED_TRACE(describe(args));
    BinaryResult r = run(args);
    EXPECT_EQ(r.ExitStatus, 0);
    EXPECT_EQ(r.Out, rootHelp);
  }
  EXPECT_TRUE(rootHelp.starts_with("Mirelock - ")) << rootHelp;
  std::vector<std::string> names = listedCommands(rootHelp);
  // Subcommands must be listed in alphabetical order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << rootHelp;
  for (const char* expected : {"completion", "config", "help", "logs", "version"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  EXPECT_NE(rootHelp.find("  -v, --verbose   Enable verbose output\n"), std::string::npos);

  // A group run alone prints its help, the same as asking for it.
  BinaryResult group = run({"config"});
  EXPECT_EQ(group.ExitStatus, 0);
  EXPECT_EQ(group.Out, run({"help", "config"}).Out);
  EXPECT_EQ(group.Out, run({"config", "--help"}).Out);
  EXPECT_EQ(listedCommands(group.Out), (std::vector<std::string>{"path", "reset", "set", "show"}));
  EXPECT_EQ(listedCommands(run({"completion"}).Out),
            (std::vector<std::string>{"bash", "fish", "zsh"}));
  EXPECT_EQ(run({"help", "config", "set"}).Out, run({"config", "set", "-h"}).Out);
}

// -v and --verbose, anywhere on the line and even set to false, leave status, standard output and
// standard error unchanged for this command.
TEST_F(CliTest, VerboseFlagIsAcceptedAnywhereAndChangesNothing) {
  const BinaryResult plain = run({"config", "path"});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-v", "config", "path"},
                                               {"config", "--verbose", "path"},
                                               {"config", "path", "-v"},
                                               {"config", "path", "--verbose=false"}}) {
    SCOPED_TRACE(describe(args));
    BinaryResult r = run(args);
    EXPECT_EQ(r.ExitStatus, plain.ExitStatus);
    EXPECT_EQ(r.Out, plain.Out);
    EXPECT_EQ(r.Err, plain.Err);
  }
}

// ---- colours ---------------------------------------------------------------------------------

TEST_F(CliTest, EscapeSequencesOnlyOnATerminalThatWantsThem) {
  // Colour appears only when output is a terminal, TERM is not dumb and NO_COLOR is unset or
  // empty.
  struct ColorCase {
    bool Terminal;
    std::optional<std::string> Term;
    std::optional<std::string> NoColor;
    bool Colored;
  };
  const std::vector<ColorCase> cases = {
      {true, "xterm", std::nullopt, true},
      {true, "xterm", "", true},  // an empty NO_COLOR does not count
      {true, "xterm", "1", false},
      {true, "dumb", std::nullopt, false},
      {false, "xterm", std::nullopt, false},
  };
  for (const ColorCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "terminal=" << c.Terminal << " TERM=" << c.Term.value_or("<unset>")
                 << " NO_COLOR=" << c.NoColor.value_or("<unset>"));
    BinaryOptions o = options();
    o.Terminal = c.Terminal;
    o.Env["TERM"] = c.Term;
    o.Env["NO_COLOR"] = c.NoColor;
    BinaryResult r = RunBinary({"config", "show"}, o);
    EXPECT_EQ(r.ExitStatus, 0);
    if (c.Colored) {
      // With colour, the heading is wrapped in the bold and reset escape sequences.
      EXPECT_TRUE(r.Out.starts_with("\x1b[1mCurrent configuration:\x1b[0m")) << r.Out;
    } else {
      EXPECT_EQ(r.Out.find('\x1b'), std::string::npos) << r.Out;
      EXPECT_NE(r.Out.find("Current configuration:"), std::string::npos) << r.Out;
    }
  }
}

// ---- service ---------------------------------------------------------------------------------

// Here the service manager runs `mirelock start` itself: every service command says so, before
// it looks at anything else (enrolled or not), and registers or changes nothing.
TEST_F(CliTest, ServiceCommandsAreWindowsOnly) {
  const std::string text =
      "Error: the service command is for Windows only; on Linux the systemd unit "
      "mirelock.service runs the agent ('systemctl enable --now mirelock')\n";
  const std::vector<std::vector<std::string>> commands = {
      {"service", "install"},
      {"service", "uninstall"},
      {"service", "run", "--config-dir", dir_.path().string()},
      {"service", "run"},
  };
  // The second pass adds a secret file, and status must no longer report "Not initialized", so the
  // service commands are also tried on an enrolled setup.
  for (const bool enrolled : {false, true}) {
    if (enrolled) {
      const fs::path secret = configFile().parent_path() / "secret";
      writeFile(secret, "0123456789abcdef");
      fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
      ASSERT_EQ(run({"status"}).Out.find("Not initialized"), std::string::npos);
    }
    for (const auto& args : commands) {
      SCOPED_TRACE(describe(args) + (enrolled ? " (enrolled)" : ""));
      BinaryResult r = run(args);
      EXPECT_EQ(r.ExitStatus, 1);
      EXPECT_EQ(r.Out, "");
      EXPECT_EQ(r.Err, text);
      // Even when enrolled, the service commands never create config.yaml.
      EXPECT_FALSE(fs::exists(configFile()));
    }
  }
  // The service group alone still prints its help, listing install, uninstall and run.
  BinaryResult help = run({"service"});
  EXPECT_EQ(help.ExitStatus, 0);
  for (const char* sub : {"install", "uninstall", "run"}) {
    EXPECT_NE(help.Out.find(std::string("\n  ") + sub + " "), std::string::npos) << help.Out;
  }
}

// ---- logs ------------------------------------------------------------------------------------

TEST_F(CliTest, LogsWithoutALogFileSaysHowToSetOne) {
  // With no logging.file set, logs fails and names the set command to use.
  BinaryResult r = run({"logs", "-n", "10"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Err,
            "Error: no log file configured: set one with 'mirelock config set logging.file "
            "<path>'\n");

  const fs::path missing = dir_.path() / "missing.log";
  ASSERT_EQ(run({"config", "set", "logging.file", missing.string()}).ExitStatus, 0);
  r = run({"logs"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Err,
            "Error: failed to open log file " + missing.string() + ": No such file or directory\n");

  // A directory given as the log file is refused when opened, with "is a directory".
  ASSERT_EQ(run({"config", "set", "logging.file", dir_.path().string()}).ExitStatus, 0);
  r = run({"logs"});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Err, "Error: failed to open log file " + dir_.path().string() + ": is a directory\n");
}

TEST_F(CliTest, LogsShowsTheLastLines) {
  const fs::path log = dir_.path() / "agent.log";
  ASSERT_EQ(run({"config", "set", "logging.file", log.string()}).ExitStatus, 0);

  // 30000 lines, each starting with the 20-character "2026/01/01 00:00:00 " prefix. Subtracting 20
  // from the position of "line N\n" therefore lands on the start of line N.
  std::string big;
  for (int i = 1; i <= 30000; ++i) big += "2026/01/01 00:00:00 line " + std::to_string(i) + "\n";
  struct TailCase {
    std::string Content;
    std::vector<std::string> Flags;
    std::string Expected;
  };
  const std::vector<TailCase> cases = {
      {"a\nb\nc\n", {"-n", "2"}, "b\nc\n"},
      {"a\nb\nc", {"-n2"}, "b\nc"},
      {"a\nb\n", {"--lines=5"}, "a\nb\n"},
      {"a\nb\n", {"-n", "0"}, ""},
      {"", {"-n", "3"}, ""},
      {"\n\n\n", {"-n", "2"}, "\n\n"},
      {big, {"-n", "2"}, "2026/01/01 00:00:00 line 29999\n2026/01/01 00:00:00 line 30000\n"},
      {big, {}, big.substr(big.find("line 29951\n") - 20)},
      {big, {"-n", "3000"}, big.substr(big.find("line 27001\n") - 20)},  // over a block edge
      {big, {"-n", "40000"}, big},
  };
  for (const TailCase& c : cases) {
    writeFile(log, c.Content);
    // Following is asked for with -f only: without it the command ends (a hang is killed after
    // 30 s and fails here).
    for (const char* follow : {"", "--follow=false"}) {
      std::vector<std::string> args = {"logs"};
      if (*follow != '\0') args.push_back(follow);
      args.insert(args.end(), c.Flags.begin(), c.Flags.end());
      SCOPED_TRACE(describe(args) + " over " + std::to_string(c.Content.size()) + " bytes");
      BinaryResult r = run(args);
      EXPECT_EQ(r.ExitStatus, 0) << r.Err;
      EXPECT_EQ(r.Out, c.Expected);
    }
  }
}

TEST_F(CliTest, LogsFollowsUntilInterrupted) {
  const fs::path log = dir_.path() / "agent.log";
  ASSERT_EQ(run({"config", "set", "logging.file", log.string()}).ExitStatus, 0);
  // For both SIGINT and SIGTERM, follow mode must end with status 0, nothing on standard error,
  // and exactly the lines seen so far.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    writeFile(log, "old\nfirst\n");
    BinaryProcess p({"logs", "-n", "1", "-f"}, options());
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.WaitForOutput("first\n", std::chrono::seconds(10))) << p.out();
    std::ofstream(log, std::ios::app) << "second\n";
    ASSERT_TRUE(p.WaitForOutput("first\nsecond\n", std::chrono::seconds(10))) << p.out();
    // A log that was truncated and rewritten is shown again from its start.
    writeFile(log, "new\n");
    ASSERT_TRUE(p.WaitForOutput("second\nnew\n", std::chrono::seconds(10))) << p.out();
    p.Signal(sig);
    BinaryResult r = p.Wait();
    EXPECT_EQ(r.ExitStatus, 0) << r.Err;
    EXPECT_EQ(r.Out, "first\nsecond\nnew\n");
    EXPECT_EQ(r.Err, "");
  }
}

// ---- completion ------------------------------------------------------------------------------

TEST_F(CliTest, BashCompletionOffersTheCommandTree) {
  // The bash script is saved and sourced in a bash -c. COMP_WORDS holds the line, COMP_CWORD
  // indexes its last word, and _mirelock fills COMPREPLY, which is echoed.
  BinaryResult script = run({"completion", "bash"});
  ASSERT_EQ(script.ExitStatus, 0);
  const fs::path file = dir_.path() / "mirelock.bash";
  writeFile(file, script.Out);

  // Top-level offers are the subcommands in alphabetical order followed by the help and verbose
  // flags. An unknown command word falls back to this same list.
  const std::string kTopLevel =
      "ai attacks bans completion config cve fleet help init logs ports start status stop threats "
      "upgrade verify version "
      "--help -h --verbose -v";
  struct CompleteCase {
    std::string Words;  // the command line up to the word being completed
    std::string Expected;
  };
  // '' stands for an empty word being completed at the end of the line.
  const std::vector<CompleteCase> cases = {
      {"mirelock ''", kTopLevel},
      {"mirelock co", "completion config"},
      {"mirelock config s", "set show"},
      {"mirelock -v config --verbose p", "path"},
      {"mirelock config set --", "--help --verbose"},
      {"mirelock logs --l", "--lines"},
      // Deprecated flags are accepted but never offered.
      {"mirelock start --", "--help --foreground --no-root --verbose"},
      {"mirelock completion ''", "bash fish zsh --help -h --verbose -v"},
      {"mirelock help con", "config"},
      {"mirelock nosuch ''", kTopLevel},
  };
  auto runner = platform::NewCommandRunner();
  for (const CompleteCase& c : cases) {
    SCOPED_TRACE(c.Words);
    const std::string cmd = "source '" + file.string() + "'; COMP_WORDS=(" + c.Words +
                            "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _mirelock; "
                            "echo \"${COMPREPLY[*]}\"";
    // A missing bash or a failed run stops the case through the error check below.
    auto r = runner->Run(core::Context(), "bash", {"-c", cmd});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Output, c.Expected + "\n") << r->ErrorOutput;
  }
}

TEST_F(CliTest, ZshAndFishCompletionCoverEveryCommand) {
  // Each command path must appear single-quoted in both zsh and fish scripts, and subcommand
  // descriptions must be included.
  const std::vector<std::string> paths = {
      "mirelock",        "mirelock/completion", "mirelock/completion/bash",
      "mirelock/config", "mirelock/config/set", "mirelock/config/show",
      "mirelock/logs",   "mirelock/version",    "mirelock/help",
  };
  for (const char* shell : {"zsh", "fish"}) {
    SCOPED_TRACE(shell);
    BinaryResult r = run({"completion", shell});
    EXPECT_EQ(r.ExitStatus, 0);
    for (const std::string& path : paths) {
      EXPECT_NE(r.Out.find("'" + path + "'"), std::string::npos) << path;
    }
    EXPECT_NE(r.Out.find("Show configuration file path"), std::string::npos);
  }
  // The zsh script must begin with its compdef line for mirelock.
  EXPECT_TRUE(run({"completion", "zsh"}).Out.starts_with("#compdef mirelock\n"));
}

}  // namespace
}  // namespace mirelock::testing
