// SHA-256 from Windows CNG, which uses the processor's SHA extensions where
// present.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "format/digest.h"
#include "platform/invariant.h"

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

}  // namespace

Sha256 sha256(std::span<const uint8_t> bytes) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  PLOM_INVARIANT(succeeded(BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0)),
                 "SHA-256 computation failed");
  // Fed in pieces that a ULONG can count.
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ULONG piece = ULONG(std::min<size_t>(bytes.size() - done, 1u << 30));
    ok = succeeded(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + done), piece, 0));
    done += piece;
  }
  Sha256 digest;
  ok = ok && succeeded(BCryptFinishHash(hash, digest.data(), ULONG(digest.size()), 0));
  BCryptDestroyHash(hash);
  PLOM_INVARIANT(ok, "SHA-256 computation failed");
  return digest;
}

}  // namespace plom
