// The host libcurl connects to.
#include "vintaro_launcher/net/url.hpp"

#include <curl/curl.h>

#include <memory>
#include <new>

namespace vintaro_launcher::net::detail {

std::optional<std::string> transport_host(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h) throw std::bad_alloc();
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* part = nullptr;
  if (curl_url_get(h.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK || !part) return std::nullopt;
  std::string host = lower(part);
  curl_free(part);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace vintaro_launcher::net::detail
