/*
 * Each reader checks the JSON type first and throws Mismatch naming the member key on a wrong
 * type. Callers can therefore chain Field and Read calls without checking results, and Decode
 * turns whatever is thrown into an Error.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace mirelock::core::json {

const Value& Object(const Value& v, std::string_view what) {
  if (!v.is_object()) {
    throw Mismatch(fmt::format("{} is not a JSON object (got {})", what, v.type_name()));
  }
  return v;
}

const Value& ObjectOrNull(const Value& v, std::string_view what) {
  static const Value kEmpty = Value::object();
  // Null maps to one static empty object, so callers reading members from it see every member as
  // absent.
  return v.is_null() ? kEmpty : Object(v, what);
}

const Value* Member(const Value& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

void ThrowMismatch(const Value& v, std::string_view key, std::string_view want) {
  throw Mismatch(fmt::format("member \"{}\": expected {}, got {}", key, want, v.type_name()));
}

void ThrowOutOfRange(std::string_view key) {
  throw Mismatch(fmt::format("member \"{}\": integer out of range", key));
}

void Read(const Value& v, std::string_view key, std::string& out) {
  if (!v.is_string()) ThrowMismatch(v, key, "a string");
  out = v.get<std::string>();
}

void Read(const Value& v, std::string_view key, bool& out) {
  if (!v.is_boolean()) ThrowMismatch(v, key, "a boolean");
  out = v.get<bool>();
}

void Read(const Value& v, std::string_view key, double& out) {
  if (!v.is_number()) ThrowMismatch(v, key, "a number");
  out = v.get<double>();
}

void Read(const Value& v, std::string_view key, std::int64_t& out) {
  // The library stores non-negative integers as unsigned, so the int64 range is checked here:
  // 9223372036854775808 fails as out of range instead of wrapping to a negative value.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      ThrowOutOfRange(key);
    }
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return;
  }
  // A number written with a fraction or an exponent, even 1.0 or 1e3, is stored as a float and is
  // refused.
  if (v.is_number_float()) {
    throw Mismatch(fmt::format(
        "member \"{}\": expected an integer, got a number with a fraction or exponent", key));
  }
  if (!v.is_number_integer()) ThrowMismatch(v, key, "an integer");
  out = v.get<std::int64_t>();
}

void Read(const Value& v, std::string_view key, ZonedTime& out) {
  if (!v.is_string()) ThrowMismatch(v, key, "a time");
  const auto& text = v.get_ref<const std::string&>();
  // The zero-time text maps straight to a default ZonedTime instead of going through the RFC 3339
  // parser.
  if (text == kZeroTimeText) {
    out = {};
    return;
  }
  auto t = ParseRFC3339Zoned(text);
  if (!t) throw Mismatch(fmt::format("member \"{}\": {}", key, t.error().text()));
  out = *t;
}

void Read(const Value& v, std::string_view key, Time& out) {
  ZonedTime t;
  Read(v, key, t);
  out = t.Instant;
}

void Field(const Value& o, std::string_view key, Time& out, int& offsetSeconds) {
  const Value* v = Member(o, key);
  // An absent or null member leaves both out and offsetSeconds unchanged; on a bad value, Read
  // throws before either is written.
  if (v == nullptr) return;
  ZonedTime t;
  Read(*v, key, t);
  out = t.Instant;
  offsetSeconds = t.OffsetSeconds;
}

Error DecodeError(const std::exception& e) {
  std::string text = e.what();
  // Everything from the marker on is dropped, and text without the marker is kept whole.
  if (auto pos = text.find("; last read:"); pos != std::string::npos) text.resize(pos);
  return Error(std::move(text));
}

}  // namespace mirelock::core::json
