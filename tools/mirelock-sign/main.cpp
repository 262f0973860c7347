// mirelock-sign: issues what a release build and the platform simulator sign with.
//
//   keygen          --out PREFIX                  PREFIX.key (0600, seed) and PREFIX.pub
//   cert            --ca-key F --key-id ID --public-key-file F --purpose P --valid-for D --out F
//   sign-binary     --key F --cert F --in FILE [--out FILE]
//   sign-challenge  --key F --nonce N --agent ID [--timestamp T] [--cert F]
//   verify-binary   --ca-public-key HEX | --ca-public-key-file F, --in FILE
//
// Key files hold 64 hexadecimal digits and a newline; a certificate file holds its JSON object.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "core/time.h"
#include "platform/paths.h"
#include "signing/issue.h"
#include "signing/json.h"
#include "signing/signing.h"

namespace {

namespace fs = std::filesystem;
namespace signing = mirelock::signing;
namespace core = mirelock::core;
namespace platform = mirelock::platform;

// Reads and parses a key file. A parse error is wrapped with the path, so the message names the
// file. A read error is passed on unchanged.
core::Result<signing::Key> readKeyFile(const fs::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) return core::Fail(text.error());
  auto key = signing::ParseKeyText(*text);
  if (!key) return core::Fail(core::Error::Wrap(path.string(), key.error()));
  return key;
}

// Same shape as readKeyFile, for certificate files: parse errors carry the path, read errors pass
// through unwrapped.
core::Result<signing::Certificate> readCertFile(const fs::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) return core::Fail(text.error());
  auto cert = signing::ParseCertificateText(*text);
  if (!cert) return core::Fail(core::Error::Wrap(path.string(), cert.error()));
  return cert;
}

// Public outputs (PREFIX.pub and certificates) are written atomically with the shared mode. Only
// the private key in keygen gets the owner-only mode.
core::Status writePublicFile(const fs::path& path, std::string_view data) {
  return platform::WriteFileAtomic(path, data, platform::kSharedFileMode);
}

