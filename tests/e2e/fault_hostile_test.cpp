// Faults from outside the agent that it must outlive: a full disk and a damaged file under its
// store, hostile messages from the platform's stream, and commands from a platform that has not
// proved itself. The real executable runs in a network namespace of its own and is attacked from
// a second one; every case prints its figures. Root only (skipped elsewhere).
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "e2e_fixture.h"
#include "signed_copy.h"

namespace mirelock::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platformsim::Arrival;
using Clock = std::chrono::steady_clock;

// The distinct lines of the log that contain `needle`, each with how often it was written
// (the time prefix removed).
std::map<std::string, int> linesWith(const std::string& log, const std::string& needle) {
  std::map<std::string, int> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(needle);
    if (at != std::string::npos) ++out[line.substr(at)];
  }
  return out;
}

std::string describe(const std::map<std::string, int>& lines) {
  std::string out;
  for (const auto& [line, n] : lines) out += fmt::format("  {} x {}\n", n, line);
  return out;
}

// The ruleset without the time each ban has left, which changes from one listing to the next.
std::string withoutExpiry(std::string ruleset) {
  const std::string word = " expires ";
  for (size_t at = ruleset.find(word); at != std::string::npos; at = ruleset.find(word, at)) {
    const size_t end = ruleset.find_first_of(" ,}\n", at + word.size());
    ruleset.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return ruleset;
}

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class FaultHostileTest : public AgentE2EFixture {
 protected:
  std::filesystem::path logPath() const { return dir_.path() / "agent.log"; }
  std::filesystem::path dataDir() const { return configDir() / "data"; }
  std::string log() const { return readFile(logPath()); }

  // Enrols and sends the log to a file as well, so that lines can be counted while it runs.
  void enrolWithLogFile() {
    ASSERT_NO_FATAL_FAILURE(enrol());
    std::string cfg = readFile(configDir() / "config.yaml");
    const std::string from = "file: \"\"";
    const size_t at = cfg.find(from);
    ASSERT_NE(at, std::string::npos) << cfg;
    cfg.replace(at, from.size(), "file: " + logPath().string());
    std::ofstream(configDir() / "config.yaml", std::ios::trunc) << cfg;
  }

  // Further attacker addresses on the peer's end of the pair: each is banned on its own.
  std::vector<std::string> addAttackers(int n) {
    auto r = peer().Exec("ip", {"-o", "-4", "addr", "show"});
    EXPECT_TRUE(r);
    std::string dev;
    std::istringstream in(r ? r->Output : "");
    for (std::string line; std::getline(in, line);) {
      if (line.find(std::string(kPeerV4) + "/") == std::string::npos) continue;
      std::istringstream words(line);
      std::string index;
      words >> index >> dev;
    }
    EXPECT_FALSE(dev.empty()) << (r ? r->Output : "");
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      const std::string ip = "198.51.100." + std::to_string(20 + i);
      EXPECT_TRUE(peer().Ip({"addr", "add", ip + "/24", "dev", dev}));
      out.push_back(ip);
    }
    return out;
  }

  bool attack(const std::string& source, int port = 6379) {
    return peer().Run([&] { return attackFrom(source, kHostV4, port, "AUTH hunter2\r\n"); });
  }

  std::optional<Arrival> reportedAttack(const std::string& source, std::uint64_t after = 0) {
    return sim_->WaitFor(
        [&](const Arrival& a) {
          return a.Channel == "stream" && a.Type == "attack" &&
                 a.JSON["data"].value("source_ip", "") == source;
        },
        kEventTimeout, after);
  }

  // The waits of startAgent, for an agent launched another way.
  void waitUp(BinaryProcess& agent, std::uint64_t after = 0) {
    ASSERT_TRUE(agent.WaitForOutput("✓ Starting Mirelock\n", kAgentUp)) << agent.out();
    EXPECT_TRUE(sim_->WaitFor(
        [](const Arrival& a) { return a.Channel == "stream" && a.Type == "version_report"; },
        kAgentUp, after))
        << agent.out();
    EXPECT_TRUE(sim_->WaitForOpenStreams(1, kAgentUp));
    EXPECT_TRUE(WaitFor([&] { return listening(6379); }, kAgentUp));
  }

  void stopAgent(std::unique_ptr<BinaryProcess>& agent) {
    agent->Signal(SIGTERM);
    const auto r = agent->Wait();
    EXPECT_EQ(r.ExitStatus, 0) << r.Out << r.Err;
    agent.reset();
  }
};

