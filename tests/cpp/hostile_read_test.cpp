// Hostile and awkward blocks: each archive is made here by the builder, read
// in a child process under a CPU-time limit and a limit on its memory, on one
// thread and on several, and checked for its result (the same on every
// thread count) and for the child's peak memory above that of a child doing
// nothing.
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <limits>
#include <string>

#include "archive_builder.h"
#include "hostile_archives.h"
#include "platform/units.h"
#include "read/extract.h"
#include "read/file_reader.h"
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

// How a case reads its archive.
enum class Reading {
  get,      // read_file of `path`
  stream,   // FileReader over `path`, 64 KiB at a time; the result is its digest
  extract,  // everything, into a fresh directory
};

struct HostileCase {
  const char* name;
  std::function<ArchiveBuilder()> build;
  const char* path;
  std::string expected;  // the content, or "error: " and the message
  uint64_t peak_memory;  // above an idle child
  unsigned cpu_seconds;
  Reading reading = Reading::get;
};

// `count` block entries that all name the block of entry `block`.
void add_aliases(ArchiveBuilder& b, uint64_t block, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    BlockEntry alias = b.blocks[block];
    alias.id = b.blocks.size();
    b.blocks.push_back(alias);
    b.payloads.emplace_back();  // nothing of its own in the data region
  }
}

std::vector<HostileCase> hostile_cases() {
  return {
      {"files alternating between two large blocks",
       [] {
         ArchiveBuilder b;
         const std::string frame = zstd_of_repeated('x', 8 * MiB);
         add_zstd_block(b, frame, 8 * MiB);
         add_zstd_block(b, frame, 8 * MiB);
         for (uint64_t i = 0; i < 200; ++i) {
           const std::string path = std::string("f") + std::to_string(i);
           b.add_file_entry(path, "x", {b.add_chunk(i % 2, i, 1, i)});
         }
         return b;
       },
       nullptr,
       "error: Extraction stopped: 75497472 bytes decoded for 9 bytes written, out of proportion",
       64 * MiB, 20, Reading::extract},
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
       nullptr, "", 16 * MiB, 5, Reading::extract},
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
      {"one-byte chunks at the end of one 8 MiB frame named by 2,000 block entries",
       [] {
         ArchiveBuilder b;
         add_zstd_block(b, zstd_of_repeated('\0', 8 * MiB), 8 * MiB);
         add_aliases(b, 0, 1999);
         std::vector<uint64_t> chunk_ids;
         for (uint64_t i = 0; i < 4000; ++i) {
           chunk_ids.push_back(b.add_chunk(i % 2000, 8 * MiB - 1 - i / 2000, 1, 0));
         }
         b.add_file_entry("f", std::string(4000, '\0'), chunk_ids);
         return b;
       },
       "f",
       "error: Reading f stopped: 75497472 bytes decoded for 4000 bytes, out of proportion",
       32 * MiB, 20},
      {"one byte at the end of a 4 GiB frame recorded as 4 GiB",
       [] {
         ArchiveBuilder b;
         add_zstd_block(b, zstd_of_repeated('\0', 4096 * MiB), 4096 * MiB);
         b.add_file_entry("f", std::string(1, '\0'), {b.add_chunk(0, 4096 * MiB - 1, 1, 0)});
         return b;
       },
       "f", "error: Failed to decompress block: block decodes to more than 8388608 bytes",
       32 * MiB, 10},
      {"4 GiB of chunks before a block past the end of the file",
       [] {
         ArchiveBuilder b;
         add_zstd_block(b, zstd_of_repeated('\0', 8 * MiB), 8 * MiB);
         b.add_block("y");
         std::vector<uint64_t> chunk_ids;
         for (uint64_t i = 0; i < 512; ++i) chunk_ids.push_back(b.add_chunk(0, 0, 8 * MiB, 0));
         chunk_ids.push_back(b.add_chunk(1, 0, 1, 0));
         b.add_file_entry("f", "x", chunk_ids);
         b.blocks[1].offset = uint64_t(1) << 40;
         return b;
       },
       "f", "error: Block 1 offset beyond file end", 128 * MiB, 10},
      {"3 GB claimed of a 3-byte stored block",
       [] {
         ArchiveBuilder b;
         b.add_block("abc");
         b.add_file_entry("f", "abc", {b.add_chunk(0, 0, 3 * GiB, 0)});
         return b;
       },
       "f", "error: Chunk 0 slice 0..3221225472 exceeds block 0 size 3", 16 * MiB, 5},
      {"a 64 MiB member read as a stream",
       [] {
         ArchiveBuilder b;
         std::vector<uint64_t> chunk_ids;
         Sha256Hasher content;
         // Compressible, so that the mapped archive's pages count for little.
         for (uint64_t i = 0; i < 64; ++i) {
           const std::string piece(MiB, char('a' + i % 26));
           content.update(test::as_bytes(piece));
           const uint64_t block = b.add_block(piece, Codec::zstd);
           chunk_ids.push_back(b.add_chunk(block, 0, MiB, 0));
         }
         b.add_file_entry("big", "", chunk_ids).sha256 = content.finish();
         return b;
       },
       "big", "67108864 bytes, checked", 24 * MiB, 20, Reading::stream},
  };
}

