# Builds for x86-64 Linux with glibc 2.28 or newer, whatever glibc this machine
# has: zig's clang and lld through the wrappers that scripts/build-wheel.sh
# writes into build/zig/bin (they name the target and the glibc version), with
# zstd, libdeflate and libcrypto built the same way into build/zig/prefix. zig
# links LLVM's C++ runtime in statically.
set(PLOM_ZIG_DIR ${CMAKE_CURRENT_LIST_DIR}/../build/zig)
set(CMAKE_C_COMPILER ${PLOM_ZIG_DIR}/bin/cc)
set(CMAKE_CXX_COMPILER ${PLOM_ZIG_DIR}/bin/c++)
list(PREPEND CMAKE_PREFIX_PATH ${PLOM_ZIG_DIR}/prefix)
set(OPENSSL_ROOT_DIR ${PLOM_ZIG_DIR}/prefix)
# Debian's Python headers include a file below /usr/include/x86_64-linux-gnu.
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${PLOM_ZIG_DIR}/multiarch")
# Nothing that loads a wheel's extension reads its symbol table.
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-s")
