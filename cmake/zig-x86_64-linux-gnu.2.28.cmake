# Builds for x86-64 Linux with glibc 2.28 or newer, whatever glibc this machine
# has: zig's clang, lld and llvm-ar through the wrappers that
# scripts/build-wheel.sh writes into build/zig/bin (the compilers name the
# target and the glibc version), with zstd, libdeflate and libcrypto built the
# same way into build/zig/prefix. zig links LLVM's C++ runtime in statically.
set(PLOM_ZIG_DIR ${CMAKE_CURRENT_LIST_DIR}/../build/zig)
set(CMAKE_C_COMPILER ${PLOM_ZIG_DIR}/bin/cc)
set(CMAKE_CXX_COMPILER ${PLOM_ZIG_DIR}/bin/c++)
set(CMAKE_AR ${PLOM_ZIG_DIR}/bin/ar)
set(CMAKE_RANLIB ${PLOM_ZIG_DIR}/bin/ranlib)
list(PREPEND CMAKE_PREFIX_PATH ${PLOM_ZIG_DIR}/prefix)
set(OPENSSL_ROOT_DIR ${PLOM_ZIG_DIR}/prefix)
# -idirafter: Debian's Python headers include a file below
# /usr/include/x86_64-linux-gnu (see build-wheel.sh). -flto=thin: optimised
# across files at the link, since clang inlines less than GCC: without it,
# listing an archive took 12% more instructions than the GCC build, with it 6%.
# -s: nothing that loads a wheel's extension reads its symbol table.
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${PLOM_ZIG_DIR}/multiarch -flto=thin")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-flto=thin -s")
