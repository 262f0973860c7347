// An enrolled configuration directory pointed at an in-process platform simulator, and the
// helpers the platform command tests share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "platform_sim.h"
#include "support/temp_dir.h"

namespace mirelock::testing {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The test CA's private key, which mirelock-testca trusts.
inline std::string testCAKey() {
#ifdef MIRELOCK_TESTCA_KEY
  return readFile(MIRELOCK_TESTCA_KEY);
#else
  return {};
#endif
}

inline platformsim::Options simOptions() {
  platformsim::Options o;
  o.CAPrivateKey = testCAKey();
  return o;
}

// Answers `path` with this status and body until cleared.
inline void answer(platformsim::Simulator& sim, const std::string& path, int status,
                   const nlohmann::json& body) {
  sim.SetResponse("", path, {.Status = status, .Body = body.dump()});
}

// The configuration directory <home>/mirelock: the secret the simulator accepts and a
// configuration whose API base is the simulator.
class EnrolledHome {
 public:
  void Write(const std::string& apiURL, const std::string& backend, bool enrolled = true) {
    writeFile(dir() / "config.yaml", "cloud:\n    api_url: " + apiURL +
                                         "\nban:\n    duration: 24h0m0s\n    backend: " + backend +
                                         "\n");
    if (enrolled) writeFile(dir() / "secret", "sim-secret");
  }
  std::filesystem::path dir() const { return home_.path() / "mirelock"; }
  const std::filesystem::path& home() const { return home_.path(); }

 private:
  TempDir home_;
};

}  // namespace mirelock::testing
