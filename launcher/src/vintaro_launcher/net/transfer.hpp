// One request/reply exchange on a libcurl easy handle. Every exchange of
// the process runs on one multi handle, driven by one thread of its own (the
// pool): connections are kept alive and reused by later requests to the
// same host, TLS sessions are resumed, and the trust store is read once. The
// thread that made an exchange pulls its reply block by block; the pool
// fills a bounded buffer for it and pauses the transfer while it is full.
// Used by the HTTP client of this layer only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vintaro_launcher/net/curl_api.hpp"
#include "vintaro_launcher/net/http.hpp"

namespace vintaro_launcher::net::detail {

// Failures that mean no connection was made (name, connect, TLS).
bool is_no_connection(CURLcode rc);
// Failures of the system's network calls once connecting had begun.
bool is_os_level(CURLcode rc);

class Pool;

// Trust-store loads since the process started (for tests: one per run).
std::size_t trust_store_loads();

class Transfer {
 public:
  // Throws NetError (io) when libcurl could not be opened or initialised.
  // With range_from, the request carries "Range: bytes=<from>-[<last>]".
  // Waits while the process has options.max_connections exchanges open;
  // the time rule starts once this one may go.
  // With head_by, the head must also be complete by then (the deadline of
  // a redirect chain's first request, which covers the whole chain).
  Transfer(CurlUrl target, bool https, bool no_cache, const ClientOptions& options,
           std::optional<std::uint64_t> range_from = std::nullopt,
           std::optional<std::uint64_t> range_last = std::nullopt,
           std::optional<std::chrono::steady_clock::time_point> head_by = std::nullopt);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Ends the exchange: a reply read to its end leaves its connection for the
  // next request; one left unread closes it.
  ~Transfer();

  // Waits until the head of the final (non-1xx) reply arrived or the
  // exchange ended without one; a head not complete within the timeout of
  // the request ends it as timed out.
  void await_head();

  // When the head must be complete.
  std::chrono::steady_clock::time_point head_deadline() const { return head_deadline_; }
  bool head_done() const;
  bool finished() const;
  CURLcode result() const;
  int status() const;

  // True once the connection (and for https its TLS handshake) was made.
  bool connected() const;
  // The failure's description: curl's own words, "timed out", or the floor
  // rate the body fell below.
  std::string error_text() const;
  // True when the exchange ended under the time rule (net/pace.hpp): a head
  // that had begun but was not complete in time, or a body below the floor.
  bool too_slow() const;
  std::optional<std::string> header(const std::string& name) const;
  // The reply's Location resolved against the URL this exchange requested.
  std::optional<std::string> redirect_url() const;

  // Waits up to `limit` for the exchange to end (a body the caller does not
  // want, such as an error page's, is received and dropped), so that its
  // connection can serve the next request.
  void await_end(std::chrono::milliseconds limit);

  // Copies up to n body bytes into buf, waiting for data as needed.
  // Returns fewer than n only at the end of the body; 0 at its end. Only
  // the time spent in here runs the body's clock.
  std::size_t read(char* buf, std::size_t n);

 private:
  friend class Pool;
  void add_header(const std::string& line);
  // The body's clock: time spent waiting in read() since the head arrived.
  BodyPace::Duration body_clock() const;
  static size_t on_header(char* data, size_t size, size_t nitems, void* userp);
  static size_t on_body(char* data, size_t size, size_t nmemb, void* userp);

  const CurlApi& api_;
  Pool& pool_;
  CurlUrl target_;
  bool https_;
  char errbuf_[CURL_ERROR_SIZE];
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_{nullptr, api_.slist_free_all};
  CURL* easy_ = nullptr;  // the pool's from submission on; it cleans it up
  long long timeout_ms_ = 0;
  std::chrono::steady_clock::time_point requested_, head_deadline_;
  BodyPace pace_;
  BodyPace::Duration clock_before_{0};  // body clock at the start of the current read()
  std::optional<std::chrono::steady_clock::time_point> reading_since_;

  // Below: shared with the pool's thread, under the pool's lock.
  std::condition_variable changed_;
  bool in_multi_ = false;
  bool released_ = false;  // the pool has let go of the handle for good
  bool cancelled_ = false;
  bool resume_asked_ = false;
  bool head_begun_ = false;
  bool too_slow_ = false;
  bool head_done_ = false;
  int status_ = 0;
  std::map<std::string, std::string> headers_seen_;
  bool finished_ = false;
  bool timed_out_ = false;
  bool connected_ = false;
  CURLcode result_ = CURLE_OK;
  bool paused_ = false;
  std::vector<char> pending_;
  std::size_t pos_ = 0;
};

}  // namespace vintaro_launcher::net::detail
