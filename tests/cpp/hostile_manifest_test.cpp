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

namespace plom {
namespace {

#ifdef _WIN32
TEST(HostileManifest, RefusedBeforeItIsBuilt) {
  GTEST_SKIP() << "opens each case in a child whose address space setrlimit caps";
}
#else

using test::ArchiveBuilder;
using test::TempDir;

// Address space a child may add to what it starts with. The faults these
// cases guard against took gigabytes.
constexpr rlim_t MEMORY_HEADROOM = rlim_t(256) << 20;

// Body sections written by hand, so a manifest can declare what no model in
// memory could hold.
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

struct HostileCase {
  std::string name;
  std::function<std::string()> body;
  bool compressed;
  std::string expected;  // {size} stands for the archive's size, {budget} for its budget
};

// Opens the archive in a child whose address space is capped, and exits 0
// when the message is the expected one.
void open_within_memory_limit(const std::string& path, const std::string& expected) {
#if !defined(__SANITIZE_ADDRESS__)
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + MEMORY_HEADROOM;
  const rlimit capped{limit, limit};
  ::setrlimit(RLIMIT_AS, &capped);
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
         strings(body, {std::string(24 << 20, 'd'), "f"});
         files(body, 3000, 0, 1);
         zero_table(body, 0, 0);
         zero_table(body, 0, 0);
         return body;
       },
       true, "Manifest too large for an archive of {size} bytes: path of file entry 1"},
      {"shared directory in a body stored as it is",
       [] {
         std::string body = body_start();
         strings(body, {std::string(512 << 10, 'd'), "f"});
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
       [] { return body_start() + std::string(40 << 20, '\0'); },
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
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ArchiveBuilder builder;
    builder.body = c.body();
    builder.compress_body = c.compressed;
    const std::string bytes = builder.bytes();
    const std::string path = dir / "hostile.plom";
    test::write_file(path, bytes);
    std::string expected = c.expected;
    auto substitute = [&](const std::string& placeholder, uint64_t value) {
      if (size_t at = expected.find(placeholder); at != std::string::npos) {
        expected.replace(at, placeholder.size(), std::to_string(value));
      }
    };
    substitute("{size}", bytes.size());
    substitute("{budget}", manifest_model_budget(bytes.size()));
    EXPECT_EXIT(open_within_memory_limit(path, expected), ::testing::ExitedWithCode(0), "");
  }
}

#endif

}  // namespace
}  // namespace plom
