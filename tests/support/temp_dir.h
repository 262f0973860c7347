// A temporary directory removed with everything in it when the fixture goes away, and a guard
// that points the configuration directory (XDG_CONFIG_HOME) into it for the test's duration.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace mirelock::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirelock-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the guard's lifetime and restores it afterwards
// (std::nullopt unsets it).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary configuration directory: $XDG_CONFIG_HOME points into a fresh TempDir, so the
// configuration directory is <tmp>/mirelock.
class TempConfigDir {
 public:
  TempConfigDir() : env_("XDG_CONFIG_HOME", dir_.path().string()) {}
  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path configDir() const { return dir_.path() / "mirelock"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace mirelock::testing
