/*
 * Text helpers built around one strict UTF-8 decoder, utf8_sequence: the validity check, the JSON
 * quoter and the terminal-safe rewriter all walk their input through it, while append_utf8 goes
 * the other way. strip trims with is_space, to_hex spells bytes as digits, and windows_case_fold
 * maps single code points for name comparison. No function keeps state between calls beyond its
 * constant digit table.
 */
#include "vintaro_launcher/base/textutil.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vintaro_launcher::textutil {

bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f); }

std::string strip(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  // Empty or all-space input leaves b equal to e, giving an empty string.
  return std::string(s.substr(b, e - b));
}

namespace {

void u_escape(std::string& out, unsigned v) {
  char buf[16];
  // Callers pass at most 0xffff here, so the escape is always six characters and fits the buffer.
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

}  // namespace

std::string to_hex(const unsigned char* data, std::size_t len) {
  static const char* digits = "0123456789abcdef";
  // Pre-sized to two digits per byte; 0xa7, for example, becomes 'a' then '7'.
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xf];
  }
  return out;
}

std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  std::size_t len;
  char32_t v;
  // Lead bytes 0xc0 and 0xc1 fall to the final else because they could only start overlong
  // two-byte forms; 0xf5 and above would pass U+10FFFF.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    v = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    v = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is rejected instead of being read past it.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    // For E2 82 AC: v starts at 0x2, then 0x2 << 6 | 0x02 = 0x82, then 0x82 << 6 | 0x2c = 0x20ac.
    v = (v << 6) | (cc & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF.
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10ffff)) || (v >= 0xd800 && v <= 0xdfff))
    return 0;
  if (cp) *cp = v;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case: skip them without decoding, eight
    // bytes at a time while no byte has its high bit set.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A byte with its high bit set ends the fast skip; the byte-at-a-time path below then
      // resumes at the start of that word.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == s.size()) break;
    // Covers the tail shorter than eight bytes and ASCII bytes just before a multi-byte sequence.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string json_quote_ascii(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t n = utf8_sequence(s, i, &cp);
    // A bad byte advances i by one only, so decoding resumes at the next byte and each bad byte
    // yields one U+FFFD.
    if (n == 0) {  // not UTF-8: write the replacement character
      cp = 0xfffd;
      ++i;
    } else {
      i += n;
    }
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7f) {
      out.push_back(static_cast<char>(cp));
    } else if (cp > 0xffff) {
      unsigned v = static_cast<unsigned>(cp) - 0x10000;
      u_escape(out, 0xd800 + (v >> 10));
      u_escape(out, 0xdc00 + (v & 0x3ff));
    } else {
      // Left here: C0 controls without a short escape, DEL, and BMP characters from U+0080 up,
      // U+FFFD included.
      u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
  return out;
}

std::string visible(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\t' || c == '\n' || c == '\r') {
      out += ' ';
      ++i;
      continue;
    }
    char32_t cp = 0;
    // Only bytes from 0x80 are decoded; an ASCII byte reaching this point is a control other than
    // tab, LF or CR.
    const std::size_t len = c < 0x80 ? 1 : utf8_sequence(text, i, &cp);
    if (c < 0x80 || len == 0) {  // C0, DEL, or a byte that is not UTF-8
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
    } else if (cp <= 0x9f) {
      out += "\\u00";
      out += hex[(cp >> 4) & 15];
      out += hex[cp & 15];
      i += len;
    } else {
      // Every other well-formed sequence is copied as its original bytes.
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Four bytes carry 21 bits: U+1F600 becomes F0 9F 98 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t windows_case_fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // 0xD7 is the multiplication sign, which has no small form, so it maps to itself.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;  // À..Þ
  if (c == 0x178) return 0xFF;                              // Ÿ
  // In these ranges each capital sits at an even code point with its small letter right after it,
  // so setting bit 0 folds both, e.g. 0x100 to 0x101.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return c | 1;  // pairs from an even capital
  // Here capitals are odd: 0x139 becomes 0x13A, and an even value is already the small letter.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;  // from an odd one
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Α..Ϋ
  if (c == 0x3C2) return 0x3C3;                                // final sigma: the same capital
  if (c == 0x386) return 0x3AC;
  // 0x388 to 0x38A map to 0x3AD to 0x3AF, 37 above.
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  // 0x38E + 63 = 0x3CD and 0x38F + 63 = 0x3CE.
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 32;    // А..Я
  if (c >= 0x400 && c <= 0x40F) return c + 80;    // Ѐ..Џ
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;  // full-width Ａ..Ｚ
  return c;
}

}  // namespace vintaro_launcher::textutil
