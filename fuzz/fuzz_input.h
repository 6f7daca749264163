// Shared by the fuzz targets: each input is written to an archive file in a
// scratch directory of this process, since archives are opened by path.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace plom::fuzz {

// This process's scratch directory, made once and kept for its whole run.
inline const std::filesystem::path& scratch_directory() {
  static const std::filesystem::path directory = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "plom-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  return directory;
}

// Writes the input as the archive file and gives its path.
inline std::string write_archive(const uint8_t* data, size_t size) {
  const std::string path = (scratch_directory() / "input.plom").string();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  return path;
}

}  // namespace plom::fuzz
