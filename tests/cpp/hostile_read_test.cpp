// Hostile and awkward blocks: each archive is made here by the builder, read
// in a child process under a CPU-time limit, and checked for its result and
// for the child's peak memory above that of a child doing nothing.
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <limits>
#include <string>

#include "archive_builder.h"
#include "hostile_archives.h"
#include "read/extract.h"
#include "read_test_support.h"

namespace plom {
namespace {

#ifdef _WIN32
TEST(HostileBlocks, ClearErrorOrContentWithinBoundedWorkAndMemory) {
  GTEST_SKIP() << "reads each case in a forked child under setrlimit and wait4";
}
#else

using test::ArchiveBuilder;
using test::TempDir;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t LARGEST = std::numeric_limits<uint64_t>::max();

// One zstd frame of `size` copies of `byte`, made without holding them all.
std::string zstd_of_repeated(char byte, uint64_t size) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 1);
  const std::string piece(MiB, byte);
  std::string out;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  for (uint64_t done = 0; done < size || size == 0;) {
    const size_t take = size_t(std::min<uint64_t>(piece.size(), size - done));
    done += take;
    const ZSTD_EndDirective mode = done == size ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{piece.data(), take, 0};
    size_t left;
    do {
      ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
      left = ZSTD_compressStream2(context.get(), &output, &in, mode);
      if (ZSTD_isError(left)) throw std::runtime_error("test zstd_of_repeated failed");
      out.append(buffer.data(), output.pos);
    } while (mode == ZSTD_e_end ? left != 0 : in.pos < in.size);
    if (size == 0) break;
  }
  return out;
}

// A block with the given payload and recorded size, holding no chunk yet.
uint64_t add_zstd_block(ArchiveBuilder& b, const std::string& payload, uint64_t raw_size) {
  const uint64_t id = b.add_block("", Codec::zstd);
  b.payloads[id] = payload;
  b.blocks[id].stored_size = payload.size();
  b.blocks[id].raw_size = raw_size;
  return id;
}

struct HostileCase {
  const char* name;
  std::function<ArchiveBuilder()> build;
  const char* read;  // a path to get, or nullptr to extract everything
  std::string expected;  // the content, or "error: " and the message
  uint64_t peak_memory;  // above an idle child
  unsigned cpu_seconds;
};

std::vector<HostileCase> hostile_cases() {
  return {
      {"files alternating between two large blocks",
       [] {
         ArchiveBuilder b;
         const std::string frame = zstd_of_repeated('x', 256 * MiB);
         add_zstd_block(b, frame, 256 * MiB);
         add_zstd_block(b, frame, 256 * MiB);
         for (uint64_t i = 0; i < 200; ++i) {
           const std::string path = std::string("f") + std::to_string(i);
           b.add_file_entry(path, "x", {b.add_chunk(i % 2, i, 1, i)});
         }
         return b;
       },
       nullptr,
       "error: Extraction stopped: 268435456 bytes decoded for 1 bytes written, out of proportion",
       64 * MiB, 20},
      {"chunk claiming 2 GiB of a 3-byte block",
       [] {
         ArchiveBuilder b;
         add_zstd_block(b, test::zstd_compress("abc"), 3);
         b.add_file_entry("a", "abc", {b.add_chunk(0, 0, 2048 * MiB, 0)});
         return b;
       },
       "a", "error: Chunk 0 slice 0..2147483648 exceeds block 0 size 3", 16 * MiB, 5},
      {"chunk claiming 2 GiB of a bomb recorded as 3 bytes",
       [] {
         ArchiveBuilder b;
         add_zstd_block(b, zstd_of_repeated('x', 64 * MiB), 3);
         b.add_file_entry("a", "abc", {b.add_chunk(0, 0, 2048 * MiB, 0)});
         return b;
       },
       "a", "error: Failed to decompress block: block decodes to more than 8388608 bytes",
       32 * MiB, 5},
      {"recorded size of 2^64-1, intact file",
       [] {
         ArchiveBuilder b;
         add_zstd_block(b, test::zstd_compress("hello"), LARGEST);
         b.add_file_entry("a", "hello", {b.add_chunk(0, 0, 5, 0)});
         return b;
       },
       "a", "hello", 16 * MiB, 5},
      {"recorded size of 2^64-1, chunk end saturating",
       [] {
         ArchiveBuilder b;
         add_zstd_block(b, test::zstd_compress("hello"), LARGEST);
         b.add_file_entry("a", "hello", {b.add_chunk(0, 10, LARGEST, 0)});
         return b;
       },
       "a", "error: Chunk 0 slice 10..18446744073709551615 exceeds block 0 size 5", 16 * MiB, 5},
      {"shared block recorded as 0 bytes, first file",
       [] {
         ArchiveBuilder b;
         b.add_shared_block({{"a", "1234"}, {"b", "5678"}});
         b.blocks[0].raw_size = 0;
         return b;
       },
       "a", "1234", 16 * MiB, 5},
      {"shared block recorded as 0 bytes, extracted",
       [] {
         ArchiveBuilder b;
         b.add_shared_block({{"a", "1234"}, {"b", "5678"}});
         b.blocks[0].raw_size = 0;
         return b;
       },
       nullptr, "", 16 * MiB, 5},
      {"whole frame, then the magic of another",
       [] {
         ArchiveBuilder b;
         std::string payload = test::zstd_compress("abc");
         payload.append("\x28\xb5\x2f\xfd", 4);  // the next frame's magic alone
         add_zstd_block(b, payload, 3);
         b.add_file_entry("a", "abc", {b.add_chunk(0, 0, 3, 0)});
         return b;
       },
       "a", "error: Failed to decompress block: incomplete frame", 16 * MiB, 5},
  };
}

