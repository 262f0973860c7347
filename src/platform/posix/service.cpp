/*
 * Fills in the service interface on POSIX, where none is attached: HasServiceManager answers false
 * and each other call fails with ErrNotSupported.
 */
#include "platform/service.h"

#include "platform/process.h"

namespace mirelock::platform {
namespace {

core::Status unsupported(const std::string& what, const std::string& name) {
  // Name "agent" gives the text "install service agent" wrapped around ErrNotSupported, so callers
  // can test for it with Is.
  return core::Fail(core::Error::Wrap(what + " " + name, ErrNotSupported));
}

}  // namespace

bool HasServiceManager() { return false; }

core::Result<bool> InstallService(const ServiceDefinition& def) {
  return core::Fail(unsupported("install service", def.Name).error());
}

core::Status UninstallService(const std::string& name) {
  return unsupported("uninstall service", name);
}

core::Status RunAsService(const std::string& name, const std::function<core::Status()>&) {
  return unsupported("run as service", name);
}

}  // namespace mirelock::platform
