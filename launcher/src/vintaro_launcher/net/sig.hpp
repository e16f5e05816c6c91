// Ed25519 verification of the release manifest's detached signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vintaro_launcher::sig {

// Strict RFC 4648 standard Base64 (alphabet, padding, zero pad bits);
// nullopt for anything else.
std::optional<std::string> b64decode_strict(std::string_view text);

bool verify(const std::optional<std::string>& pubkey_b64, std::string_view message, const std::string& sig_b64);
bool verify_any(const std::optional<std::vector<std::string>>& pubkeys, std::string_view message,
                const std::string& sig_b64);

namespace detail {
// The Ed25519 (RFC 8032, pure) check of a raw 64-byte signature with a raw
// 32-byte public key.
bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature);
}  // namespace detail

}  // namespace vintaro_launcher::sig
