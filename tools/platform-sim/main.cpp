// mirelock-platform-sim: the platform simulator as a process, for scripts and the demo.
// Prints the base URL as the first line of standard output once it listens, then serves until
// SIGINT or SIGTERM.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "platform_sim.h"

namespace {

// Truncates and writes the file. It returns false if opening or writing failed, because a failed
// stream keeps its failbit through the flush.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mirelock::platformsim;
  // The Options defaults seed every CLI default. The enums pass through their Name strings so
  // capture_default_str can show them, and they are parsed back after CLI11 has run.
  Options o;
  std::string auth = std::string(Name(o.Auth));
  std::string ack = std::string(Name(o.Ack));
  std::string release = std::string(Name(o.Release));
  // Durations are handled as plain millisecond integers on the command line and turned back into
  // durations after validation.
  long long ackDelayMs = o.AckDelay.count();
  long long pingIntervalMs = o.PingInterval.count();
  std::string releaseFile, caKeyFile, tlsCaFile, caPrivateKeyFile;

  CLI::App app{"Local stand-in for the mirelock management platform (loopback only)",
               "mirelock-platform-sim"};
  app.add_option("--host", o.Host, "Loopback address to listen on")->capture_default_str();
  app.add_option("--port", o.Port, "Port (0: any free port)")->capture_default_str();
  app.add_flag("--tls", o.TLS, "Serve HTTPS/WSS with a certificate made at start");
  app.add_option("--secret", o.Secret, "Bearer secret accepted and handed out at enrolment")
      ->capture_default_str();
  app.add_option("--agent-id", o.AgentID, "Agent identifier assigned")->capture_default_str();
  app.add_option("--registration-code", o.RegistrationCode, "Enrolment code accepted (empty: any)");
  app.add_option("--auth", auth,
                 "Answer to auth_challenge: sign, not_supported, silent, bad_signature")
      ->capture_default_str();
  app.add_option("--ack", ack, "Attack acknowledgement: immediate, delayed, never")
      ->capture_default_str();
  app.add_option("--ack-delay-ms", ackDelayMs, "Delay of attack_ack with --ack delayed")
      ->capture_default_str();
  app.add_option("--ping-interval-ms", pingIntervalMs,
                 "Ping every stream connection this often (0: never)")
      ->capture_default_str();
  app.add_option("--latest-version", o.Version, "Version the version endpoint reports")
      ->capture_default_str();
  app.add_option("--release", release,
                 "Release download: signed, unsigned, tampered, expired, wrong_purpose")
      ->capture_default_str();
  app.add_option("--release-file", releaseFile, "File whose content is served as the release");
  app.add_option("--echo-ip", o.EchoIP, "Address the echo services report (default: caller's)");
  app.add_option("--ca-key-file", caKeyFile,
                 "Write the simulator's CA public key (64 hex digits) to this file");
  app.add_option("--ca-private-key-file", caPrivateKeyFile,
                 "Sign with this CA key (a mirelock-sign key file) instead of a fresh one");
  app.add_option("--tls-ca-file", tlsCaFile, "With --tls: write the TLS CA certificate (PEM) here");
  CLI11_PARSE(app, argc, argv);

  const auto a = ParseAuthMode(auth);
  const auto k = ParseAckMode(ack);
  const auto r = ParseReleaseKind(release);
  // An unknown mode name exits with 2, the same code used for unreadable input files. Start or
  // write failures exit with 1.
  if (!a || !k || !r) {
    std::cerr << "mirelock-platform-sim: unknown --auth, --ack or --release value\n";
    return 2;
  }
  o.Auth = *a;
  o.Ack = *k;
  o.Release = *r;
  o.AckDelay = std::chrono::milliseconds(ackDelayMs);
  // A negative ping interval is clamped to 0, which means never ping. The ack delay is taken as
  // given.
  o.PingInterval = std::chrono::milliseconds(std::max(0LL, pingIntervalMs));
  if (!releaseFile.empty()) {
    std::ifstream in(releaseFile, std::ios::binary);
    if (!in) {
      std::cerr << "mirelock-platform-sim: cannot read " << releaseFile << "\n";
      return 2;
    }
    // The whole release file is read in binary and used as the release content.
    o.ReleaseContent.assign(std::istreambuf_iterator<char>(in), {});
  }

  if (!caPrivateKeyFile.empty()) {
    std::ifstream in(caPrivateKeyFile, std::ios::binary);
    if (!in) {
      std::cerr << "mirelock-platform-sim: cannot read " << caPrivateKeyFile << "\n";
      return 2;
    }
    // The key file's bytes, newline included, are handed to the simulator as they are.
    o.CAPrivateKey.assign(std::istreambuf_iterator<char>(in), {});
  }

  // Constructed before Start, so a signal sent as soon as the URL appears is already caught.
  TerminationSignals signals;
  Simulator sim(o);
  if (auto st = sim.Start(); !st) {
    std::cerr << "mirelock-platform-sim: " << st.error().text() << "\n";
    return 1;
  }
  // Written only after Start, since the CA key is made or loaded there.
  if (!caKeyFile.empty() && !writeFile(caKeyFile, sim.CAPublicKeyHex() + "\n")) {
    std::cerr << "mirelock-platform-sim: cannot write " << caKeyFile << "\n";
    return 1;
  }
  // --tls-ca-file is ignored without --tls.
  if (!tlsCaFile.empty() && o.TLS && !writeFile(tlsCaFile, sim.TlsCaPem())) {
    std::cerr << "mirelock-platform-sim: cannot write " << tlsCaFile << "\n";
    return 1;
  }
  // endl flushes, so a script reading the first line of standard output gets the URL at once. The
  // human-readable notice goes to standard error and keeps that line clean.
  std::cout << sim.BaseURL() << std::endl;
  std::cerr << "mirelock-platform-sim: listening on " << sim.BaseURL()
            << " (control API under /_sim/, arrivals page at /)\n";
  // Blocks until SIGINT or SIGTERM, then stops the simulator and exits with 0.
  const int sig = signals.Wait();
  std::cerr << "mirelock-platform-sim: signal " << sig << ", stopping\n";
  sim.Stop();
  return 0;
}
