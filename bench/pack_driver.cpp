// Packs a tree through the core on a given number of threads, for timing
// pack without the Python module around it:
//
//     plom_bench_pack THREADS INPUT_DIR OUTPUT     (THREADS 0: every available CPU)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/worker_pool.h"
#include "write/pack.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s THREADS INPUT_DIR OUTPUT\n", argv[0]);
    return 2;
  }
  unsigned threads = unsigned(std::strtoul(argv[1], nullptr, 10));
  if (threads == 0) threads = plom::platform::available_cpus();
  auto packed = plom::pack(argv[2], argv[3], plom::RunOptions{threads});
  if (!packed) {
    std::fprintf(stderr, "%s\n", packed.error().render().c_str());
    return 1;
  }
  return 0;
}
