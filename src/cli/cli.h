// The command line of the mirelock executable.
#pragma once

namespace mirelock::cli {

// Runs the command named by argv[1..]: decides once whether console colours are on, builds the
// command tree and dispatches. An error of parsing or of the command is printed to standard
// error as "Error: <text>" and gives exit status 1; otherwise the status is 0. Call once, from
// the main thread.
int Execute(int argc, char** argv);

}  // namespace mirelock::cli
