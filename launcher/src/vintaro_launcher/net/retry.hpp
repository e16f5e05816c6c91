// Which failures of a transfer heal by themselves, and when a transfer that
// met one is tried again.
#pragma once

#include <chrono>
#include <exception>
#include <vector>

namespace vintaro_launcher::net {

// True for a failure that another attempt may well not meet: a body cut off
// (body_cut), broken or reset midway (body_broken), below the floor rate
// (too_slow), a connection that got no reply (no_reply), and a reply with a
// 5xx status (the server's own trouble). Everything else (no connection at
// all, a refusal, a file that is not what the manifest says, a full disk)
// would only fail again.
bool is_retryable(const std::exception& e);

// The delays before each retry of one transfer: as many retries as delays.
struct RetryPolicy {
  std::vector<std::chrono::milliseconds> delays{std::chrono::seconds(1), std::chrono::seconds(4)};
};

}  // namespace vintaro_launcher::net
