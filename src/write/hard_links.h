// Hard links within one class of files (small or large), numbered as the
// class numbers its files, in file order: which later name is another name
// of which first one, and what the first's entry came to, so that a later
// name can take its content without being read.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "format/manifest.h"
#include "write/collect.h"

namespace plom {

class HardLinkNames {
 public:
  // The file `index` has `identity`, which other names have too: the index
  // of its first name when an earlier file had it.
  std::optional<uint32_t> add(uint32_t index, const FileIdentity& identity);

  // Whether `index` was added, as a first name or a later one.
  bool has(uint32_t index) const { return first_names_.contains(index) || later_names_.contains(index); }
  // The first name of a later one.
  std::optional<uint32_t> first_of(uint32_t index) const;
  bool has_later_names(uint32_t index) const;

  // What the entry of the first name `index` came to, with its chunks where
  // a later name needs them: kept where `index` is a first name.
  void made(uint32_t index, const FileEntry& entry, std::vector<ChunkEntry> chunks = {});
  struct Made {
    FileEntry entry;
    std::vector<ChunkEntry> chunks;
  };
  // Once made.
  const Made& made_of(uint32_t first) const;

 private:
  struct FirstName {
    bool has_later_names = false;
    std::optional<Made> made;
  };
  std::unordered_map<FileIdentity, uint32_t, FileIdentityHash> by_identity_;
  std::unordered_map<uint32_t, FirstName> first_names_;
  std::unordered_map<uint32_t, uint32_t> later_names_;  // to their first
};

}  // namespace plom
