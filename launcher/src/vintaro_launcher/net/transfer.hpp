// One request/reply exchange on a libcurl easy handle, driven by its own
// multi handle so that the body can be pulled block by block. Used by the
// HTTP client of this layer only.
#pragma once

#include <chrono>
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

class Transfer {
 public:
  // Throws NetError (io) when libcurl could not be opened or initialised.
  // With range_from, the request carries "Range: bytes=<from>-[<last>]".
  Transfer(CurlUrl target, bool https, bool no_cache, const ClientOptions& options,
           std::optional<std::uint64_t> range_from = std::nullopt,
           std::optional<std::uint64_t> range_last = std::nullopt);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Drives the exchange until the head of the final (non-1xx) reply arrived
  // or the exchange ended without one; a head not complete within the
  // timeout of the request ends it as timed out.
  void await_head();

  bool head_done() const { return head_done_; }
  bool finished() const { return finished_; }
  CURLcode result() const { return result_; }
  int status() const { return status_; }

  // True once the connection (and for https its TLS handshake) was made.
  bool connected() const;
  // The failure's description: curl's own words, "timed out", or the floor
  // rate the body fell below.
  std::string error_text() const;
  // True when the exchange ended under the time rule (net/pace.hpp): a head
  // that had begun but was not complete in time, or a body below the floor.
  bool too_slow() const { return too_slow_; }
  std::optional<std::string> header(const std::string& name) const;
  // The reply's Location resolved against the URL this exchange requested.
  std::optional<std::string> redirect_url() const;

  // Copies up to n body bytes into buf, waiting for data as needed.
  // Returns fewer than n only at the end of the body; 0 at its end. Only
  // the time spent in here runs the body's clock.
  std::size_t read(char* buf, std::size_t n);

 private:
  void add_header(const std::string& line);
  void step();
  // During the head phase a completed head is a reason to stop waiting.
  bool head_wanted_met() const { return !dst_ && head_done_; }
  void collect();
  void finish(CURLcode rc);
  // The body's clock: time spent waiting in read() since the head arrived.
  BodyPace::Duration body_clock() const;
  static size_t on_header(char* data, size_t size, size_t nitems, void* userp);
  static size_t on_body(char* data, size_t size, size_t nmemb, void* userp);

  const CurlApi& api_;
  CurlUrl target_;
  bool https_;
  char errbuf_[CURL_ERROR_SIZE];
  // Declared so that the easy handle goes first, before everything it uses.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_{nullptr, api_.slist_free_all};
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_{nullptr, api_.multi_cleanup};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_{nullptr, api_.easy_cleanup};
  bool added_ = false;
  long long timeout_ms_ = 0;
  std::chrono::steady_clock::time_point requested_;

  BodyPace pace_;
  BodyPace::Duration clock_before_{0};  // body clock at the start of the current read()
  std::optional<std::chrono::steady_clock::time_point> reading_since_;
  bool head_begun_ = false;
  bool too_slow_ = false;

  bool head_done_ = false;
  int status_ = 0;
  std::map<std::string, std::string> headers_seen_;

  bool finished_ = false;
  bool timed_out_ = false;
  CURLcode result_ = CURLE_OK;

  bool paused_ = false;
  std::vector<char> pending_;
  std::size_t pos_ = 0;
  char* dst_ = nullptr;
  std::size_t dst_room_ = 0;
  std::size_t dst_used_ = 0;
};

}  // namespace vintaro_launcher::net::detail
