// The one reader of JSON that comes from outside (the platform's answers and messages, files
// and trailers): members read strictly into plain fields, with one wording for what does not
// fit. Decoders of records are written with these helpers.
//
// Rules: a member that is absent or null leaves its field as it is; unknown members are
// ignored; a member of the wrong type fails the decode with
//   member "<key>": expected <kind>, got <JSON type>
// and a value that should be an object (a list)
//   <what> is not a JSON object (got <JSON type>)      (... not a JSON array ...)
// The JSON library on its own would read a number from a boolean, drop a fraction and cut an
// integer that does not fit; these readers do none of that.
//
// The readers throw Mismatch; Decode turns it (and any exception of the JSON library) into an
// Error, so no exception leaves the decoder that uses them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace mirelock::core::json {

using Value = nlohmann::json;

// A value that does not fit the record being read.
struct Mismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The zero time (core::Time{}) on the wire.
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// `v` itself; a value of another type (null included) throws "<what> is not a JSON object".
const Value& Object(const Value& v, std::string_view what);
// The same, but null reads as an empty object.
const Value& ObjectOrNull(const Value& v, std::string_view what);
// Member `key` of object `o`, or nullptr when it is absent or null.
const Value* Member(const Value& o, std::string_view key);

[[noreturn]] void ThrowMismatch(const Value& v, std::string_view key, std::string_view want);
[[noreturn]] void ThrowOutOfRange(std::string_view key);

// Reads one present value of member `key` into out; the kinds a record field may have.
void Read(const Value& v, std::string_view key, std::string& out);
void Read(const Value& v, std::string_view key, bool& out);
void Read(const Value& v, std::string_view key, double& out);
void Read(const Value& v, std::string_view key, std::int64_t& out);
void Read(const Value& v, std::string_view key, Time& out);
void Read(const Value& v, std::string_view key, ZonedTime& out);

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, std::int64_t>) void Read(const Value& v, std::string_view key, T& out) {
  std::int64_t n = 0;
  Read(v, key, n);
  if (!std::in_range<T>(n)) ThrowOutOfRange(key);
  out = static_cast<T>(n);
}

template <typename T>
void Read(const Value& v, std::string_view key, std::vector<T>& out) {
  if (!v.is_array()) ThrowMismatch(v, key, "a list");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& item : v) Read(item, key, items.emplace_back());
  out = std::move(items);
}

// Sets out from member `key` of object `o` when it is present and not null.
template <typename T>
void Field(const Value& o, std::string_view key, T& out) {
  if (const Value* v = Member(o, key)) Read(*v, key, out);
}

template <typename T>
void Field(const Value& o, std::string_view key, std::optional<T>& out) {
  if (const Value* v = Member(o, key)) Read(*v, key, out.emplace());
}

// A time and the offset from UTC that its text carried, for times shown as the platform gave
// them.
void Field(const Value& o, std::string_view key, Time& out, int& offsetSeconds);

// Member `key` of `o` as a T, T{} when absent or null.
template <typename T>
T Get(const Value& o, std::string_view key) {
  T out{};
  Field(o, key, out);
  return out;
}

// The list `v` read item by item with readOne; null is an empty list.
template <typename T, typename ReadOne>
std::vector<T> ListOf(const Value& v, std::string_view what, ReadOne&& readOne) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    throw Mismatch(std::string(what) + " is not a JSON array (got " + v.type_name() + ")");
  }
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(readOne(item));
  return out;
}

// Member `key` of `o` as a list of records read with readOne; absent or null is empty.
template <typename T, typename ReadOne>
std::vector<T> List(const Value& o, std::string_view key, ReadOne&& readOne) {
  const Value* v = Member(o, key);
  if (v == nullptr) return {};
  if (!v->is_array()) ThrowMismatch(*v, key, "a list");
  return ListOf<T>(*v, key, std::forward<ReadOne>(readOne));
}

// An exception of a decoder as an Error. The JSON library's parse errors quote the text they
// last read ("; last read: '...'"), which is cut off: an answer may echo the credential.
Error DecodeError(const std::exception& e);

// Runs read() and returns its value, or the Error of what it threw.
template <typename F>
auto Decode(F&& read) -> Result<std::invoke_result_t<F&>> {
  try {
    return read();
  } catch (const std::exception& e) {
    return Fail(DecodeError(e));
  }
}

}  // namespace mirelock::core::json
