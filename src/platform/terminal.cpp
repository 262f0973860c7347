/*
 * Implements the two colour rules as pure checks over ColorFacts, and fills ColorFacts from this
 * process's environment and standard output so that either rule can be applied to it.
 */
#include "platform/terminal.h"

#include "platform/paths.h"

namespace mirelock::platform {
namespace {

// A variable that is set to an empty string counts as unset.
bool nonEmpty(const std::optional<std::string>& v) { return v.has_value() && !v->empty(); }

}  // namespace

bool WindowsColorRule(const ColorFacts& facts) {
  // An unset TERM_PROGRAM reads as "" and so never matches.
  if (!nonEmpty(facts.WTSession) && facts.TermProgram.value_or("") != "vscode") return false;
  if (nonEmpty(facts.NoColor)) return false;
  return facts.StdoutIsTerminal;
}

bool PosixColorRule(const ColorFacts& facts) {
  if (nonEmpty(facts.NoColor)) return false;
  if (facts.Term.value_or("") == "dumb") return false;
  return facts.StdoutIsTerminal;
}

ColorFacts CurrentColorFacts() {
  ColorFacts f;
  f.NoColor = GetEnv("NO_COLOR");
  f.WTSession = GetEnv("WT_SESSION");
  f.TermProgram = GetEnv("TERM_PROGRAM");
  f.Term = GetEnv("TERM");
  f.StdoutIsTerminal = StdoutIsTerminal();
  return f;
}

}  // namespace mirelock::platform
