#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS; fails on
# any finding (crash, sanitizer report, leak, out-of-memory or timeout).
# Installs what it needs: the project's build dependencies and tools
# (scripts/install-deps.sh), clang and its runtime libraries, libFuzzer among
# them.
#
#   scripts/fuzz.sh SECONDS
#
# The build and the corpora live in build/fuzz (or $PLOM_FUZZ_BUILD); the
# corpora grow from run to run, seeded with small packed trees each time.
# Findings are written to build/fuzz/findings/.
set -euo pipefail

seconds=${1:?usage: scripts/fuzz.sh SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PLOM_FUZZ_BUILD:-$root/build/fuzz}

bash "$root/scripts/install-deps.sh"
source "$root/scripts/debian.sh"
install_packages clang libclang-rt-dev
export PATH="$root/.venv/bin:$PATH"  # cmake and ninja

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLOM_BUILD_FUZZ=ON -DPLOM_BUILD_MODULE=OFF -DPLOM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2

# A huge allocation that is refused is an error the code handles, not a crash.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

seeds=$build/corpus/seeds
rm -rf "$seeds"
mkdir -p "$seeds" "$build/findings"
"$build/fuzz/fuzz_seeds" "$seeds"

for target in open_manifest read_files extract mount_read range_source; do
  mkdir -p "$build/corpus/$target"
  echo "== fuzz_$target for ${seconds}s"
  "$build/fuzz/fuzz_$target" "$build/corpus/$target" "$seeds" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -max_len=65536 -dict="$root/fuzz/plom.dict" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-"
done
