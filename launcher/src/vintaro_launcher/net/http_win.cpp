// The HTTP client's exchanges over WinHTTP, the system's own client (its
// trust store, proxy settings and TLS). Redirects are not left to WinHTTP:
// every target passes the secure-transport rule here before it is contacted.
#include "vintaro_launcher/net/http.hpp"

#include <windows.h>
#include <shlwapi.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "vintaro_launcher/net/url.hpp"
#include "vintaro_launcher/net/winhttp_exchange.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::net {

namespace {

constexpr std::array<int, 5> REDIRECT_STATUSES{301, 302, 303, 307, 308};
constexpr int MAX_REDIRECTIONS = 10;
constexpr int MAX_REPEATS = 4;
// The body of a reply that is not handed over is read and dropped only
// when it is at most this long.
constexpr std::uint64_t DRAINED_BODY = 65536;

using detail::Exchange;

std::wstring widen(const std::string& s) { return platform::utf8_to_wide(s); }
std::string narrow(const std::wstring& s) { return platform::wide_to_utf8(s); }

class WinHttpResponse final : public Response {
 public:
  WinHttpResponse(std::unique_ptr<Exchange> exchange, std::string url)
      : exchange_(std::move(exchange)), url_(std::move(url)) {
    length_ = content_length();
  }

  int status() const override { return exchange_ ? exchange_->status() : 0; }

  std::optional<std::string> header(const std::string& name) const override {
    return exchange_ ? exchange_->header(name) : std::nullopt;
  }

  std::size_t read(char* buf, std::size_t n) override {
    if (!exchange_ || n == 0) return 0;
    // A 204 reply has no body; WinHTTP reports reading one as a failure.
    if (exchange_->status() == 204) return 0;
    if (pending_error_) throw_body_error(pending_error_);
    DWORD error = 0;
    const std::size_t got = exchange_->read(buf, n, error);
    received_ += got;
    if (error) {
      // Hand over what arrived before the failure first; report it on the next read.
      if (got > 0) {
        pending_error_ = error;
        return got;
      }
      throw_body_error(error);
    }
    // The connection closed before the announced length: the bytes of this
    // read are handed over first (a resume starts after them), the next
    // read reports the cut.
    if (got == 0 && length_ && received_ < *length_) {
      throw IncompleteBody("erro ao ler a resposta de " + url_ + ": transfer closed with " +
                           std::to_string(*length_ - received_) + " bytes remaining to read");
    }
    return got;
  }

  void close() override { exchange_.reset(); }

 private:
  [[noreturn]] void throw_body_error(DWORD error) {
    if (exchange_->too_slow()) {
      const BodyPace& pace = exchange_->pace();
      throw BodyError("erro ao ler a resposta de " + url_ + ": transferência lenta demais (menos de " +
                          std::to_string(pace.floor()) + " bytes em " +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(pace.window()).count()) +
                          " ms)",
                      ErrorKind::too_slow);
    }
    throw BodyError("erro ao ler a resposta de " + url_ + ": " + detail::winhttp_error_text(error));
  }

  std::unique_ptr<Exchange> exchange_;
  std::string url_;
  std::optional<std::uint64_t> length_;
  std::uint64_t received_ = 0;
  DWORD pending_error_ = 0;
};

// Location resolved against the URL that was requested (RFC 3986).
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  std::wstring out(4096, L'\0');
  DWORD size = static_cast<DWORD>(out.size());
  if (UrlCombineW(widen(base).c_str(), widen(location).c_str(), out.data(), &size, URL_DONT_SIMPLIFY) != S_OK)
    return std::nullopt;
  out.resize(size);
  return narrow(out);
}

// The failure of an exchange that ended before a reply's head arrived.
[[noreturn]] void throw_no_head(const Exchange& exchange, const std::string& url) {
  const DWORD code = exchange.failure();
  const std::string text = detail::winhttp_error_text(code);
  auto cause = std::make_exception_ptr(std::runtime_error(text));
  if (exchange.too_slow()) throw NetError(ErrorKind::too_slow, "erro de rede em " + url + ": " + text, cause);
  if (detail::winhttp_no_connection(code) || (code == ERROR_WINHTTP_TIMEOUT && !exchange.connected())) {
    throw NetError(ErrorKind::unreachable, "sem conexão com " + url + " (" + text + ")", cause);
  }
  // A connection closed before any byte of a reply is "no reply" (WinHTTP
  // reports it as an invalid reply).
  if (code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE && exchange.connected() && !exchange.replied()) {
    throw NetError(ErrorKind::no_reply, "erro de rede em " + url + ": " + text, cause);
  }
  if (code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || code == ERROR_WINHTTP_HEADER_NOT_FOUND ||
      code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME || code == ERROR_WINHTTP_INVALID_URL) {
    throw ProtocolError("resposta inválida de " + url + ": " + text);
  }
  const ErrorKind kind = code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_WINHTTP_INTERNAL_ERROR ? ErrorKind::io
                         : exchange.connected()                                                  ? ErrorKind::no_reply
                                                                                                 : ErrorKind::unreachable;
  throw NetError(kind, "erro de rede em " + url + ": " + text, cause);
}

