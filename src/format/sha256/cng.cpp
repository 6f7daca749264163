// SHA-256 from Windows CNG, which uses the processor's SHA extensions where
// present.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <utility>

#include "format/digest.h"
#include "platform/invariant.h"
#include "platform/units.h"

namespace plom {
namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// Opened once and shared by every thread, as CNG allows.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    PLOM_INVARIANT(succeeded(status), "SHA-256 is not available from CNG");
    return opened;
  }();
  return provider;
}

// Feeds the bytes in pieces that a ULONG can count.
bool hash_data(BCRYPT_HASH_HANDLE hash, std::span<const uint8_t> bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ULONG piece = ULONG(std::min<size_t>(bytes.size() - done, GiB));
    if (!succeeded(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + done), piece, 0))) return false;
    done += piece;
  }
  return true;
}

BCRYPT_HASH_HANDLE create_hash() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  PLOM_INVARIANT(succeeded(BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0)),
                 "SHA-256 computation failed");
  return hash;
}

}  // namespace

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  BCRYPT_HASH_HANDLE hash = create_hash();
  Sha256Digest digest;
  bool ok = hash_data(hash, bytes) && succeeded(BCryptFinishHash(hash, digest.data(), ULONG(digest.size()), 0));
  BCryptDestroyHash(hash);
  PLOM_INVARIANT(ok, "SHA-256 computation failed");
  return digest;
}

struct Sha256Hasher::State {
  BCRYPT_HASH_HANDLE hash;
};

Sha256Hasher::Sha256Hasher() : state_(new State{create_hash()}) {}

Sha256Hasher::~Sha256Hasher() {
  BCryptDestroyHash(state_->hash);
  delete state_;
}

void Sha256Hasher::update(std::span<const uint8_t> bytes) {
  PLOM_INVARIANT(hash_data(state_->hash, bytes), "SHA-256 computation failed");
}

Sha256Digest Sha256Hasher::finish() {
  Sha256Digest digest;
  PLOM_INVARIANT(succeeded(BCryptFinishHash(state_->hash, digest.data(), ULONG(digest.size()), 0)),
                 "SHA-256 computation failed");
  // A finished hash object takes no more data: start a fresh one.
  BCryptDestroyHash(std::exchange(state_->hash, create_hash()));
  return digest;
}

}  // namespace plom
