/*
 * Writes each log line, prefixed with a local timestamp, to stderr, to an optional append-mode
 * file and to an optional capture callback. All three writes happen under one mutex, so concurrent
 * lines stay whole. SetLogFile and SetLogCapture swap the file and the callback under that same
 * mutex.
 */
#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/error.h"
#include "core/time.h"

namespace mirelock::core {
namespace {

std::mutex mu;
std::FILE* logFile = nullptr;                       // guarded by Mu
std::function<void(const std::string&)> captureFn;  // guarded by Mu

}  // namespace

bool DebugEnabled() {
  const char* v = std::getenv("MIRELOCK_DEBUG");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void Log(std::string_view line) {
  if (line.starts_with("[DEBUG]") && !DebugEnabled()) return;
  // The timestamp is formatted before locking, so other threads never wait on it.
  std::string out = FormatLogTimestamp(Now());
  out += ' ';
  out += line;
  std::lock_guard lock(mu);
  if (captureFn) captureFn(out);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  if (logFile != nullptr) {
    std::fwrite(out.data(), 1, out.size(), logFile);
    std::fflush(logFile);
  }
}

void SetLogFile(const std::string& path) {
  std::FILE* f = nullptr;
  if (!path.empty()) {
    f = std::fopen(path.c_str(), "a");
    if (f == nullptr) {
      const std::string why = FromErrno(errno).text();
      // The warning is logged before locking because Log takes mu itself, and std::mutex is not
      // recursive.
      Log("Warning: cannot open log file " + path + ": " + why);
    }
  }
  std::lock_guard lock(mu);
  if (logFile != nullptr) std::fclose(logFile);
  logFile = f;
}

void SetLogCapture(std::function<void(const std::string&)> capture) {
  std::lock_guard lock(mu);
  captureFn = std::move(capture);
}

std::string MaskSecret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  // The search resumes past the inserted mask, so a secret found inside kSecretMask is not
  // replaced again and again.
  for (auto pos = out.find(secret); pos != std::string::npos;
       pos = out.find(secret, pos + kSecretMask.size())) {
    out.replace(pos, secret.size(), kSecretMask);
  }
  return out;
}

}  // namespace mirelock::core