// ---------------------------------------------------------------------------------------------
// The store's disk full.

TEST_F(FaultHostileTest, FullDiskUnderTheStoreStillBansAndLogsTheCauseOnce) {
  ASSERT_NO_FATAL_FAILURE(enrolWithLogFile());
  const auto attackers = addAttackers(5);
  ASSERT_FALSE(HasFailure());
  std::filesystem::create_directories(dataDir());

  // The data directory is a small tmpfs in a mount namespace of the agent's own: it goes away
  // with the agent, whatever becomes of the test.
  BinaryOptions o = options();
  o.Wrapper = {"unshare",
               "-m",
               "--propagation",
               "private",
               "/bin/sh",
               "-c",
               "/bin/mount -t tmpfs -o size=512k,mode=0700 mirelock-full \"$0\" && exec \"$@\"",
               dataDir().string()};
  // The agent's PATH finds nothing: the rest of the wrapper is named by full path.
  std::vector<std::string> rest = options().Wrapper;
  if (rest.at(0) == "ip") {
    for (const char* d : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (access(d, X_OK) == 0) {
        rest[0] = d;
        break;
      }
    }
  }
  for (const auto& w : rest) o.Wrapper.push_back(w);
  auto agent =
      std::make_unique<BinaryProcess>(std::vector<std::string>{"start", "--foreground"}, o);
  ASSERT_TRUE(agent->started());
  waitUp(*agent);
  ASSERT_FALSE(HasFailure()) << agent->out() << agent->err();

  // Before the disk fills, the store takes the first attack.
  ASSERT_TRUE(attack(attackers[0]));
  ASSERT_TRUE(reportedAttack(attackers[0])) << log();
  EXPECT_TRUE(WaitFor([&] { return banned(attackers[0]); })) << nftTable();

  // Fill the tmpfs from inside the agent's mount namespace until nothing more fits.
  const std::string fill = fmt::format(
      "nsenter -t {} -m -- dd if=/dev/zero of={} bs=4k 2>/dev/null; "
      "nsenter -t {} -m -- df -k {} | tail -1",
      agent->pid(), (dataDir() / "filler").string(), agent->pid(), dataDir().string());
  ASSERT_NE(std::system(fill.c_str()), -1);

  const auto started = Clock::now();
  const auto after = sim_->LastSeq();
  int bannedCount = 0, reported = 0;
  for (size_t i = 1; i < attackers.size(); ++i) {
    SCOPED_TRACE(attackers[i]);
    ASSERT_TRUE(attack(attackers[i])) << "the attacker could not connect";
    if (WaitFor([&] { return banned(attackers[i]); })) ++bannedCount;
    // The record could not be kept, but it still goes to the platform.
    if (reportedAttack(attackers[i], after)) ++reported;
  }
  const auto elapsed = msSince(started);
  const auto errors = linesWith(log(), "Failed to save attack: ");
  fmt::print(
      "disk full: {} attacks, {} banned, {} reported, {} distinct store error(s), "
      "{} line(s), {} ms\n{}",
      attackers.size() - 1, bannedCount, reported, errors.size(),
      [&] {
        int n = 0;
        for (const auto& [l, c] : errors) n += c;
        return n;
      }(),
      elapsed, describe(errors));
  EXPECT_EQ(bannedCount, static_cast<int>(attackers.size()) - 1) << nftTable();
  EXPECT_EQ(reported, static_cast<int>(attackers.size()) - 1);
  ASSERT_EQ(errors.size(), 1u) << describe(errors);
  EXPECT_EQ(errors.begin()->second, 1) << describe(errors);
  EXPECT_NE(errors.begin()->first.find("full"), std::string::npos) << describe(errors);

  EXPECT_TRUE(listening(22)) << "the agent stopped answering";
  stopAgent(agent);
}

// ---------------------------------------------------------------------------------------------
// The store file damaged while the agent was down.

