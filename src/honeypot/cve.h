// CVE signatures: the process-wide active set that every connection task matches payloads
// against, and the signature file's format. It starts empty (there are no built-in
// signatures); the updater (cve/updater.h) fills it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attack/attack.h"
#include "core/error.h"
#include "core/time.h"

namespace mirelock::honeypot {

// Replaces the active set: each signature's pattern is compiled as "(?i)" + pattern; empty and
// invalid patterns are skipped silently. The set is compiled
// before it is published: matching goes on with the old set meanwhile and never waits.
void SetCVESignatures(const std::vector<attack::CVESignature>& signatures);

// Copies of the active signatures whose expression matches anywhere in the payload, in set
// order. Safe from any thread.
std::vector<attack::CVESignature> DetectCVE(std::string_view payload);

// The signature file, and the body of the platform's answer.
struct SignaturesFile {
  std::vector<attack::CVESignature> Signatures;
  core::Time UpdatedAt{};
};
// Two-blank indented JSON: {"signatures": [...], "updated_at": RFC 3339 with fraction}.
std::string MarshalSignaturesFile(const SignaturesFile& file);
core::Result<SignaturesFile> UnmarshalSignaturesFile(std::string_view json);

}  // namespace mirelock::honeypot
