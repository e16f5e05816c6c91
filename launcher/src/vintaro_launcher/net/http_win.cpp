// The HTTP client's exchanges over WinHTTP, the system's own client (its
// trust store, proxy settings and TLS). Redirects are not left to WinHTTP:
// every target passes the secure-transport rule here before it is contacted.
#include "vintaro_launcher/net/http.hpp"

#include <windows.h>
#include <shlwapi.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <new>
#include <vector>

#include "vintaro_launcher/net/url.hpp"
#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::net {

namespace {

constexpr std::array<int, 5> REDIRECT_STATUSES{301, 302, 303, 307, 308};
constexpr int MAX_REDIRECTIONS = 10;
constexpr int MAX_REPEATS = 4;
// WSAETIMEDOUT: how a receive timeout ends a read under Wine.
constexpr DWORD SOCKET_TIMED_OUT = 10060;

std::wstring widen(const std::string& s) { return platform::utf8_to_wide(s); }
std::string narrow(const std::wstring& s) { return platform::wide_to_utf8(s); }

// The system's description of a WinHTTP or Win32 error, with its number.
std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (code == ERROR_WINHTTP_TIMEOUT) text = "timed out";
  if (text.empty()) text = "WinHTTP error";
  return text + " (" + std::to_string(code) + ")";
}