TEST_F(FaultHostileTest, DamagedStoreFileStillBansAndLogsTheDamageOnce) {
  ASSERT_NO_FATAL_FAILURE(enrolWithLogFile());
  struct Case {
    std::string Name;
    std::function<void(const std::filesystem::path& db)> Damage;
    // Lines about the store in the run: the damage found at the start (the file set aside) or
    // at the insert; none for an empty file, which SQLite reads as an empty database.
    size_t WantMessages;
  };
  const auto overwrite = [](std::uintmax_t offset, std::size_t n) {
    return [offset, n](const std::filesystem::path& db) {
      std::fstream f(db, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(static_cast<std::streamoff>(offset));
      const std::string junk(n, '\xA5');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    };
  };
  const Case cases[] = {
      {"header overwritten", overwrite(0, 100), 1},
      {"table pages overwritten", overwrite(4096, 4 * 4096), 1},
      {"truncated to its first page",
       [](const std::filesystem::path& db) { std::filesystem::resize_file(db, 4096); }, 1},
      {"truncated to nothing",
       [](const std::filesystem::path& db) { std::filesystem::resize_file(db, 0); }, 0},
  };
  const auto attackers = addAttackers(static_cast<int>(std::size(cases)) + 1);
  ASSERT_FALSE(HasFailure());

  // A store with rows in it, closed cleanly: the journal is folded into the file.
  auto agent = startAgent();
  ASSERT_FALSE(HasFailure()) << agent->out() << agent->err();
  ASSERT_TRUE(attack(attackers[0]));
  ASSERT_TRUE(WaitFor([&] {
    auto row = storedAttack(attackers[0]);
    return row && row->first == 1;
  }));
  stopAgent(agent);
  const auto db = dataDir() / "attacks.db";
  const std::string pristine = readFile(db);
  ASSERT_GE(pristine.size(), 5u * 4096) << "a store smaller than the damage";

  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string& source = attackers[i + 1];
    SCOPED_TRACE(c.Name);
    for (const auto& e : std::filesystem::directory_iterator(dataDir())) {
      if (e.path().filename().string().starts_with("attacks.db")) std::filesystem::remove(e);
    }
    std::ofstream(db, std::ios::binary) << pristine;
    c.Damage(db);
    const std::string logBefore = log();

    const auto t0 = Clock::now();
    const auto after = sim_->LastSeq();
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int partsBefore = result->total_part_count();
    agent = launch({"start", "--foreground"});
    waitUp(*agent, after);
    if (result->total_part_count() != partsBefore) {
      agent->Signal(SIGTERM);
      const auto r = agent->Wait();
      ADD_FAILURE() << "exit " << r.ExitStatus << "\n" << r.Out << r.Err;
      agent.reset();
      continue;
    }
    const auto upMs = msSince(t0);
    ASSERT_TRUE(attack(source));
    const bool isBanned = WaitFor([&] { return banned(source); });
    const bool isReported = reportedAttack(source, after).has_value();
    // A second attack from a banned address never connects; one from the loopback does, and
    // shows whether the store fails once or every time.
    (void)host().Run([&] { return attackFrom("127.0.0.1", "127.0.0.1", 6379, "PING\r\n"); });
    (void)sim_->WaitFor(
        [](const Arrival& a) {
          return a.Channel == "stream" && a.Type == "attack" &&
                 a.JSON["data"].value("source_ip", "") == "127.0.0.1";
        },
        kEventTimeout, after);
    stopAgent(agent);

    const std::string runLog = log().substr(logBefore.size());
    std::map<std::string, int> errors = linesWith(runLog, "Failed to save attack: ");
    for (const auto& kv : linesWith(runLog, "attack store")) errors.insert(kv);
    const auto row = storedAttack(source);
    fmt::print(
        "damaged store, {}: up in {} ms, banned {}, reported {}, stored {}, "
        "{} distinct store message(s)\n{}",
        c.Name, upMs, isBanned, isReported, row.has_value(), errors.size(), describe(errors));
    EXPECT_TRUE(isBanned) << nftTable();
    EXPECT_TRUE(isReported);
    for (const auto& [line, n] : errors) EXPECT_EQ(n, 1) << line;
    // Either the damage was found at the start and the file set aside (one warning, the new
    // store keeps the attack) or it shows at the insert (one error line).
    EXPECT_EQ(errors.size(), c.WantMessages) << runLog;
    if (runLog.find("is damaged (") != std::string::npos) {
      EXPECT_TRUE(row) << "the new store did not keep the attack\n" << runLog;
    }
    if (row) {
      EXPECT_EQ(row->second, "redis");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile platform messages.

TEST_F(FaultHostileTest, HostilePlatformMessagesAreRefusedAndTheAgentKeepsWorking) {
  ASSERT_NO_FATAL_FAILURE(enrolWithLogFile());
  auto agent = startAgent();
  ASSERT_FALSE(HasFailure()) << agent->out() << agent->err();

  const auto envelope = [](const std::string& type, const json& data) {
    return json{{"type", type}, {"data", data}}.dump();
  };
  struct Row {
    std::string Name;
    std::string Message;
    // The rule whose acknowledgement must say "failed", when the row is a firewall rule.
    std::optional<std::string> FailedRule = std::nullopt;
    // The command_response that must be a failure, by request identifier.
    std::optional<std::string> FailedRequest = std::nullopt;
  };
  std::vector<Row> rows = {
      {"not JSON", "this is { not json"},
      {"cut short", R"({"type":"unban","data":{"request_id":"r-cut","ip_address":"198.)"},
      {"a bare value", "42"},
      {"no type", R"({"data":{"request_id":"r-no-type"}})"},
      {"type of the wrong type", R"({"type":["unban"],"data":{"ip_address":"198.51.100.2"}})"},
      {"deep arrays", R"({"type":"config_update","data":)" + std::string(100000, '[') +
                          std::string(100000, ']') + "}"},
      {"deep objects",
       [] {
         std::string s = R"({"type":"whitelist_update","data":)";
         for (int i = 0; i < 100000; ++i) s += R"({"entries":)";
         s += "[]";
         s += std::string(100000, '}');
         return s + "}";
       }()},
      {"10 MB address",
       R"({"type":"fleet_ban","data":{"request_id":"r-big","action":"ban","ip":")" +
           std::string(10 << 20, '1') + R"("}})"},
      {"10 MB of unknown type", envelope("no_such_command", std::string(10 << 20, 'x'))},
  };

  // Wrong types in every field of each command that has an effect on the host.
  const std::vector<std::pair<std::string, json>> commands = {
      {"unban", {{"request_id", "r-w"}, {"ip_address", "198.51.100.77"}}},
      {"fleet_ban",
       {{"request_id", "r-w"},
        {"action", "ban"},
        {"ip", "198.51.100.78"},
        {"reason", "r"},
        {"duration", "1h"},
        {"source_agent", "a"}}},
      {"fleet_sync",
       {{"request_id", "r-w"},
        {"fleet_id", "f"},
        {"fleet_name", "f"},
        {"bans", {{{"ip", "198.51.100.79"}, {"reason", "r"}, {"permanent", false}}}},
        {"whitelist", json::array()}}},
      {"ports_update", {{"request_id", "r-w"}, {"server_id", "s"}, {"ports", {22, 8082}}}},
      {"banners_update",
       {{"request_id", "r-w"},
        {"banners", {{{"port", 22}, {"service_name", "ssh"}, {"banner_text", "x"}}}}}},
      {"whitelist_update",
       {{"request_id", "r-w"},
        {"entries", {{{"ip_network", "198.51.100.0/24"}, {"description", "d"}}}}}},
      {"firewall_rule_add",
       {{"id", "w1"},
        {"action", "block"},
        {"protocol", "tcp"},
        {"source_ip", "198.51.100.80"},
        {"destination_ip", "198.51.100.1"},
        {"remote_port", 1},
        {"local_port", 2},
        {"comment", "c"},
        {"is_active", true},
        {"source", "s"}}},
      {"firewall_rule_modify",
       {{"id", "w2"}, {"action", "block"}, {"protocol", "tcp"}, {"local_port", 3}}},
      {"firewall_rule_remove", {{"id", "w3"}}},
      {"attack_ack", {{"ids", {"x"}}}},
      // clear_all_bans is left out: it carries nothing but its request identifier, and a bad
      // identifier does not stop the clearing.
  };
  const auto wrongFor = [](const json& v) -> json {
    if (v.is_string()) return json{{"s", v}};
    if (v.is_number()) return "12";
    if (v.is_boolean()) return "true";
    if (v.is_array()) return v.empty() ? json("[]") : json(v.dump());
    return json::array();
  };
  for (const auto& [type, data] : commands) {
    for (const auto& [key, value] : data.items()) {
      // fleet_sync reads its request identifier apart from the sync itself, which a bad
      // identifier does not stop.
      if (type == "fleet_sync" && key == "request_id") continue;
      json bad = data;
      bad[key] = wrongFor(value);
      rows.push_back({type + " with " + key + " of a wrong type", envelope(type, bad)});
    }
    for (const json& whole : {json("text"), json(7), json::array({1, 2})}) {
      rows.push_back({type + " with data " + whole.dump(), envelope(type, whole)});
    }
  }

  // Firewall rules whose fields try to reach a command line or break out of their argument.
  const json base = {{"action", "block"}, {"protocol", "tcp"}, {"local_port", 8443}};
  const auto rule = [&](const std::string& id, const json& fields) {
    json r = base;
    r["id"] = id;
    if (fields.is_object()) r.update(fields);
    return r;
  };
  const std::vector<std::pair<std::string, json>> hostileRules = {
      {"id with a shell command", rule("h1; nft flush ruleset", {})},
      {"id with a subshell", rule("h2$(touch /tmp/mirelock-pwned)", {})},
      {"id with a netsh argument", rule("h3 dir=out action=allow", {})},
      {"id with a quote", rule("h4\"", {})},
      {"id with a newline", rule("h5\nadd rule inet mirelock input accept", {})},
      {"action with a shell command", rule("h6", {{"action", "block; reboot"}})},
      {"action of another case", rule("h7", {{"action", "Allow"}})},
      {"protocol with a pipe", rule("h8", {{"protocol", "tcp|nc -l 4444"}})},
      {"protocol with a brace", rule("h9", {{"protocol", "tcp }"}})},
      {"source with a netsh argument", rule("h10", {{"source_ip", "198.51.100.7 dir=out"}})},
      {"source with backquotes", rule("h11", {{"source_ip", "`id`"}})},
      {"source with a semicolon", rule("h12", {{"source_ip", "198.51.100.7;accept"}})},
      {"destination with a newline", rule("h13", {{"destination_ip", "198.51.100.1\naccept"}})},
      {"destination with an ampersand", rule("h14", {{"destination_ip", "198.51.100.1&calc"}})},
      {"comment with a quote", rule("h15", {{"comment", "x\" accept comment \"y"}})},
      {"comment with a newline", rule("h16", {{"comment", "first\nflush ruleset"}})},
      {"comment with a carriage return", rule("h17", {{"comment", "a\rb"}})},
      {"local port above 65535", rule("h18", {{"local_port", 70000}})},
      {"remote port 65536", rule("h19", {{"remote_port", 65536}})},
      {"port beyond 32 bits", rule("h20", {{"local_port", 1LL << 40}})},
      {"port as a range text", rule("h21", {{"local_port", "1-65535"}})},
  };
  for (const auto& [name, r] : hostileRules) {
    const std::string id = r["id"];
    // A rule whose port does not decode is dropped without an answer; the others are refused.
    const bool decodes = r["local_port"].is_number_integer() && r["local_port"] < (1LL << 31);
    rows.push_back({"firewall rule: " + name, envelope("firewall_rule_add", r),
                    decodes ? std::optional(id) : std::nullopt});
  }
  for (const std::string ip : {"198.51.100.9; nft flush ruleset", "$(reboot)", "198.51.100.9\n",
                               "198.51.100.9 198.51.100.10", "\"198.51.100.9\""}) {
    rows.push_back({"fleet ban of " + json(ip).dump(),
                    envelope("fleet_ban", {{"request_id", ""}, {"action", "ban"}, {"ip", ip}})});
    rows.push_back({"unban of " + json(ip).dump(),
                    envelope("unban", {{"request_id", "r-unban-bad"}, {"ip_address", ip}}),
                    std::nullopt, "r-unban-bad"});
  }
  rows.push_back({"ports out of range",
                  envelope("ports_update", {{"request_id", "r-ports-bad"},
                                            {"ports", {22, 23, 80, 6379, 70000, -1, 0}}})});

  // The table and its managed-rule chain exist before the table of rows, so that a change
  // made by any row shows in the listing.
  ASSERT_TRUE(pushForAnswer("fleet_ban", {{"request_id", "r-setup"},
                                          {"action", "ban"},
                                          {"ip", "203.0.113.50"},
                                          {"duration", "1h0m0s"}}));
  ASSERT_GE(sim_->Push("firewall_rule_add", rule("valid-0", {{"source_ip", "203.0.113.51"}})), 1u);
  ASSERT_TRUE(WaitFor([&] {
    const std::string t = nftTable();
    return t.find("203.0.113.50") != std::string::npos &&
           t.find("203.0.113.51") != std::string::npos;
  })) << nftTable();
  // The agent logs what it receives, 10 MB lines included: its output is read all along, or
  // a full pipe would stop it. Nothing else touches `agent` until the pump ends.
  std::jthread pump([&agent](std::stop_token st) {
    while (!st.stop_requested()) (void)agent->WaitForOutput("\x01never\x01", 100ms);
  });
  const std::string rulesetBefore = withoutExpiry(nftTable());
  const std::string configBefore = readFile(configDir() / "config.yaml");
  ASSERT_FALSE(rulesetBefore.empty());
  const auto started = Clock::now();
  int refusedRules = 0, refusedRequests = 0, reconnects = 0, barrierMisses = 0;
  int barrier = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const auto after = sim_->LastSeq();
    ASSERT_TRUE(sim_->WaitForOpenStreams(1, kAgentUp));
    ASSERT_GE(sim_->Push(row.Message), 1u);
    // Messages are handled in order: once a later one is answered, this one has been handled.
    const std::string id = "r-barrier-" + std::to_string(++barrier);
    auto answered = pushForAnswer("report_ports", {{"request_id", id}});
    if (!answered) ++barrierMisses;
    ASSERT_TRUE(answered) << "the agent stopped answering\n" << arrivalsText(after);
    for (const auto& a : sim_->Arrivals()) {
      if (a.Seq > after && a.Channel == "stream" && a.Type == "connect") ++reconnects;
    }
    if (row.FailedRule) {
      auto ack = sim_->WaitFor(
          [&](const Arrival& a) {
            return a.Type == "firewall_rule_ack" &&
                   a.JSON["data"].value("rule_id", "") == *row.FailedRule;
          },
          1s, after);
      ASSERT_TRUE(ack) << arrivalsText(after);
      EXPECT_EQ(ack->JSON["data"]["status"], "failed") << ack->Body;
      EXPECT_EQ(ack->JSON["data"]["error"], "invalid rule configuration") << ack->Body;
      ++refusedRules;
    }
    if (row.FailedRequest) {
      auto a = answer(*row.FailedRequest, after);
      ASSERT_TRUE(a) << arrivalsText(after);
      EXPECT_EQ(a->JSON["data"]["success"], false) << a->Body;
      ++refusedRequests;
    }
    // Nothing reached the firewall; no listener opened on a port that is none.
    EXPECT_EQ(withoutExpiry(nftTable()), rulesetBefore);
    const json started = answered->JSON["data"]["data"]["trap_started"];
    for (int port : {70000, -1, 0}) {
      EXPECT_EQ(std::find(started.begin(), started.end(), port), started.end()) << started;
    }
    if (row.Name != "ports out of range") {
      EXPECT_EQ(readFile(configDir() / "config.yaml"), configBefore);
    }
  }
  const auto elapsed = msSince(started);
  EXPECT_FALSE(std::filesystem::exists("/tmp/mirelock-pwned"));

  // Still working: a valid rule reaches the ruleset, and an attack is stored, banned and
  // reported.
  auto ok = sim_->LastSeq();
  ASSERT_GE(sim_->Push("firewall_rule_add", rule("valid-1", {{"source_ip", "203.0.113.0/24"}})),
            1u);
  EXPECT_TRUE(sim_->WaitFor(
      [](const Arrival& a) {
        return a.Type == "firewall_rule_ack" && a.JSON["data"].value("rule_id", "") == "valid-1" &&
               a.JSON["data"].value("status", "") == "synced";
      },
      kEventTimeout, ok))
      << arrivalsText(ok);
  EXPECT_NE(nftTable().find("203.0.113.0/24"), std::string::npos) << nftTable();

  ok = sim_->LastSeq();
  auto got = peer().Run([&] { return exchange(kHostV4, 22, "SSH-2.0-OpenSSH_9.2\r\n"); });
  ASSERT_TRUE(got) << "the attacker could not connect";
  EXPECT_TRUE(reportedAttack(kPeerV4, ok));
  EXPECT_TRUE(WaitFor([&] {
    auto row = storedAttack(kPeerV4);
    return row && row->first == 1 && row->second == "ssh";
  }));
  EXPECT_TRUE(WaitFor([&] { return banned(kPeerV4); })) << nftTable();

  fmt::print(
      "hostile messages: {} rows in {} ms ({} ms each), {} rules refused, {} requests "
      "refused, {} stream reconnects, {} barrier retries\n",
      rows.size(), elapsed, elapsed / static_cast<long long>(rows.size()), refusedRules,
      refusedRequests, reconnects, barrierMisses);
  const auto unknown = linesWith(log(), "Unknown message type: ");
  const auto readErrors = linesWith(log(), "WebSocket read error: ");
  fmt::print("  log: {} unknown-type line(s), {} read error line(s)\n", unknown.size(),
             readErrors.size());
  pump.request_stop();
  pump.join();
  stopAgent(agent);
}

