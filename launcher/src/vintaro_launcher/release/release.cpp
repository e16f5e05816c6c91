/*
 * Converts digest texts to and from their compact form. The constructor stores 64 lower-case hex
 * digits as 32 bytes using LOWER_HEX, while text, append_text and is rebuild or compare the digits
 * through HEX_PAIRS and HEX, so a text read in always comes back unchanged.
 */
#include "vintaro_launcher/release/release.hpp"

#include <cstring>

namespace vintaro_launcher::release {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// The two digits of each byte value.
constexpr std::array<char, 512> HEX_PAIRS = [] {
  std::array<char, 512> t{};
  for (int b = 0; b < 256; ++b) {
    // Byte b's digits sit at 2b and 2b+1: for 0xa7 they are 'a' and '7' at indices 334 and 335.
    t[2 * b] = HEX[b >> 4];
    t[2 * b + 1] = HEX[b & 0xF];
  }
  return t;
}();

// The value of each byte as a lower-case hexadecimal digit, or 0x10.
constexpr std::array<unsigned char, 256> LOWER_HEX = [] {
  std::array<unsigned char, 256> t{};
  // 0x10 marks a non-digit; upper-case letters get it too, so such texts stay strings and keep
  // their case.
  for (auto& v : t) v = 0x10;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<unsigned char>(c - 'a' + 10);
  return t;
}();

}  // namespace

Digest::Digest(std::string_view text) {
  if (text.size() == 64) {
    std::array<unsigned char, 32> raw{};
    unsigned bad = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned hi = LOWER_HEX[static_cast<unsigned char>(text[2 * i])];
      const unsigned lo = LOWER_HEX[static_cast<unsigned char>(text[2 * i + 1])];
      // Digit values never exceed 0xF, so bit 0x10 in the OR shows that at least one character was
      // not a digit, and it is checked once after the loop.
      bad |= hi | lo;
      raw[i] = static_cast<unsigned char>(hi << 4 | (lo & 0xF));
    }
    if (!(bad & 0x10)) {
      v_ = raw;
      return;
    }
  }
  // Any other length, or any non-digit, keeps the text exactly as given.
  v_ = std::string(text);
}

std::string Digest::text() const {
  std::string out;
  append_text(out);
  return out;
}

void Digest::append_text(std::string& out) const {
  if (const auto* raw = std::get_if<std::array<unsigned char, 32>>(&v_)) {
    char hex[64];
    for (std::size_t i = 0; i < 32; ++i) std::memcpy(hex + 2 * i, &HEX_PAIRS[2 * (*raw)[i]], 2);
    out.append(hex, sizeof hex);
  } else if (const auto* text = std::get_if<std::string>(&v_)) {
    out += *text;
  }
}

std::optional<std::string> Digest::optional() const {
  if (!has_value()) return std::nullopt;
  return text();
}

bool Digest::is(std::string_view text) const {
  if (const auto* raw = std::get_if<std::array<unsigned char, 32>>(&v_)) {
    if (text.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i)
      if (text[2 * i] != HEX[(*raw)[i] >> 4] || text[2 * i + 1] != HEX[(*raw)[i] & 0xF]) return false;
    return true;
  }
  if (const auto* own = std::get_if<std::string>(&v_)) return *own == text;
  // A digest with no value matches no text.
  return false;
}

}  // namespace vintaro_launcher::release
