// JSON helpers shared by the cloud sources (not part of the public interface).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/time.h"

namespace mirelock::cloud::detail {

using nlohmann::json;
using nlohmann::ordered_json;

inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Compact text; invalid UTF-8 becomes U+FFFD instead of failing the dump.
inline std::string Dump(const ordered_json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A decoder's error without the bytes it last read: parse errors of the JSON library quote
// the body ("last read: '...'"), and a body must not carry anything into an error text (an
// answer may echo the credential).
core::Error DecodeError(const std::exception& e);

// err with every occurrence of secret replaced by "[masked]": decode errors may quote what an
// answer carried, and an answer may echo the credential. Used on decode errors only, which
// carry no identity that the rebuild would lose.
inline core::Error Redact(const core::Error& err, std::string_view secret) {
  std::string text = err.text();
  if (secret.empty() || text.find(secret) == std::string::npos) return err;
  constexpr std::string_view kMask = "[masked]";
  for (auto pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kMask.size())) {
    text.replace(pos, secret.size(), kMask);
  }
  return core::Error(std::move(text));
}

inline core::ZonedTime ParseZonedTime(const json& v) {
  const auto& text = v.get_ref<const std::string&>();
  if (text == kZeroTimeText) return {};
  auto t = core::ParseRFC3339Zoned(text);
  if (!t) throw std::runtime_error(t.error().text());
  return *t;
}

inline core::Time ParseTime(const json& v) { return ParseZonedTime(v).Instant; }

inline void RequireObject(const json& j, const char* record) {
  if (!j.is_object()) {
    throw std::runtime_error(std::string("cannot decode ") + j.type_name() + " into " + record);
  }
}

[[noreturn]] inline void Mismatch(const json& v, const char* key, const char* want) {
  throw std::runtime_error(std::string("cannot decode ") + v.type_name() + " into field " + key +
                           " of type " + want);
}

// Sets out from j[key] when the member is present and not null. The member must have the
// field's type: the JSON library on its own would read a number from a boolean, drop a
// fraction and cut an integer that does not fit.
template <typename T>
void Field(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  const json& v = *it;
  if constexpr (std::is_same_v<T, core::Time>) {
    if (!v.is_string()) Mismatch(v, key, "time");
    out = ParseTime(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) Mismatch(v, key, "bool");
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) Mismatch(v, key, "integer");
    const bool fits = v.is_number_unsigned() ? std::in_range<T>(v.get<std::uint64_t>())
                                             : std::in_range<T>(v.get<std::int64_t>());
    if (!fits) Mismatch(v, key, "integer in range");
    out = v.get<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) Mismatch(v, key, "number");
    out = v.get<T>();
  } else {
    v.get_to(out);  // text and lists of text: the library refuses other types itself
  }
}

// A time and the offset from UTC that its text carried, for times shown as the platform gave
// them.
inline void Field(const json& j, const char* key, core::Time& out, int& offsetSeconds) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) Mismatch(*it, key, "time");
  const core::ZonedTime t = ParseZonedTime(*it);
  out = t.Instant;
  offsetSeconds = t.OffsetSeconds;
}

template <typename T>
void Field(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  T value{};
  Field(j, key, value);
  out = std::move(value);
}

}  // namespace mirelock::cloud::detail
