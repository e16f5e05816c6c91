/*
 * Decodes Base64 strictly and checks Ed25519 signatures through the platform backend. verify
 * decodes key and signature and requires exact raw sizes; verify_any succeeds on the first listed
 * key that verifies, skipping empty entries.
 */
#include "vintaro_launcher/net/sig.hpp"

#include <cstdint>
#include <memory>

namespace vintaro_launcher::sig {

namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t SIG_BYTES = 64;

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> b64decode_strict(std::string_view text) {
  // Unpadded or truncated input has a length not divisible by four and is rejected here.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // At most two trailing '=' are treated as padding; a third one is left in the data and rejected
  // by b64_value.
  if (!text.empty() && text.back() == '=') {
    pad = 1;
    if (text.size() >= 2 && text[text.size() - 2] == '=') pad = 2;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data_len = text.size() - pad;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = b64_value(static_cast<unsigned char>(text[i]));
    // This also rejects any '=' placed before the padding.
    if (v < 0) return std::nullopt;  // includes '=' before the end
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // What is left over must be the zero pad bits of the last quantum.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool verify(const std::optional<std::string>& pubkey_b64, std::string_view message, const std::string& sig_b64) {
  if (!pubkey_b64) return false;
  auto key = b64decode_strict(*pubkey_b64);
  // A missing key, bad Base64 or a size other than 32 bytes all give false, never an exception.
  if (!key || key->size() != KEY_BYTES) return false;
  auto signature = b64decode_strict(sig_b64);
  if (!signature || signature->size() != SIG_BYTES) return false;

  return detail::ed25519_verify(*key, message, *signature);
}

bool verify_any(const std::optional<std::vector<std::string>>& pubkeys, std::string_view message,
                const std::string& sig_b64) {
  if (!pubkeys) return false;
  for (const auto& key : *pubkeys) {
    // An empty entry is skipped and never tried as a key.
    if (key.empty()) continue;
    if (verify(key, message, sig_b64)) return true;
  }
  return false;
}

}  // namespace vintaro_launcher::sig
