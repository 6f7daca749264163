// The floor a packer is measured against: the least work pack must do on a
// tree of large files, with nothing of plom's own in it. Every regular file
// below INPUT_DIR is read whole into one reused buffer and hashed with
// SHA-256; each 1 MiB chunk is then either compressed as one zstd level-3
// frame (one streaming context, reset per chunk) or passed on raw, and
// written to OUTPUT.
//
// Usage: plom_bench_floor zstd|store INPUT_DIR OUTPUT
#include <openssl/evp.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr size_t CHUNK_SIZE = size_t{1} << 20;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "plom_bench_floor: %s\n", message.c_str());
  std::exit(1);
}

// Grows without zeroing, so a reused buffer touches no fresh memory.
struct Buffer {
  std::unique_ptr<unsigned char[]> bytes;
  size_t capacity = 0;
  unsigned char* ensure(size_t size) {
    if (size > capacity) {
      bytes = std::make_unique_for_overwrite<unsigned char[]>(size);
      capacity = size;
    }
    return bytes.get();
  }
};

size_t read_whole(const std::filesystem::path& path, Buffer& buffer) {
  std::FILE* file = std::fopen(path.string().c_str(), "rb");
  if (!file) fail("cannot open " + path.string());
  size_t size = std::filesystem::file_size(path);
  size_t got = std::fread(buffer.ensure(size), 1, size, file);
  std::fclose(file);
  if (got != size) fail("short read of " + path.string());
  return size;
}

void sha256(const unsigned char* bytes, size_t size, unsigned char* digest) {
  unsigned int length = 0;
  if (!EVP_Digest(bytes, size, digest, &length, EVP_sha256(), nullptr)) fail("SHA-256 failed");
}

// Returns the frame's length in `frame`.
size_t compress_chunk(ZSTD_CCtx* context, const unsigned char* bytes, size_t size, Buffer& frame) {
  ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
  ZSTD_inBuffer in{bytes, size, 0};
  size_t bound = ZSTD_compressBound(size);
  ZSTD_outBuffer out{frame.ensure(bound), bound, 0};
  for (;;) {
    size_t left = ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) fail(ZSTD_getErrorName(left));
    if (left == 0) return out.pos;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "zstd") != 0 && std::strcmp(argv[1], "store") != 0)) {
    fail("usage: plom_bench_floor zstd|store INPUT_DIR OUTPUT");
  }
  bool compress = std::strcmp(argv[1], "zstd") == 0;
  std::FILE* output = std::fopen(argv[3], "wb");
  if (!output) fail(std::string("cannot create ") + argv[3]);

  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  Buffer content, frame;
  unsigned char digest[32];
  for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[2])) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    size_t size = read_whole(entry.path(), content);
    sha256(content.bytes.get(), size, digest);
    for (size_t start = 0; start < size; start += CHUNK_SIZE) {
      const unsigned char* chunk = content.bytes.get() + start;
      size_t length = std::min(CHUNK_SIZE, size - start);
      size_t frame_length = compress ? compress_chunk(context, chunk, length, frame) : length;
      bool keep_frame = compress && frame_length < length;
      std::fwrite(keep_frame ? frame.bytes.get() : chunk, 1, keep_frame ? frame_length : length, output);
    }
  }
  ZSTD_freeCCtx(context);
  if (std::fclose(output) != 0) fail(std::string("cannot write ") + argv[3]);
  return 0;
}
