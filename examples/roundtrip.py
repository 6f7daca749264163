"""Pack a real directory tree whole (contents, modes, times, links), then list
it, get one file, extract it all and compare the extracted tree with the
original.

Usage: python3 examples/roundtrip.py [DIRECTORY]  (default: the standard library)
"""

import filecmp
import os
import sys
import sysconfig
import tempfile
import time

import plom


def regular_files(root):
    """Relative "/"-separated paths of the regular files below root, as pack stores them."""
    found = []
    for directory, subdirectories, names in os.walk(root):
        subdirectories[:] = [d for d in subdirectories if not os.path.islink(os.path.join(directory, d))]
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found.append(os.path.relpath(path, root).replace(os.sep, "/"))
    return found


def links_and_modes(root):
    """Each symbolic link's target, and each regular file's mode and time, by path."""
    found = {}
    for directory, subdirectories, names in os.walk(root):
        for name in subdirectories + names:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            status = os.lstat(path)
            if os.path.islink(path):
                found[relative] = ("link", os.readlink(path))
            elif os.path.isfile(path):
                found[relative] = ("file", status.st_mode & 0o777, status.st_mtime_ns)
    return found


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else sysconfig.get_paths()["stdlib"]
    with tempfile.TemporaryDirectory() as work:
        archive = os.path.join(work, "tree.plom")

        started = time.perf_counter()
        plom.pack(source, archive, metadata=True)
        packed = time.perf_counter() - started
        info = plom.info(archive)
        print(f"packed {source}: {info['files']} files, {info['total_size']:,} bytes "
              f"-> {info['compressed_size']:,} bytes (ratio {info['ratio']:.3f}) in {packed:.2f} s")

        listing = plom.list(archive)
        print(f"list: {len(listing)} entries, first: {listing[0]['path'] if listing else '-'}")

        expected = sorted(regular_files(source))
        if sorted(entry["path"] for entry in listing) != expected:
            sys.exit("FAILED: the listing does not match the files of the tree")

        sample = next((e for e in listing if e["size"] > 0), None)
        if sample is not None:
            content = plom.get(archive, sample["path"])
            with open(os.path.join(source, sample["path"]), "rb") as original:
                if content != original.read():
                    sys.exit(f"FAILED: get returned different bytes for {sample['path']}")
            print(f"get: {sample['path']} ({len(content):,} bytes) matches the original")

        output = os.path.join(work, "out")
        started = time.perf_counter()
        # The tree is the caller's own: its links are restored as they are,
        # wherever they point.
        plom.extract(archive, output, links="any")
        extracted = time.perf_counter() - started
        mismatched = [p for p in expected
                      if not filecmp.cmp(os.path.join(source, p), os.path.join(output, p), shallow=False)]
        if mismatched:
            sys.exit(f"FAILED: {len(mismatched)} extracted files differ, e.g. {mismatched[0]}")
        original, restored = links_and_modes(source), links_and_modes(output)
        differing = sorted(path for path in original if restored.get(path) != original[path])
        if differing:
            sys.exit(f"FAILED: {len(differing)} links, modes or times differ, e.g. {differing[0]}")
        print(f"extract: {len(expected)} files in {extracted:.2f} s, all identical to the original, "
              f"with their modes and times and {sum(kind == 'link' for kind, *_ in original.values())} links")
    print("OK")


if __name__ == "__main__":
    main()