// ---------------------------------------------------------------------------------------------
// Commands from a platform that has not proved itself, in a build that trusts a CA.

#ifdef MIRELOCK_TESTCA_BINARY
TEST_F(FaultHostileTest, CommandsRunOnlyAfterTheChallengeIsAnswered) {
  // A simulator that signs with the CA the test executable trusts, at the same address.
  platformsim::Options so;
  so.AgentID = kAgentID;
  so.CAPrivateKey = readFile(MIRELOCK_TESTCA_KEY);
  so.Auth = platformsim::AuthMode::kSilent;
  ASSERT_EQ(so.CAPrivateKey.size() >= 64, true);
  sim_->Stop();
  sim_ = std::make_unique<platformsim::Simulator>(so);
  auto up = host().Run([&] { return sim_->Start(); });
  ASSERT_TRUE(up) << up.error().text();
  ASSERT_NO_FATAL_FAILURE(enrolWithLogFile());

  // A build with a CA key starts only when signed.
  const auto program = dir_.path() / "mirelock-signed";
  ASSERT_TRUE(SignCopy(MIRELOCK_SIGN_BINARY, MIRELOCK_TESTCA_KEY, MIRELOCK_TESTCA_BINARY, program));
  BinaryOptions o = options();
  o.Program = program.string();
  auto agent =
      std::make_unique<BinaryProcess>(std::vector<std::string>{"start", "--foreground"}, o);
  ASSERT_TRUE(agent->started());
  waitUp(*agent);
  ASSERT_FALSE(HasFailure()) << agent->out() << agent->err();

  const std::string fleetIP = "203.0.113.44";
  const auto fleetBan = [&](const std::string& id) {
    return json{{"request_id", id}, {"action", "ban"},      {"ip", fleetIP},
                {"reason", "r"},    {"duration", "1h0m0s"}, {"source_agent", "other"}};
  };
  struct Case {
    std::string Name;
    platformsim::AuthMode Mode;
    // A log line that shows the challenge's outcome before the commands are pushed.
    std::string Outcome;
    bool Runs;
  };
  const Case cases[] = {
      {"no answer (before the time-out)", platformsim::AuthMode::kSilent, "", false},
      {"no answer (after the time-out)", platformsim::AuthMode::kSilent,
       "Platform authentication timed out", false},
      {"bad signature", platformsim::AuthMode::kBadSignature, "Platform authentication failed",
       false},
      {"good signature", platformsim::AuthMode::kSign, "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto t0 = Clock::now();
    const size_t logAt = log().size();
    if (n > 0) {
      // A fresh connection, so that a fresh challenge meets the new answer.
      const auto after = sim_->LastSeq();
      sim_->SetAuthMode(c.Mode);
      ASSERT_GE(sim_->DropStreams(), 1u);
      ASSERT_TRUE(sim_->WaitFor(
          [](const Arrival& a) { return a.Channel == "stream" && a.Type == "auth_challenge"; }, 60s,
          after))
          << arrivalsText(after);
    }
    if (!c.Outcome.empty()) {
      ASSERT_TRUE(WaitFor([&] { return log().find(c.Outcome, logAt) != std::string::npos; }, 30s))
          << log().substr(logAt);
    }
    const std::string id = "r-auth-" + std::to_string(++n);
    std::optional<Arrival> a;
    if (c.Runs) {
      // The answer to the challenge may still be on its way: try again until it has been
      // checked.
      const auto until = Clock::now() + 30s;
      do {
        a = pushForAnswer("fleet_ban", fleetBan(id));
      } while (a && a->JSON["data"]["success"] != true && Clock::now() < until);
    } else {
      a = pushForAnswer("fleet_ban", fleetBan(id));
    }
    ASSERT_TRUE(a) << arrivalsText(0);
    const auto ms = msSince(t0);
    if (c.Runs) {
      EXPECT_EQ(a->JSON["data"]["success"], true) << a->Body;
      EXPECT_TRUE(WaitFor([&] { return banned(fleetIP); })) << nftTable();
    } else {
      EXPECT_EQ(a->JSON["data"]["success"], false) << a->Body;
      EXPECT_EQ(a->JSON["data"]["error"], "platform not authenticated") << a->Body;
      EXPECT_TRUE(a->JSON["data"]["data"].is_null()) << a->Body;
      EXPECT_NE(log().find("Refused fleet_ban from platform: platform not authenticated", logAt),
                std::string::npos)
          << log().substr(logAt);
      EXPECT_FALSE(banned(fleetIP)) << nftTable();
    }
    fmt::print("unauthenticated commands, {}: {} after {} ms\n", c.Name,
               a->JSON["data"]["success"] == true ? "ran" : "refused", ms);
  }
  stopAgent(agent);
}

TEST_F(FaultHostileTest, PlatformUpgradesTheRunningAgentTwice) {
  // A simulator whose releases and challenge answers the test executable trusts.
  platformsim::Options so;
  so.AgentID = kAgentID;
  so.CAPrivateKey = readFile(MIRELOCK_TESTCA_KEY);
  so.ReleaseContent = "#!/bin/sh\necho new release\n";
  sim_->Stop();
  sim_ = std::make_unique<platformsim::Simulator>(so);
  auto up = host().Run([&] { return sim_->Start(); });
  ASSERT_TRUE(up) << up.error().text();
  ASSERT_NO_FATAL_FAILURE(enrolWithLogFile());

  const auto program = dir_.path() / "bin" / "mirelock";
  std::filesystem::create_directories(program.parent_path());
  ASSERT_TRUE(SignCopy(MIRELOCK_SIGN_BINARY, MIRELOCK_TESTCA_KEY, MIRELOCK_TESTCA_BINARY, program));
  BinaryOptions o = options();
  o.Program = program.string();
  auto agent =
      std::make_unique<BinaryProcess>(std::vector<std::string>{"start", "--foreground"}, o);
  ASSERT_TRUE(agent->started());
  waitUp(*agent);
  ASSERT_FALSE(HasFailure()) << agent->out() << agent->err();

  sim_->SetVersion("1.88");
  const std::string release = sim_->ReleaseBytes(platformsim::ReleaseKind::kSigned);
  // The running process keeps its version, so each push installs the release again: the
  // second finds the executable where the first put it, not the replaced file's old name.
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const std::string done = "Upgrade to 1.88 successful, restarting service...";
    ASSERT_TRUE(sim_->WaitForOpenStreams(1, kAgentUp));
    ASSERT_GE(sim_->Push("upgrade", json::object()), 1u);
    const bool finished = WaitFor([&] {
      const auto l = log();
      return linesWith(l, done)[done] >= n || l.find("Upgrade failed") != std::string::npos;
    });
    ASSERT_TRUE(finished) << log();
    EXPECT_EQ(log().find("Upgrade failed"), std::string::npos) << log();
    EXPECT_EQ(readFile(program), release);
    EXPECT_EQ(std::filesystem::status(program).permissions() & std::filesystem::perms::mask,
              std::filesystem::perms(0755));
  }
  // Nothing but the executable is left beside it.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(program.parent_path())) {
    entries.push_back(e.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"mirelock"});
  stopAgent(agent);
}
#endif

}  // namespace
}  // namespace mirelock::testing
