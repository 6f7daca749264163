#!/usr/bin/env bash
# Builds plom for 64-bit Windows with mingw-w64 and runs the core's test suite
# under wine; also cross-builds the module, plom.pyd, and checks that it
# exports PyInit_plom and nothing else. Installs the cross compiler and wine,
# and builds the Windows dependencies (zstd, libdeflate, GoogleTest) as static
# libraries from Debian's sources, all under build/windows.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/build/windows
prefix=$work/prefix
sources=$work/sources
jobs=${PLOM_JOBS:-2}
toolchain=$root/cmake/mingw-w64-x86_64.cmake
mkdir -p "$work" "$prefix" "$sources"

# --- tools ---------------------------------------------------------------
source scripts/debian.sh
install_packages g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev make cmake ninja-build libgtest-dev
enable_debian_sources
wine=$(command -v wine || command -v wine-stable || command -v wine64)
export WINEPREFIX=$work/wineprefix WINEDEBUG=-all

# --- dependencies, static libraries only ---------------------------------
build_dependency() {  # name, source dir, cmake arguments...
  local name=$1 source=$2
  shift 2
  [ -f "$prefix/.built-$name" ] && return
  echo "== building $name for Windows"
  cmake -S "$source" -B "$work/deps/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPLOM_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -Wno-deprecated "$@" >/dev/null
  cmake --build "$work/deps/$name" -j "$jobs" >/dev/null
  cmake --install "$work/deps/$name" >/dev/null
  touch "$prefix/.built-$name"
}

zstd_source=$(fetch_source "$sources" libzstd 'libzstd-*')
libdeflate_source=$(fetch_source "$sources" libdeflate 'libdeflate-*')
build_dependency zstd "$zstd_source/build/cmake" \
  -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF \
  -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
if [ ! -f "$prefix/.built-libdeflate" ]; then
  # This release builds with make alone; for Windows it names its static
  # library libdeflatestatic.lib.
  echo "== building libdeflate for Windows"
  make -C "$libdeflate_source" -s -j "$jobs" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
    libdeflatestatic.lib
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$libdeflate_source/libdeflate.h" "$prefix/include/"
  cp "$libdeflate_source/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  touch "$prefix/.built-libdeflate"
fi
build_dependency googletest /usr/src/googletest -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF

# Only the headers: Include/ and PC/pyconfig.h of Debian's CPython 3.11 source.
python_source=$sources/python3.11
if [ ! -f "$python_source/PC/pyconfig.h" ]; then
  (cd "$sources" && apt-get source -qq --download-only python3.11 >/dev/null)
  mkdir -p "$python_source"
  tar -xzf "$(compgen -G "$sources/python3.11_*.orig.tar.gz" | head -n 1)" -C "$python_source" \
    --strip-components=1 --wildcards '*/Include' '*/PC/pyconfig.h'
fi

# --- the core's tests under wine, then the module ------------------------
cmake -S . -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPLOM_WINDOWS_PREFIX="$prefix" \
  -DPLOM_BUILD_TESTS=ON -DPLOM_BUILD_MODULE=ON -DPLOM_WINDOWS_PYTHON_SOURCE="$python_source" >/dev/null
echo "== core tests under wine"
cmake --build "$work/build" -j "$jobs" --target plom_tests
"$wine" "$work/build/plom_tests.exe" --gtest_brief=1

echo "== plom.pyd"
cmake --build "$work/build" -j "$jobs" --target plom
pyd=$work/build/plom.pyd
exports=$(x86_64-w64-mingw32-objdump -p "$pyd" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed 1d | awk 'NF {print $NF}')
if [ "$exports" != "PyInit_plom" ]; then
  echo "plom.pyd must export PyInit_plom alone; it exports: $exports" >&2
  exit 1
fi
echo "plom.pyd exports PyInit_plom alone: $pyd"
