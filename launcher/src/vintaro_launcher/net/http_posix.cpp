// The HTTP client's exchanges over libcurl (opened on the first request).
#include "vintaro_launcher/net/http.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <new>
#include <vector>

#include "vintaro_launcher/net/transfer.hpp"
#include "vintaro_launcher/net/url.hpp"

namespace vintaro_launcher::net {

namespace {

using detail::CurlUrl;
using detail::Transfer;

constexpr std::array<int, 5> REDIRECT_STATUSES{301, 302, 303, 307, 308};
constexpr int MAX_REDIRECTIONS = 10;
constexpr int MAX_REPEATS = 4;
// The body of a reply that is not handed over is received (and dropped)
// only when it is at most this long, for at most this long.
constexpr std::uint64_t DRAINED_BODY = 65536;
constexpr std::chrono::milliseconds DRAIN_WAIT{1000};

class CurlResponse final : public Response {
 public:
  CurlResponse(std::unique_ptr<Transfer> transfer, std::string url)
      : transfer_(std::move(transfer)), url_(std::move(url)) {}

  int status() const override { return transfer_ ? transfer_->status() : 0; }

  std::optional<std::string> header(const std::string& name) const override {
    return transfer_ ? transfer_->header(name) : std::nullopt;
  }

  std::size_t read(char* buf, std::size_t n) override {
    if (!transfer_ || n == 0) return 0;
    std::size_t got = transfer_->read(buf, n);
    if (got < n && transfer_->finished() && transfer_->result() != CURLE_OK) {
      // Hand over what arrived before the failure first; report it on the next read.
      if (got > 0) return got;
      std::string msg = "erro ao ler a resposta de " + url_ + ": " + transfer_->error_text();
      if (transfer_->result() == CURLE_PARTIAL_FILE) throw IncompleteBody(msg);
      throw BodyError(msg, transfer_->too_slow() ? ErrorKind::too_slow : ErrorKind::body_broken);
    }
    return got;
  }

  void close() override { transfer_.reset(); }

 private:
  std::unique_ptr<Transfer> transfer_;
  std::string url_;
};

// Parses url with curl's own parser (the one that decides where a
// connection goes) and applies the secure-transport rule to what it found,
// so that no difference between two URL parsers can open a plain connection
// to a remote host.
CurlUrl checked_target(const std::string& url, const std::string& shown_url, bool& https) {
  const detail::CurlApi& api = detail::curl();
  CurlUrl h(api.url());
  if (!h) throw std::bad_alloc();
  if (api.url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    throw NetError(ErrorKind::insecure_url, "URL inválida: " + shown_url);
  }
  const auto part = [&](CURLUPart which) {
    char* text = nullptr;
    const bool got = api.url_get(h.get(), which, &text, 0) == CURLUE_OK;
    detail::CurlText owned(text);
    return got && owned ? std::optional<std::string>(owned.get()) : std::nullopt;
  };
  const std::string scheme = detail::lower(part(CURLUPART_SCHEME).value_or(""));
  std::string host = detail::lower(part(CURLUPART_HOST).value_or(""));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (part(CURLUPART_USER)) {
    throw NetError(ErrorKind::insecure_url, "recusando URL com credenciais (usuário@host) para " + host);
  }
  if (host.empty()) throw NetError(ErrorKind::insecure_url, "recusando URL com host vazio: " + shown_url);
  if (scheme != "http" && scheme != "https") {
    throw NetError(ErrorKind::insecure_url, "esquema não suportado em " + shown_url);
  }
  if (scheme != "https" && !detail::local_host_name(host)) detail::refuse_insecure(host);
  https = scheme == "https";
  return h;
}

// The failure of an exchange that ended before a reply's head arrived.
[[noreturn]] void throw_no_head(const Transfer& transfer, const std::string& url) {
  const CURLcode rc = transfer.result();
  const std::string text = transfer.error_text();
  auto cause = std::make_exception_ptr(std::runtime_error(text));
  const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  if (transfer.too_slow()) throw NetError(ErrorKind::too_slow, "erro de rede em " + url + ": " + text, cause);
  if (detail::is_no_connection(rc) || (timed_out && !transfer.connected())) {
    throw NetError(ErrorKind::unreachable, "sem conexão com " + url + " (" + text + ")", cause);
  }
  if (detail::is_os_level(rc)) {
    // The server was reached but sent no reply (reset, closed, or silent
    // past the timeout); without a connection it is the unreachable kind.
    const ErrorKind kind = rc == CURLE_OUT_OF_MEMORY ? ErrorKind::io
                           : transfer.connected()    ? ErrorKind::no_reply
                                                     : ErrorKind::unreachable;
    throw NetError(kind, "erro de rede em " + url + ": " + text, cause);
  }
  throw ProtocolError("resposta inválida de " + url + ": " + text);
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

  std::string target = url;
  std::map<std::string, int> visits;
  int redirects = 0;
  // One limit on the head covers the whole chain of redirects.
  std::optional<std::chrono::steady_clock::time_point> head_by;
  for (;;) {
    bool https = false;
    CurlUrl curl_target = checked_target(target, url, https);
    auto transfer =
        std::make_unique<Transfer>(std::move(curl_target), https, no_cache, options_, range_from, range_last, head_by);
    if (!head_by) head_by = transfer->head_deadline();
    try {
      transfer->await_head();
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      // The client itself failed (libcurl's multi interface), not the server.
      throw NetError(ErrorKind::io, "erro de rede em " + url + ": " + e.what(), std::current_exception());
    }
    if (!transfer->head_done()) throw_no_head(*transfer, url);
    const int status = transfer->status();
    if ((status >= 200 && status <= 299) || (range_from && status == 416)) {
      return std::make_unique<CurlResponse>(std::move(transfer), url);
    }
    const bool is_redirect =
        std::find(REDIRECT_STATUSES.begin(), REDIRECT_STATUSES.end(), status) != REDIRECT_STATUSES.end();
    auto next = is_redirect ? transfer->redirect_url() : std::nullopt;
    const auto location = is_redirect ? transfer->header("Location") : std::nullopt;
    // A short body (an error page, a redirect's note) is let arrive, so that
    // the connection serves the next request; a longer one closes it.
    if (auto length = parse_content_length(transfer->header("Content-Length")); length && *length <= DRAINED_BODY)
      transfer->await_end(DRAIN_WAIT);
    transfer.reset();  // nothing more is read from this reply
    const std::string status_msg = "HTTP " + std::to_string(status) + " em " + url;
    // The veto comes first: a refused target is never contacted. An HTTP(S)
    // Location is judged as written too, since curl resolves a spelling such
    // as "https:/host/x" to a host of its own choosing, or to none.
    if (auto written = location ? detail::split_url(*location) : std::nullopt;
        written && (written->scheme == "http" || written->scheme == "https")) {
      detail::require_plain_authority(*written, *location);
    }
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