// Unix seconds, or an RFC 3339 time.
core::Result<std::int64_t> parseTime(const std::string& text) {
  // Tries Unix seconds first. stoll must consume the whole text, so "1700000000" is returned as
  // is, while "12abc" stops at used=2 and falls through. A leading non-digit or an out-of-range
  // number throws, and the throw is swallowed so RFC 3339 parsing gets its turn.
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used == text.size()) return static_cast<std::int64_t>(v);
  } catch (const std::exception&) {
  }
  // The parsed time point is cut to whole seconds since the epoch, matching the Unix-seconds
  // branch.
  auto t = core::ParseRFC3339(text);
  if (!t)
    return core::Fail(core::Errorf("invalid time {:?}: Unix seconds or RFC 3339 expected", text));
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Maps a Status to the exit code: 0 on success, otherwise the error text on standard error and 1.
// Failure paths below end here, and several success paths do too.
int report(const core::Status& st) {
  if (st) return 0;
  std::cerr << "Error: " << st.error().text() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"mirelock-sign: keys, certificates and signed executables for mirelock"};
  // Exactly one subcommand must be given. CLI11 rejects none or several during parsing, so the
  // if-chain below finds the one that ran.
  app.require_subcommand(1);

  // keygen
  std::string keyPrefix;
  bool force = false;
  auto* keygen =
      app.add_subcommand("keygen", "Make an Ed25519 key pair: PREFIX.key and PREFIX.pub");
  keygen->add_option("--out", keyPrefix, "Path prefix of the two key files")->required();
  keygen->add_flag("--force", force, "Replace an existing private key file");

  // cert
  std::string caKeyFile, keyID, pubHex, pubFile, purpose, notAfterText, validForText, certOut;
  auto* cert = app.add_subcommand("cert", "Issue a certificate signed by a CA private key");
  cert->add_option("--ca-key", caKeyFile, "CA private key file")->required();
  cert->add_option("--key-id", keyID, "Name of the certified key")->required();
  auto* pubOpt = cert->add_option("--public-key", pubHex, "Certified public key, 64 hex digits");
  // Giving both key options is a parse error. Giving neither passes parsing and is caught later by
  // the default failure held in pubKey.
  cert->add_option("--public-key-file", pubFile, "File holding the certified public key")
      ->excludes(pubOpt);
  // The purpose must be one of the two signing purpose constants, checked at parse time.
  cert->add_option("--purpose", purpose, "What the key may sign")
      ->required()
      ->check(CLI::IsMember(
          {std::string(signing::kPurposeRelease), std::string(signing::kPurposePlatform)}));
  auto* notAfterOpt =
      cert->add_option("--not-after", notAfterText, "Last valid second: Unix seconds or RFC 3339");
  // As with the key options, both is a parse error; neither is reported after parsing.
  cert->add_option("--valid-for", validForText, "Validity from now, e.g. 8760h")
      ->excludes(notAfterOpt);
  cert->add_option("--out", certOut, "Certificate file to write")->required();

  // sign-binary
  std::string signKeyFile, signCertFile, inFile, outFile;
  auto* signBin = app.add_subcommand("sign-binary", "Append a signature trailer to an executable");
  signBin->add_option("--key", signKeyFile, "Release private key file")->required();
  signBin->add_option("--cert", signCertFile, "Certificate of the release key")->required();
  signBin->add_option("--in", inFile, "Executable to sign")->required();
  signBin->add_option("--out", outFile, "Signed copy to write (default: append to --in)");

  // sign-challenge
  std::string chKeyFile, nonce, agentID, chCertFile;
  // Optional, so an absent --timestamp can be told apart from an explicit 0; it is filled with the
  // current time when signing.
  std::optional<std::int64_t> timestamp;
  auto* signCh =
      app.add_subcommand("sign-challenge", "Sign an auth_response (nonce|agent|timestamp)");
  signCh->add_option("--key", chKeyFile, "Platform private key file")->required();
  signCh->add_option("--nonce", nonce, "The agent's challenge nonce")->required();
  signCh->add_option("--agent", agentID, "Agent identifier")->required();
  signCh->add_option("--timestamp", timestamp, "Unix seconds (default: now)");
  signCh->add_option("--cert", chCertFile,
                     "Platform certificate: print the whole auth_response data object");

  // verify-binary
  std::string caPubHex, caPubFile, verifyFile;
  auto* verify = app.add_subcommand("verify-binary", "Check a signed executable against a CA key");
  auto* caPubOpt = verify->add_option("--ca-public-key", caPubHex, "CA public key, 64 hex digits");
  // Both forms at once is a parse error.
  verify->add_option("--ca-public-key-file", caPubFile, "File holding the CA public key")
      ->excludes(caPubOpt);
  verify->add_option("--in", verifyFile, "Signed executable")->required();

  // On a parse error or --help, this macro returns from main itself with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);

  if (*keygen) {
    const fs::path priv = keyPrefix + ".key";
    const fs::path pub = keyPrefix + ".pub";
    std::error_code ec;
    // The error_code overload returns false instead of throwing when the path cannot be checked.
    // Only the private key is guarded; an existing .pub is replaced.
    if (!force && fs::exists(priv, ec)) {
      return report(
          core::Fail(core::Errorf("{} exists; use --force to replace it", priv.string())));
    }
    auto pair = signing::GenerateKeyPair();
    if (!pair) return report(core::Fail(pair.error()));
    // The private key is written before the public one. If the public write fails, PREFIX.key
    // already exists, and a rerun needs --force.
    if (auto st = platform::WriteFileAtomic(priv, signing::EncodeKeyText(pair->PrivateKey),
                                            platform::kOwnerOnlyFileMode);
        !st) {
      return report(st);
    }
    if (auto st = writePublicFile(pub, signing::EncodeKeyText(pair->PublicKey)); !st) {
      return report(st);
    }
    // The public key is also printed as hex on standard output so a script can capture it.
    std::cout << signing::EncodeHex(pair->PublicKey) << "\n";
    return 0;
  }

  if (*cert) {
    auto caKey = readKeyFile(caKeyFile);
    if (!caKey) return report(core::Fail(caKey.error()));
    // pubKey starts as a failure carrying the "required" message, so it stays failed when neither
    // option is given. The excludes rule lets at most one of the two assignments below run.
    core::Result<signing::Key> pubKey =
        core::Fail(core::Error("--public-key or --public-key-file is required"));
    if (!pubHex.empty()) pubKey = signing::ParseKeyText(pubHex);
    if (!pubFile.empty()) pubKey = readKeyFile(pubFile);
    if (!pubKey) return report(core::Fail(pubKey.error()));
    // notAfter is in Unix seconds. Example: --valid-for 8760h gives now + 8760 × 3600 = now +
    // 31,536,000.
    std::int64_t notAfter = 0;
    if (!notAfterText.empty()) {
      auto t = parseTime(notAfterText);
      if (!t) return report(core::Fail(t.error()));
      notAfter = *t;
    } else if (!validForText.empty()) {
      auto d = core::ParseDuration(validForText);
      if (!d) return report(core::Fail(d.error()));
      notAfter = signing::UnixNow() + std::chrono::duration_cast<std::chrono::seconds>(*d).count();
    } else {
      return report(core::Fail(core::Error("--not-after or --valid-for is required")));
    }
    auto issued = signing::IssueCertificate(keyID, *pubKey, purpose, notAfter, *caKey);
    if (!issued) return report(core::Fail(issued.error()));
    auto text = signing::CertificateText(*issued);
    if (!text) return report(core::Fail(text.error()));
    return report(writePublicFile(certOut, *text));
  }

  if (*signBin) {
    auto key = readKeyFile(signKeyFile);
    if (!key) return report(core::Fail(key.error()));
    auto c = readCertFile(signCertFile);
    if (!c) return report(core::Fail(c.error()));
    // Without --out, inFile is passed as both source and destination, so the executable is signed
    // in place.
    return report(signing::SignBinaryFile(inFile, outFile.empty() ? inFile : outFile, *c, *key));
  }

  if (*signCh) {
    auto key = readKeyFile(chKeyFile);
    if (!key) return report(core::Fail(key.error()));
    const std::int64_t ts = timestamp.value_or(signing::UnixNow());
    auto sig = signing::SignChallenge(nonce, agentID, ts, *key);
    if (!sig) return report(core::Fail(sig.error()));
    // Without --cert only the bare signature string is printed.
    if (chCertFile.empty()) {
      std::cout << *sig << "\n";
      return 0;
    }
    auto c = readCertFile(chCertFile);
    if (!c) return report(core::Fail(c.error()));
    // ordered_json keeps insertion order, so the object prints as certificate, signature,
    // agent_id, timestamp. The timestamp is the same ts that was signed.
    nlohmann::ordered_json data;
    data["certificate"] = signing::CertificateToJSON(*c);
    data["signature"] = *sig;
    data["agent_id"] = agentID;
    data["timestamp"] = ts;
    // dump throws on strings that are not valid UTF-8, such as an odd agent ID. That case is
    // turned into an error exit instead of an uncaught exception.
    try {
      std::cout << data.dump() << "\n";
    } catch (const nlohmann::json::exception& e) {
      return report(core::Fail(core::Error(e.what())));
    }
    return 0;
  }

  if (*verify) {
    // caText starts as the --ca-public-key hex. A key file is read and re-encoded to hex, so
    // VerifyBinary always receives text.
    std::string caText = caPubHex;
    if (!caPubFile.empty()) {
      auto key = readKeyFile(caPubFile);
      if (!key) return report(core::Fail(key.error()));
      caText = signing::EncodeHex(*key);
    }
    if (auto st = signing::VerifyBinary(verifyFile, caText); !st) return report(st);
    std::cout << "Signature valid\n";
    return 0;
  }
  // Only reached if none of the subcommand branches above ran.
  return 1;
}
