#!/usr/bin/env bash
# Runs every test: the core's GoogleTest suite (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer) and the module's pytest
# suite against a freshly installed build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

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

echo "== module tests"
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
python3 -m pytest -q tests/python

# --- Windows: the core suite under wine, and plom.pyd cross-built ---------
echo "== Windows (mingw-w64 and wine)"
bash scripts/test-windows.sh
