// Ed25519 with OpenSSL's libcrypto.
#include "vintaro_launcher/net/sig.hpp"

#include <openssl/evp.h>

#include <memory>

namespace vintaro_launcher::sig::detail {

bool ed25519_verify(std::string_view key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      &EVP_PKEY_free);
  // EVP_PKEY_new_raw_public_key takes the 32 raw key bytes directly, with no DER wrapping.
  if (!pkey) return false;  // no Ed25519 in this libcrypto, or a rejected key
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) return false;
  // Ed25519 takes no separate digest, so the digest type stays null and the message goes whole
  // into the one-shot EVP_DigestVerify.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // EVP_DigestVerify returns 1 only for a valid signature; 0 means a bad signature and a negative
  // value an error, and both give false.
  return rc == 1;
}

}  // namespace vintaro_launcher::sig::detail
