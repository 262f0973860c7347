/*
 * Exercises the JSON reading helpers through a Fields record whose members all start at a marker
 * value, so a test can see which members a document changed. readFields reads one object with a
 * json::Field per member inside json::Decode, which turns any refusal into an error Result. The
 * tests compare the exact text of that error. Further tests cover object and list lookups that
 * allow null, parse errors that never echo the body, and MaskSecret.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"

namespace mirelock::core {
namespace {

using json::Value;

// Every marker is 7 or "kept", so a reader that writes zero, false or an empty value shows up as a
// difference; operator== lets whole records be compared.
struct Fields {
  std::string Text = "kept";
  bool Flag = true;
  int Small = 7;
  std::int64_t Big = 7;
  double Real = 7;
  std::vector<std::string> Texts{"kept"};
  std::vector<int> Numbers{7};
  std::optional<int> Maybe;
  Time When = Time{} + std::chrono::seconds(7);
  int WhenOffset = 7;

  bool operator==(const Fields&) const = default;
};

Result<Fields> readFields(std::string_view text) {
  return json::Decode([&] {
    const Value doc = Value::parse(text);
    const Value& o = json::Object(doc, "fields");
    Fields f;
    json::Field(o, "text", f.Text);
    json::Field(o, "flag", f.Flag);
    json::Field(o, "small", f.Small);
    json::Field(o, "big", f.Big);
    json::Field(o, "real", f.Real);
    json::Field(o, "texts", f.Texts);
    json::Field(o, "numbers", f.Numbers);
    json::Field(o, "maybe", f.Maybe);
    // The time overload also fills the zone offset in seconds east of UTC, kept apart from the UTC
    // instant.
    json::Field(o, "when", f.When, f.WhenOffset);
    return f;
  });
}

TEST(JSONReaderTest, ReadsMembersOfTheirOwnKindOnly) {
  const Fields defaults;
  struct Row {
    const char* Name;
    const char* Text;
    std::function<void(Fields&)> Want;  // applied to the defaults
  } rows[] = {
      {"absent and null members keep the field", R"({"text":null,"flag":null,"small":null})",
       [](Fields&) {}},
      {"unknown members are ignored", R"({"other":[1,{"x":2}]})", [](Fields&) {}},
      {"text", R"({"text":"hi"})", [](Fields& f) { f.Text = "hi"; }},
      {"false", R"({"flag":false})", [](Fields& f) { f.Flag = false; }},
      {"int limits", R"({"small":-2147483648})", [](Fields& f) { f.Small = INT32_MIN; }},
      {"int64 limit", R"({"big":9223372036854775807})", [](Fields& f) { f.Big = INT64_MAX; }},
      {"a whole number is a number", R"({"real":3})", [](Fields& f) { f.Real = 3; }},
      {"a fraction", R"({"real":-0.5})", [](Fields& f) { f.Real = -0.5; }},
      {"lists replace the field", R"({"texts":["a","b"],"numbers":[]})",
       [](Fields& f) {
         f.Texts = {"a", "b"};
         f.Numbers = {};
       }},
      {"optional present", R"({"maybe":0})", [](Fields& f) { f.Maybe = 0; }},
      {"zero time text", R"({"when":"0001-01-01T00:00:00Z"})",
       [](Fields& f) {
         // The zero-time text becomes a default Time with offset 0.
         f.When = Time{};
         f.WhenOffset = 0;
       }},
      {"time keeps its offset", R"({"when":"2024-03-01T12:00:00+02:00"})",
       [](Fields& f) {
         f.When = *ParseRFC3339("2024-03-01T10:00:00Z");
         // +02:00 gives 2 × 3600 = 7200 seconds, and the instant is the UTC time two hours
         // earlier.
         f.WhenOffset = 7200;
       }},
  };
  // Each row starts from the defaults and lets Want apply only the expected changes, so a stray
  // write to any other member fails the comparison.
  for (const auto& r : rows) {
    Fields want = defaults;
    r.Want(want);
    auto got = readFields(r.Text);
    ASSERT_TRUE(got) << r.Name << ": " << got.error().text();
    EXPECT_EQ(*got, want) << r.Name;
  }
}

TEST(JSONReaderTest, RefusesWhatDoesNotFitInOneWording) {
  struct Row {
    const char* Text;
    const char* Want;
  } rows[] = {
      {R"({"text":5})", R"(member "text": expected a string, got number)"},
      {R"({"flag":1})", R"(member "flag": expected a boolean, got number)"},
      {R"({"flag":"true"})", R"(member "flag": expected a boolean, got string)"},
      {R"({"small":true})", R"(member "small": expected an integer, got boolean)"},
      {R"({"small":1.5})",
       R"(member "small": expected an integer, got a number with a fraction or exponent)"},
      {R"({"small":1e3})",
       R"(member "small": expected an integer, got a number with a fraction or exponent)"},
      {R"({"small":2147483648})", R"(member "small": integer out of range)"},
      {R"({"small":-2147483649})", R"(member "small": integer out of range)"},
      {R"({"big":9223372036854775808})", R"(member "big": integer out of range)"},
      {R"({"real":"1"})", R"(member "real": expected a number, got string)"},
      {R"({"texts":"a"})", R"(member "texts": expected a list, got string)"},
      {R"({"texts":["a",1]})", R"(member "texts": expected a string, got number)"},
      {R"({"texts":["a",null]})", R"(member "texts": expected a string, got null)"},
      {R"({"numbers":[1,2.5]})",
       R"(member "numbers": expected an integer, got a number with a fraction or exponent)"},
      {R"({"maybe":false})", R"(member "maybe": expected an integer, got boolean)"},
      {R"({"when":12})", R"(member "when": expected a time, got number)"},
      {"[]", "fields is not a JSON object (got array)"},
      {"null", "fields is not a JSON object (got null)"},
  };
  // A null element or a fraction inside a list is refused under the member's name, although a null
  // member itself counts as absent. Each range row sits one past a limit of int or int64.
  for (const auto& r : rows) {
    auto got = readFields(r.Text);
    ASSERT_FALSE(got) << r.Text;
    EXPECT_EQ(got.error().text(), r.Want) << r.Text;
  }
  // Only the member prefix is fixed here; the rest of the wording is left open.
  auto badTime = readFields(R"({"when":"yesterday"})");
  ASSERT_FALSE(badTime);
  EXPECT_TRUE(badTime.error().text().starts_with(R"(member "when": )")) << badTime.error().text();
}

TEST(JSONReaderTest, ObjectsAndLists) {
  const Value object = Value::parse(R"({"a":1})");
  // ObjectOrNull hands back the very object it was given, checked by address, and an empty one for
  // null.
  EXPECT_EQ(&json::ObjectOrNull(object, "x"), &object);
  EXPECT_TRUE(json::ObjectOrNull(Value(nullptr), "x").empty());
  auto notObject = json::Decode([&] { return json::ObjectOrNull(Value::array(), "x").size(); });
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().text(), "x is not a JSON object (got array)");

  auto readInt = [](const Value& v) { return json::Get<int>(json::Object(v, "item"), "n"); };
  // items, none, absent and bad cover the four cases of json::List: a list of objects, null, a
  // missing member and a member of the wrong kind.
  const Value doc = Value::parse(R"({"items":[{"n":1},{"n":2}],"none":null,"bad":{"n":1}})");
  auto ints = [&](const char* key) {
    return json::Decode([&] { return json::List<int>(doc, key, readInt); });
  };
  ASSERT_TRUE(ints("items"));
  EXPECT_EQ(*ints("items"), (std::vector<int>{1, 2}));
  EXPECT_EQ(*ints("none"), std::vector<int>{});
  EXPECT_EQ(*ints("absent"), std::vector<int>{});
  ASSERT_FALSE(ints("bad"));
  EXPECT_EQ(ints("bad").error().text(), R"(member "bad": expected a list, got object)");

  auto top = [&](const char* text) {
    // ListOf reads the whole value as the list, so null gives an empty result and the name answer
    // appears only in its own error. Errors inside an element carry readInt's name, item.
    return json::Decode([&] { return json::ListOf<int>(Value::parse(text), "answer", readInt); });
  };
  EXPECT_EQ(*top("null"), std::vector<int>{});
  EXPECT_EQ(*top(R"([{"n":3}])"), std::vector<int>{3});
  ASSERT_FALSE(top("{}"));
  EXPECT_EQ(top("{}").error().text(), "answer is not a JSON array (got object)");
  ASSERT_FALSE(top("[[]]"));
  EXPECT_EQ(top("[[]]").error().text(), "item is not a JSON object (got array)");
}

// A body the parser refuses must not reach the error text: an answer may echo the credential.
TEST(JSONReaderTest, ParseErrorsDoNotQuoteTheBody) {
  auto got = json::Decode([] { return Value::parse(R"({"secret":"s3cr3t" oops})").size(); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().find("s3cr3t"), std::string::npos) << got.error().text();
  // The message still says parse error, so a refusal stays recognisable without the body.
  EXPECT_NE(got.error().text().find("parse error"), std::string::npos) << got.error().text();
}

TEST(MaskSecretTest, EveryOccurrenceIsMasked) {
  struct Row {
    const char* Text;
    const char* Secret;
    const char* Want;
  } rows[] = {
      {"token abc in abc", "abc", "token [masked] in [masked]"},
      {"aaaa", "aa", "[masked][masked]"},
      {"nothing here", "abc", "nothing here"},
      {"kept as it is", "", "kept as it is"},
      // A secret that the mask itself contains is not found again inside the mask.
      {"x [masked] y", "[masked]", "x [masked] y"},
      {"ma", "m", "[masked]a"},
      {"", "abc", ""},
  };
  // Matches are replaced left to right without overlap, so aa in aaaa masks twice. Scanning
  // resumes after the inserted mask, so a secret that occurs inside the mask text is not masked
  // again, and an empty secret leaves the text as it is.
  for (const auto& r : rows) {
    EXPECT_EQ(MaskSecret(r.Text, r.Secret), r.Want) << r.Text << " / " << r.Secret;
  }
}

}  // namespace
}  // namespace mirelock::core
