// SHA-256 from OpenSSL, which picks the processor's SHA extensions where present.
#include <openssl/evp.h>

#include "format/digest.h"
#include "platform/invariant.h"

namespace plom {
namespace {

// Fetched once: an implicit fetch on every digest costs a provider lookup.
const EVP_MD* sha256_method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  PLOM_INVARIANT(method != nullptr, "SHA-256 is not available from OpenSSL");
  return method;
}

}  // namespace

Sha256 sha256(std::span<const uint8_t> bytes) {
  Sha256 digest;
  unsigned int length = 0;
  int ok = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_method(), nullptr);
  PLOM_INVARIANT(ok == 1 && length == digest.size(), "SHA-256 computation failed");
  return digest;
}

}  // namespace plom
