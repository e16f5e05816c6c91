// The failures of the update path, each with a kind that says what failed.
//
// NetError is the failure the modes turn into outcomes ("offline" and its
// kin): transport, trust, manifest and path-safety failures. Failures while a
// reply's body is read, and replies that are not HTTP at all, are deliberately
// not NetError: the server was reachable, so callers treat them as a failed
// check or download rather than as "offline". All of them carry a kind and,
// where one exists, the underlying failure as their cause. Messages are
// Portuguese and for diagnostics only; no player ever sees one.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace vintaro_launcher::net {

enum class ErrorKind {
  unreachable,         // no connection: name lookup, connect, TLS, or a timeout while connecting
  no_reply,            // connected, but no reply came: reset, closed or silent past the timeout
  http_status,         // the final reply was not 2xx (redirects exhausted or refused included)
  insecure_url,        // a URL the transport rule refuses: plain HTTP to a remote host, no usable scheme
  protocol,            // something answered, but not HTTP
  body_cut,            // the body ended before the length it announced
  body_broken,         // reset, timeout or broken framing while the body was read
  too_slow,            // a head not complete in time, or a body below the floor rate (net/pace.hpp)
  too_large,           // a reply larger than the caller accepts
  size_mismatch,       // a download of another size than the manifest says
  digest_mismatch,     // a download whose SHA-256 is not the manifest's
  bad_signature,       // signature missing or not made by a configured key
  remote_without_key,  // a remote release server without a configured key
  downgrade,           // a manifest that would take the installed game back
  bad_manifest,        // not JSON, wrong schema or wrong shape
  unsafe_path,         // a manifest or marker path outside the install directory
  io,                  // a local file or system failure
  no_space,            // the install directory's disk has no room for the update
};

// Stable lower-case name of a kind ("unreachable", "http_status", ...), as
// written to the failure log.
const char* kind_name(ErrorKind kind);

// What every failure of this layer has in common.
class Failure : public std::runtime_error {
 public:
  Failure(ErrorKind kind, const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), kind_(kind), cause_(std::move(cause)) {}
  ErrorKind kind() const { return kind_; }
  std::exception_ptr cause() const { return cause_; }

 private:
  ErrorKind kind_;
  std::exception_ptr cause_;
};

// The failure type of the update path.
class NetError : public Failure {
 public:
  using Failure::Failure;
};

// A final reply whose status is not 2xx (and not a redirect that was
// followed): the status travels with it.
class HttpStatusError : public NetError {
 public:
  HttpStatusError(int status, const std::string& message)
      : NetError(ErrorKind::http_status, message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A failure after the reply's head arrived, while its body was being read
// (reset or timeout mid-body, broken chunking). Not a NetError.
class BodyError : public Failure {
 public:
  explicit BodyError(const std::string& message, ErrorKind kind = ErrorKind::body_broken,
                     std::exception_ptr cause = nullptr)
      : Failure(kind, message, std::move(cause)) {}
};

// The body ended before the length its Content-Length announced.
class IncompleteBody : public BodyError {
 public:
  explicit IncompleteBody(const std::string& message) : BodyError(message, ErrorKind::body_cut) {}
};

// The disk that holds the install directory has no room for what an update
// must still write: `needed` bytes (what is left to download, and a margin),
// of which `available` are free. Raised before the first byte when it
// cannot fit, and when a write runs out of room midway. Not a NetError: the
// server did its part.
class NoSpace : public Failure {
 public:
  NoSpace(std::uint64_t needed, std::uint64_t available, const std::string& message,
          std::exception_ptr cause = nullptr)
      : Failure(ErrorKind::no_space, message, std::move(cause)), needed_(needed), available_(available) {}
  std::uint64_t needed() const { return needed_; }
  std::uint64_t available() const { return available_; }

 private:
  std::uint64_t needed_;
  std::uint64_t available_;
};

// A reply that is not HTTP at all, or another protocol violation while the
// head is read. Not a NetError: something answered, but not a web server.
class ProtocolError : public Failure {
 public:
  explicit ProtocolError(const std::string& message) : Failure(ErrorKind::protocol, message) {}
};

}  // namespace vintaro_launcher::net
