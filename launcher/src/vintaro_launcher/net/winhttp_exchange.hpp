// One WinHTTP request of the HTTP client (http_win.cpp): its handles, the
// wait for the reply's head under the time rule, and the body read in
// blocks. Windows only.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vintaro_launcher/net/http.hpp"
#include "vintaro_launcher/net/url.hpp"

namespace vintaro_launcher::net::detail {

// WSAETIMEDOUT: how a receive timeout ends a read under Wine.
inline constexpr DWORD SOCKET_TIMED_OUT = 10060;

// The system's description of a WinHTTP or Win32 error, with its number.
std::string winhttp_error_text(DWORD code);
// Failures that mean no connection was made (name, connect, TLS, proxy).
bool winhttp_no_connection(DWORD code);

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

// The process's WinHTTP session (nullptr when it cannot be opened), and
// its retirement: the next shared_session() opens a new one.
HINTERNET shared_session();
void retire_session(HINTERNET session);

// A place among the exchanges open at once in the process, held for an
// exchange's life: waits while `limit` are open.
class OpenSlot {
 public:
  explicit OpenSlot(std::size_t limit);
  ~OpenSlot();
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;
};

// One GET on the process's session, on a kept-alive connection when one to
// the same server is idle; redirects not followed.
class Exchange {
 public:
  // With head_by, the head must also be complete by then (the deadline of
  // a redirect chain's first request, which covers the whole chain).
  Exchange(const std::string& url, const std::vector<std::string>& headers, const ClientOptions& options,
           std::optional<std::chrono::steady_clock::time_point> head_by = std::nullopt);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  std::chrono::steady_clock::time_point head_deadline() const { return head_deadline_; }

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
  std::size_t read(char* buf, std::size_t n, DWORD& error);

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

  static void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);
  void read_headers();

  OpenSlot slot_;  // first: taken before the clock runs, given back last
  HINTERNET session_ = nullptr;  // the shared session it was made on
  bool ended_ = false;           // the body was read to its end
  Handle connect_, request_;
  DWORD timeout_;
  std::chrono::steady_clock::time_point head_deadline_;
  BodyPace pace_;
  BodyPace::Duration clock_before_{0};
  bool too_slow_ = false;
  bool https_ = false;
  std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
  DWORD fail_ = 0;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
};

}  // namespace vintaro_launcher::net::detail
