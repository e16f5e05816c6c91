// The URL rules against libcurl's own parser (curl_url), which decides where
// a request goes.
// - The splitter: a URL the secure-transport rule lets through over plain
//   HTTP names, for libcurl too, a local host; and a host the splitter reads
//   as local is local for libcurl as well.
// - The payload-URL encoder: libcurl reads the URL of a relative path back to
//   exactly that path under payload/, with no query or fragment, whatever
//   bytes the path holds.
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vintaro_launcher/net/errors.hpp"
#include "vintaro_launcher/net/url.hpp"
#include "vintaro_launcher/release/source.hpp"

namespace net = vintaro_launcher::net;
namespace nd = vintaro_launcher::net::detail;

namespace {

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> curl_part(CURLU* h, CURLUPart part, unsigned flags) {
  char* p = nullptr;
  if (curl_url_get(h, part, &p, flags) != CURLUE_OK || !p) return std::nullopt;
  std::string s(p);
  curl_free(p);
  return s;
}

void check_splitter(const std::string& url) {
  const auto parts = nd::split_url(url);
  const auto curl = nd::curl_host(url);
  bool passes = parts.has_value();
  if (passes) {
    try {
      net::_require_secure(url);
    } catch (const net::NetError& e) {
      if (e.kind() != net::ErrorKind::insecure_url) std::abort();
      passes = false;
    }
  }
  if (passes && parts->scheme != "https" && curl && !nd::local_host_name(*curl)) std::abort();
  if (net::host_is_local(url) && (!curl || !nd::local_host_name(*curl))) std::abort();
  // The reading that matters is never looser than libcurl's: a host the
  // splitter takes for this machine is this machine for libcurl too.
  if (passes && curl && nd::local_host_name(parts->host) && !nd::local_host_name(*curl)) std::abort();
}

bool has_dot_segment(const std::string& rel) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string seg = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

void check_payload_url(const std::string& rel) {
  // NUL and dot segments never reach here: the path gate refuses them.
  if (rel.find('\0') != std::string::npos || has_dot_segment(rel)) return;
  vintaro_launcher::release::Source src;
  src.base_url = "https://releases.example.com/vintaro/";
  src.channel = "live";
  src.platform = "linux";
  const std::string url = src.payload_url(rel);
  Url h(curl_url(), &curl_url_cleanup);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) std::abort();
  if (curl_part(h.get(), CURLUPART_HOST, 0) != "releases.example.com") std::abort();
  if (curl_part(h.get(), CURLUPART_QUERY, 0) || curl_part(h.get(), CURLUPART_FRAGMENT, 0)) std::abort();
  std::size_t lead = 0;
  while (lead < rel.size() && rel[lead] == '/') ++lead;
  // curl_url_get refuses to decode control characters, so the path it split
  // off is decoded with libcurl's plain unescape.
  const auto path = curl_part(h.get(), CURLUPART_PATH, 0);
  if (!path) std::abort();
  int n = 0;
  char* decoded = curl_easy_unescape(nullptr, path->c_str(), static_cast<int>(path->size()), &n);
  if (!decoded) std::abort();
  const std::string got(decoded, static_cast<std::size_t>(n));
  curl_free(decoded);
  if (got != "/vintaro/live/linux/payload/" + rel.substr(lead)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') == std::string::npos) check_splitter(text);
  check_payload_url(text);
  return 0;
}
