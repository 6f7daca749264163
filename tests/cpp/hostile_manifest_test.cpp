// Manifests that declare far more than their archive could justify: each is
// refused at opening with its message, within a bounded amount of memory.
// Each body stays below what the archive may decode to, except the one case
// that checks that bound.
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "format/coding.h"
#include "format/container.h"
#include "platform/units.h"

namespace plom {
namespace {

#ifdef _WIN32
TEST(HostileManifest, RefusedBeforeItIsBuilt) {
  GTEST_SKIP() << "opens each case in a child whose address space setrlimit caps";
}
#else

using test::ArchiveBuilder;
using test::TempDir;

// Memory a child may add to what it starts with. The faults these cases
// guard against took gigabytes. The limit is on data, not on address space,
// so that a sparse archive of a terabyte can still be mapped.
constexpr rlim_t MEMORY_HEADROOM = rlim_t(256 * MiB);
constexpr uint64_t TERABYTE = uint64_t(1) << 40;

// Body sections written by hand, so a manifest can declare what no model in
// memory could hold; laid out as doc/FORMAT.md gives "The manifest body".
std::string body_start() {
  std::string body = "MFv2";
  body.push_back(1);  // version
  body += std::string("\x09\x80\x80\x40\x80\x80\x04\x01\x03\x01", 10);
  return body;
}

void strings(std::string& body, const std::vector<std::string>& texts) {
  write_varint(body, texts.size());
  for (const auto& text : texts) {
    write_varint(body, text.size());
    body += text;
  }
}

// `count` file entries naming strings `directory` and `name`, each with
// `chunk_ids` chunk ids (all 0), digests of zeros.
void files(std::string& body, uint64_t count, uint64_t directory, uint64_t name,
           uint64_t chunk_ids = 0) {
  write_varint(body, count);
  for (uint64_t i = 0; i < count; ++i) {
    write_varint(body, i);
    write_varint(body, directory);
    write_varint(body, name);
    body += std::string(3, '\0');      // size, permissions, reserved
    body += std::string(1 + 32, '\0');  // flags, digest
    write_varint(body, chunk_ids);
    body += std::string(chunk_ids, '\0');
    body += std::string("\x00\x01", 2);  // requested codec, group
  }
}

// A table of `count` entries of `entry_size` zero bytes.
void zero_table(std::string& body, uint64_t count, size_t entry_size) {
  write_varint(body, count);
  body += std::string(count * entry_size, '\0');
}

// Where the archive's bytes lie in its file.
enum class Layout {
  whole,                 // the file is the archive
  start_of_sparse_file,  // a terabyte file, a hole between the archive and its footer
  end_of_sparse_file,    // a terabyte file whose data region is one hole
};

struct HostileCase {
  std::string name;
  std::function<std::string()> body;
  bool compressed;
  // {size} stands for the bytes the archive counts as holding (its envelope
  // here: these archives have no blocks), {budget} for its budget.
  std::string expected;
  Layout layout = Layout::whole;
};

// A directory of 16 MiB named by 10,000 paths: a few kilobytes compressed,
// 160 GB of paths once built.
std::string shared_directory_body() {
  std::string body = body_start();
  strings(body, {std::string(16 * MiB, 'd'), "f"});
  files(body, 10000, 0, 1);
  zero_table(body, 0, 0);
  zero_table(body, 0, 0);
  return body;
}

// Writes `bytes` (an archive without blocks) to `path` in `layout`.
void write_in_layout(const std::string& path, const std::string& bytes, Layout layout) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const size_t tail = layout == Layout::start_of_sparse_file ? FOOTER_SIZE : bytes.size() - HEADER_SIZE;
  const size_t head = layout == Layout::whole ? bytes.size() : bytes.size() - tail;
  out.write(bytes.data(), std::streamsize(head));
  if (layout != Layout::whole) {
    out.seekp(std::streamoff(TERABYTE - tail));
    out.write(bytes.data() + head, std::streamsize(tail));
  }
}

// Opens the archive in a child whose address space is capped, and exits 0
// when the message is the expected one.
void open_within_memory_limit(const std::string& path, const std::string& expected) {
#if !defined(__SANITIZE_ADDRESS__)
  long data_pages = 0;
  std::ifstream statm("/proc/self/statm");
  for (int field = 0; field < 6; ++field) statm >> data_pages;  // the sixth: data and stack
  const rlim_t limit = rlim_t(data_pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + MEMORY_HEADROOM;
  const rlimit capped{limit, limit};
  ::setrlimit(RLIMIT_DATA, &capped);
#endif
  auto opened = MappedArchive::open(path);
  const std::string message = opened ? "opened" : opened.error().render();
  if (message.rfind(expected, 0) != 0) {
    std::fprintf(stderr, "got: %s\n", message.c_str());
    std::exit(1);
  }
  std::exit(0);
}

TEST(HostileManifest, RefusedBeforeItIsBuilt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<HostileCase> cases = {
      {"one long directory shared by every path",
       [] {
         std::string body = body_start();
         strings(body, {std::string(24 * MiB, 'd'), "f"});
         files(body, 3000, 0, 1);
         zero_table(body, 0, 0);
         zero_table(body, 0, 0);
         return body;
       },
       true, "Manifest too large for an archive of {size} bytes: path of file entry 1"},
      {"shared directory in a body stored as it is",
       [] {
         std::string body = body_start();
         strings(body, {std::string(512 * KiB, 'd'), "f"});
         files(body, 3000, 0, 1);
         zero_table(body, 0, 0);
         zero_table(body, 0, 0);
         return body;
       },
       false, "Manifest too large for an archive of {size} bytes: path of file entry "},
      {"600,000 minimal files",
       [] {
         std::string body = body_start();
         strings(body, {""});
         files(body, 600000, 0, 0);
         return body;
       },
       true, "Manifest too large for an archive of {size} bytes: 600000 files"},
      {"a body that expands past the budget",
       [] { return body_start() + std::string(40 * MiB, '\0'); },
       true, "Failed to decompress manifest: manifest decodes to more than {budget} bytes"},
      {"twenty million chunk ids in one file",
       [] {
         std::string body = body_start();
         strings(body, {""});
         files(body, 1, 0, 0, 20000000);
         return body;
       },
       true,
       "Manifest too large for an archive of {size} bytes: 20000000 chunk ids in file entry 0"},
      {"ten million empty strings",
       [] {
         std::string body = body_start();
         zero_table(body, 10000000, 1);
         return body;
       },
       true, "Manifest too large for an archive of {size} bytes: 10000000 strings"},
      {"two million chunks",
       [] {
         std::string body = body_start();
         strings(body, {});
         files(body, 0, 0, 0);
         zero_table(body, 2000000, 5);
         return body;
       },
       true, "Manifest too large for an archive of {size} bytes: 2000000 chunks"},
      {"a million blocks",
       [] {
         std::string body = body_start();
         strings(body, {});
         files(body, 0, 0, 0);
         zero_table(body, 0, 0);
         zero_table(body, 1000000, 13);
         return body;
       },
       true, "Manifest too large for an archive of {size} bytes: 1000000 blocks"},
      {"a valid archive at the start of a sparse terabyte", shared_directory_body, true,
       "Manifest too large for an archive of {size} bytes: path of file entry ",
       Layout::start_of_sparse_file},
      {"a data region of a sparse terabyte", shared_directory_body, true,
       "Manifest too large for an archive of {size} bytes: path of file entry ",
       Layout::end_of_sparse_file},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ArchiveBuilder builder;
    builder.body = c.body();
    builder.compress_body = c.compressed;
    if (c.layout == Layout::end_of_sparse_file) {
      builder.header_manifest_offset = TERABYTE - (builder.bytes().size() - HEADER_SIZE);
    }
    const std::string bytes = builder.bytes();
    const std::string path = dir / "hostile.plom";
    write_in_layout(path, bytes, c.layout);
    const uint64_t envelope_length = (bytes.size() - HEADER_SIZE - FOOTER_SIZE) / 2 - LENGTH_FIELD_SIZE;
    // The file system stores whole blocks: the header's may count.
    const uint64_t manifest_offset = builder.header_manifest_offset.value_or(HEADER_SIZE);
    auto file = platform::File::open_read(path);
    ASSERT_TRUE(file.ok());
    const uint64_t data_stored = file->stored_bytes(HEADER_SIZE, manifest_offset).value();
    ASSERT_LT(data_stored, 64 * KiB);
    const uint64_t counted = envelope_length + data_stored;
    std::string expected = c.expected;
    auto substitute = [&](const std::string& placeholder, uint64_t value) {
      if (size_t at = expected.find(placeholder); at != std::string::npos) {
        expected.replace(at, placeholder.size(), std::to_string(value));
      }
    };
    substitute("{size}", counted);
    substitute("{budget}", manifest_model_budget(counted));
    EXPECT_EXIT(open_within_memory_limit(path, expected), ::testing::ExitedWithCode(0), "");
  }
}

#endif

}  // namespace
}  // namespace plom
