// Fuzz target: the configuration file's reader over arbitrary bytes, through the same Parse
// that Load uses. Besides crashes, hangs and leaks it checks the round trip: a record that
// parses is written as Save writes it, and that text parses again to the same record and is
// written again to the same text.
//
//   fuzz_config -dict=fuzz/config.dict fuzz/corpus/config
#include "config/config.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirelock::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = Parse(text);
  if (!cfg) {
    check(!cfg.error().text().empty(), "a failure says why");
    return 0;
  }
  auto saved = Marshal(*cfg);
  if (!saved) return 0;  // a record Save refuses is not written, so there is nothing to read back
  auto again = Parse(*saved);
  if (!again) {
    std::fprintf(stderr, "saved text:\n%s\nerror: %s\n", saved->c_str(),
                 again.error().text().c_str());
  }
  check(again.has_value(), "saved text parses");
  check(*again == *cfg, "same record after the round trip");
  auto savedAgain = Marshal(*again);
  check(savedAgain.has_value() && *savedAgain == *saved, "same text when written again");
  return 0;
}
