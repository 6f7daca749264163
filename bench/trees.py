"""The input trees of the benchmark, made deterministically and cached.

Each tree is built once under WORK/trees/ and reused while its completion marker
exists; delete the directory to rebuild it.

  stdlib              the running interpreter's standard library, its own
                      sources and data (about 2,500 files, 100 MB): third-party
                      site-packages and the interpreter's __pycache__ byte code
                      left out
  large-compressible  three files of real text and object code, each
                      concatenated from files found on this machine in sorted
                      order, cut at the target size
  incompressible      media/archive-named files of seeded random bytes
  one-binary          one file of object code (static and shared libraries
                      found on this machine, concatenated), for reading a
                      single large file back
  stdlib-3            three copies of the stdlib tree, side by side
  stdlib-bytecode     the standard library with its __pycache__ byte code
                      (site-packages still left out): about 7,700 files and
                      250 MB with Python 3.11, packed to some 70 MB in about
                      900 blocks; read back from servers far away
  tiny                200,000 files of 0 to 400 bytes of seeded text in 1,000
                      folders (tiny-300k: 300,000 in 1,500; tiny-56k: 56,000
                      in 280, served over HTTP): trees where the cost per
                      file, not per byte, decides
  one-gib             member.bin: 1 GiB of the large-compressible tree's
                      contents over again, for streaming one member
  library             the interpreter's whole library directory, used in
                      place (about 56,000 files, 1 GB with site-packages and
                      byte code): what scripts/setup.sh packs
"""

import os
import random
import shutil
import sys
import sysconfig

MiB = 1 << 20
STDLIB = sysconfig.get_paths()["stdlib"]


def _files_below(roots, wanted):
    """Regular files below `roots` whose name `wanted` accepts, in sorted order."""
    found = []
    for root in roots:
        for directory, subdirectories, names in os.walk(root):
            subdirectories.sort()
            for name in sorted(names):
                path = os.path.join(directory, name)
                if wanted(name) and os.path.isfile(path) and not os.path.islink(path):
                    found.append(path)
    return found


def _concatenate(sources, target, size):
    """Writes `size` bytes to `target`: the sources back to back, repeated as needed."""
    if not sources:
        sys.exit(f"bench: found no source files to build {target}")
    written = 0
    with open(target, "wb") as out:
        while written < size:
            for source in sources:
                with open(source, "rb") as f:
                    data = f.read(size - written)
                out.write(data)
                written += len(data)
                if written == size:
                    return


def _build_stdlib(path, _scale):
    shutil.copytree(STDLIB, path, symlinks=True, ignore=shutil.ignore_patterns("site-packages", "__pycache__"))


def _build_stdlib_with_bytecode(path, _scale):
    shutil.copytree(STDLIB, path, symlinks=True, ignore=shutil.ignore_patterns("site-packages"))


def _library_dirs():
    # The interpreter's own libraries stand in where /usr has none.
    return ["/usr/lib"] if os.path.isdir("/usr/lib") else [sysconfig.get_config_var("LIBDIR")]


def _object_code(target, size):
    _concatenate(_files_below(_library_dirs(), lambda n: n.endswith(".a") or ".so" in n), target, size)


def _build_stdlib_copies(path, _scale):
    for copy in ("one", "two", "three"):
        _build_stdlib(os.path.join(path, copy), _scale)


def _build_large_compressible(path, scale):
    os.makedirs(path)
    size = 100 * MiB // scale
    # The interpreter's own headers stand in where /usr has none.
    include_dirs = ["/usr/include"] if os.path.isdir("/usr/include") else [sysconfig.get_paths()["include"]]
    stdlib_files = _files_below([STDLIB], lambda n: True)
    _concatenate([p for p in stdlib_files if p.endswith(".py") and "site-packages" not in p],
                 os.path.join(path, "sources.txt"), size)
    _concatenate(_files_below(include_dirs, lambda n: n.endswith(".h")),
                 os.path.join(path, "headers.txt"), size)
    _object_code(os.path.join(path, "objects.bin"), size)