struct ChildOutcome {
  std::string result;
  uint64_t peak_memory = 0;
  bool finished = false;
};

// Memory a child may take beyond what it starts with, address space for
// mappings aside: more than any case may peak at, far less than the faults
// these cases guard against took.
constexpr rlim_t DATA_HEADROOM = rlim_t(512 * MiB);

// Runs `work` in a child under a CPU-time limit and, outside
// AddressSanitizer (whose shadow memory is data too), a data limit; its
// result comes back through a pipe.
ChildOutcome in_child(unsigned cpu_seconds, const std::function<std::string()>& work) {
  int channel[2];
  if (pipe(channel) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    rlimit cpu{cpu_seconds, cpu_seconds};
    setrlimit(RLIMIT_CPU, &cpu);
#if !defined(__SANITIZE_ADDRESS__)
    long data_pages = 0;
    std::ifstream statm("/proc/self/statm");
    for (int field = 0; field < 6; ++field) statm >> data_pages;  // the sixth: data and stack
    const rlim_t limit = rlim_t(data_pages) * rlim_t(sysconf(_SC_PAGESIZE)) + DATA_HEADROOM;
    const rlimit data{limit, limit};
    setrlimit(RLIMIT_DATA, &data);
#endif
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

// What reading the archive gives on `threads` threads.
std::string read_on(const MappedArchive& archive, const HostileCase& c, unsigned threads,
                    const std::string& out) {
  BlockCache cache(32 * MiB);
  switch (c.reading) {
    case Reading::get: {
      ByteBuffer content;
      BlocksRead blocks_read;
      Status read = test::read_path(archive, c.path, cache, content, {threads, nullptr}, &blocks_read);
      return read ? test::as_text(content.span()) : "error: " + read.error().render();
    }
    case Reading::stream: {
      auto reader = FileReader::open(archive, c.path, cache, {threads, nullptr});
      if (!reader) return "error: " + reader.error().render();
      std::vector<uint8_t> piece(64 * KiB);
      uint64_t total = 0;
      for (;;) {
        auto got = (*reader)->read(piece);
        if (!got) return "error: " + got.error().render();
        if (*got == 0) return std::to_string(total) + " bytes, checked";
        total += *got;
      }
    }
    case Reading::extract: {
      std::filesystem::remove_all(out);
      Status extracted = extract_all(archive, out, cache, {threads, nullptr});
      return extracted ? std::string() : "error: " + extracted.error().render();
    }
  }
  return "unknown reading";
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
      const std::string alone = read_on(archive, c, 1, out);
      const std::string shared = read_on(archive, c, 3, out);
      return alone == shared ? alone : "1 thread: " + alone + "; 3 threads: " + shared;
    });
    ASSERT_TRUE(outcome.finished) << "killed, or over " << c.cpu_seconds << " s of CPU";
    EXPECT_TRUE(outcome.result == c.expected) << outcome.result.substr(0, 200);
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
  // 320 copies: 2.5 GiB, more than the child's address space, yet streamed
  // to disk by extraction in seconds.
  const std::string path = test::exhausting_file_among_busy_workers(320, 64).write(dir / "a.plom");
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

TEST(HostileBlocks, ExtractionStreamsByWhatTheChunksHoldNotByTheRecordedSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot hold beside AddressSanitizer's shadow memory";
#endif
  // An entry that records 1 byte and rebuilds 1.25 GiB from one block: read
  // whole, it would need more memory than the child may have.
  TempDir dir;
  constexpr uint64_t FRAME = 8 * MiB;
  ArchiveBuilder b;
  const uint64_t block = b.add_block(std::string(FRAME, '\0'), Codec::zstd);
  std::vector<uint64_t> chunks;
  for (int i = 0; i < 160; ++i) chunks.push_back(b.add_chunk(block, 0, FRAME, 0));
  b.add_file_entry("understated", "", chunks).size = 1;
  const std::string path = b.write(dir / "a.plom");
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    ChildOutcome outcome = in_child(60, [&] {
      limit_address_space(1024 * MiB);
      MappedArchive archive = test::open_archive(path);
      BlockCache cache(BlockCache::LAST_BLOCK_ONLY);
      try {
        Status extracted =
            extract_all(archive, dir / ("out" + std::to_string(threads)), cache, {threads, nullptr});
        return extracted ? std::string("extracted") : extracted.error().render();
      } catch (const std::bad_alloc&) {
        return std::string("exception: std::bad_alloc");
      }
    });
    ASSERT_TRUE(outcome.finished) << "killed by a signal, or over its CPU time";
    EXPECT_EQ(outcome.result.rfind("Hash mismatch for understated: ", 0), 0u) << outcome.result;
  }
}

#endif

}  // namespace
}  // namespace plom
