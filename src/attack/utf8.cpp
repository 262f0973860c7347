/*
 * Validates UTF-8 and finds white space in arbitrary payload bytes. SequenceLength checks one
 * sequence and Decode turns it into a code point. next pairs them so that an invalid byte becomes
 * a one-byte U+FFFD, and every loop therefore advances. TrimSpace and Fields scan with spaceAt
 * (forward) and spaceBefore (backward).
 */
#include "attack/utf8.h"

#include <cstdint>
#include <cstring>

namespace mirelock::attack::utf8 {
namespace {

inline unsigned char byteAt(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Past the end of the text this is false, so a sequence cut off by the end of the text gets length
// 0.
inline bool cont(std::string_view s, std::size_t i, unsigned char lo = 0x80,
                 unsigned char hi = 0xBF) {
  if (i >= s.size()) return false;
  const unsigned char c = byteAt(s, i);
  return c >= lo && c <= hi;
}

// Character at text[i]: its code point and length; an invalid byte is (U+FFFD, 1) and never
// white space (the replacement character is not).
inline char32_t next(std::string_view text, std::size_t i, std::size_t* len) {
  const std::size_t n = SequenceLength(text, i);
  if (n == 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = n;
  return Decode(text, i, n);
}

// Length of the white-space character at text[i], or 0.
inline std::size_t spaceAt(std::string_view text, std::size_t i) {
  const unsigned char c = byteAt(text, i);
  if (c < 0x80) return IsSpace(c) ? 1 : 0;
  std::size_t n = 0;
  const char32_t r = next(text, i, &n);
  return IsSpace(r) ? n : 0;
}

// Length of the white-space character that ends at text[end-1], or 0.
inline std::size_t spaceBefore(std::string_view text, std::size_t end) {
  const unsigned char c = byteAt(text, end - 1);
  if (c < 0x80) return IsSpace(c) ? 1 : 0;
  // Non-ASCII white space is 2 or 3 bytes long.
  for (std::size_t n = 2; n <= 3 && n <= end; ++n) {
    if (SequenceLength(text, end - n) == n && IsSpace(Decode(text, end - n, n))) return n;
  }
  return 0;
}

}  // namespace

std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const unsigned char c = byteAt(s, i);
  if (c < 0x80) return 1;
  // Bytes 0x80..0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong two-byte
  // forms.
  if (c < 0xC2) return 0;
  if (c <= 0xDF) return cont(s, i + 1) ? 2 : 0;
  if (c <= 0xEF) {
    // After E0 the second byte must be at least A0 (no overlong forms); after ED it must be at
    // most 9F (no surrogates).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(s, i + 1, lo, hi) && cont(s, i + 2) ? 3 : 0;
  }
  if (c <= 0xF4) {
    // After F0 the second byte must be at least 90, and after F4 at most 8F (nothing above
    // U+10FFFF); lead bytes above F4 give 0.
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(s, i + 1, lo, hi) && cont(s, i + 2) && cont(s, i + 3) ? 4 : 0;
  }
  return 0;
}

char32_t Decode(std::string_view s, std::size_t i, std::size_t len) {
  const unsigned char c = byteAt(s, i);
  switch (len) {
    case 1:
      return c;
    case 2:
      // The lead byte gives 5 bits and the continuation byte 6: C2 A0 gives (0x02 << 6) | 0x20 =
      // 0xA0.
      return (char32_t(c & 0x1F) << 6) | (byteAt(s, i + 1) & 0x3F);
    case 3:
      return (char32_t(c & 0x0F) << 12) | (char32_t(byteAt(s, i + 1) & 0x3F) << 6) |
             (byteAt(s, i + 2) & 0x3F);
    // len must come from SequenceLength; any length other than 1 to 3 is decoded as four bytes.
    default:
      return (char32_t(c & 0x07) << 18) | (char32_t(byteAt(s, i + 1) & 0x3F) << 12) |
             (char32_t(byteAt(s, i + 2) & 0x3F) << 6) | (byteAt(s, i + 3) & 0x3F);
  }
}

bool Valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // A set high bit in any of the eight bytes ends the fast path, and that position is then
      // checked sequence by sequence.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const std::size_t n = SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = spaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = spaceBefore(text, end);
    // The loop stops if the character found would reach back past begin.
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size()) {
      const std::size_t n = spaceAt(text, i);
      if (n == 0) break;
      i += n;
    }
    if (i >= text.size()) break;
    const std::size_t start = i;
    while (i < text.size()) {
      if (spaceAt(text, i) != 0) break;
      std::size_t n = 0;
      // Steps over the whole character so that a multi-byte sequence is never split into two
      // words.
      next(text, i, &n);
      i += n;
    }
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace mirelock::attack::utf8
