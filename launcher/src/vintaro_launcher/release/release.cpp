#include "vintaro_launcher/release/release.hpp"

namespace vintaro_launcher::release {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// The value of a lower-case hexadecimal digit, or -1.
int lower_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Digest::Digest(std::string_view text) {
  if (text.size() == 64) {
    std::array<unsigned char, 32> raw{};
    bool hex = true;
    for (std::size_t i = 0; i < 32 && hex; ++i) {
      const int hi = lower_hex(text[2 * i]);
      const int lo = lower_hex(text[2 * i + 1]);
      hex = hi >= 0 && lo >= 0;
      raw[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (hex) {
      v_ = raw;
      return;
    }
  }
  v_ = std::string(text);
}

std::string Digest::text() const {
  if (const auto* raw = std::get_if<std::array<unsigned char, 32>>(&v_)) {
    std::string out(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
      out[2 * i] = HEX[(*raw)[i] >> 4];
      out[2 * i + 1] = HEX[(*raw)[i] & 0xF];
    }
    return out;
  }
  if (const auto* text = std::get_if<std::string>(&v_)) return *text;
  return {};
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
  return false;
}

}  // namespace vintaro_launcher::release
