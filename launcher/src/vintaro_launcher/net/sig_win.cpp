// Ed25519 with libgcrypt.
#include "vintaro_launcher/net/sig.hpp"

#include <gcrypt.h>

#include "vintaro_launcher/base/sha256.hpp"

namespace vintaro_launcher::sig::detail {

namespace {
struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};
}  // namespace

bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature) {
  // The sizes are checked again here, since the S-expression formats below take the key and the
  // two signature halves by length.
  if (key.size() != 32 || signature.size() != 64) return false;
  // libgcrypt must be initialised before use; the shared readiness check from sha256 is reused.
  if (!sha256::detail::gcrypt_ready()) return false;
  Sexp pub, data, sig;
  if (gcry_sexp_build(&pub.s, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(key.size()), key.data()) != 0)
    return false;
  // The eddsa flag and sha512 make libgcrypt hash the raw message itself, as pure Ed25519
  // requires.
  if (gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return false;
  // The 64-byte signature is split into its r half (first 32 bytes) and s half (last 32).
  if (gcry_sexp_build(&sig.s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0)
    return false;
  // gcry_pk_verify returns error code 0 only when the signature is good.
  return gcry_pk_verify(sig.s, data.s, pub.s) == 0;
}

}  // namespace vintaro_launcher::sig::detail
