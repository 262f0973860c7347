/*
 * Supplies the bytes a honeypot port sends first. BuiltinBanner holds fixed banners chosen by port
 * number. BannerManager keeps custom banners in a snapshot that Set replaces as a whole and that
 * readers load without locking. Banner consults the custom store first and falls back to the
 * built-in table. sanitizeASCII renders captured bytes printably, one output character per input
 * byte.
 */
#include "honeypot/banners.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace mirelock::honeypot {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kFTPBanner = "220 vsFTPd 3.0.5 ready...\r\n";
constexpr std::string_view kSSHBanner = "SSH-2.0-OpenSSH_8.9p1 Ubuntu-3ubuntu0.4\r\n";
constexpr std::string_view kTelnetBanner = "\r\n\r\nUbuntu 22.04.3 LTS\r\nlogin: ";
constexpr std::string_view kPOP3Banner = "+OK Dovecot ready.\r\n";
constexpr std::string_view kIMAPBanner =
    "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN] "
    "Dovecot ready.\r\n";
// Protocol 10, the version text and its terminating NUL: exactly 8 bytes.
constexpr std::string_view kMySQLBanner =
    "\x0a"
    "8.0.35\x00"sv;
constexpr std::string_view kVNCBanner = "RFB 003.008\n";
constexpr std::string_view kRedisBanner = "-NOAUTH Authentication required.\r\n";

// A literal converted without the sv suffix would stop at the NUL and give 7 bytes; this assertion
// catches that.
static_assert(kMySQLBanner.size() == 8);

// The function-local static is built once, on first use, with initialisation that is safe across
// threads. Returning a reference keeps BuiltinBanner's string_view valid for the rest of the
// program.
const std::string& smtpBanner() {
  static const std::string banner = fmt::format("220 {} ESMTP Postfix (Ubuntu)\r\n", kSMTPHostName);
  return banner;
}

const std::string& ircBanner() {
  static const std::string banner =
      fmt::format(":{} NOTICE * :*** Looking up your hostname...\r\n", kIRCHostName);
  return banner;
}

}  // namespace

void BannerManager::Set(const std::vector<CustomBanner>& banners) {
  auto next = std::make_shared<BannerMap>();
  // The map is keyed by port, so a duplicate port simply overwrites the earlier entry.
  for (const CustomBanner& b : banners) (*next)[b.Port] = b;
  banners_.Store(std::move(next));
}

std::vector<CustomBanner> BannerManager::List() const {
  // Holding the shared_ptr keeps this snapshot alive even if Set publishes a new one during the
  // copy.
  const std::shared_ptr<const BannerMap> current = banners_.Load();
  std::vector<CustomBanner> out;
  out.reserve(current->size());
  for (const auto& [port, banner] : *current) out.push_back(banner);
  return out;
}

bool BannerManager::Lookup(int port, std::string* text) const {
  const std::shared_ptr<const BannerMap> current = banners_.Load();
  auto it = current->find(port);
  // On a miss, *text is left untouched.
  if (it == current->end()) return false;
  *text = it->second.BannerText;
  return true;
}

std::string_view BuiltinBanner(int port) {
  switch (port) {
    case 21:
      return kFTPBanner;
    case 22:
    case 2222:
      return kSSHBanner;
    case 23:
      return kTelnetBanner;
    case 25:
    case 465:
    case 587:
      return smtpBanner();
    case 110:
    case 995:
      return kPOP3Banner;
    case 143:
    case 993:
      return kIMAPBanner;
    case 3306:
      return kMySQLBanner;
    case 5900:
      return kVNCBanner;
    case 6379:
      return kRedisBanner;
    case 6666:
    case 6667:
      return ircBanner();
    default:
      // The client speaks first on every other service.
      return {};
  }
}

std::string BannerManager::Banner(int port) const {
  std::string custom;
  // A custom banner that is set but empty is returned as is, without falling back to the built-in
  // one.
  if (Lookup(port, &custom)) return custom;
  return std::string(BuiltinBanner(port));
}

namespace {

// Restrict-qualified parameters and fixed-size blocks: a loop the compiler vectorises at -O2
// (payloads are often random bytes, where a branch per byte mispredicts).
void sanitizeInto(const unsigned char* __restrict src, unsigned char* __restrict dst,
                  std::size_t n) {
  auto map = [](unsigned char c) {
    // The unsigned subtraction wraps. Bytes 0x20..0x7E map to 0..0x5E and pass. 0x7F becomes 0x5F
    // and bytes below 0x20 become 0xE0 or more, so both fail. For example, 0x07 becomes 0xE7 and
    // is replaced.
    const unsigned char keep = static_cast<unsigned char>(
        (static_cast<unsigned char>(c - 0x20) < 0x5f) | (c == '\t') | (c == '\n') | (c == '\r'));
    // keep is 0 or 1, so the mask is 0x00 or 0xFF, which selects either the byte itself or '.'
    // without a branch.
    const unsigned char mask = static_cast<unsigned char>(-keep);
    return static_cast<unsigned char>((c & mask) | ('.' & ~mask));
  };
  std::size_t i = 0;
  // Whole 32-byte blocks are handled first and the tail loop below does the rest. For n = 70 that
  // is two blocks and then 6 single bytes.
  for (; i + 32 <= n; i += 32) {
    for (std::size_t j = 0; j < 32; ++j) dst[i + j] = map(src[i + j]);
  }
  for (; i < n; ++i) dst[i] = map(src[i]);
}

}  // namespace

std::string sanitizeASCII(std::string_view bytes) {
  // Not resize_and_overwrite: some standard libraries hand its callback a larger size than
  // asked for.
  std::string out(bytes.size(), '.');
  // Every output byte is overwritten, so the '.' prefill is never left showing. An input of size 0
  // skips both loops and yields an empty string.
  sanitizeInto(reinterpret_cast<const unsigned char*>(bytes.data()),
               reinterpret_cast<unsigned char*>(out.data()), bytes.size());
  return out;
}

}  // namespace mirelock::honeypot
