// The host libcurl connects to.
#include "vintaro_launcher/net/url.hpp"

#include <new>

#include "vintaro_launcher/net/curl_api.hpp"

namespace vintaro_launcher::net::detail {

// Hands url to libcurl's URL parser, also accepting schemes libcurl cannot fetch. A URL it
// rejects, or one with no host, gives nullopt.
std::optional<std::string> transport_host(const std::string& url) {
  const CurlApi& api = curl();
  CurlUrl h(api.url());
  if (!h) throw std::bad_alloc();
  if (api.url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* part = nullptr;
  const bool got = api.url_get(h.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK;
  CurlText text(part);
  if (!got || !text) return std::nullopt;
  std::string host = lower(text.get());
  // Brackets are stripped so an IPv6 literal matches split_url's form, e.g. "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace vintaro_launcher::net::detail
