// Errors as values. An Error carries its full text, an optional cause (the error it wraps) and
// an optional identity, so that fixed error values can be recognised through any number of
// wrappings with Is(). Operations return Result<T> or Status; exceptions never cross a module
// boundary.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace mirelock::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A fixed error value: copies of it compare equal under Is(), other errors with the same
  // text do not.
  static Error Sentinel(std::string text);

  // "<prefix>: <cause text>", keeping cause reachable for Is().
  static Error Wrap(std::string_view prefix, const Error& cause);

  // "<value text>: <detail>", keeping value reachable for Is(): a fixed error value with the
  // particulars of one failure after it.
  static Error WithDetail(const Error& value, std::string_view detail);

  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error or one it wraps is `target` (same identity).
  bool Is(const Error& target) const;

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }

// Formatted error text, fmt syntax: Errorf("config file not found: {}", path).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
// Formatted prefix wrapped around a cause: Wrapf(cause, "failed to read {}", path).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// The error of a failed errno-style call: its text is strerror(errnum).
Error FromErrno(int errnum);

}  // namespace mirelock::core
