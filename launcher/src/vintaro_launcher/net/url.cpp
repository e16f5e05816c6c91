/*
 * Splits a URL by its own reading into scheme, authority presence, userinfo presence and
 * lower-cased host, then applies the rules a URL must meet: https unless the host is local, a "//"
 * authority, no userinfo and a non-empty host. host_is_local calls a host local only when this
 * reading and detail::transport_host both do. _require_secure throws NetError (insecure_url) at
 * the first rule broken, checking the transport rule before the authority rules.
 */
#include "vintaro_launcher/net/url.hpp"

#include <cctype>
#include <memory>
#include <new>

#include "vintaro_launcher/net/errors.hpp"

namespace vintaro_launcher::net {

namespace detail {

namespace {

// Must start with a letter, then only letters, digits, '+', '-' or '.'; empty is refused.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<UrlParts> split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  auto colon = rest.find(':');
  auto delim = rest.find_first_of("/?#");
  // The text before the colon is a scheme only if that colon precedes every '/', '?' and '#': in
  // "/a:b" the '/' comes first, so no scheme is taken.
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim) &&
      valid_scheme(rest.substr(0, colon))) {
    parts.scheme = lower(std::string(rest.substr(0, colon)));
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    parts.has_authority = true;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the userinfo: "a@b@host" yields host "host".
    auto at = authority.rfind('@');
    parts.has_userinfo = at != std::string_view::npos;
    std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
    bool open = hostport.find('[') != std::string_view::npos;
    bool close = hostport.find(']') != std::string_view::npos;
    // A lone '[' or ']' makes the whole URL unparseable.
    if (open != close) return std::nullopt;
    std::string_view host;
    if (open) {
      auto b = hostport.find('[');
      auto e = hostport.find(']', b);
      if (e == std::string_view::npos) return std::nullopt;
      // Only a port may follow the literal.
      if (e + 1 < hostport.size() && hostport[e + 1] != ':') return std::nullopt;
      host = hostport.substr(b + 1, e - b - 1);
    } else {
      // Without brackets the port is cut at the first colon: "Example.com:8443" gives
      // "example.com".
      host = hostport.substr(0, hostport.find(':'));
    }
    parts.host = lower(std::string(host));
  }
  return parts;
}

bool local_host_name(const std::string& host) {
  // An empty host counts as local here; the callers refuse it on their own.
  if (host.empty()) return true;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  constexpr std::string_view suffix = ".localhost";
  return host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void refuse_insecure(const std::string& host) {
  throw NetError(ErrorKind::insecure_url, "recusando atualização por HTTP de host remoto (" + host + "): exige HTTPS");
}

void require_transport_rule(const UrlParts& parts) {
  // Any scheme but https, a missing one included, is refused for a non-local host; split_url
  // lower-cases the scheme, so "HTTPS" passes.
  if (parts.scheme != "https" && !local_host_name(parts.host)) refuse_insecure(parts.host);
}

void require_plain_authority(const UrlParts& parts, const std::string& url) {
  if (!parts.has_authority) throw NetError(ErrorKind::insecure_url, "recusando URL sem autoridade (//host): " + url);
  if (parts.has_userinfo) {
    throw NetError(ErrorKind::insecure_url, "recusando URL com credenciais (usuário@host) para " + parts.host);
  }
  if (parts.host.empty()) throw NetError(ErrorKind::insecure_url, "recusando URL com host vazio: " + url);
}

}  // namespace detail

bool host_is_local(const std::string& url) {
  auto parts = detail::split_url(url);
  if (!parts || !parts->has_authority || parts->has_userinfo || parts->host.empty()) return false;
  if (!detail::local_host_name(parts->host)) return false;
  // Both readings must agree: the one that decides where the connection goes
  // is the transport's.
  auto host = detail::transport_host(url);
  return host && !host->empty() && detail::local_host_name(*host);
}

// Also true for a URL that does not parse, has no authority, carries userinfo or has an empty
// host.
bool is_remote(const std::string& url) { return !host_is_local(url); }

void _require_secure(const std::string& url) {
  auto parts = detail::split_url(url);
  if (!parts) throw NetError(ErrorKind::insecure_url, "URL inválida: " + url);
  detail::require_transport_rule(*parts);
  detail::require_plain_authority(*parts, url);
}

}  // namespace vintaro_launcher::net
