/*
 * Compiles each fixed pattern twice: into one unanchored RE2::Set for a single pass over the text,
 * and into its own RE2 in Single, in adding order, so that index i names the same pattern in both.
 * Add builds the single expression first, so a bad pattern aborts with its own error before the
 * set sees it. Compile must follow the last Add and come before Match. Match sorts the set's hits
 * and, only when the set reports an error, asks every single pattern in turn.
 */
#include "honeypot/pattern_set.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace mirelock::honeypot::internal {
namespace {

// Room for the lazily built DFA of the combined tables (about 160 patterns).
constexpr int64_t kMaxMem = 64 << 20;

RE2::Options setOptions() {
  RE2::Options o;
  o.set_max_mem(kMaxMem);
  o.set_log_errors(false);
  return o;
}

[[noreturn]] void die(std::string_view pattern, const std::string& why) {
  std::fprintf(stderr, "fatal: pattern %.*s does not compile: %s\n",
               static_cast<int>(pattern.size()), pattern.data(), why.c_str());
  std::abort();
}

std::string expression(PatternSet::Kind kind, std::string_view pattern) {
  // Substring patterns are escaped so that each byte matches literally (for example "a.b" becomes
  // "a\.b"); regex patterns get the "(?i)" flag, which makes them case-insensitive.
  if (kind == PatternSet::Kind::kSubstring) return RE2::QuoteMeta(pattern);
  return "(?i)" + std::string(pattern);
}

}  // namespace

struct PatternSet::Impl {
  RE2::Set Set{setOptions(), RE2::UNANCHORED};
  std::vector<std::unique_ptr<RE2>> Single;  // for the check at Add and as fallback
};

PatternSet::PatternSet() : impl_(std::make_unique<Impl>()) {}

int PatternSet::size() const { return static_cast<int>(impl_->Single.size()); }

PatternSet::~PatternSet() = default;

int PatternSet::Add(Kind kind, std::string_view pattern) {
  const std::string expr = expression(kind, pattern);
  auto single = std::make_unique<RE2>(expr, setOptions());
  if (!single->ok()) die(pattern, single->error());
  std::string error;
  // The set numbers its expressions 0, 1, ... as added, and Single grows in step, so this index
  // equals the one MatchOne and the fallback use.
  const int index = impl_->Set.Add(expr, &error);
  if (index < 0) die(pattern, error);
  impl_->Single.push_back(std::move(single));
  return index;
}

void PatternSet::Compile() {
  if (!impl_->Set.Compile()) die("(set)", "out of memory");
}

bool PatternSet::MatchOne(int index, std::string_view text) const {
  // Uses the RE2 compiled at Add, so it works before Compile as well.
  return RE2::PartialMatch(text, *impl_->Single[static_cast<std::size_t>(index)]);
}

std::vector<int> PatternSet::Match(std::string_view text) const {
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  // RE2::Set::Match returns false both when nothing matched and on failure; info tells the two
  // apart.
  if (impl_->Set.Match(text, &hits, &info)) {
    std::sort(hits.begin(), hits.end());
    return hits;
  }
  // Drops any partial hits the failed pass left behind.
  hits.clear();
  if (info.kind == RE2::Set::kNoError) return hits;  // nothing matched
  // The combined DFA ran out of room on this text: ask each pattern on its own.
  for (int i = 0; i < static_cast<int>(impl_->Single.size()); ++i) {
    // Walking in index order keeps the result ascending, as after the sort above.
    if (RE2::PartialMatch(text, *impl_->Single[i])) hits.push_back(i);
  }
  return hits;
}

}  // namespace mirelock::honeypot::internal
