// UTF-8 and white-space helpers for payload text. Payloads are arbitrary bytes: every function
// accepts invalid UTF-8 and treats each byte that is not part of a valid sequence as a
// character of its own that is neither a letter nor white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirelock::attack::utf8 {

// Length (1 to 4) of the valid UTF-8 sequence that starts at text[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t SequenceLength(std::string_view text, std::size_t i);
// The code point of the valid sequence of `len` bytes at text[i].
char32_t Decode(std::string_view text, std::size_t i, std::size_t len);
bool Valid(std::string_view text);

// Unicode White_Space: ASCII blanks and controls \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t c);

// Text without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);
// The words of text between runs of white space.
std::vector<std::string_view> Fields(std::string_view text);

}  // namespace mirelock::attack::utf8