def _build_incompressible(path, scale):
    os.makedirs(path)
    rng = random.Random(20240501)
    names = ["photo-1.jpg", "photo-2.jpg", "photo-3.jpg", "bundle-1.zip", "bundle-2.zip",
             "bundle-3.zip", "clip-1.mp4", "clip-2.mp4", "clip-3.mp4", "clip-4.mp4"]
    for name in names:
        with open(os.path.join(path, name), "wb") as out:
            for _ in range(20 // scale or 1):
                out.write(rng.randbytes(MiB))


def _build_one_binary(path, scale):
    os.makedirs(path)
    _object_code(os.path.join(path, "big.bin"), 100 * MiB // scale)


def _build_one_gib(path, scale):
    """One compressible file of 1 GiB (divided by `scale`): the stdlib's
    sources back to back."""
    os.makedirs(path)
    stdlib_files = _files_below([STDLIB], lambda n: True)
    _concatenate([p for p in stdlib_files if p.endswith(".py") and "site-packages" not in p],
                 os.path.join(path, "huge.txt"), 1024 * MiB // scale)


def _build_tiny(path, scale, count):
    """`count` files (divided by `scale`) of 0 to 400 bytes, 200 to a folder:
    words drawn from a small seeded vocabulary, so they compress as text does."""
    rng = random.Random(17)
    words = [bytes(rng.randrange(97, 123) for _ in range(rng.randrange(2, 9))) for _ in range(2000)]
    count //= scale
    for folder in range((count + 199) // 200):
        directory = os.path.join(path, f"d{folder:04}")
        os.makedirs(directory)
        for i in range(min(200, count - folder * 200)):
            size = rng.randrange(0, 401)
            text = b" ".join(rng.choices(words, k=size // 4 + 1))[:size]
            with open(os.path.join(directory, f"f{i:03}.txt"), "wb") as out:
                out.write(text)


def _build_one_member(path, scale, mebibytes):
    """`member.bin`: `mebibytes` (divided by `scale`) of the large-compressible
    tree's text and object code, back to back and over again. Repeats lie
    hundreds of MiB apart, beyond what deflate or a 1 MiB zstd block can see."""
    os.makedirs(path)
    source_tree = tree(os.path.dirname(os.path.dirname(path)), "large-compressible", scale)
    _concatenate(_files_below([source_tree], lambda n: True), os.path.join(path, "member.bin"),
                 mebibytes * MiB // scale)


BUILDERS = {
    "stdlib": _build_stdlib,
    "stdlib-3": _build_stdlib_copies,
    "stdlib-bytecode": _build_stdlib_with_bytecode,
    "large-compressible": _build_large_compressible,
    "incompressible": _build_incompressible,
    "one-binary": _build_one_binary,
    "one-gib": _build_one_gib,
    "tiny": lambda path, scale: _build_tiny(path, scale, 200_000),
    "tiny-300k": lambda path, scale: _build_tiny(path, scale, 300_000),
    "tiny-56k": lambda path, scale: _build_tiny(path, scale, 56_000),
    "one-gib": lambda path, scale: _build_one_member(path, scale, 1024),
}


def tree(work, name, scale=1):
    """Path of tree `name` under `work`, building it first if it is not cached.
    `scale` divides the sizes of the made-up trees (the stdlib is always whole;
    the library is the interpreter's own directory, never copied)."""
    if name == "library":
        return STDLIB
    suffix = "" if name.startswith("stdlib") or scale == 1 else f"-small{scale}"
    path = os.path.join(work, "trees", name + suffix)
    marker = path + ".complete"
    if not os.path.exists(marker):
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        print(f"building tree {path} ...", flush=True)
        BUILDERS[name](path, scale)
        open(marker, "w").close()
    return path


def tree_size(path):
    """(number of regular files, total bytes, largest file's bytes) below `path`."""
    count = total = largest = 0
    for directory, _, names in os.walk(path):
        for name in names:
            full = os.path.join(directory, name)
            if os.path.isfile(full) and not os.path.islink(full):
                size = os.path.getsize(full)
                count, total, largest = count + 1, total + size, max(largest, size)
    return count, total, largest


if __name__ == "__main__":
    work = sys.argv[1] if len(sys.argv) > 1 else "/tmp/plom-bench"
    for name in BUILDERS:
        path = tree(work, name)
        print(name, path, tree_size(path))
