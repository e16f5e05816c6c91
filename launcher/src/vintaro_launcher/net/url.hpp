// URL rules of the transport: which host is the local machine, and the
// secure-transport rule (HTTPS for every host that is not).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vintaro_launcher::net {

// True when the host the transport would connect to for this URL is the local
// machine (nothing is resolved). A URL whose authority cannot be parsed, that
// has no "//" authority, an empty host or user information is not local.
// Only a URL whose host reads as local is also handed to the transport's
// parser, which throws NetError (io) when it cannot be loaded.
bool host_is_local(const std::string& url);
bool is_remote(const std::string& url);

// Throws NetError (insecure_url) for a URL that is not HTTPS and whose host
// is not local, for a URL whose authority cannot be parsed, and for one
// without a "//" authority, with an empty host or with user information.
void _require_secure(const std::string& url);

namespace detail {

// The components of a URL by the generic syntax of RFC 3986, unnormalised.
struct UrlParts {
  std::string scheme;  // lower-cased, empty when absent
  bool has_authority = false;
  bool has_userinfo = false;  // an "@" in the authority
  std::string host;  // lower-cased, brackets of an IPv6 literal removed
};

// nullopt when the authority cannot be parsed (unbalanced IPv6 brackets).
std::optional<UrlParts> split_url(std::string_view url);

// ASCII lower case.
std::string lower(std::string s);

// The locality test on a host as split_url returns it ("" is local).
bool local_host_name(const std::string& host);

// Throws the secure-transport rule's NetError naming `host`.
[[noreturn]] void refuse_insecure(const std::string& host);

// The secure-transport rule alone: HTTPS, or a local host.
void require_transport_rule(const UrlParts& parts);

// Throws NetError (insecure_url) for a URL without a "//" authority, with an
// empty host or with user information: spellings two URL parsers may read
// as different hosts. `url` is named in the message.
void require_plain_authority(const UrlParts& parts, const std::string& url);

// The host the transport's own URL parser (libcurl's; WinHTTP's on Windows)
// finds in url (lower-cased, brackets of an IPv6 literal removed), or
// nullopt when it parses none. Throws NetError (io) when the parser's
// library cannot be loaded.
std::optional<std::string> transport_host(const std::string& url);

}  // namespace detail

}  // namespace vintaro_launcher::net
