#include "platform/process.h"

namespace mirelock::platform {

// The shared error that platform calls wrap when this system cannot answer them.
const core::Error ErrNotSupported = core::Error::Sentinel("not supported on this system");

}  // namespace mirelock::platform