struct ChildOutcome {
  std::string result;
  uint64_t peak_memory = 0;
  bool finished = false;
};

// Runs `work` in a child under a CPU-time limit; its result comes back
// through a pipe.
ChildOutcome in_child(unsigned cpu_seconds, const std::function<std::string()>& work) {
  int channel[2];
  if (pipe(channel) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    rlimit cpu{cpu_seconds, cpu_seconds};
    setrlimit(RLIMIT_CPU, &cpu);
    const std::string result = work();
    for (size_t at = 0; at < result.size();) {
      const ssize_t wrote = write(channel[1], result.data() + at, result.size() - at);
      if (wrote <= 0) _exit(2);
      at += size_t(wrote);
    }
    _exit(0);
  }
  close(channel[1]);
  ChildOutcome outcome;
  char buffer[4096];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) {
    outcome.result.append(buffer, size_t(got));
  }
  close(channel[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  outcome.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  outcome.peak_memory = uint64_t(usage.ru_maxrss) * 1024;
  return outcome;
}

TEST(HostileBlocks, ClearErrorOrContentWithinBoundedWorkAndMemory) {
  [[maybe_unused]] const uint64_t idle = in_child(5, [] { return std::string(); }).peak_memory;
  for (const HostileCase& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = c.build().write(dir / "a.plom");
    const std::string out = dir / "out";
    ChildOutcome outcome = in_child(c.cpu_seconds, [&] {
      MappedArchive archive = test::open_archive(path);
      BlockCache cache(32 * MiB);
      if (c.read != nullptr) return test::read_or_error(archive, c.read, cache);
      Status extracted = extract_all(archive, out, cache, {2, nullptr});
      return extracted ? std::string() : "error: " + extracted.error().render();
    });
    ASSERT_TRUE(outcome.finished) << "killed, or over " << c.cpu_seconds << " s of CPU";
    EXPECT_EQ(outcome.result, c.expected);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's redzones and quarantine inflate what a child holds;
    // the plain build checks the bound.
    EXPECT_LE(outcome.peak_memory, idle + c.peak_memory);
#endif
  }
}

// Limits the calling process's address space to what it maps now plus
// `extra` bytes, so that an allocation past that fails as on a system
// without the memory.
void limit_address_space(uint64_t extra) {
  unsigned long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + extra;
  rlimit address_space{limit, limit};
  setrlimit(RLIMIT_AS, &address_space);
}

// A file whose content cannot be had, met on the calling thread while the
// workers decode the next entry: one thread and several end the same way,
// with an exception or an error, never a signal.
TEST(HostileBlocks, MemoryRunningOutMidExtractionEndsAlikeOnEveryThreadCount) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot hold beside AddressSanitizer's shadow memory";
#endif
  TempDir dir;
  const std::string path = test::exhausting_file_among_busy_workers(4096, 64).write(dir / "a.plom");
  std::string one_thread;
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    ChildOutcome outcome = in_child(60, [&] {
      limit_address_space(2048 * MiB);
      MappedArchive archive = test::open_archive(path);
      BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
      try {
        Status extracted =
            extract_all(archive, dir / ("out" + std::to_string(threads)), cache, {threads, nullptr});
        return extracted ? std::string("extracted") : "error: " + extracted.error().render();
      } catch (const std::bad_alloc&) {
        return std::string("exception: std::bad_alloc");
      }
    });
    ASSERT_TRUE(outcome.finished) << "killed by a signal, or over its CPU time";
    EXPECT_NE(outcome.result, "extracted");
    if (threads == 1) one_thread = outcome.result;
    EXPECT_EQ(outcome.result, one_thread);
  }
}

#endif

}  // namespace
}  // namespace plom
