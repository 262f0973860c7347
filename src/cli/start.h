// The start command's handler, shared with `init`, which hands over to it after enrolment.
#pragma once

#include "core/error.h"

namespace mirelock::cli {

// Flag values of one `start` run.
struct StartOptions {
  bool Daemon = false;      // --daemon/-d: accepted, no effect (the agent never daemonises)
  bool Foreground = false;  // --foreground/-f and --fg: adds the "Mode:" line
  bool NoRoot = false;      // --no-root: ports above 1024 only, a ban backend that needs no root
};

// Runs the agent in this process until an interrupt or termination request (or until the
// agent ends by itself), with the PID file written for the run and removed afterwards.
core::Status runStart(const StartOptions& opts);

// Nothing when the agent is enrolled, else "Mirelock not initialized. Run 'mirelock init
// --code <CODE>' first".
core::Status checkInitialized();

}  // namespace mirelock::cli