void check_target(const std::string& target, const std::string& shown_url) {
  auto host = detail::transport_host(target);
  auto parts = detail::split_url(target);
  if (!host || !parts) throw NetError(ErrorKind::insecure_url, "URL inválida: " + shown_url);
  if (parts->scheme != "http" && parts->scheme != "https") {
    throw NetError(ErrorKind::insecure_url, "esquema não suportado em " + shown_url);
  }
  if (host->empty()) throw NetError(ErrorKind::insecure_url, "recusando URL com host vazio: " + shown_url);
  // Both readings must agree on the host before anything is sent.
  if (parts->scheme != "https" && !(detail::local_host_name(*host) && detail::local_host_name(parts->host))) {
    detail::refuse_insecure(*host);
  }
}

}  // namespace

std::unique_ptr<Response> Client::open(const std::string& url, bool no_cache,
                                       std::optional<std::uint64_t> range_from,
                                       std::optional<std::uint64_t> range_last) const {
  auto parts = detail::split_url(url);
  if (!parts) throw NetError(ErrorKind::insecure_url, "URL inválida: " + url);
  detail::require_transport_rule(*parts);
  if (parts->scheme.empty()) throw NetError(ErrorKind::insecure_url, "URL sem esquema: " + url);
  detail::require_plain_authority(*parts, url);
  if (options_.ca_file) {
    throw NetError(ErrorKind::io, "cliente HTTP: um arquivo de certificados próprio não é suportado no Windows");
  }

  std::vector<std::string> headers{"Accept-Encoding: identity"};
  if (no_cache) {
    headers.emplace_back("Cache-Control: no-cache, no-store, max-age=0");
    headers.emplace_back("Pragma: no-cache");
  }
  if (range_from) headers.emplace_back("Range: " + range_value(*range_from, range_last));

  std::string target = url;
  std::map<std::string, int> visits;
  int redirects = 0;
  // One limit on the head covers the whole chain of redirects.
  std::optional<std::chrono::steady_clock::time_point> head_by;
  for (;;) {
    check_target(target, url);
    auto exchange = std::make_unique<Exchange>(target, headers, options_, head_by);
    if (!head_by) head_by = exchange->head_deadline();
    if (!exchange->ok()) throw_no_head(*exchange, url);
    const int status = exchange->status();
    if ((status >= 200 && status <= 299) || (range_from && status == 416))
      return std::make_unique<WinHttpResponse>(std::move(exchange), url);
    const bool is_redirect =
        std::find(REDIRECT_STATUSES.begin(), REDIRECT_STATUSES.end(), status) != REDIRECT_STATUSES.end();
    const auto location = is_redirect ? exchange->header("Location") : std::nullopt;
    // A short body (an error page, a redirect's note) is read and dropped,
    // so that the connection serves the next request; a longer one closes it.
    if (WinHttpResponse drained(std::move(exchange), url);
        drained.content_length() && *drained.content_length() <= DRAINED_BODY) {
      std::vector<char> sink(4096);
      try {
        while (drained.read(sink.data(), sink.size()) > 0) {
        }
      } catch (const std::exception&) {
        // Only the connection is lost.
      }
    }
    // nothing more is read from this reply
    const std::string status_msg = "HTTP " + std::to_string(status) + " em " + url;
    if (auto written = location ? detail::split_url(*location) : std::nullopt;
        written && (written->scheme == "http" || written->scheme == "https")) {
      detail::require_plain_authority(*written, *location);
    }
    auto next = location && !location->empty() ? resolve(target, *location) : std::nullopt;
    if (!next) throw HttpStatusError(status, status_msg);
    auto next_parts = detail::split_url(*next);
    if (!next_parts) throw NetError(ErrorKind::insecure_url, "URL inválida: " + *next);
    detail::require_transport_rule(*next_parts);
    if (next_parts->scheme != "http" && next_parts->scheme != "https") {
      throw NetError(ErrorKind::http_status, status_msg);
    }
    detail::require_plain_authority(*next_parts, *next);
    if (redirects >= MAX_REDIRECTIONS || visits[*next] >= MAX_REPEATS) {
      throw NetError(ErrorKind::http_status, status_msg);
    }
    ++visits[*next];
    ++redirects;
    target = *next;
  }
}

}  // namespace vintaro_launcher::net
