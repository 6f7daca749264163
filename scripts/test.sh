#!/usr/bin/env bash
# Runs every test: the core's GoogleTest suite (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer) and the module's pytest
# suite against each self-contained wheel, installed in a fresh virtual
# environment of its interpreter. One step per suite; the build tools come
# from .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export PATH="$PWD/.venv/bin:$PATH"

jobs=$(nproc 2>/dev/null || echo 2)
run_core_tests() {  # build dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DPLOM_BUILD_TESTS=ON -DPLOM_BUILD_MODULE=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== core tests"
run_core_tests build/tests -DCMAKE_BUILD_TYPE=Release

echo "== core tests under ASan and UBSan"
run_core_tests build/asan -DCMAKE_BUILD_TYPE=Debug -DPLOM_SANITIZE=ON

echo "== concurrent paths under ThreadSanitizer"
cmake -S . -B build/tsan -G Ninja -DPLOM_BUILD_TESTS=ON -DPLOM_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -O1" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 build/tsan/plom_tests --gtest_brief=1 --gtest_filter=\
'*RunInOrder*:WorkerPool.*:ConcurrentReads.*:ParallelGet.*:ParallelExtract.*:ExtractLarge.*:ExtractStops.*:CopyFromMapTest.*:FileReader.*:RangeSource.*:'\
'PackTest.SameBytesForEveryThreadCount:PackTest.TreeMetadataSameBytes*:PackTest.ProgressCounts*:PackTest.Deduplicated*:PackTest.Sorted*:'\
'BatchRead.*:Damage/VerifyTest.*:Verify.*:PlanTest.FirstFailure*:PlanTest.LargeManifest*:PlanTest.ChunksSharing*:MountedFiles.*:BlockCache*:WriterTest.*:'\
'PlanTest.LargeFilesOpenedAhead*'
# The module's own locking (a stream shared by threads, streams in forked
# children, which start threads of their own, ranges fetched ahead on a file
# system's event loop for an extraction's workers or a mount's, a mount's
# loop threads and the thread that drops a failed file's pages, a Writer's
# blocks made on the workers between its calls, and across iter_files' runs): the module built with the
# sanitizer, run by .venv's interpreter with the sanitizer's runtime preloaded.
cmake -S . -B build/tsan-module -G Ninja -DPLOM_BUILD_MODULE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" "-DCMAKE_CXX_FLAGS=-fsanitize=thread -O1" \
  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build/tsan-module -j "$jobs"
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" TSAN_OPTIONS="halt_on_error=1 die_after_fork=0" PYTHONPATH=build/tsan-module \
  python -m pytest -q -p no:cacheprovider tests/python/test_member_stream.py tests/python/test_random_access.py \
  tests/python/test_remote.py::test_a_served_extraction_fetches_its_blocks_in_few_long_ranges \
  tests/python/test_writer.py::test_the_bytes_are_the_same_on_one_thread_and_eight \
  tests/python/test_remote.py::test_iter_files_over_s3_fetches_the_blocks_of_all_its_runs_ahead_in_few_ranges \
  tests/python/test_mount.py::test_random_offsets_of_a_large_file_and_four_processes_at_once \
  tests/python/test_mount.py::test_a_damaged_block_fails_every_later_read_and_leaves_no_page_cached \
  tests/python/test_mount.py::test_a_served_archive_mounted_is_fetched_in_few_long_ranges

# --- the module as users install it: a wheel per CPython found, each with ---
# --- the whole suite in a fresh environment of its interpreter; the sdist --
echo "== wheels and sdist"
bash scripts/build-wheel.sh
bash scripts/test-wheels.sh

echo "== fuzzing, about 30 s per target"
bash scripts/fuzz.sh 30

# --- Windows: the core suite under wine, and plom.pyd cross-built ---------
echo "== Windows (mingw-w64 and wine)"
bash scripts/test-windows.sh
