#include "vintaro_launcher/net/winhttp_exchange.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vintaro_launcher/os/platform.hpp"

namespace vintaro_launcher::net::detail {

namespace {

std::wstring widen(const std::string& s) { return platform::utf8_to_wide(s); }
std::string narrow(const std::wstring& s) { return platform::wide_to_utf8(s); }

}  // namespace

// The process's WinHTTP session: its connections are kept alive and reused
// by later requests to the same server, its TLS sessions resumed. A session
// is never closed (requests may still be in flight while the process
// exits); one that holds a connection left in the middle of a reply is
// retired (retire_session) and the next request opens a new one, since
// WinHTTP (Wine's at least) may hand such a connection to the next request.
namespace {

std::mutex g_session_m;
HINTERNET g_session = nullptr;

HINTERNET open_session() {
  HINTERNET h = WinHttpOpen(widen(USER_AGENT).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!h) {
    // Before Windows 8.1 there is no automatic proxy type.
    h = WinHttpOpen(widen(USER_AGENT).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (!h) return h;
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* TLS 1.3 */;
  if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
  }
  // The client's own limit on exchanges at once decides (OpenSlot).
  DWORD conns = 64;
  WinHttpSetOption(h, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &conns, sizeof(conns));
  return h;
}

}  // namespace

HINTERNET shared_session() {
  std::lock_guard lk(g_session_m);
  if (!g_session) g_session = open_session();
  return g_session;
}

void retire_session(HINTERNET session) {
  std::lock_guard lk(g_session_m);
  if (g_session == session) g_session = nullptr;
}

namespace {
std::mutex g_slots_m;
std::condition_variable g_slots_cv;
std::size_t g_open = 0;
}  // namespace

OpenSlot::OpenSlot(std::size_t limit) {
  std::unique_lock lk(g_slots_m);
  limit = std::max<std::size_t>(limit, 1);
  g_slots_cv.wait(lk, [&] { return g_open < limit; });
  ++g_open;
}

OpenSlot::~OpenSlot() {
  {
    std::lock_guard lk(g_slots_m);
    --g_open;
  }
  g_slots_cv.notify_all();
}

// The system's description of a WinHTTP or Win32 error, with its number.
std::string winhttp_error_text(DWORD code) {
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
bool winhttp_no_connection(DWORD code) {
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

Exchange::Exchange(const std::string& url, const std::vector<std::string>& headers, const ClientOptions& options,
                   std::optional<std::chrono::steady_clock::time_point> head_by)
    : slot_(options.max_connections),
      timeout_(static_cast<DWORD>(options.timeout.count() > 0 ? options.timeout.count()
                                                              : static_cast<long long>(TIMEOUT) * 1000)),
      pace_(std::chrono::milliseconds(timeout_), options.slow_floor) {
  const auto requested = std::chrono::steady_clock::now();
  head_deadline_ = requested + std::chrono::milliseconds(timeout_);
  if (head_by && *head_by < head_deadline_) head_deadline_ = *head_by;
  // What is left of the head's time (of a redirect chain's, for a later hop).
  const DWORD timeout = static_cast<DWORD>(std::max<long long>(
      1, std::chrono::ceil<std::chrono::milliseconds>(head_deadline_ - requested).count()));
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

  HINTERNET session = shared_session();
  session_ = session;
  if (!session) {
    fail_ = GetLastError();
    return;
  }
  // WinHTTP's own limits end a little before the head's deadline, so that
  // a server that sends nothing (or cannot be reached) fails as before,
  // and only one that trickles its head meets the deadline below.
  const auto grace = std::min(std::chrono::milliseconds(1000), std::chrono::milliseconds(timeout) / 4);
  const int t = static_cast<int>(std::max<long long>(1, static_cast<long long>(timeout) - grace.count()));
  connect_ = Handle(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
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
  WinHttpSetTimeouts(request_.h, t, t, t, t);
  // The wait for the reply's head has its own limit (90 s by default on
  // Windows, none under Wine); it is set again below to what is left of
  // the timeout once the request is sent.
  DWORD head_timeout = static_cast<DWORD>(t);
  WinHttpSetOption(request_.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_timeout, sizeof(head_timeout));
  DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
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
  const auto deadline = head_deadline_;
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

Exchange::~Exchange() {
  // A reply left before its end (or a head never complete) may leave its
  // connection in the pool, mid-reply: the session goes with it.
  if (session_ && !ended_ && (fail_ == 0 || fail_ == ERROR_WINHTTP_TIMEOUT)) retire_session(session_);
}

std::size_t Exchange::read(char* buf, std::size_t n, DWORD& error) {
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
    if (available == 0) {
      ended_ = true;
      break;
    }
    DWORD chunk = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>({n - got, available, std::size_t{1} << 30}));
    if (!WinHttpReadData(request_.h, buf + got, want, &chunk)) {
      error = GetLastError();
      if (error == ERROR_WINHTTP_TIMEOUT || error == SOCKET_TIMED_OUT) too_slow_ = true;
      break;
    }
    if (chunk == 0) {
      ended_ = true;
      break;
    }
    pace_.add(chunk, clock());
    got += chunk;
  }
  clock_before_ = clock();
  return got;
}

void CALLBACK Exchange::on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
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

void Exchange::read_headers() {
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

}  // namespace vintaro_launcher::net::detail
