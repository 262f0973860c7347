// Internal to the analysis: many fixed patterns compiled into one RE2::Set, so that one pass
// over a payload tells which of them match.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirelock::honeypot::internal {

class PatternSet {
 public:
  enum class Kind {
    kRegex,      // RE2 expression, case-insensitive
    kSubstring,  // exact bytes, case-sensitive (callers pass lower-case text and patterns)
  };

  PatternSet();
  ~PatternSet();
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  // Adds a pattern and returns its index (0, 1, ... in order of adding). A pattern that does
  // not compile stops the program: the tables are fixed, so this is a defect of the build.
  int Add(Kind kind, std::string_view pattern);
  // Freezes the set; call once after the last Add. Stops the program if the set fails.
  void Compile();

  // Ascending indices of the patterns that match anywhere in `text`.
  std::vector<int> Match(std::string_view text) const;
  // Whether pattern `index` alone matches anywhere in `text`.
  bool MatchOne(int index, std::string_view text) const;
  int size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirelock::honeypot::internal
