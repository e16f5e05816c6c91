/*
 * Maps each ErrorKind to the fixed lower-case name written to the failure log. Every enumerator
 * has its own case, returning that enumerator's own spelling.
 */
#include "vintaro_launcher/net/errors.hpp"

namespace vintaro_launcher::net {

// Returns only string literals, which have static storage, so callers may keep the pointer
// indefinitely and never free it.
const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::unreachable: return "unreachable";
    case ErrorKind::no_reply: return "no_reply";
    case ErrorKind::http_status: return "http_status";
    case ErrorKind::insecure_url: return "insecure_url";
    case ErrorKind::protocol: return "protocol";
    case ErrorKind::body_cut: return "body_cut";
    case ErrorKind::body_broken: return "body_broken";
    case ErrorKind::too_slow: return "too_slow";
    case ErrorKind::too_large: return "too_large";
    case ErrorKind::size_mismatch: return "size_mismatch";
    case ErrorKind::digest_mismatch: return "digest_mismatch";
    case ErrorKind::bad_signature: return "bad_signature";
    case ErrorKind::remote_without_key: return "remote_without_key";
    case ErrorKind::downgrade: return "downgrade";
    case ErrorKind::bad_manifest: return "bad_manifest";
    case ErrorKind::unsafe_path: return "unsafe_path";
    case ErrorKind::io: return "io";
    case ErrorKind::no_space: return "no_space";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an out-of-range
  // integer.
  return "unknown";
}

}  // namespace vintaro_launcher::net
