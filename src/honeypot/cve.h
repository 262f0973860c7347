// CVE signatures: the active set that every connection task matches payloads against (one per
// engine), and the signature file's format. A set starts empty (there are no built-in
// signatures); the updater (cveupdate/updater.h) fills it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attack/attack.h"
#include "core/error.h"
#include "core/snapshot.h"
#include "core/time.h"

namespace mirelock::honeypot {

// Safe from any thread: Detect runs on reactor threads while Set replaces the set.
class CVESignatures {
 public:
  CVESignatures();  // empty
  ~CVESignatures();
  CVESignatures(const CVESignatures&) = delete;
  CVESignatures& operator=(const CVESignatures&) = delete;

  // Replaces the set: each signature's pattern is compiled as "(?i)" + pattern; empty and
  // invalid patterns are skipped silently. The set is compiled before it is published:
  // matching goes on with the old set meanwhile and never waits.
  void Set(const std::vector<attack::CVESignature>& signatures);

  // Copies of the signatures whose expression matches anywhere in the payload, in set order.
  std::vector<attack::CVESignature> Detect(std::string_view payload) const;

 private:
  struct Compiled;
  core::Snapshot<Compiled> active_;
};

// The signature file, and the body of the platform's answer.
struct SignaturesFile {
  std::vector<attack::CVESignature> Signatures;
  core::Time UpdatedAt{};
};
// Two-blank indented JSON: {"signatures": [...], "updated_at": RFC 3339 with fraction}.
std::string MarshalSignaturesFile(const SignaturesFile& file);
core::Result<SignaturesFile> UnmarshalSignaturesFile(std::string_view json);

}  // namespace mirelock::honeypot
