/*
 * Reads and writes the agent's YAML configuration and locates the files kept beside it. Parse
 * loads text with yaml-cpp and first runs a source check that rejects shapes yaml-cpp tolerates in
 * cut-short files. It then walks the node tree into a Config with typed readers that fail with the
 * line and dotted key. Marshal writes the same layout back, quoting any text that would not read
 * back as itself. Load, LoadForUpdate and LockForUpdate differ in how a missing file is treated,
 * SetValue applies edits by dotted key, and ResolvePorts turns a ports section into the final port
 * list.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <set>
#include <string>

#include "config/endpoints.h"
#include "platform/paths.h"

namespace mirelock::config {
namespace {

using core::Error;
using core::Errorf;
using core::Fail;
using core::Result;
using core::Status;

// ---- Reading -------------------------------------------------------------------------------

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// Builds the message shape every reader failure uses: the node's 1-based line, the dotted key
// path, then what went wrong.
Error fieldError(const YAML::Node& n, std::string_view key, std::string_view what) {
  return Errorf("line {}: {}: {}", lineOf(n), key, what);
}

// Quoted scalars (and ones tagged !!str) are text whatever they look like.
bool isQuoted(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"; }

bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isDigitOrUnderscore(char c) { return isDigit(c) || c == '_'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether a plain scalar reads as a number in YAML (ints in decimal, hex, octal or binary,
// floats with fraction or exponent, infinities and NaN).
bool isYamlNumber(std::string_view s) {
  // NaN is checked before the sign is stripped, so "-.nan" is not a number while "-.inf" is.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  // A radix prefix needs at least one digit after it: "0x1F" is a number and "0x1G" is not, while
  // "0x" alone falls through to the decimal check, where the 'x' makes it fail.
  if (s.size() > 2 && s[0] == '0') {
    const std::string_view rest = s.substr(2);
    if (s[1] == 'x') return allOf(rest, isHexDigit);
    if (s[1] == 'o') return allOf(rest, [](char c) { return c >= '0' && c <= '7'; });
    if (s[1] == 'b') return allOf(rest, [](char c) { return c == '0' || c == '1'; });
  }
  // [digits][.digits][(e|E)[sign]digits] with at least one digit in the mantissa.
  size_t i = 0;
  // Underscores are skipped between digits but only digits count, so "_" or "._" has no mantissa
  // and is not a number, while "1_000" is.
  size_t mantissaDigits = 0;
  while (i < s.size() && isDigitOrUnderscore(s[i])) mantissaDigits += isDigit(s[i++]);
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && isDigitOrUnderscore(s[i])) mantissaDigits += isDigit(s[i++]);
  }
  if (mantissaDigits == 0) return false;
  // An exponent marker must be followed by digits, optionally signed: "1e5" and "1E-5" pass, while
  // "1e" and "1e+" fail.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i == s.size()) return false;
    while (i < s.size() && isDigit(s[i])) i++;
  }
  // Any character left over, such as the 'x' in "12x", means the text is not a number.
  return i == s.size();
}

// A null value reads as empty text; mappings and lists are refused.
Result<std::string> readText(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return std::string();
  if (!n.IsScalar()) return Fail(fieldError(n, key, "expected text"));
  return n.Scalar();
}

// Null reads as false; any scalar other than the listed words fails, with the text quoted back in
// the message.
Result<bool> readBool(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return false;
  if (n.IsScalar()) {
    const std::string& s = n.Scalar();
    if (!isQuoted(n)) {
      if (s == "true" || s == "True" || s == "TRUE") return true;
      if (s == "false" || s == "False" || s == "FALSE") return false;
    }
    // The older YAML words for booleans, accepted for a boolean key only.
    for (const char* w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
      if (s == w) return true;
    }
    for (const char* w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
      if (s == w) return false;
    }
    return Fail(fieldError(n, key, fmt::format("cannot read \"{}\" as true or false", s)));
  }
  return Fail(fieldError(n, key, "expected true or false"));
}

// Parses by hand so that only plain YAML integers pass: quoted text, floats and stray characters
// all fail, and null reads as 0.
Result<int> readInt(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return 0;
  if (!n.IsScalar()) return Fail(fieldError(n, key, "expected an integer"));
  const std::string& text = n.Scalar();
  auto bad = [&] {
    return Fail(fieldError(n, key, fmt::format("cannot read \"{}\" as an integer", text)));
  };
  // Quoted digits are text, so a quoted "8080" is refused rather than converted.
  if (isQuoted(n)) return bad();
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The prefix is looked for after the sign, so "-0x10" gives -16; it needs a digit after it, so
  // "0x" stays decimal and fails on the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return bad();
  int64_t v = 0;
  for (char c : s) {
    int d = isDigit(c)               ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : 99;
    // Any other character maps to 99, above every base, so one check covers both bad characters
    // and digits too large for the base, such as '8' in octal.
    if (d >= base) return bad();
    v = v * base + d;
    // The bound is checked at each step so the 64-bit value cannot overflow on long input; it
    // allows one past INT32_MAX so that "-2147483648" can be read before negation.
    if (v > int64_t{INT32_MAX} + 1) return bad();
  }
  if (neg) v = -v;
  // After the sign is applied, "2147483648" fails here while "-2147483648" passes as INT32_MIN.
  if (v > INT32_MAX || v < INT32_MIN) return bad();
  return static_cast<int>(v);
}

// Each item is read as an integer under the list's key, and the first bad item fails the whole
// list.
Result<std::vector<int>> readIntList(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return std::vector<int>();
  if (!n.IsSequence()) return Fail(fieldError(n, key, "expected a list of integers"));
  std::vector<int> out;
  for (const auto& item : n) {
    auto v = readInt(item, key);
    if (!v) return Fail(v.error());
    out.push_back(*v);
  }
  return out;
}

// Null reads as zero. A bare number such as 30 is refused, so a unit must be written; a quoted
// "30" skips that check and goes straight to core::ParseDuration.
Result<core::Duration> readDuration(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return core::Duration{0};
  if (!n.IsScalar()) return Fail(fieldError(n, key, "expected a duration"));
  const std::string& s = n.Scalar();
  if (!isQuoted(n) && isYamlNumber(s)) {
    return Fail(fieldError(
        n, key,
        fmt::format("{} is a bare number, not a duration (write it with a unit, such as {}s)", s,
                    s)));
  }
  auto d = core::ParseDuration(s);
  // The parser's own message is kept, with the line and key put in front of it.
  if (!d) return Fail(fieldError(n, key, d.error().text()));
  return *d;
}

// Calls visit(key, value) for each entry of a mapping (null reads as an empty mapping);
// fails on a key given twice. Keys that are not text are skipped.
template <typename Visit>
Status forEachEntry(const YAML::Node& n, std::string_view where, Visit visit) {
  // An empty where means the document root, which gets its own message without a key.
  if (n.IsNull()) return {};
  if (!n.IsMap()) {
    return Fail(where.empty() ? Errorf("line {}: expected a mapping of settings", lineOf(n))
                              : fieldError(n, where, "expected a mapping"));
  }
  std::set<std::string> seen;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    // The line reported is that of the second occurrence of the key.
    if (!seen.insert(key).second) {
      return Fail(Errorf("line {}: mapping key \"{}\" already defined", lineOf(kv.first), key));
    }
    if (auto st = visit(key, kv.second); !st) return st;
  }
  return {};
}

// Assigns a successfully read value, or passes the error on.
template <typename T>
Status assign(T& field, Result<T> r) {
  if (!r) return Fail(r.error());
  field = std::move(*r);
  return {};
}

// Unknown keys in this section are accepted and ignored, as in every section reader below; a key
// given twice still fails in forEachEntry.
Status readPorts(const YAML::Node& n, PortsConfig& p) {
  return forEachEntry(n, "ports", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "profile") return assign(p.Profile, readText(v, "ports.profile"));
    if (k == "custom") return assign(p.Custom, readIntList(v, "ports.custom"));
    if (k == "exclude") return assign(p.Exclude, readIntList(v, "ports.exclude"));
    return {};
  });
}

// max_response_bytes takes any int that readInt accepts, negative ones included; no range is
// applied here.
Status readTarpit(const YAML::Node& n, TarpitConfig& t) {
  return forEachEntry(n, "tarpit", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "enabled") return assign(t.Enabled, readBool(v, "tarpit.enabled"));
    if (k == "delay") return assign(t.Delay, readDuration(v, "tarpit.delay"));
    if (k == "max_response_bytes") {
      return assign(t.MaxResponseBytes, readInt(v, "tarpit.max_response_bytes"));
    }
    return {};
  });
}

Status readBan(const YAML::Node& n, BanConfig& b) {
  return forEachEntry(n, "ban", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "duration") return assign(b.Duration, readDuration(v, "ban.duration"));
    if (k == "backend") return assign(b.Backend, readText(v, "ban.backend"));
    return {};
  });
}

Status readLogging(const YAML::Node& n, LoggingConfig& l) {
  return forEachEntry(n, "logging", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "level") return assign(l.Level, readText(v, "logging.level"));
    if (k == "file") return assign(l.File, readText(v, "logging.file"));
    return {};
  });
}

Status readCloud(const YAML::Node& n, CloudConfig& c) {
  return forEachEntry(n, "cloud", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "api_url") return assign(c.APIURL, readText(v, "cloud.api_url"));
    if (k == "receiver_url") return assign(c.ReceiverURL, readText(v, "cloud.receiver_url"));
    return {};
  });
}

// yaml-cpp accepts two shapes that YAML rejects and that a file cut short shows: a line
// with no ':' inside a block mapping (read as a key with an empty value) and a quoted scalar
// left open by the end of the file (read as if closed there). Both are found by looking at the
// source text where each node starts. Two valid forms have keys without a ':' after them and
// are left alone: an entry of a flow mapping ({a: 1, b}; a flow mapping cut short lacks its
// '}', which yaml-cpp refuses itself) and an explicit key ("? key" with ": value" below it).

// Whether the quoted scalar opening at src[pos] is closed; *end is the offset after it.
bool quoteClosed(std::string_view src, size_t pos, size_t* end) {
  const char q = src[pos];
  for (size_t i = pos + 1; i < src.size(); ++i) {
    // Inside double quotes a backslash skips the next character, so an escaped quote does not
    // close the scalar; inside single quotes a doubled quote is skipped the same way.
    if (q == '"' && src[i] == '\\') {
      ++i;
    } else if (src[i] == q) {
      if (q == '\'' && i + 1 < src.size() && src[i + 1] == '\'') {
        ++i;  // '' is a quote inside single quotes
        continue;
      }
      *end = i + 1;
      return true;
    }
  }
  return false;
}

// Whether the key starting at src[pos] follows a '?' indicator: "? key", or a '?' alone on a
// line above it. A '?' that ends a text ("what?", "# why ?") is not one.
bool explicitKey(std::string_view src, size_t pos) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = pos;
  bool newline = false;
  // Walks back from the key over blanks and line ends to the nearest other character, noting
  // whether a line end was crossed.
  while (i > 0 && (blank(src[i - 1]) || src[i - 1] == '\n' || src[i - 1] == '\r')) {
    newline = newline || src[i - 1] == '\n';
    --i;
  }
  // If nothing blank sits directly before the key, any '?' there is glued to it, as in "what?key",
  // and is not an indicator.
  if (i == pos || i == 0 || src[i - 1] != '?') return false;
  size_t j = i - 1;  // at the '?'
  // On the same line, the '?' must start the text or follow a blank: in "? key" it does, while in
  // "what? key" the 't' before it rules it out.
  if (!newline) return j == 0 || blank(src[j - 1]) || src[j - 1] == '\n';
  // Across a line end the '?' must be the first thing on its line (after "- " in a list).
  while (j > 0 && (blank(src[j - 1]) || src[j - 1] == '-')) --j;
  return j == 0 || src[j - 1] == '\n';
}

// needColon: n is a key of a block mapping, which must be followed by ':' unless it is explicit.
Status checkScalarSource(const YAML::Node& n, std::string_view src, bool needColon) {
  if (!n.IsScalar()) return {};
  const auto mark = n.Mark();
  // Only scalars whose recorded start lies inside the source are examined; a negative or
  // out-of-range mark is let through.
  if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= src.size()) return {};
  const auto pos = static_cast<size_t>(mark.pos);
  size_t end = pos;
  if (src[pos] == '"' || src[pos] == '\'') {
    if (!quoteClosed(src, pos, &end)) {
      return Fail(Errorf("line {}: end of file inside a quoted scalar", mark.line + 1));
    }
  } else if (src.substr(pos).starts_with(n.Scalar())) {
    end = pos + n.Scalar().size();
  } else {
    return {};  // a form this check does not know (a tag, a block scalar): leave it be
  }
  if (!needColon || explicitKey(src, pos)) return {};
  while (end < src.size() && (src[end] == ' ' || src[end] == '\t')) ++end;
  // Blanks may sit between key and colon, so "key : 1" passes; a key that reaches the end of the
  // file or is followed by anything else fails, which is how a cut-short line such as "tarpit"
  // alone is caught.
  if (end >= src.size() || src[end] != ':') {
    return Fail(
        Errorf("line {}: could not find expected ':' after \"{}\"", mark.line + 1, n.Scalar()));
  }
  return {};
}

// Aliases make the node graph share nodes, or loop (`a: &x {b: *x}`): each collection is checked
// once, recognised by where it starts in the source, and nesting is bounded.
constexpr int kMaxNesting = 100;

Status checkSource(const YAML::Node& n, std::string_view src, std::set<std::pair<int, int>>& seen,
                   int depth) {
  // Scalars anywhere other than a mapping key are checked only for an unclosed quote, since
  // needColon is false for them.
  if (!n.IsMap() && !n.IsSequence()) return checkScalarSource(n, src, false);
  // Recursion stops with an error past kMaxNesting levels below the root.
  if (depth > kMaxNesting) {
    return Fail(Errorf("line {}: nesting deeper than {} levels", n.Mark().line + 1, kMaxNesting));
  }
  // Keyed by start offset and node type, so a node reached again through an alias is walked once,
  // and an alias loop ends.
  if (n.Mark().pos >= 0 && !seen.emplace(n.Mark().pos, static_cast<int>(n.Type())).second) {
    return {};
  }
  // Only block mapping keys need a following ':'; flow-mapping keys such as b in {a: 1, b} are
  // valid without one.
  const bool blockMap = n.IsMap() && n.Style() != YAML::EmitterStyle::Flow;
  for (const auto& item : n) {
    if (n.IsMap()) {
      if (auto st = checkScalarSource(item.first, src, blockMap); !st) return st;
      if (auto st = checkSource(item.second, src, seen, depth + 1); !st) return st;
    } else if (auto st = checkSource(item, src, seen, depth + 1); !st) {
      return st;
    }
  }
  return {};
}

Status checkSource(const YAML::Node& root, std::string_view src) {
  std::set<std::pair<int, int>> seen;
  return checkSource(root, src, seen, 0);
}

// Starts from Config's default construction, not Default(), so keys absent from the file keep
// those values rather than the defaults; unknown top-level keys are ignored.
Result<Config> parseNode(const YAML::Node& root) {
  Config cfg;
  auto st = forEachEntry(root, "", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "hostname") return assign(cfg.Hostname, readText(v, "hostname"));
    if (k == "ports") return readPorts(v, cfg.Ports);
    if (k == "tarpit") return readTarpit(v, cfg.Tarpit);
    if (k == "ban") return readBan(v, cfg.Ban);
    if (k == "logging") return readLogging(v, cfg.Logging);
    if (k == "cloud") return readCloud(v, cfg.Cloud);
    return {};
  });
  if (!st) return Fail(st.error());
  return cfg;
}

// ---- Writing -------------------------------------------------------------------------------

bool isReservedWord(std::string_view s) {
  // Words a YAML reader takes as a boolean, null, infinity or NaN; plainSafe quotes them so that
  // they read back as text.
  static constexpr std::string_view kWords[] = {
      "true", "True", "TRUE", "false", "False", "FALSE", "yes",  "Yes",   "YES",   "no",  "No",
      "NO",   "on",   "On",   "ON",    "off",   "Off",   "OFF",  "y",     "Y",     "n",   "N",
      "null", "Null", "NULL", "~",     ".inf",  ".Inf",  ".INF", "-.inf", "+.inf", ".nan"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// Whether s can be written as a plain scalar and read back as the same text.
bool plainSafe(std::string_view s) {
  // Empty text, reserved words and anything that reads as a number are quoted, so a hostname "123"
  // is written in quotes and reads back as text.
  if (s.empty() || isReservedWord(s) || isYamlNumber(s)) return false;
  // A leading indicator character would start a different YAML construct, such as a list item,
  // anchor, alias, tag, flow collection, comment or block scalar.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return false;
  }
  // A reader trims edge spaces, and a trailing ':' would turn the line into a key.
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Non-ASCII text goes in quotes: some of it (NEL, U+2028) breaks a plain line, and
    // bytes that are not UTF-8 survive only there.
    if (c < 0x20 || c >= 0x7f) return false;
    // ": " inside text would split it into key and value, and " #" would start a comment; the '#'
    // check never sees index 0, since a leading '#' was refused above.
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && s[i - 1] == ' ') return false;
  }
  return true;
}

// Text that is not plain-safe goes in double quotes with backslash escapes; other control bytes
// and DEL become \xNN, and bytes of 0x80 and above are copied as they are.
std::string text(std::string_view s) {
  if (plainSafe(s)) return std::string(s);
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// An empty list is written inline as []; otherwise each item goes on its own line under the key,
// one level deeper than the section's keys.
void writeList(std::string& out, std::string_view key, const std::vector<int>& items) {
  if (items.empty()) {
    out += fmt::format("    {}: []\n", key);
    return;
  }
  out += fmt::format("    {}:\n", key);
  for (int v : items) out += fmt::format("        - {}\n", v);
}

}  // namespace

// ---- Locations ---------------------------------------------------------------------------

namespace {
// Once set by UseConfigDir, this replaces the platform directory for every path below.
std::optional<std::filesystem::path> chosenConfigDir;
}  // namespace

std::filesystem::path ConfigDir() {
  return chosenConfigDir ? *chosenConfigDir : platform::ConfigDir();
}
void UseConfigDir(std::filesystem::path dir) { chosenConfigDir = std::move(dir); }
std::filesystem::path ConfigPath() { return ConfigDir() / "config.yaml"; }
// The lock file sits next to the config file, as config.yaml.lock.
std::filesystem::path ConfigLockPath() {
  auto p = ConfigPath();
  p += ".lock";
  return p;
}
std::filesystem::path SecretPath() { return ConfigDir() / "secret"; }
std::filesystem::path PidPath() { return ConfigDir() / "mirelock.pid"; }
std::filesystem::path DataDir() { return ConfigDir() / "data"; }
// Unlike the other paths, this one lies inside the data subdirectory.
std::filesystem::path AgentLockPath() { return DataDir() / "agent.lock"; }
std::filesystem::path CVESignaturesPath() { return ConfigDir() / "cve_signatures.json"; }
std::filesystem::path ThreatFeedStatusPath() { return ConfigDir() / "threat_feed_status.json"; }

// Creates the directory with owner-only permissions; each save path below calls it first.
Status EnsureConfigDir() { return platform::CreateDirs(ConfigDir(), platform::kOwnerOnlyDirMode); }

// ---- The configuration file --------------------------------------------------------------

Config Default() {
  // The receiver URL is left empty, and Marshal then omits it.
  Config c;
  c.Ports.Profile = "standard";
  c.Tarpit.Enabled = true;
  c.Tarpit.Delay = std::chrono::seconds(3);
  c.Tarpit.MaxResponseBytes = 1024;
  c.Ban.Duration = std::chrono::hours(24);
  c.Logging.Level = "info";
  c.Cloud.APIURL = PlatformEndpoints().APIURL;
  return c;
}

// The source check runs on the original text because node marks are offsets into it; any yaml-cpp
// or standard exception becomes an error result.
Result<Config> Parse(std::string_view yaml) {
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (auto st = checkSource(root, yaml); !st) return Fail(st.error());
    return parseNode(root);
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

namespace {

// Load, with the missing file told apart by its error identity.
Result<Config> loadFile(bool* missing) {
  // Reads at most kMaxConfigFileBytes. Only a missing file sets *missing; read and parse errors
  // leave it false, so callers can tell them apart.
  const auto path = ConfigPath();
  auto data = platform::ReadFile(path, kMaxConfigFileBytes);
  if (!data) {
    if (core::Is(data.error(), platform::ErrNotExist)) {
      *missing = true;
      return Fail(Errorf("config file not found: {}", path.string()));
    }
    return Fail(Error::Wrap("failed to read config", data.error()));
  }
  auto cfg = Parse(*data);
  if (!cfg) return Fail(Error::Wrap("failed to parse config", cfg.error()));
  return cfg;
}

}  // namespace

// A missing file is an error here like any other.
Result<Config> Load() {
  bool missing = false;
  return loadFile(&missing);
}

// Any failure, including a file that does not parse, yields the defaults.
Config LoadOrDefault() {
  auto cfg = Load();
  return cfg ? *cfg : Default();
}

// A missing file yields the defaults so that a first edit can create it; a file that exists but
// cannot be read or parsed stays an error, so it is never replaced by defaults.
Result<Config> LoadForUpdate() {
  bool missing = false;
  auto cfg = loadFile(&missing);
  if (!cfg && missing) return Default();
  return cfg;
}

Result<LockedConfig> LockForUpdate(const core::Context& ctx) {
  if (auto st = EnsureConfigDir(); !st) {
    return Fail(Error::Wrap("failed to create config directory", st.error()));
  }
  // The lock is taken before loading, and it is moved into the result for the caller to hold while
  // it edits and saves.
  auto lock = platform::LockFile(ctx, ConfigLockPath());
  if (!lock) return Fail(Error::Wrap("failed to lock config", lock.error()));
  auto cfg = LoadForUpdate();
  if (!cfg) {
    return Fail(core::Wrapf(cfg.error(),
                            "refusing to overwrite {} (fix the file or run 'mirelock config "
                            "reset')",
                            ConfigPath().string()));
  }
  return LockedConfig{std::move(*lock), std::move(*cfg)};
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Reads an int the way C's scanf reads a decimal int: leading white space, an optional sign, at
// least one decimal digit; whatever follows the digits is ignored. Values outside int fail too,
// rather than wrapping around.
Result<int> scanInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits) return Fail(Errorf("invalid number: {}", text));
  long long value = 0;
  // std::from_chars rejects a leading '+', so for "+42" parsing starts after the sign, while a '-'
  // is kept because from_chars reads it. For "  -7px" the digit run gives -7 and "px" is ignored.
  const char* first = text.data() + (text[start] == '+' ? digits : start);
  auto [ptr, ec] = std::from_chars(first, text.data() + i, value);
  // Reading into long long lets "3000000000" parse and then fail the int range check; digit runs
  // too long even for long long fail as out of range.
  if (ec != std::errc() || value < std::numeric_limits<int>::min() ||
      value > std::numeric_limits<int>::max()) {
    return Fail(Errorf("invalid number: {}", text));
  }
  return static_cast<int>(value);
}

Result<core::Duration> parseDurationValue(std::string_view value) {
  auto d = core::ParseDuration(value);
  if (!d) return Fail(Errorf("invalid duration: {}", value));
  return *d;
}

}  // namespace

// The key is matched case-insensitively, but tarpit.enabled takes exactly lowercase true or false,
// while the log level is lowercased before the check, so INFO is stored as info. Keys not listed
// here, such as hostname, ports and cloud keys, are refused.
Status SetValue(Config& cfg, std::string_view key, std::string_view value) {
  const std::string k = lower(key);
  if (k == "tarpit.enabled") {
    if (value != "true" && value != "false") {
      return Fail(Errorf("invalid value for tarpit.enabled: {} (use true/false)", value));
    }
    cfg.Tarpit.Enabled = value == "true";
  } else if (k == "tarpit.delay") {
    auto d = parseDurationValue(value);
    if (!d) return Fail(d.error());
    cfg.Tarpit.Delay = *d;
  } else if (k == "tarpit.max_response_bytes") {
    auto n = scanInt(value);
    if (!n) return Fail(n.error());
    cfg.Tarpit.MaxResponseBytes = *n;
  } else if (k == "ban.duration") {
    auto d = parseDurationValue(value);
    if (!d) return Fail(d.error());
    cfg.Ban.Duration = *d;
  } else if (k == "logging.level") {
    const std::string level = lower(value);
    if (level != "debug" && level != "info" && level != "warn" && level != "error") {
      return Fail(Errorf("invalid log level: {} (use debug/info/warn/error)", value));
    }
    cfg.Logging.Level = level;
  } else if (k == "logging.file") {
    // Any text is accepted for the log file, empty included.
    cfg.Logging.File = std::string(value);
  } else {
    return Fail(Errorf("unknown config key: {}", key));
  }
  return {};
}

// Writes every section in a fixed order with four-space indentation, the layout parseNode reads;
// durations go through core::FormatDuration unquoted, and receiver_url is left out when empty.
Result<std::string> Marshal(const Config& c) {
  std::string out;
  out += fmt::format("hostname: {}\n", text(c.Hostname));
  out += "ports:\n";
  out += fmt::format("    profile: {}\n", text(c.Ports.Profile));
  writeList(out, "custom", c.Ports.Custom);
  writeList(out, "exclude", c.Ports.Exclude);
  out += "tarpit:\n";
  // fmt formats a bool as true or false, which readBool reads back.
  out += fmt::format("    enabled: {}\n", c.Tarpit.Enabled);
  out += fmt::format("    delay: {}\n", core::FormatDuration(c.Tarpit.Delay));
  out += fmt::format("    max_response_bytes: {}\n", c.Tarpit.MaxResponseBytes);
  out += "ban:\n";
  out += fmt::format("    duration: {}\n", core::FormatDuration(c.Ban.Duration));
  out += fmt::format("    backend: {}\n", text(c.Ban.Backend));
  out += "logging:\n";
  out += fmt::format("    level: {}\n", text(c.Logging.Level));
  out += fmt::format("    file: {}\n", text(c.Logging.File));
  out += "cloud:\n";
  out += fmt::format("    api_url: {}\n", text(c.Cloud.APIURL));
  if (!c.Cloud.ReceiverURL.empty()) {
    out += fmt::format("    receiver_url: {}\n", text(c.Cloud.ReceiverURL));
  }
  return out;
}

// Writes through WriteFileAtomic with owner-only permissions; Save takes no lock itself.
Status Save(const Config& cfg) {
  if (auto st = EnsureConfigDir(); !st) {
    return Fail(Error::Wrap("failed to create config directory", st.error()));
  }
  auto data = Marshal(cfg);
  if (!data) return Fail(Error::Wrap("failed to marshal config", data.error()));
  if (auto st = platform::WriteFileAtomic(ConfigPath(), *data, platform::kOwnerOnlyFileMode); !st) {
    return Fail(Error::Wrap("failed to write config", st.error()));
  }
  return {};
}

// ---- The secret file -----------------------------------------------------------------------

Status saveSecureFile(const std::filesystem::path& path, std::string_view data) {
  if (auto st = EnsureConfigDir(); !st) {
    return Fail(Error::Wrap("failed to create config directory", st.error()));
  }
  if (auto st = platform::WriteFileAtomic(path, data, platform::kOwnerOnlyFileMode); !st) {
    return Fail(core::Wrapf(st.error(), "failed to write {}", path.string()));
  }
  return {};
}

Result<std::string> loadSecureFile(const std::filesystem::path& path,
                                   std::string_view missingMessage) {
  // Reads at most 1 MiB. A missing file fails with the caller's message alone, while other read
  // errors name the path.
  constexpr std::size_t kMaxSecureFileBytes = 1 << 20;
  auto data = platform::ReadFile(path, kMaxSecureFileBytes);
  if (!data) {
    if (core::Is(data.error(), platform::ErrNotExist)) return Fail(std::string(missingMessage));
    return Fail(core::Wrapf(data.error(), "failed to read {}", path.string()));
  }
  return data;
}

Status SaveSecret(std::string_view secret) { return saveSecureFile(SecretPath(), secret); }

Result<std::string> LoadSecret() { return loadSecureFile(SecretPath(), kNotInitializedMessage); }

// True whenever the secret file can be read, whatever it holds.
bool IsInitialized() { return LoadSecret().has_value(); }

// ---- Port profiles -----------------------------------------------------------------------

std::vector<int> GetPortsForProfile(std::string_view profile) {
  // Unknown profile names, "standard" and "custom" all get the standard list here.
  if (profile == "full") return {FullPorts.begin(), FullPorts.end()};
  if (profile == "minimal") return {MinimalPorts.begin(), MinimalPorts.end()};
  return {StandardPorts.begin(), StandardPorts.end()};
}

int GetProfilePortCount(std::string_view profile) {
  return static_cast<int>(GetPortsForProfile(profile).size());
}

// Keeps the order and any duplicates of ports; each port is searched for in exclude linearly.
std::vector<int> filterPorts(const std::vector<int>& ports, const std::vector<int>& exclude) {
  std::vector<int> out;
  out.reserve(ports.size());
  for (int p : ports) {
    if (std::find(exclude.begin(), exclude.end(), p) == exclude.end()) out.push_back(p);
  }
  return out;
}

// Profile "custom" returns the custom list as it is, with no exclusions applied. Any other profile
// appends the custom ports to the profile's ports and then drops excluded ones, so custom [2222,
// 23] with exclude [23] adds only 2222.
std::vector<int> ResolvePorts(const PortsConfig& ports) {
  if (ports.Profile == "custom") return ports.Custom;
  auto list = GetPortsForProfile(ports.Profile);
  list.insert(list.end(), ports.Custom.begin(), ports.Custom.end());
  return filterPorts(list, ports.Exclude);
}

}  // namespace mirelock::config