// Failures that mean no connection was made (name, connect, TLS, proxy).
bool is_no_connection(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return true;
    default:
      return false;
  }
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET v) : h(v) {}
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    std::swap(h, o.h);
    return *this;
  }
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// One GET on its own session and connection (nothing is shared between
// requests), redirects not followed.
class Exchange {
 public:
  Exchange(const std::string& url, const std::vector<std::string>& headers, const ClientOptions& options)
      : timeout_(static_cast<DWORD>(options.timeout.count() > 0 ? options.timeout.count()
                                                                : static_cast<long long>(TIMEOUT) * 1000)),
        pace_(std::chrono::milliseconds(timeout_), options.slow_floor) {
    const auto requested = std::chrono::steady_clock::now();
    const DWORD timeout = timeout_;
    const std::wstring wurl = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &parts)) {
      fail_ = GetLastError();
      return;
    }
    https_ = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath ? std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) : L"");
    if (parts.lpszExtraInfo) path += std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // A fragment is never sent.
    if (auto hash = path.find(L'#'); hash != std::wstring::npos) path.resize(hash);
    if (path.empty()) path = L"/";

    session_ = Handle(WinHttpOpen(widen(USER_AGENT).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_.h) {
      // Before Windows 8.1 there is no automatic proxy type.
      session_ = Handle(WinHttpOpen(widen(USER_AGENT).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session_.h) {
      fail_ = GetLastError();
      return;
    }
    // WinHTTP's own limits end a little before the head's deadline, so that
    // a server that sends nothing (or cannot be reached) fails as before,
    // and only one that trickles its head meets the deadline below.
    const auto grace = std::min(std::chrono::milliseconds(1000), std::chrono::milliseconds(timeout) / 4);
    const int t = static_cast<int>(std::max<long long>(1, static_cast<long long>(timeout) - grace.count()));
    WinHttpSetTimeouts(session_.h, t, t, t, t);
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* TLS 1.3 */;
    if (!WinHttpSetOption(session_.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session_.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    }
    connect_ = Handle(WinHttpConnect(session_.h, host.c_str(), parts.nPort, 0));
    if (!connect_.h) {
      fail_ = GetLastError();
      return;
    }
    request_ = Handle(WinHttpOpenRequest(connect_.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, https_ ? WINHTTP_FLAG_SECURE : 0));
    if (!request_.h) {
      fail_ = GetLastError();
      return;
    }
    // The wait for the reply's head has its own limit (90 s by default on
    // Windows, none under Wine); it is set again below to what is left of
    // the timeout once the request is sent.
    DWORD head_timeout = static_cast<DWORD>(t);
    WinHttpSetOption(request_.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_timeout, sizeof(head_timeout));
    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE |
                WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(request_.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof(off));
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    // Whether the connection (and its TLS handshake) was made decides
    // between "unreachable" and "no reply" for a later timeout.
    signals_->https = https_;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(signals_.get());
    WinHttpSetOption(request_.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
    WinHttpSetStatusCallback(request_.h, &Exchange::on_status,
                             WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                 WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE,
                             0);
    for (const auto& line : headers) {
      const std::wstring w = widen(line);
      WinHttpAddRequestHeaders(request_.h, w.c_str(), static_cast<DWORD>(w.size()),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }
    // The whole head within the timeout of the request. WinHTTP restarts
    // its own limits with every byte (under Wine even the one for the whole
    // head), so the request is sent and its head awaited on a thread of its
    // own, and given up at the deadline: closing the request handle cancels
    // the call, and the thread ends whenever the call returns.
    const auto deadline = requested + std::chrono::milliseconds(timeout);
    auto call = std::make_shared<HeadCall>();
    call->signals = signals_;
    const HINTERNET request = request_.h;
    const auto send_and_receive = [call, request] {
      DWORD error = 0;
      if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
          !WinHttpReceiveResponse(request, nullptr))
        error = GetLastError();
      {
        std::lock_guard lock(call->m);
        call->done = true;
        call->error = error;
      }
      call->cv.notify_all();
    };
    std::thread waiter;
    try {
      waiter = std::thread(send_and_receive);
    } catch (const std::system_error&) {
      send_and_receive();  // no thread to spare: WinHTTP's own limits apply
    }
    {
      std::unique_lock lock(call->m);
      call->cv.wait_until(lock, deadline, [&] { return call->done; });
      if (!call->done) {
        waiter.detach();
        fail_ = ERROR_WINHTTP_TIMEOUT;
        too_slow_ = signals_->connected;  // connected, and the head still not complete
        return;
      }
      fail_ = call->error;
    }
    if (waiter.joinable()) waiter.join();
    if (fail_) return;
    DWORD status = 0, size = sizeof(status);
    if (!WinHttpQueryHeaders(request_.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      fail_ = GetLastError();
      return;
    }
    status_ = static_cast<int>(status);
    read_headers();
  }

  bool ok() const { return fail_ == 0; }
  DWORD failure() const { return fail_; }
  bool connected() const { return signals_->connected; }
  // Whether any byte of a reply arrived.
  bool replied() const { return signals_->replied; }
  int status() const { return status_; }

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers_.find(detail::lower(name));
    if (it == headers_.end()) return std::nullopt;
    return it->second;
  }

  // Whether the failure was the time rule (net/pace.hpp).
  bool too_slow() const { return too_slow_; }
  const BodyPace& pace() const { return pace_; }

  // Up to n body bytes; 0 at the end. The failure's code in `error`. Each
  // wait for data is bounded by the time the floor rate leaves, and only
  // the time spent in here runs the body's clock.
  std::size_t read(char* buf, std::size_t n, DWORD& error) {
    error = 0;
    std::size_t got = 0;
    const auto entered = std::chrono::steady_clock::now();
    const auto clock = [&] { return clock_before_ + (std::chrono::steady_clock::now() - entered); };
    while (got < n) {
      if (pace_.too_slow(clock())) {
        too_slow_ = true;
        error = ERROR_WINHTTP_TIMEOUT;
        break;
      }
      DWORD wait = static_cast<DWORD>(std::clamp<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(pace_.time_left(clock())).count(), 1, timeout_));
      WinHttpSetOption(request_.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof(wait));
      // Waiting for what is available first returns as soon as anything
      // arrived, so that the rule is judged after every arrival.
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request_.h, &available)) {
        error = GetLastError();
        // The wait was bounded by what the rule left: a timeout (WinHTTP's,
        // or the socket's under Wine) that ends it is the rule's failure.
        if (error == ERROR_WINHTTP_TIMEOUT || error == SOCKET_TIMED_OUT) too_slow_ = true;
        break;
      }
      if (available == 0) break;
      DWORD chunk = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>({n - got, available, std::size_t{1} << 30}));
      if (!WinHttpReadData(request_.h, buf + got, want, &chunk)) {
        error = GetLastError();
        if (error == ERROR_WINHTTP_TIMEOUT || error == SOCKET_TIMED_OUT) too_slow_ = true;
        break;
      }
      if (chunk == 0) break;
      pace_.add(chunk, clock());
      got += chunk;
    }
    clock_before_ = clock();
    return got;
  }

 private:
  // What the status callback learns. Shared with the thread that awaits the
  // head, which outlives the exchange when it is given up: callbacks come
  // only from inside that thread's calls.
  struct Signals {
    bool https = false;
    std::atomic<bool> connected{false};
    std::atomic<bool> replied{false};
  };
  struct HeadCall {
    std::shared_ptr<Signals> signals;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    DWORD error = 0;
  };

  static void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* signals = reinterpret_cast<Signals*>(context);
    if (!signals) return;
    // For HTTPS the request is sent only once the handshake succeeded.
    if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST ||
        (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER && !signals->https))
      signals->connected = true;
    if (status == WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED && info && length >= sizeof(DWORD) &&
        *static_cast<DWORD*>(info) > 0)
      signals->replied = true;
  }

  void read_headers() {
    DWORD size = 0;
    WinHttpQueryHeaders(request_.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return;
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request_.h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                             &size, WINHTTP_NO_HEADER_INDEX))
      return;
    raw.resize(size / sizeof(wchar_t));
    const std::string text = narrow(raw);
    std::size_t pos = text.find("\r\n");  // past the status line
    while (pos != std::string::npos && pos + 2 < text.size()) {
      const std::size_t start = pos + 2;
      const std::size_t end = text.find("\r\n", start);
      std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
      pos = end;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = detail::lower(std::string(line.substr(0, colon)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      auto [it, fresh] = headers_.emplace(name, std::string(value));
      if (!fresh) it->second += ", " + std::string(value);
    }
  }

  Handle session_, connect_, request_;
  DWORD timeout_;
  BodyPace pace_;
  BodyPace::Duration clock_before_{0};
  bool too_slow_ = false;
  bool https_ = false;
  std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
  DWORD fail_ = 0;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
};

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
    throw BodyError("erro ao ler a resposta de " + url_ + ": " + error_text(error));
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
  const std::string text = error_text(code);
  auto cause = std::make_exception_ptr(std::runtime_error(text));
  if (exchange.too_slow()) throw NetError(ErrorKind::too_slow, "erro de rede em " + url + ": " + text, cause);
  if (is_no_connection(code) || (code == ERROR_WINHTTP_TIMEOUT && !exchange.connected())) {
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
                                       std::optional<std::uint64_t> range_from) const {
  auto parts = detail::split_url(url);
  if (!parts) throw NetError(ErrorKind::insecure_url, "URL inválida: " + url);
  detail::require_transport_rule(*parts);
  if (parts->scheme.empty()) throw NetError(ErrorKind::insecure_url, "URL sem esquema: " + url);
  detail::require_plain_authority(*parts, url);
  if (options_.ca_file) {
    throw NetError(ErrorKind::io, "cliente HTTP: um arquivo de certificados próprio não é suportado no Windows");
  }

  std::vector<std::string> headers{"Accept-Encoding: identity", "Connection: close"};
  if (no_cache) {
    headers.emplace_back("Cache-Control: no-cache, no-store, max-age=0");
    headers.emplace_back("Pragma: no-cache");
  }
  if (range_from) headers.emplace_back("Range: bytes=" + std::to_string(*range_from) + "-");

  std::string target = url;
  std::map<std::string, int> visits;
  int redirects = 0;
  for (;;) {
    check_target(target, url);
    auto exchange = std::make_unique<Exchange>(target, headers, options_);
    if (!exchange->ok()) throw_no_head(*exchange, url);
    const int status = exchange->status();
    if ((status >= 200 && status <= 299) || (range_from && status == 416))
      return std::make_unique<WinHttpResponse>(std::move(exchange), url);
    const bool is_redirect =
        std::find(REDIRECT_STATUSES.begin(), REDIRECT_STATUSES.end(), status) != REDIRECT_STATUSES.end();
    const auto location = is_redirect ? exchange->header("Location") : std::nullopt;
    exchange.reset();  // nothing more is read from this reply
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
