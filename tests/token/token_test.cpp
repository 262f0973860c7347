/*
 * Tests token::Token: how NewFromSecret fills it, the exact JSON that ToJSON writes, and how
 * FromJSON reads that JSON back. FromJSON accepts partial and unknown keys but rejects malformed
 * input. Its errors all start with "invalid token: " and never repeat the damaged text.
 */
#include "token/token.h"

#include <gtest/gtest.h>

namespace mirelock::token {
namespace {

TEST(TokenTest, NewFromSecretSetsThreeFieldsAndVersionOne) {
  // Only Version, Secret and APIURL are set, and the secret is kept byte for byte. The third
  // argument becomes ReceiverURL, as the second call shows, and FallbackURL stays empty.
  const Token t = NewFromSecret("s3cr3t\n", "https://api.example.test", "");
  Token want;
  want.Version = 1;
  want.Secret = "s3cr3t\n";  // the line end is part of the secret
  want.APIURL = "https://api.example.test";
  EXPECT_EQ(t, want);

  const Token r = NewFromSecret("", "a", "https://receiver.example.test");
  EXPECT_EQ(r.Secret, "");
  EXPECT_EQ(r.ReceiverURL, "https://receiver.example.test");
  EXPECT_EQ(r.FallbackURL, "");
}

TEST(TokenTest, JSONKeysInOrderWithEmptyReceiversLeftOut) {
  Token t = NewFromSecret("sec\"ret", "https://api.example.test", "");
  // Keys come in a fixed order, and "rurl" and "furl" are left out while empty. "exp" and "iat"
  // are written even when zero, and the quote in the secret is escaped.
  EXPECT_EQ(ToJSON(t),
            R"({"v":1,"cid":"","uid":"","tid":"","gid":"","api":"https://api.example.test",)"
            R"("secret":"sec\"ret","exp":0,"iat":0})");
  t.ReceiverURL = "https://r1.example.test";
  t.FallbackURL = "https://r2.example.test";
  t.ExpiresAt = -1;
  t.IssuedAt = 1700000000;
  t.CompanyID = "c";
  EXPECT_EQ(ToJSON(t),
            R"({"v":1,"cid":"c","uid":"","tid":"","gid":"","api":"https://api.example.test",)"
            R"("secret":"sec\"ret","rurl":"https://r1.example.test",)"
            R"("furl":"https://r2.example.test","exp":-1,"iat":1700000000})");
}

TEST(TokenTest, JSONRoundTripAndErrors) {
  Token t = NewFromSecret("s", "https://api.example.test", "https://r.example.test");
  t.GroupID = "g";
  t.ExpiresAt = 42;
  auto back = FromJSON(ToJSON(t));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, t);

  // Missing keys keep their defaults (Version 0), an unknown key is ignored and a null "rurl" is
  // accepted.
  auto partial = FromJSON(R"({"secret":"x","unknown":true,"rurl":null})");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->Secret, "x");
  EXPECT_EQ(partial->Version, 0);

  // Rejected: empty text, JSON that is not an object, a string where "v" needs a number, numbers
  // too large for "exp", "v" or "iat", and an unclosed object.
  for (const char* bad : {"", "[]", "\"x\"", R"({"v":"one"})", R"({"exp":1.5e40})",
                          R"({"v":10000000000})", R"({"iat":18446744073709551615})", "{"}) {
    auto r = FromJSON(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().text().starts_with("invalid token: ")) << r.error().text();
  }
}

// A damaged token file is reported without the secret it holds: the error reaches the log.
TEST(TokenTest, DamagedTextIsNotQuotedInTheError) {
  // An unterminated string, a raw control byte inside a string, and a missing comma. In each, the
  // secret's text sits near the fault and must not appear in the error.
  for (std::string bad : {std::string(R"({"secret":"s3cr3t-value)"),
                          std::string(R"({"secret":"s3cr3t-value)") + "\x01" + "\"}",
                          std::string(R"({"secret":"s3cr3t-value" "v":1})")}) {
    auto r = FromJSON(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().text().starts_with("invalid token: ")) << r.error().text();
    EXPECT_EQ(r.error().text().find("s3cr3t"), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace mirelock::token
