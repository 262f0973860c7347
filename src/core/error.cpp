/*
 * An identity is a freshly allocated int whose address alone matters. Copies of a sentinel share
 * that pointer, and Is() follows cause links comparing it. Wrap and WithDetail build a new error
 * with no identity, whose cause holds the original.
 */
#include "core/error.h"

#include "os/os.h"

namespace mirelock::core {

Error Error::Sentinel(std::string text) {
  Error e(std::move(text));
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + ": " + cause.text_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WithDetail(const Error& value, std::string_view detail) {
  Error e(value.text_ + ": " + std::string(detail));
  e.cause_ = std::make_shared<const Error>(value);
  return e;
}

bool Error::Is(const Error& target) const {
  if (!target.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

Error FromErrno(int errnum) { return Error(os::ErrnoMessage(errnum)); }

}  // namespace mirelock::core
