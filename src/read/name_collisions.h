// Which of an archive's entries no other entry can reach by name, so that
// extraction may write them on workers while other files are written. Names
// compare as the systems plom writes to might resolve them: split at either
// separator, empty and "." components dropped, trailing dots and spaces cut,
// ASCII letters in one case. Other bytes compare as they are, so a path the
// comparison cannot vouch for (a byte outside printable ASCII, a backslash
// or colon, a component it had to change) is never counted alone.
#pragma once

#include <vector>

#include "format/manifest.h"

namespace plom {

struct NameCollisions {
  // Per entry: its path is plain (above), no other entry has its name, none
  // leads through it, and it leads through no other entry's file.
  std::vector<bool> alone;
  // Per entry: another entry has its name (a path stored twice among them).
  std::vector<bool> named_again;
};

NameCollisions find_name_collisions(const std::vector<FileEntry>& files);

}  // namespace plom
