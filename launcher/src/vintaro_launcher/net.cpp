// Temporary placeholder while the transport is written.
#include "vintaro_launcher/net.hpp"

namespace vintaro_launcher::net {

// Every host counts as remote, so is_remote is true for any URL.
bool host_is_local(const std::string&) { return false; }
bool is_remote(const std::string& url) { return !host_is_local(url); }
// Each request entry point throws NetError with the URL in its message, so callers go through
// their usual NetError handling.
void _require_secure(const std::string& url) { throw NetError("transporte indisponível: " + url); }
std::unique_ptr<Response> _open(const std::string& url, bool) { throw NetError("transporte indisponível: " + url); }
std::string get_bytes(const std::string& url, bool) { throw NetError("transporte indisponível: " + url); }
// The URL comes back unchanged, with no cache-busting query added.
std::string bust(const std::string& url) { return url; }
nlohmann::ordered_json get_json(const std::string& url) { throw NetError("transporte indisponível: " + url); }
void download(const std::string& url, const fs::path&, const DownloadOptions&) {
  throw NetError("transporte indisponível: " + url);
}

}  // namespace vintaro_launcher::net
