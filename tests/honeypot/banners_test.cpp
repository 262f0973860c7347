/*
 * Tests for `BannerManager` and `sanitizeASCII`. They check the exact built-in bytes per port,
 * silence on ports where the client speaks first, and how custom lists replace the whole store. A
 * concurrent test shows that a reader never sees a half-replaced store. The last test checks that
 * `sanitizeASCII` gives one output character per input byte.
 */
#include "honeypot/banners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace mirelock::honeypot {
namespace {

using namespace std::string_literals;

// Each test has a store of its own, as each engine has.
class Banners : public ::testing::Test {
 protected:
  // Each test gets a fresh store through the fixture, so custom banners set in one test never leak
  // into another.
  BannerManager store_;
};

TEST_F(Banners, BuiltInBytes) {
  // The host-name constants are spliced in, so these expectations follow any change to those
  // constants.
  const std::string smtp = "220 "s + std::string(kSMTPHostName) + " ESMTP Postfix (Ubuntu)\r\n";
  const std::string irc =
      ":"s + std::string(kIRCHostName) + " NOTICE * :*** Looking up your hostname...\r\n";
  const std::string imap =
      "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN] "
      "Dovecot ready.\r\n";
  const std::string ssh = "SSH-2.0-OpenSSH_8.9p1 Ubuntu-3ubuntu0.4\r\n";
  const struct {
    int Port;
    std::string Banner;
  } cases[] = {
      {21, "220 vsFTPd 3.0.5 ready...\r\n"},
      {22, ssh},
      {2222, ssh},
      {23, "\r\n\r\nUbuntu 22.04.3 LTS\r\nlogin: "},
      {25, smtp},
      {465, smtp},
      {587, smtp},
      {110, "+OK Dovecot ready.\r\n"},
      {995, "+OK Dovecot ready.\r\n"},
      {143, imap},
      {993, imap},
      {3306, "\x0a"s + "8.0.35" + '\0'},
      {5900, "RFB 003.008\n"},
      {6379, "-NOAUTH Authentication required.\r\n"},
      {6666, irc},
      {6667, irc},
  };
  for (const auto& c : cases) EXPECT_EQ(store_.Banner(c.Port), c.Banner) << "port " << c.Port;
  // The MySQL banner is 1 + 6 + 1 = 8 bytes: 0x0a, "8.0.35" and a trailing NUL. The row builds it
  // from a `std::string` plus `'\0'` so the NUL is kept.
  EXPECT_EQ(store_.Banner(3306).size(), 8u);
  EXPECT_TRUE(store_.Banner(23).ends_with("login: "));
  // Host names have the form of real domain names.
  EXPECT_NE(kSMTPHostName.find('.'), std::string_view::npos);
  EXPECT_NE(kIRCHostName.find('.'), std::string_view::npos);
}

// Every port without a built-in banner returns the empty string, including the edges 0 and 65535.
TEST_F(Banners, ClientSpeaksFirstPortsAreSilent) {
  for (int port : {80,   443,  445,  1433, 1521, 3389,  4443,  5432,  8000, 8008,
                   8080, 8081, 8443, 8888, 9200, 11211, 27017, 12345, 0,    65535}) {
    EXPECT_EQ(store_.Banner(port), "") << "port " << port;
  }
}

// Within one `Set`, a later entry for a port wins, so `List` holds one entry per port: 3 from the
// 4 given. An empty custom text silences a port that has a built-in banner. Ports not in the list
// fall back to their built-ins.
TEST_F(Banners, CustomBannersReplaceSilenceAndLaterEntriesWin) {
  store_.Set({{22, "ssh", "SSH-2.0-Custom\r\n"},
              {8080, "web", "first"},
              {8080, "web", "second"},
              {23, "telnet", ""}});
  EXPECT_EQ(store_.Banner(22), "SSH-2.0-Custom\r\n");
  EXPECT_EQ(store_.Banner(8080), "second");
  EXPECT_EQ(store_.Banner(23), "");  // an empty custom banner silences the port
  EXPECT_EQ(store_.Banner(21), "220 vsFTPd 3.0.5 ready...\r\n");
  EXPECT_EQ(store_.List().size(), 3u);

  // A new list replaces the whole store.
  store_.Set({{21, "ftp", "hi\r\n"}});
  EXPECT_EQ(store_.Banner(22), "SSH-2.0-OpenSSH_8.9p1 Ubuntu-3ubuntu0.4\r\n");
  EXPECT_EQ(store_.Banner(21), "hi\r\n");
  ASSERT_EQ(store_.List().size(), 1u);
  EXPECT_EQ(store_.List()[0], (CustomBanner{21, "ftp", "hi\r\n"}));

  store_.Set({});
  EXPECT_TRUE(store_.List().empty());
  EXPECT_EQ(store_.Banner(21), "220 vsFTPd 3.0.5 ready...\r\n");
}

// A reader during replacements sees one store entire: both ports from the same Set.
TEST_F(Banners, LookupsDuringReplacementSeeWholeStores) {
  // The starting list has equal texts on both ports, so the very first read already satisfies the
  // invariant the reader checks.
  store_.Set({{21, "ftp", "one"}, {22, "ssh", "one"}});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string t = i % 2 ? "one" : "two";
      store_.Set({{21, "ftp", t}, {22, "ssh", t}});
    }
    done = true;
  });
  int checked = 0;
  // `checked == 0` forces at least one read even if the writer finishes before the loop starts. A
  // torn replacement would show two different texts in one `List`.
  while (!done.load() || checked == 0) {
    const auto all = store_.List();
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(all[0].BannerText, all[1].BannerText);
    ++checked;
  }
  writer.join();
}

// Printable ASCII, tab, CR and LF are kept. Every other byte, including 0x7f, 0x1f and each byte
// of a UTF-8 sequence, becomes '.'. So "h\xc3\xa9" gives three characters.
TEST(SanitizeASCII, OneCharacterPerByte) {
  EXPECT_EQ(sanitizeASCII("A\x00\n\xff"s), "A.\n.");
  EXPECT_EQ(sanitizeASCII("\t\r ~\x7f\x1f\x80"), "\t\r ~...");
  EXPECT_EQ(sanitizeASCII("h\xc3\xa9"), "h..");
  EXPECT_EQ(sanitizeASCII(""), "");
  // Every length, across the sizes where the result outgrows its inline buffer and the block
  // loop starts.
  for (std::size_t n = 0; n < 100; ++n) {
    const std::string in(n, 'x');
    EXPECT_EQ(sanitizeASCII(in), in) << n;
  }
}

}  // namespace
}  // namespace mirelock::honeypot
