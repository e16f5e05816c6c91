// URL rules of the transport: which host is the local machine, and the
// secure-transport rule (HTTPS for every host that is not).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vintaro_launcher::net {

// True when the URL's host is the local machine (textual test, nothing is
// resolved). A URL whose authority cannot be parsed is not local.
bool host_is_local(const std::string& url);
bool is_remote(const std::string& url);

// Throws NetError (insecure_url) for a URL that is not HTTPS and whose host
// is not local, and for a URL whose authority cannot be parsed.
void _require_secure(const std::string& url);

namespace detail {

// The components of a URL by the generic syntax of RFC 3986, unnormalised.
struct UrlParts {
  std::string scheme;  // lower-cased, empty when absent
  bool has_authority = false;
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

}  // namespace detail

}  // namespace vintaro_launcher::net
