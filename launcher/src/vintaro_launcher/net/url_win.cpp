// The host WinHTTP connects to.
#include "vintaro_launcher/net/url.hpp"

#include <windows.h>
#include <winhttp.h>

#include <filesystem>

namespace vintaro_launcher::net::detail {

std::optional<std::string> transport_host(const std::string& url) {
  const std::wstring wide = std::filesystem::path(url).wstring();
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
  if (!parts.lpszHostName) return std::nullopt;
  std::string host = lower(std::filesystem::path(std::wstring(parts.lpszHostName, parts.dwHostNameLength)).string());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace vintaro_launcher::net::detail
