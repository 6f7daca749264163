// SHA-256 from OpenSSL, which picks the processor's SHA extensions where present.
#include <openssl/evp.h>

#include <new>

#include "format/digest.h"
#include "platform/invariant.h"

namespace plom {
namespace {

// Fetched once: an implicit fetch on every digest costs a provider lookup.
const EVP_MD* sha256_method() {
  // A static local is initialised once even when threads race here. The method is kept until the
  // process ends, so callers must not free it.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  PLOM_INVARIANT(method != nullptr, "SHA-256 is not available from OpenSSL");
  return method;
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  Sha256Digest digest;
  unsigned int length = 0;
  int ok = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_method(), nullptr);
  PLOM_INVARIANT(ok == 1 && length == digest.size(), "SHA-256 computation failed");
  return digest;
}

struct Sha256Hasher::State {
  EVP_MD_CTX* context;
};

Sha256Hasher::Sha256Hasher() : state_(new State{EVP_MD_CTX_new()}) {
  // A destructor does not run for an object whose constructor throws, so the state is deleted here
  // by hand.
  if (state_->context == nullptr) {
    delete state_;
    throw std::bad_alloc();
  }
  PLOM_INVARIANT(EVP_DigestInit_ex(state_->context, sha256_method(), nullptr) == 1, "SHA-256 computation failed");
}

Sha256Hasher::~Sha256Hasher() {
  // The context goes first, as its only pointer is in the state.
  EVP_MD_CTX_free(state_->context);
  delete state_;
}

void Sha256Hasher::update(std::span<const uint8_t> bytes) {
  // An empty span may have a null data pointer, and adding no bytes leaves the digest unchanged.
  if (bytes.empty()) return;
  PLOM_INVARIANT(EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) == 1, "SHA-256 computation failed");
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest;
  unsigned int length = 0;
  int ok = EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  PLOM_INVARIANT(ok == 1 && length == digest.size(), "SHA-256 computation failed");
  // A finalised context takes no more data until it is initialised again. Doing so here lets the
  // next update() begin a new message, with nothing carried over from the last.
  PLOM_INVARIANT(EVP_DigestInit_ex(state_->context, sha256_method(), nullptr) == 1, "SHA-256 computation failed");
  return digest;
}

}  // namespace plom
