// Fuzz target: the parser of netsh's rule listing (the Windows ban backend's ListBanned), over
// arbitrary output. Besides crashes, hangs and leaks it checks every entry against the line it
// came from: not empty, within one line, at most one per "Rule Name:" line, and taken from the
// output.
//
//   fuzz_netsh -dict=fuzz/netsh.dict fuzz/corpus/netsh
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ban/backend.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto entries = mirelock::ban::ParseNetshRuleListing(output);
  std::size_t labelled = 0;
  for (std::size_t pos = output.find("Rule Name:"); pos != std::string_view::npos;
       pos = output.find("Rule Name:", pos + 1)) {
    ++labelled;
  }
  check(entries.size() <= labelled, "at most one entry per labelled line");
  for (const std::string& e : entries) {
    check(!e.empty(), "entry not empty");
    check(e.find('\n') == std::string::npos, "entry within one line");
    check(output.find(e) != std::string_view::npos, "entry taken from the output");
  }
  return 0;
}
