// The host WinHTTP connects to.
#include "vintaro_launcher/net/url.hpp"

#include <windows.h>
#include <winhttp.h>

#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::net::detail {

std::optional<std::string> transport_host(const std::string& url) {
  const std::wstring wide = platform::utf8_to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A length of -1 with a null pointer makes WinHttpCrackUrl point lpszHostName into `wide` and
  // set its length.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  // A URL WinHTTP cannot crack, such as one whose scheme is not http or https, gives nullopt.
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  if (!parts.lpszHostName) return std::nullopt;
  std::string host = lower(platform::wide_to_utf8(std::wstring_view(parts.lpszHostName, parts.dwHostNameLength)));
  // "[::1]" becomes "::1", as split_url gives it.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace vintaro_launcher::net::detail
