// Temporary placeholder while verification is written.
#include "vintaro_launcher/sig.hpp"

namespace vintaro_launcher::sig {

std::optional<std::string> b64decode_strict(std::string_view) { return std::nullopt; }
// Refuses every signature: whatever the key, message and signature, the result is false.
bool verify(const std::optional<std::string>&, std::string_view, const std::string&) { return false; }
// Likewise false for any key list, whether absent or empty.
bool verify_any(const std::optional<std::vector<std::string>>&, std::string_view, const std::string&) { return false; }

}  // namespace vintaro_launcher::sig
