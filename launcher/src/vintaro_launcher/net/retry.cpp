/*
 * Sorts transfer failures into retryable and not by their ErrorKind, treating any non-Failure
 * exception as final.
 */
#include "vintaro_launcher/net/retry.hpp"

#include "vintaro_launcher/net/errors.hpp"

namespace vintaro_launcher::net {

bool is_retryable(const std::exception& e) {
  const auto* f = dynamic_cast<const Failure*>(&e);
  if (!f) return false;
  switch (f->kind()) {
    case ErrorKind::body_cut:
    case ErrorKind::body_broken:
    case ErrorKind::too_slow:
    case ErrorKind::no_reply:
      return true;
    case ErrorKind::http_status: {
      const auto* h = dynamic_cast<const HttpStatusError*>(f);
      // Only 500 through 599 count, so a 4xx is final.
      return h && h->status() >= 500 && h->status() <= 599;
    }
    default:
      return false;
  }
}

}  // namespace vintaro_launcher::net
