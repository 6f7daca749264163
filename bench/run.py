"""Speed and size of plom next to the tools people would pick instead.

    python3 bench/run.py [--only get,list,extract,extract-library,extract-large,extract-tiny,pack,pack-tiny,pack-options,archive,remote,remote-read,mount,open-large,fsspec,verify,shuffled,writer,scaling] [--quick] [--work DIR] [--baseline DIR]

Every time is the best (minimum) of several runs after one untimed warm-up
run, so the page cache is warm throughout. See bench/README.md for the rows.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import pathlib
import platform
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import trees  # noqa: E402

try:
    import plom
except ImportError:
    sys.exit("bench: cannot import plom; build it (pip install . or the CMake build with "
             "-DPLOM_BUILD_MODULE=ON) and put its directory on PYTHONPATH")

MiB = 1 << 20
SMALL_FILE_LIMIT = 65536


# ---------------------------------------------------------------- helpers

def best_time(action, reps, before=None):
    """Least wall time of `action` over `reps` runs, after one untimed warm-up
    run; `before` runs ahead of every run, outside the timed region."""
    best = None
    for run in range(reps + 1):
        if before:
            before()
        # Earlier writes flushed now cannot be flushed in the background mid-run.
        os.sync()
        started = time.perf_counter()
        action()
        elapsed = time.perf_counter() - started
        if run and (best is None or elapsed < best):
            best = elapsed
    return best


def shell(command):
    subprocess.run(["bash", "-o", "pipefail", "-c", command], check=True)


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def zip_tree(root, output):
    """A deflate zip of every regular file below `root`, as a Python user makes one."""
    with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as archive:
        for directory, subdirectories, names in os.walk(root):
            subdirectories.sort()
            for name in sorted(names):
                path = os.path.join(directory, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    archive.write(path, os.path.relpath(path, root).replace(os.sep, "/"))


def tar_zstd_command(root, output, threads=1, level=3):
    """tar piped into zstd at `level` on `threads` threads (0: one per core)."""
    return f"tar -C '{root}' -cf - . | zstd -{level} -T{threads} -q -f -o '{output}'"


def mib(size):
    return f"{size / MiB:,.1f} MiB"


def seconds(value):
    if value < 0.001:
        return f"{value * 1e6:.0f} us"
    return f"{value:.3f} s" if value >= 0.1 else f"{value * 1000:.2f} ms"


def print_table(title, header, rows):
    widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]
    def line(cells):
        return "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                         for i, (c, w) in enumerate(zip(cells, widths)))
    print(f"\n{title}\n{line(header)}\n{line(['-' * w for w in widths])}")
    for row in rows:
        print(line(row))


class Run:
    """What every section shares: options, cached inputs and the targets checked."""

    def __init__(self, options):
        self.work = os.path.abspath(options.work)
        self.scale = 5 if options.quick else 1
        self.reps = 1 if options.quick else 5
        self.scratch = os.path.join(self.work, "scratch")
        fresh_dir(self.scratch)
        self.targets = []
        self.baseline = options.baseline
        self._plom_archives = {}

    def tree(self, name):
        return trees.tree(self.work, name, self.scale)

    def peer_archive(self, tree_path, suffix):
        """The cached .zip or .tar.zst of a tree (peers' formats do not change between runs)."""
        path = os.path.join(self.work, "peers", os.path.basename(tree_path) + suffix)
        if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(tree_path + ".complete"):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            partial = path + ".partial"
            if suffix == ".zip":
                zip_tree(tree_path, partial)
            else:
                shell(tar_zstd_command(tree_path, partial))
            os.replace(partial, path)
        return path

    def plom_archive(self, tree_path):
        """A .plom archive of a tree, packed afresh once per run by the module under test."""
        if tree_path not in self._plom_archives:
            path = os.path.join(self.scratch, os.path.basename(tree_path) + ".plom")
            plom.pack(tree_path, path)
            self._plom_archives[tree_path] = path
        return self._plom_archives[tree_path]

    def target(self, what, ratio, limit, at_least=False):
        """Records a target and returns its table row; time ratios must stay at or
        below `limit`, throughput ratios (`at_least`) at or above it."""
        met = ratio >= limit if at_least else ratio <= limit
        row = [what, f"{ratio:.2f}", f"{'>=' if at_least else '<='} {limit}", "met" if met else "MISSED"]
        self.targets.append(row)
        return row


TARGET_HEADER = ["target", "ratio", "limit", "result"]


def peak_rss(code):
    """Peak resident bytes of a fresh interpreter running `code`: a probe
    process runs it as its only child and reads the children's peak."""
    probe = ("import resource, subprocess, sys\n"
             "subprocess.run(sys.argv[1:], check=True)\n"
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    module_dir = os.path.dirname(os.path.abspath(plom.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    result = subprocess.run([sys.executable, "-c", probe, sys.executable, "-c", code],
                            env=env, check=True, capture_output=True, text=True)
    return int(result.stdout) * 1024  # ru_maxrss is in KiB on Linux


def pack_driver():
    """bench/pack_driver.cpp, which packs through the core on a given number of
    threads; only where CMake built it (-DPLOM_BUILD_BENCH=ON) next to the module."""
    path = os.path.join(os.path.dirname(os.path.abspath(plom.__file__)), "plom_bench_pack")
    return path if os.path.exists(path) else None


def pack_in_child(tree, output, env_update):
    """plom.pack in a fresh interpreter with `env_update` in its environment."""
    env = dict(os.environ, **env_update)
    module_dir = os.path.dirname(os.path.abspath(plom.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")]))
    env = {k: v for k, v in env.items() if v is not None}
    subprocess.run([sys.executable, "-c", f"import plom; plom.pack({tree!r}, {output!r})"], env=env, check=True)


def floor_program(run):
    """The floor program: built by CMake with -DPLOM_BUILD_BENCH=ON next to the
    module, or else compiled here once."""
    beside_module = os.path.join(os.path.dirname(os.path.abspath(plom.__file__)), "plom_bench_floor")
    if os.path.exists(beside_module):
        return beside_module
    source = os.path.join(HERE, "floor.cpp")
    built = os.path.join(run.work, "plom_bench_floor")
    if not os.path.exists(built) or os.path.getmtime(built) < os.path.getmtime(source):
        subprocess.run(["c++", "-O2", "-std=c++20", source, "-o", built, "-lzstd", "-lcrypto"], check=True)
    return built


# ---------------------------------------------------------------- sections

def bench_get(run):
    tree = run.tree("one-binary")
    original = os.path.join(tree, "big.bin")
    size = os.path.getsize(original)
    archive, zipped = run.plom_archive(tree), run.peer_archive(tree, ".zip")
    reps = run.reps + 2

    def read_original():
        with open(original, "rb") as f:
            f.read()

    def read_zip():
        with zipfile.ZipFile(zipped) as z:
            z.read("big.bin")

    times = {
        "open(path,'rb').read() of the original": best_time(read_original, reps),
        "zipfile.ZipFile(zip).read (deflate)": best_time(read_zip, reps),
        "plom.get": best_time(lambda: plom.get(archive, "big.bin"), reps),
    }
    print_table(f"get: one file of object code, {mib(size)}, plom archive "
                f"{os.path.getsize(archive) / size:.2f} of it", ["tool", "time", "MiB/s"],
                [[tool, seconds(t), f"{size / MiB / t:,.0f}"] for tool, t in times.items()])
    plom_time = times["plom.get"]
    print_table("get targets (throughput ratios)", TARGET_HEADER, [
        run.target("plom.get vs open().read()", times["open(path,'rb').read() of the original"] / plom_time,
                   0.4, at_least=True),
        run.target("plom.get vs zipfile read", times["zipfile.ZipFile(zip).read (deflate)"] / plom_time,
                   1.5, at_least=True),
    ])


def bench_list(run):
    tree = run.tree("stdlib")
    archive, zipped, tarred = run.plom_archive(tree), run.peer_archive(tree, ".zip"), run.peer_archive(tree, ".tar.zst")
    # A few milliseconds each: many runs, so the best is not a noisy one.
    reps = run.reps * 10
    count = len(plom.list(archive))
    times = {
        "zipfile.ZipFile(zip).infolist()": best_time(lambda: zipfile.ZipFile(zipped).infolist(), reps),
        "tar --zstd -tf (reads it all)": best_time(lambda: shell(f"tar --zstd -tf '{tarred}' > /dev/null"), reps),
        "plom.list": best_time(lambda: plom.list(archive), reps),
    }
    print_table(f"list: the stdlib archive, {count:,} files, opening included", ["tool", "time"],
                [[tool, seconds(t)] for tool, t in times.items()])
    print_table("list targets (time ratios)", TARGET_HEADER, [
        run.target("plom.list vs zipfile infolist", times["plom.list"] / times["zipfile.ZipFile(zip).infolist()"], 0.3),
    ])


def tar_and_plom_extract(archive, tarred, output, reps):
    """Best times of `tar --zstd -xf` of `tarred` and of plom.extract of
    `archive`, each into a fresh `output`."""
    clean = lambda: fresh_dir(output)  # noqa: E731
    return {
        "tar --zstd -xf (.tar.zst)": best_time(lambda: shell(f"tar --zstd -xf '{tarred}' -C '{output}'"),
                                               reps, clean),
        "plom.extract": best_time(lambda: plom.extract(archive, output), reps, clean),
    }


def bench_extract(run):
    tree = run.tree("stdlib")
    archive, zipped, tarred = run.plom_archive(tree), run.peer_archive(tree, ".zip"), run.peer_archive(tree, ".tar.zst")
    count, total, _ = trees.tree_size(tree)
    output = os.path.join(run.scratch, "extracted")
    clean = lambda: fresh_dir(output)  # noqa: E731
    times = {
        **tar_and_plom_extract(archive, tarred, output, run.reps),
        "zipfile.ZipFile(zip).extractall": best_time(lambda: zipfile.ZipFile(zipped).extractall(output),
                                                     run.reps, clean),
    }
    shutil.rmtree(output)
    print_table(f"extract: the stdlib tree, {count:,} files, {mib(total)}", ["tool", "time", "MiB/s"],
                [[tool, seconds(t), f"{total / MiB / t:,.0f}"] for tool, t in times.items()])
    print_table("extract targets (time ratios)", TARGET_HEADER, [
        run.target("plom.extract vs tar -xf .tar.zst", times["plom.extract"] / times["tar --zstd -xf (.tar.zst)"], 0.9),
        run.target("plom.extract vs zipfile extractall",
                   times["plom.extract"] / times["zipfile.ZipFile(zip).extractall"], 0.4),
    ])


def bench_verify(run):
    """Archive.verify next to zipfile's testzip (a CRC-32 per member), zstd -t (the
    frames' xxhash) and, as the floor of a SHA-256 per file, hashlib over the
    original files on one thread."""
    rows = []
    for name in ("stdlib", "large-compressible"):
        tree = run.tree(name)
        archive, zipped, tarred = run.plom_archive(tree), run.peer_archive(tree, ".zip"), run.peer_archive(tree, ".tar.zst")
        count, total, _ = trees.tree_size(tree)
        originals = [os.path.join(tree, entry["path"]) for entry in plom.list(archive)]

        def verify():
            with plom.Archive(archive) as opened:
                assert opened.verify() == []

        def testzip():
            with zipfile.ZipFile(zipped) as z:
                assert z.testzip() is None

        def digests():
            for path in originals:
                with open(path, "rb") as f:
                    hashlib.sha256(f.read()).digest()

        floor, plom_row = "hashlib.sha256 of the originals (1 thread)", "Archive.verify() (SHA-256 of every file)"
        times = {
            "zipfile.ZipFile(zip).testzip() (CRC-32)": best_time(testzip, run.reps),
            "zstd -t (.tar.zst, xxhash)": best_time(lambda: shell(f"zstd -q -t '{tarred}'"), run.reps),
            floor: best_time(digests, run.reps),
            plom_row: best_time(verify, run.reps),
        }
        print_table(f"verify: the {name} tree, {count:,} files, {mib(total)}, opening included",
                    ["tool", "time", "MiB/s"],
                    [[tool, seconds(t), f"{total / MiB / t:,.0f}"] for tool, t in times.items()])
        rows.append(run.target(f"{name}: Archive.verify vs zipfile testzip",
                               times[plom_row] / times["zipfile.ZipFile(zip).testzip() (CRC-32)"], 0.5))
        if name == "stdlib":
            rows.append(run.target(f"{name}: Archive.verify vs zstd -t",
                                   times[plom_row] / times["zstd -t (.tar.zst, xxhash)"], 1.0))
        else:  # one digest per file runs on one thread, whatever the cores
            rows.append(run.target(f"{name}: Archive.verify vs hashlib of the originals",
                                   times[plom_row] / times[floor], 1.2))
    print_table("verify targets (time ratios)", TARGET_HEADER, rows)


def bench_extract_library(run):
    tree = run.tree("library")
    tarred = os.path.join(run.work, "peers", "library.tar.zst")
    if not os.path.exists(tarred):
        os.makedirs(os.path.dirname(tarred), exist_ok=True)
        shell(tar_zstd_command(tree, tarred + ".partial"))
        os.replace(tarred + ".partial", tarred)
    archive = os.path.join(run.scratch, "library.plom")
    plom.pack(tree, archive)
    recorded = os.path.join(run.scratch, "library-tree.plom")
    plom.pack(tree, recorded, metadata=True)
    count = len(plom.list(archive))
    output = os.path.join(run.scratch, "extracted")
    commands = {
        "tar --zstd -xf (.tar.zst)": lambda: shell(f"tar --zstd -xf '{tarred}' -C '{output}'"),
        "plom.extract": lambda: plom.extract(archive, output),
        # tar and unsquashfs restore modes, times and links too.
        "plom.extract, metadata=True archive": lambda: plom.extract(recorded, output, links="any"),
    }
    squashed = squashfs_image(run, tree)
    if squashed:
        # unsquashfs makes the output directory itself.
        commands["unsquashfs -p 2 (zstd-3 image)"] = lambda: shell(
            f"rmdir '{output}' && unsquashfs -q -n -p 2 -d '{output}' '{squashed}' > /dev/null")
    # The tools alternate round by round, after one untimed round, and each
    # ratio is the median of the rounds' ratios: the time to make tens of
    # thousands of files drifts with the file system's state far more than
    # the tools differ.
    times = {tool: [] for tool in commands}
    for round_number in range(run.reps + 1):
        for tool, command in commands.items():
            fresh_dir(output)
            os.sync()
            started = time.perf_counter()
            command()
            if round_number:
                times[tool].append(time.perf_counter() - started)
    shutil.rmtree(output, ignore_errors=True)
    remove(archive)
    remove(recorded)
    print_table(f"extract: the whole library directory {tree}, {count:,} files", ["tool", "best", "median"],
                [[tool, seconds(min(t)), seconds(statistics.median(t))] for tool, t in times.items()])

    def median_ratio(peer, tool="plom.extract"):
        return statistics.median(p / q for p, q in zip(times[tool], times[peer]))

    recorded_tool = "plom.extract, metadata=True archive"
    rows = [run.target("library: plom.extract vs tar -xf .tar.zst", median_ratio("tar --zstd -xf (.tar.zst)"), 0.8),
            run.target("library: metadata=True extract vs tar -xf .tar.zst",
                       median_ratio("tar --zstd -xf (.tar.zst)", recorded_tool), 0.8),
            # Restoring the tree costs next to nothing more than writing the files.
            run.target("library: metadata=True extract vs plom.extract", median_ratio("plom.extract", recorded_tool),
                       1.05)]
    if squashed:
        rows.append(run.target("library: plom.extract vs unsquashfs -p 2",
                               median_ratio("unsquashfs -p 2 (zstd-3 image)"), 1.0))
        rows.append(run.target("library: metadata=True extract vs unsquashfs -p 2",
                               median_ratio("unsquashfs -p 2 (zstd-3 image)", recorded_tool), 1.0))
    print_table("extract targets: whole library directory (median of per-round time ratios)", TARGET_HEADER, rows)


def squashfs_image(run, tree):
    """A zstd-3 squashfs image of `tree`, cached, where Debian's squashfs-tools
    is or can be installed (as root); None elsewhere."""
    if not shutil.which("mksquashfs") and os.geteuid() == 0 and shutil.which("apt-get"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "squashfs-tools"], stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if not (shutil.which("mksquashfs") and shutil.which("unsquashfs")):
        print("squashfs-tools not installed: no unsquashfs row")
        return None
    image = os.path.join(run.work, "peers", os.path.basename(tree) + ".squashfs")
    if not os.path.exists(image):
        shell(f"mksquashfs '{tree}' '{image}.partial' -comp zstd -Xcompression-level 3 -noappend -quiet > /dev/null")
        os.replace(image + ".partial", image)
    return image


def bench_extract_tiny(run):
    tree = run.tree("tiny")
    archive, tarred = run.plom_archive(tree), run.peer_archive(tree, ".tar.zst")
    count, total, _ = trees.tree_size(tree)
    output = os.path.join(run.scratch, "extracted")
    times = tar_and_plom_extract(archive, tarred, output, run.reps)
    shutil.rmtree(output)
    print_table(f"extract: tiny, {count:,} files of 0 to 400 bytes, {mib(total)}", ["tool", "time"],
                [[tool, seconds(t)] for tool, t in times.items()])
    print_table("extract targets: tiny files (time ratios)", TARGET_HEADER, [
        run.target("tiny: plom.extract vs tar -xf .tar.zst", times["plom.extract"] / times["tar --zstd -xf (.tar.zst)"], 0.7),
    ])


# Peak memory pack may take above the interpreter with plom imported,
# whatever the size of the tree.
PACK_MEMORY_LIMIT = 128 * MiB
# The same for extracting one file, whatever its size.
EXTRACT_MEMORY_LIMIT = 128 * MiB


def bench_extract_large(run):
    tree = run.tree("one-gib")
    archive, tarred = run.plom_archive(tree), run.peer_archive(tree, ".tar.zst")
    _, total, _ = trees.tree_size(tree)
    output = os.path.join(run.scratch, "extracted")
    clean = lambda: fresh_dir(output)  # noqa: E731
    reps = max(1, run.reps - 2)
    times = tar_and_plom_extract(archive, tarred, output, reps)
    clean()
    baseline = peak_rss("import plom")
    peak = peak_rss(f"import plom; plom.extract({archive!r}, {output!r})")
    shutil.rmtree(output)
    print_table(f"extract: one compressible file of {mib(total)}", ["tool", "time", "MiB/s"],
                [[tool, seconds(t), f"{total / MiB / t:,.0f}"] for tool, t in times.items()])
    print_table("extract: one large file, peak memory of a fresh process", ["what", "resident"], [
        ["peak while extracting", mib(peak)],
        ["interpreter with plom imported", mib(baseline)],
        ["extract's own (peak - interpreter)", mib(peak - baseline)],
    ])
    print_table("extract targets: one large file", TARGET_HEADER, [
        run.target("one file: plom.extract vs tar -xf .tar.zst",
                   times["plom.extract"] / times["tar --zstd -xf (.tar.zst)"], 1.0),
        run.target("one file: extract peak above interpreter / 128 MiB",
                   (peak - baseline) / EXTRACT_MEMORY_LIMIT, 1.0),
    ])


def bench_pack(run):
    floor = floor_program(run)
    baseline = peak_rss("import plom")
    for name in ["large-compressible", "stdlib", "incompressible", "library"]:
        tree = run.tree(name)
        count, total, largest = trees.tree_size(tree)
        output = os.path.join(run.scratch, "packed")
        before = lambda: remove(output)  # noqa: E731
        tools = {"plom.pack": lambda: plom.pack(tree, output)}
        if name == "library":
            # The tree whole (modes, times, directories, links) beside the contents alone.
            tools["plom.pack, metadata=True"] = lambda: plom.pack(tree, output, metadata=True)
            tools["tar -cf - | zstd -3 -T0"] = lambda: shell(tar_zstd_command(tree, output, 0))
            if squashfs_image(run, tree):
                tools["mksquashfs -comp zstd -Xcompression-level 3"] = lambda: shell(
                    f"mksquashfs '{tree}' '{output}' -comp zstd -Xcompression-level 3 -noappend -quiet > /dev/null")
        else:
            tools["tar -cf - | zstd -3 -T1"] = lambda: shell(tar_zstd_command(tree, output))
        if name == "stdlib":
            tools["zipfile ZIP_DEFLATED"] = lambda: zip_tree(tree, output)
        if name == "large-compressible":
            tools["floor: read, SHA-256, zstd -3 per 1 MiB"] = lambda: subprocess.run([floor, "zstd", tree, output], check=True)
            # The module takes its thread count from PLOM_THREADS.
            tools["plom.pack, PLOM_THREADS unset (child process)"] = lambda: pack_in_child(tree, output, {"PLOM_THREADS": None})
            tools["plom.pack, PLOM_THREADS=1 (child process)"] = lambda: pack_in_child(tree, output, {"PLOM_THREADS": "1"})
            driver = pack_driver()
            if driver:
                tools["core pack, every CPU (pack_driver)"] = lambda: subprocess.run([driver, "0", tree, output], check=True)
                tools["core pack, 1 thread (pack_driver)"] = lambda: subprocess.run([driver, "1", tree, output], check=True)
        if name == "incompressible":
            tools["floor: read, SHA-256, write"] = lambda: subprocess.run([floor, "store", tree, output], check=True)
        times, sizes = {}, {}
        for tool, action in tools.items():
            # zip deflate is slow enough that one timed run is as good as
            # several; the library is large enough for two.
            reps = 1 if tool.startswith("zipfile") else min(run.reps, 2) if name == "library" else run.reps
            times[tool] = best_time(action, reps, before)
            sizes[tool] = os.path.getsize(output)
        remove(output)
        print_table(f"pack: {name}, {count:,} files, {mib(total)}, largest {mib(largest)}",
                    ["tool", "time", "MiB/s", "output", "output/input"],
                    [[tool, seconds(t), f"{total / MiB / t:,.0f}", mib(sizes[tool]), f"{sizes[tool] / total:.3f}"]
                     for tool, t in times.items()])

        archive = os.path.join(run.scratch, "memory.plom")
        peak = peak_rss(f"import plom; plom.pack({tree!r}, {archive!r})")
        remove(archive)
        print_table(f"pack: {name}, peak memory of a fresh process", ["what", "resident"], [
            ["peak while packing", mib(peak)],
            ["interpreter with plom imported", mib(baseline)],
            ["pack's own (peak - interpreter)", mib(peak - baseline)],
        ])

        plom_time = times["plom.pack"]
        if name == "large-compressible":
            rows = [run.target("large: plom.pack time vs floor",
                               plom_time / times["floor: read, SHA-256, zstd -3 per 1 MiB"], 1.15),
                    run.target("large: plom.pack default threads vs PLOM_THREADS=1",
                               times["plom.pack, PLOM_THREADS unset (child process)"]
                               / times["plom.pack, PLOM_THREADS=1 (child process)"], 0.6)]
            if pack_driver():
                rows.append(run.target("large: core pack every CPU vs 1 thread",
                                       times["core pack, every CPU (pack_driver)"]
                                       / times["core pack, 1 thread (pack_driver)"], 0.6))
        elif name == "stdlib":
            tar_time = times["tar -cf - | zstd -3 -T1"]
            rows = [run.target("stdlib: plom.pack time vs tar | zstd", plom_time / tar_time, 1.2),
                    run.target("stdlib: archive size vs .tar.zst",
                               sizes["plom.pack"] / sizes["tar -cf - | zstd -3 -T1"], 1.03),
                    run.target("stdlib: plom.pack time vs zipfile", plom_time / times["zipfile ZIP_DEFLATED"], 0.25)]
        elif name == "incompressible":
            rows = [run.target("incompressible: plom.pack time vs tar | zstd",
                               plom_time / times["tar -cf - | zstd -3 -T1"], 1.5),
                    run.target("incompressible: pack peak above interpreter / 128 MiB",
                               (peak - baseline) / PACK_MEMORY_LIMIT, 1.0)]
        else:
            rows = [run.target("library: plom.pack time vs tar | zstd -T0",
                               plom_time / times["tar -cf - | zstd -3 -T0"], 1.0),
                    run.target("library: plom.pack metadata=True time vs without",
                               times["plom.pack, metadata=True"] / plom_time, 1.05),
                    run.target("library: metadata=True archive size vs without",
                               sizes["plom.pack, metadata=True"] / sizes["plom.pack"], 1.01),
                    run.target("library: plom.pack metadata=True time vs tar | zstd -T0",
                               times["plom.pack, metadata=True"] / times["tar -cf - | zstd -3 -T0"], 1.0),
                    *([run.target("library: plom.pack metadata=True time vs mksquashfs",
                                  times["plom.pack, metadata=True"]
                                  / times["mksquashfs -comp zstd -Xcompression-level 3"], 1.0)]
                      if "mksquashfs -comp zstd -Xcompression-level 3" in times else []),
                    run.target("library: pack peak above interpreter / 128 MiB",
                               (peak - baseline) / PACK_MEMORY_LIMIT, 1.0)]
        print_table(f"pack targets: {name}", TARGET_HEADER, rows)


# Peak memory pack may take per input file above the interpreter.
PACK_MEMORY_PER_FILE_LIMIT = 400


def bench_pack_tiny(run):
    baseline = peak_rss("import plom")
    tree = run.tree("tiny")
    count, total, _ = trees.tree_size(tree)
    output = os.path.join(run.scratch, "packed")
    before = lambda: remove(output)  # noqa: E731
    tools = {"plom.pack": lambda: plom.pack(tree, output),
             "tar -cf - | zstd -3 -T0": lambda: shell(tar_zstd_command(tree, output, 0))}
    times, sizes = {}, {}
    for tool, action in tools.items():
        times[tool] = best_time(action, run.reps, before)
        sizes[tool] = os.path.getsize(output)
    remove(output)
    print_table(f"pack: tiny, {count:,} files of 0 to 400 bytes, {mib(total)}", ["tool", "time", "output"],
                [[tool, seconds(t), mib(sizes[tool])] for tool, t in times.items()])

    memory_tree = run.tree("tiny-300k")
    memory_count, _, _ = trees.tree_size(memory_tree)
    archive = os.path.join(run.scratch, "memory.plom")
    peak = peak_rss(f"import plom; plom.pack({memory_tree!r}, {archive!r})")
    remove(archive)
    per_file = (peak - baseline) / memory_count
    print_table(f"pack: tiny-300k, {memory_count:,} files, peak memory of a fresh process", ["what", "resident"], [
        ["peak while packing", mib(peak)],
        ["interpreter with plom imported", mib(baseline)],
        ["pack's own per file", f"{per_file:.0f} B"],
    ])
    print_table("pack targets: tiny files", TARGET_HEADER, [
        run.target("tiny: plom.pack time vs tar | zstd -T0", times["plom.pack"] / times["tar -cf - | zstd -3 -T0"], 1.0),
        run.target("tiny-300k: pack peak above interpreter per file / 400 B", per_file / PACK_MEMORY_PER_FILE_LIMIT, 1.0),
    ])


def bench_pack_options(run):
    output = os.path.join(run.scratch, "packed")
    before = lambda: remove(output)  # noqa: E731

    def timed(tools, reps):
        times, sizes = {}, {}
        for tool, action in tools.items():
            times[tool] = best_time(action, reps, before)
            sizes[tool] = os.path.getsize(output)
        remove(output)
        return times, sizes

    rows = []
    stdlib = run.tree("stdlib")
    times, sizes = timed({"plom.pack(level=19)": lambda: plom.pack(stdlib, output, level=19),
                          "tar -cf - | zstd -19 -T0": lambda: shell(tar_zstd_command(stdlib, output, 0, 19))},
                         min(run.reps, 2))
    print_table("pack options: stdlib at level 19", ["tool", "time", "output"],
                [[tool, seconds(t), mib(sizes[tool])] for tool, t in times.items()])
    rows += [run.target("stdlib level 19: size vs tar | zstd -19",
                        sizes["plom.pack(level=19)"] / sizes["tar -cf - | zstd -19 -T0"], 1.06),
             run.target("stdlib level 19: time vs tar | zstd -19",
                        times["plom.pack(level=19)"] / times["tar -cf - | zstd -19 -T0"], 1.0)]

    copies = run.tree("stdlib-3")
    times, sizes = timed({"plom.pack": lambda: plom.pack(copies, output),
                          "plom.pack(dedup=True)": lambda: plom.pack(copies, output, dedup=True)}, run.reps)
    print_table("pack options: three copies of the stdlib", ["tool", "time", "output"],
                [[tool, seconds(t), mib(sizes[tool])] for tool, t in times.items()])
    rows += [run.target("stdlib x3 dedup: size vs plain pack", sizes["plom.pack(dedup=True)"] / sizes["plom.pack"], 0.40),
             run.target("stdlib x3 dedup: time vs plain pack", times["plom.pack(dedup=True)"] / times["plom.pack"], 1.1)]

    library = run.tree("library")
    _, sizes = timed({"plom.pack": lambda: plom.pack(library, output),
                      "plom.pack(dedup=True)": lambda: plom.pack(library, output, dedup=True)}, 1)
    print_table("pack options: the library directory (reported, no target)", ["tool", "output", "ratio"],
                [[tool, mib(size), f"{size / sizes['plom.pack']:.3f}"] for tool, size in sizes.items()])
    print_table("pack options targets", TARGET_HEADER, rows)


def bench_archive(run):
    tree = run.tree("stdlib")
    archive_path, zipped = run.plom_archive(tree), run.peer_archive(tree, ".zip")
    reps = run.reps + 2
    with plom.Archive(archive_path) as archive, zipfile.ZipFile(zipped) as zip_archive:
        manifest_order = [entry["path"] for entry in archive.list() if entry["size"] <= SMALL_FILE_LIMIT]
        random_order = list(manifest_order)
        random.Random(7).shuffle(random_order)

        def read_original(path):
            with open(os.path.join(tree, path), "rb") as f:
                return f.read()

        readers = {"plom.Archive.get": archive.get, "zipfile.ZipFile.read (open zip)": zip_archive.read,
                   "open(path,'rb').read() of the originals": read_original}
        times = {}
        for order_name, order in [("manifest order", manifest_order), ("random order", random_order)]:
            for tool, read in readers.items():
                times[tool, order_name] = best_time(lambda: [read(path) for path in order], reps)
    count = len(manifest_order)
    print_table(f"archive: every small file (<= {SMALL_FILE_LIMIT} bytes) of the stdlib, {count:,} files, "
                "through one open reader", ["tool", "order", "per file", "total"],
                [[tool, order, f"{t / count * 1e6:.1f} us", seconds(t)] for (tool, order), t in times.items()])
    print_table("archive targets (time ratios)", TARGET_HEADER, [
        run.target("Archive.get vs zipfile read, manifest order",
                   times["plom.Archive.get", "manifest order"]
                   / times["zipfile.ZipFile.read (open zip)", "manifest order"], 0.5),
        run.target("Archive.get vs open().read(), random order",
                   times["plom.Archive.get", "random order"]
                   / times["open(path,'rb').read() of the originals", "random order"], 1.0),
    ])


LARGE_FOLDERS_PER_PACKAGE = 25
LARGE_BLOCK_SIZE = MiB


def large_archive(run, count):
    """A cached archive of `count` files of 0 to 400 bytes of seeded text, 200
    to a folder, paths like project03/package7/module12/file042.txt (39
    bytes): laid out directly (tests/python/archive_builder.py), the files in
    stored blocks of about 1 MiB and the manifest compressed with zstd -9 as
    the packer's is, so that no tree of that many files need exist on disk."""
    path = os.path.join(run.work, "archives", f"large-{count}.plom")
    if os.path.exists(path):
        return path
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    import archive_builder as layout
    rng = random.Random(23)
    words = [bytes(rng.randrange(97, 123) for _ in range(rng.randrange(2, 9))) for _ in range(2000)]
    archive, block = layout.Layout(), bytearray()

    def close_block():
        archive.blocks.append(layout.BlockEntry(len(archive.blocks), bytes(block)))
        block.clear()

    for number in range(count):
        folder, index = divmod(number, 200)
        package, module = divmod(folder, LARGE_FOLDERS_PER_PACKAGE)
        name = f"project{package // 10:02}/package{package % 10}/module{module:02}/file{index:03}.txt"
        size = rng.randrange(0, 401)
        text = b" ".join(rng.choices(words, k=size // 4 + 1))[:size]
        chunk_ids = []
        if text:
            if len(block) + len(text) > LARGE_BLOCK_SIZE:
                close_block()
            chunk_ids = [len(archive.chunks)]
            archive.chunks.append(layout.ChunkEntry(len(archive.chunks), number, len(block), len(text),
                                                    len(archive.blocks)))
            block += text
        archive.files.append(layout.FileEntry(name, len(text), hashlib.sha256(text).hexdigest(), chunk_ids, number))
    if block:
        close_block()
    # As the packer writes a large manifest: 1 MiB segments, each a frame
    # that records its size.
    body = archive.body()
    body = b"".join(subprocess.run(["zstd", "-9", "-q", "-c", f"--stream-size={len(segment)}"], input=segment,
                                   capture_output=True, check=True).stdout
                    for segment in (body[i:i + MiB] for i in range(0, len(body), MiB)))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".partial", "wb") as out:
        out.write(archive.archive(body, flags=1))
    os.replace(path + ".partial", path)
    return path


# Runs in a fresh interpreter: argv is the archive, the number of timed runs
# and the path to get. Resident bytes are those that no file backs (statm's
# resident less its shared), before and after the first open, so the
# archive's mapped pages do not count; then each operation's best time, the
# get's on an archive opened for it.
OPEN_LARGE_PROBE = """
import json, os, sys, time
import plom
archive, reps, wanted = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def anonymous_resident():
    with open("/proc/self/statm") as f:
        fields = f.read().split()
    return (int(fields[1]) - int(fields[2])) * os.sysconf("SC_PAGE_SIZE")

def best(action, setup=lambda: None):
    # Least time of action(setup()), setup untimed.
    times = []
    for _ in range(reps + 1):
        given = setup()
        started = time.perf_counter()
        result = action(given)
        times.append(time.perf_counter() - started)
        del result, given
    return min(times[1:])

before = anonymous_resident()
opened = plom.Archive(archive)
grown = anonymous_resident() - before
print(json.dumps({
    "bytes": grown,
    "files": len(opened.list()),
    "open": best(lambda _: plom.Archive(archive)),
    "list": best(lambda _: plom.list(archive)),
    "info": best(lambda _: plom.info(archive)),
    # On an archive just opened, which holds no block yet.
    "get": best(lambda fresh: fresh.get(wanted), lambda: plom.Archive(archive)),
}))
"""


def open_large_figures(module_dir, archive, reps, wanted):
    """The probe's figures with the plom found in `module_dir`."""
    env = dict(os.environ, PYTHONPATH=module_dir)
    result = subprocess.run([sys.executable, "-c", OPEN_LARGE_PROBE, archive, str(reps), wanted],
                            env=env, check=True, capture_output=True, text=True)
    return json.loads(result.stdout)


def bench_open_large(run):
    count = 500_000 // run.scale
    archive = large_archive(run, count)
    wanted = f"project00/package0/module00/file{count // 2 % 200:03}.txt"
    builds = {"plom": os.path.dirname(os.path.abspath(plom.__file__))}
    if run.baseline:
        builds["baseline"] = os.path.abspath(run.baseline)
    reps = run.reps + 2
    figures = {name: open_large_figures(module_dir, archive, reps, wanted) for name, module_dir in builds.items()}
    print_table(f"open-large: an archive of {count:,} files ({mib(os.path.getsize(archive))}), "
                "resident bytes of the open model per file", ["build", "open", "bytes/file", "plom.list",
                                                              "plom.info", "Archive.get of one file"],
                [[name, seconds(f["open"]), f"{f['bytes'] / f['files']:.0f}", seconds(f["list"]),
                  seconds(f["info"]), seconds(f["get"])] for name, f in figures.items()])
    ours = figures["plom"]
    rows = [run.target("open-large: resident bytes per file / 200", ours["bytes"] / ours["files"] / 200, 1.0)]
    if run.baseline:
        rows.append(run.target("open-large: open time vs baseline", ours["open"] / figures["baseline"]["open"], 0.5))
    print_table("open-large targets", TARGET_HEADER, rows)


def served(run, name):
    """nginx (tests/python/nginx_server.py) serving run.scratch/served, a fresh one."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    import nginx_server
    root = pathlib.Path(run.scratch) / "served"
    root.mkdir(exist_ok=True)
    return nginx_server.Nginx(root, pathlib.Path(run.scratch) / f"nginx-{name}")


def delayed(port, delay):
    """bench/delay_proxy.py in front of `port`: (its process, its port)."""
    proxy = subprocess.Popen([sys.executable, os.path.join(HERE, "delay_proxy.py"), str(port), str(delay)],
                             stdout=subprocess.PIPE, text=True)
    return proxy, int(proxy.stdout.readline())


def envelope_size(path):
    """The primary manifest envelope's bytes, its length field included."""
    with open(path, "rb") as f:
        f.seek(16)
        manifest_offset, = struct.unpack("<Q", f.read(8))
        f.seek(manifest_offset)
        length, = struct.unpack("<I", f.read(4))
    return 4 + length


def bench_remote(run):
    try:
        import fsspec
        import aiohttp  # noqa: F401  (fsspec's HTTP file system)
    except ImportError:
        print("\nremote: skipped, fsspec[http] is not installed")
        return
    # One small file out of a served archive of 56,000: requests and bytes.
    tree = run.tree("tiny-56k")
    count = trees.tree_size(tree)[0]
    server = served(run, "small")
    try:
        archive = os.path.join(server.root, "tiny.plom")
        plom.pack(tree, archive)
        shutil.copy(run.peer_archive(tree, ".zip"), os.path.join(server.root, "tiny.zip"))
        wanted = f"d{count // 400:04}/f050.txt"  # a folder in the middle
        expected = open(os.path.join(tree, wanted), "rb").read()

        def served_cost(read):
            before = len(server.requests())
            assert read() == expected
            logged = server.requests()[before:]
            return len(logged), sum(sent for *_, sent in logged)

        def read_zip():
            http = fsspec.filesystem("http", skip_instance_cache=True)
            with http.open(server.url("tiny.zip"), "rb") as f, zipfile.ZipFile(f) as z:
                return z.read(wanted)

        costs = {"zipfile over an fsspec HTTP file": served_cost(read_zip),
                 "plom.Archive.from_url + get": served_cost(
                     lambda: plom.Archive.from_url(server.url("tiny.plom")).get(wanted))}
        manifest = envelope_size(archive)
    finally:
        server.stop()
    print_table(f"remote: one small file of a served archive of {count:,} files "
                f"(plom {mib(os.path.getsize(archive))}, manifest {manifest:,} bytes)",
                ["tool", "requests", "bytes"],
                [[tool, requests, f"{sent:,}"] for tool, (requests, sent) in costs.items()])
    requests, sent = costs["plom.Archive.from_url + get"]
    byte_limit = manifest + (MiB + 4) + 64 * 1024  # a block holds about 1 MiB of small files
    rows = [run.target("served small file: plom requests / 3", requests / 3, 1.0),
            run.target("served small file: plom bytes / (manifest + 1 block + 64 KiB)", sent / byte_limit, 1.0)]

    # A 64 MiB file through a server 50 ms away, against reading it locally.
    source = os.path.join(run.tree("one-binary"), "big.bin")
    tree64 = os.path.join(run.scratch, "file-64")
    fresh_dir(tree64)
    with open(source, "rb") as f, open(os.path.join(tree64, "big.bin"), "wb") as out:
        out.write(f.read(64 * MiB // run.scale))
    server = served(run, "large")
    proxy, port = delayed(server.port, 0.05)
    try:
        archive = os.path.join(server.root, "file-64.plom")
        plom.pack(tree64, archive)
        # A fresh Archive for every run: an open one holds what it fetched last.
        opened = []

        def reopen():
            opened[:] = [plom.Archive.from_url(server.url("file-64.plom", port))]

        local = best_time(lambda: open(os.path.join(tree64, "big.bin"), "rb").read(), run.reps)
        remote = best_time(lambda: opened[0].get("big.bin"), run.reps, before=reopen)
        before = len(server.requests())
        plom.Archive.from_url(server.url("file-64.plom", port)).get("big.bin")
        get_requests = len(server.requests()) - before - 2
    finally:
        proxy.kill()
        proxy.wait()
        server.stop()
    size = 64 * MiB // run.scale
    print_table(f"remote: a {mib(size)} file through a server 50 ms away (each request delayed)",
                ["tool", "time", "requests"],
                [["open(path,'rb').read() of the original", seconds(local), "-"],
                 ["plom.Archive.get over HTTP (archive open)", seconds(remote), get_requests]])
    rows.append(run.target("64 MiB through 50 ms: plom.get seconds / 1.0 s", remote / 1.0, 1.0))

    # The whole stdlib extracted through a server 50 ms away: against
    # downloading the archive and extracting it locally, and zipfile over an
    # fsspec HTTP file.
    tree = run.tree("stdlib")
    server = served(run, "extract")
    proxy, port = delayed(server.port, 0.05)
    out = os.path.join(run.scratch, "remote-extract")
    try:
        archive = os.path.join(server.root, "stdlib.plom")
        plom.pack(tree, archive)
        shutil.copy(run.peer_archive(tree, ".zip"), os.path.join(server.root, "stdlib.zip"))
        url = server.url("stdlib.plom", port)
        downloaded = os.path.join(run.scratch, "downloaded.plom")

        def download_then_extract():
            http = fsspec.filesystem("http", skip_instance_cache=True)
            with open(downloaded, "wb") as f:
                f.write(http.cat_file(url))
            plom.extract(downloaded, out)

        def zip_over_http():
            http = fsspec.filesystem("http", skip_instance_cache=True)
            with http.open(server.url("stdlib.zip", port), "rb") as f, zipfile.ZipFile(f) as z:
                z.extractall(out)

        def counted(action):
            fresh_dir(out)
            before = len(server.requests())
            action()
            return len(server.requests()) - before

        tools = {"download whole, then plom.extract locally": download_then_extract,
                 "plom.Archive.from_url(url).extract": lambda: plom.Archive.from_url(url).extract(out),
                 "zipfile.ZipFile(fsspec HTTP file).extractall": zip_over_http}
        requests = {tool: counted(action) for tool, action in tools.items()}
        times = {tool: best_time(action, 1 if "zipfile" in tool else run.reps, before=lambda: fresh_dir(out))
                 for tool, action in tools.items()}
    finally:
        proxy.kill()
        proxy.wait()
        server.stop()
        shutil.rmtree(out, ignore_errors=True)
    size = os.path.getsize(archive)
    print_table(f"remote: the stdlib ({mib(size)} archive) extracted through a server 50 ms away",
                ["tool", "time", "requests"],
                [[tool, seconds(times[tool]), requests[tool]] for tool in tools])
    remote_extract = times["plom.Archive.from_url(url).extract"]
    request_limit = 4 + -(-size // (32 * MiB))  # opening's three, the manifest, a request per 32 MiB
    rows += [run.target(f"extract through 50 ms: plom requests / {request_limit}",
                        requests["plom.Archive.from_url(url).extract"] / request_limit, 1.0),
             run.target("extract through 50 ms vs download then extract",
                        remote_extract / times["download whole, then plom.extract locally"], 1.5)]

    # Archive.open streamed through a 1 GiB member in 1 MiB reads, against ZipFile.open.
    tree1g = run.tree("one-gib")
    size = os.path.getsize(os.path.join(tree1g, "member.bin"))
    archive, zipped = run.plom_archive(tree1g), run.peer_archive(tree1g, ".zip")
    stream_plom = (f"import plom\nwith plom.Archive({archive!r}).open('member.bin') as s:\n"
                   f"    while s.read({MiB}): pass\n")
    stream_zip = (f"import zipfile\nwith zipfile.ZipFile({zipped!r}) as z, z.open('member.bin') as s:\n"
                  f"    while s.read({MiB}): pass\n")
    reps = max(1, run.reps - 2)
    times = {"zipfile.ZipFile.open (deflate)": best_time(lambda: exec(stream_zip, {}), reps),
             "plom.Archive.open": best_time(lambda: exec(stream_plom, {}), reps)}
    above = peak_rss(stream_plom) - peak_rss("import plom")
    print_table(f"remote: one {mib(size)} member streamed in 1 MiB reads", ["tool", "time", "MiB/s"],
                [[tool, seconds(t), f"{size / MiB / t:,.0f}"] for tool, t in times.items()])
    print(f"plom.Archive.open peak resident size above an interpreter that imports plom: {mib(above)}")
    rows += [run.target("Archive.open vs ZipFile.open throughput",
                        times["zipfile.ZipFile.open (deflate)"] / times["plom.Archive.open"], 2.0, at_least=True),
             run.target("Archive.open peak above interpreter / 64 MiB", above / (64 * MiB), 1.0)]
    print_table("remote targets", TARGET_HEADER, rows)



# Latency added to every request of the remote-read rows: a server some
# distance away (an S3 region, a CDN's origin).
REMOTE_READ_DELAY = 0.05
# Random small members that the batch rows read.
BATCH_MEMBERS = 100


def s3_served(run, name):
    """moto's S3 server (tests/python/s3_server.py) with one public-read
    bucket, a fresh one; None, saying why, where moto or s3fs is missing."""
    try:
        import s3fs  # noqa: F401  (fsspec's s3://)
        import moto.server  # noqa: F401
    except ImportError as missing:
        print(f"remote-read: no S3 rows, {missing.name} is not installed (moto[server] and s3fs)")
        return None
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
    import s3_server
    return s3_server.S3Server(pathlib.Path(run.scratch) / f"s3-{name}")


def run_elsewhere(process):
    """Lets a server's process run on every CPU of the machine, not only on
    those the run is pinned to: a server far away takes none of the
    client's cores."""
    try:
        os.sched_setaffinity(process.pid, range(os.cpu_count()))
    except (AttributeError, OSError):
        pass


def zip_over_fsspec(url, options, read):
    """`read(zip)` of a ZipFile over fsspec.open of `url`, its default read-ahead."""
    import fsspec
    with fsspec.open(url, "rb", **options) as f, zipfile.ZipFile(f) as z:
        return read(z)


def read_all_in_order(zip_archive):
    for info in zip_archive.infolist():
        zip_archive.read(info)


def bench_remote_read(run):
    """Reading a whole archive and parts of it from S3 (moto's server) and
    HTTP (nginx), each behind bench/delay_proxy.py, against downloading it
    first and against zipfile over fsspec; and the batch reads, locally and
    from S3, against zipfile reading the same members."""
    try:
        import fsspec
        import aiohttp  # noqa: F401  (fsspec's HTTP file system)
    except ImportError:
        print("\nremote-read: skipped, fsspec[http] is not installed")
        return
    tree = run.tree("stdlib-bytecode")
    count, total, _ = trees.tree_size(tree)
    archive, zipped = run.plom_archive(tree), run.peer_archive(tree, ".zip")
    size = os.path.getsize(archive)
    blocks = plom.info(archive)["blocks"]
    listing = plom.list(archive)
    small = sorted(entry["path"] for entry in listing if entry["size"] <= SMALL_FILE_LIMIT)
    members = random.Random(11).sample(small, BATCH_MEMBERS)
    out = os.path.join(run.scratch, "remote-read")
    clean = lambda: fresh_dir(out)  # noqa: E731
    delay_ms = f"{REMOTE_READ_DELAY * 1000:.0f} ms"
    rows = []

    # Local first: the batch reads against zipfile reading the same members.
    get_many = f"get_many({BATCH_MEMBERS} random small)"
    get_each = f"get of each of the {BATCH_MEMBERS}"
    zip_each = f"zipfile read of each of the {BATCH_MEMBERS}"
    iterate = "iter_files() over every member"
    zip_all = "zipfile read of every member in order"

    def each(opened, read):
        return [read(opened, path) for path in members]

    local = {tool: best_time(action, run.reps + 2) for tool, action in {
        get_many: lambda: plom.Archive(archive).get_many(members),
        get_each: lambda: each(plom.Archive(archive), plom.Archive.get),
        zip_each: lambda: each(zipfile.ZipFile(zipped), zipfile.ZipFile.read),
        iterate: lambda: sum(1 for _ in plom.Archive(archive).iter_files()),
        zip_all: lambda: read_all_in_order(zipfile.ZipFile(zipped)),
    }.items()}
    print_table(f"remote-read: batch reads of a local archive, the stdlib with its byte code, {count:,} files, "
                f"{mib(total)} (plom {mib(size)}, {blocks} blocks), plom.Archive(path) and zipfile.ZipFile(zip) "
                "opened in each run", ["tool", "time"], [[tool, seconds(t)] for tool, t in local.items()])
    # zipfile inflates each member alone where plom decodes a shared block of
    # about 1 MiB for it: shown, with no target.
    rows += [run.target(f"local {BATCH_MEMBERS} random small: get_many vs get of each",
                        local[get_many] / local[get_each], 1.0),
             run.target("local every member: iter_files vs zipfile reading all in order",
                        local[iterate] / local[zip_all], 0.5)]

    nginx = served(run, "remote-read")
    s3 = s3_served(run, "remote-read")
    proxies = []
    try:
        for server in [nginx, s3]:
            if server:
                run_elsewhere(server.process)
        shutil.copy(archive, nginx.root / "archive.plom")
        shutil.copy(zipped, nginx.root / "archive.zip")
        http_proxy, http_port = delayed(nginx.port, REMOTE_READ_DELAY)
        proxies.append(http_proxy)
        run_elsewhere(http_proxy)
        endpoints = {"HTTP": (nginx.url("archive.plom", http_port), nginx.url("archive.zip", http_port), {},
                              lambda: len(nginx.requests()))}
        if s3:
            # Uploaded straight to the server: the proxy delays what clients send.
            s3.upload(archive, "archive.plom")
            s3.upload(zipped, "archive.zip")
            s3_proxy, s3_port = delayed(s3.port, REMOTE_READ_DELAY)
            proxies.append(s3_proxy)
            run_elsewhere(s3_proxy)
            endpoints["S3"] = (s3.url("archive.plom"), s3.url("archive.zip"),
                               {"anon": True, "endpoint_url": f"http://127.0.0.1:{s3_port}"},
                               lambda: len(s3.requests()))
        downloaded = os.path.join(run.scratch, "downloaded.plom")
        for name, (url, zip_url, options, logged) in reversed(endpoints.items()):
            def download_then_extract():
                fs, path = fsspec.core.url_to_fs(url, **options)
                with open(downloaded, "wb") as f:
                    f.write(fs.cat_file(path))
                plom.extract(downloaded, out)

            tools = {"plom.Archive.from_url(url).extract": lambda: plom.Archive.from_url(url, **options).extract(out),
                     "download whole (cat_file), then plom.extract": download_then_extract,
                     "zipfile.ZipFile(fsspec.open(url)).extractall":
                         lambda: zip_over_fsspec(zip_url, options, lambda z: z.extractall(out))}
            if name == "S3":
                tools.update({
                    get_many: lambda: plom.Archive.from_url(url, **options).get_many(members),
                    get_each: lambda: each(plom.Archive.from_url(url, **options), plom.Archive.get),
                    zip_each: lambda: zip_over_fsspec(zip_url, options, lambda z: each(z, zipfile.ZipFile.read)),
                    iterate: lambda: sum(1 for _ in plom.Archive.from_url(url, **options).iter_files()),
                    zip_all: lambda: zip_over_fsspec(zip_url, options, read_all_in_order),
                })
            requests, times = {}, {}
            for tool, action in tools.items():
                clean()
                os.sync()
                before = logged()
                started = time.perf_counter()
                action()
                elapsed = time.perf_counter() - started
                requests[tool] = logged() - before
                # The one-by-one reads pay a round trip per request, and
                # --quick times one run: the run counted is the one timed.
                one_run = run.reps == 1 or "zipfile" in tool or tool == get_each
                times[tool] = elapsed if one_run else best_time(action, run.reps, before=clean)
            print_table(f"remote-read over {name}, every request {delay_ms} late: the same archive "
                        f"({mib(size)}, {blocks} blocks, {count:,} files; the zip {mib(os.path.getsize(zipped))})",
                        ["tool", "time", "requests"],
                        [[tool, seconds(times[tool]), requests[tool]] for tool in tools])
            request_limit = 3 + -(-size // (32 * MiB))  # as asked: about (archive bytes / 32 MiB) + 3
            plom_extract = "plom.Archive.from_url(url).extract"
            rows += [run.target(f"{name} extract, {delay_ms}: plom requests / {request_limit}",
                                requests[plom_extract] / request_limit, 1.0),
                     run.target(f"{name} extract, {delay_ms}: plom vs download then extract",
                                times[plom_extract] / times["download whole (cat_file), then plom.extract"], 1.5)]
            if name == "S3":
                rows += [run.target(f"S3 {BATCH_MEMBERS} random small, {delay_ms}: get_many vs zipfile over fsspec",
                                    times[get_many] / times[zip_each], 1.0),
                         run.target(f"S3 every member, {delay_ms}: iter_files vs zipfile over fsspec",
                                    times[iterate] / times[zip_all], 1.0)]
    finally:
        for proxy in proxies:
            proxy.kill()
            proxy.wait()
        nginx.stop()
        if s3:
            s3.stop()
        shutil.rmtree(out, ignore_errors=True)
    print_table("remote-read targets", TARGET_HEADER, rows)


# list goes first: its ~20k small Python objects cost more once earlier
# sections have left the interpreter's allocator holding large blocks.
def fuse_mounted(command, mountpoint, actions, env=None):
    """Runs `command` (a FUSE server in the foreground, in environment `env`)
    on `mountpoint`, times each of `actions` (called with the mount point) in
    turn once the mount is in place, and unmounts; a fresh mount each time,
    so that no page of it is cached before the first."""
    server = subprocess.Popen(command, stdin=subprocess.DEVNULL, env=env)
    try:
        deadline = time.monotonic() + 60
        while not os.path.ismount(mountpoint):
            if server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"bench: {command[0]} did not mount {mountpoint}")
            time.sleep(0.02)
        times = []
        for action in actions:
            started = time.perf_counter()
            action(mountpoint)
            times.append(time.perf_counter() - started)
        return times
    finally:
        subprocess.run(["fusermount3", "-u", mountpoint], stderr=subprocess.DEVNULL)
        server.wait()


RANDOM_READERS = 4
RANDOM_READS = 2000  # per process


def random_reads(root, paths, seed):
    """Reads RANDOM_READS files of `paths` below `root` chosen at random, whole."""
    rng = random.Random(seed)
    for _ in range(RANDOM_READS):
        with open(os.path.join(root, rng.choice(paths)), "rb") as f:
            while f.read(1 << 20):
                pass


def bench_mount(run):
    """Reading through `plom mount` next to squashfuse and squashfuse_ll of
    zstd-3 squashfs images (Debian's squashfuse package, installed here when
    root) and the plain tree from the page cache, each mount fresh for every
    round, the tools alternating round by round; ratios are the medians of
    the rounds' ratios."""
    if not os.path.exists("/dev/fuse"):
        print("no /dev/fuse: no mount rows")
        return
    if os.geteuid() == 0 and shutil.which("apt-get") and not (shutil.which("squashfuse") and shutil.which("fusermount3")):
        subprocess.run(["apt-get", "install", "-y", "-qq", "squashfuse", "fuse3"], stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if not shutil.which("fusermount3"):
        print("fuse3 not installed: no mount rows")
        return
    module_dir = os.path.dirname(os.path.abspath(plom.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    mountpoint = os.path.join(run.scratch, "mounted")
    fresh_dir(mountpoint)
    cores = len(os.sched_getaffinity(0))
    plom_tool, squashfuse, squashfuse_ll, plain = ("plom mount", "squashfuse (zstd-3 image)",
                                                   "squashfuse_ll (zstd-3 image)", "plain tree, page cache warm")

    def plom_mount(archive):
        return [sys.executable, "-c", "import sys, plom_cli; sys.exit(plom_cli.main())", "mount", archive, mountpoint]

    def commands_for(tree, archive, high_level=True):
        """{tool: the command that mounts `tree` as that tool shows it}; with
        `high_level`, squashfuse's high-level server too, which takes minutes
        over the library."""
        commands = {plom_tool: plom_mount(archive)}
        image = squashfs_image(run, tree) if shutil.which("squashfuse") else None
        if image:
            if high_level:
                commands[squashfuse] = ["squashfuse", "-f", image, mountpoint]
            if shutil.which("squashfuse_ll"):
                commands[squashfuse_ll] = ["squashfuse_ll", "-f", image, mountpoint]
        else:
            print("squashfuse not installed: no squashfuse rows")
        return commands

    def timed_rounds(commands, actions, plain_tree=None):
        """{tool: [[seconds of each action] per round]}, the tools alternating
        round by round; `plain_tree`, when given, is read in place too."""
        times = {tool: [] for tool in commands}
        if plain_tree:
            times[plain] = []
        for _ in range(run.reps):
            for tool, command in commands.items():
                os.sync()
                times[tool].append(fuse_mounted(command, mountpoint, actions, env))
            if plain_tree:
                actions[0](plain_tree)  # the page cache warm
                times[plain].append([])
                for action in actions:
                    started = time.perf_counter()
                    action(plain_tree)
                    times[plain][-1].append(time.perf_counter() - started)
        return times

    def median_ratio(times, tool, peer, pass_, peer_pass=None):
        peer_pass = pass_ if peer_pass is None else peer_pass
        return statistics.median(p[pass_] / q[peer_pass] for p, q in zip(times[tool], times[peer]))

    # GNU tar reads every file's bytes unless its archive is /dev/null.
    tar_all = lambda root: shell(f"cd '{root}/' && tar -cf - . | cat > /dev/null")  # noqa: E731
    rows = []
    for name in ("library", "stdlib"):
        tree = run.tree(name)
        archive = os.path.join(run.scratch, f"{name}.plom")
        plom.pack(tree, archive)
        count = len(plom.list(archive))
        commands = commands_for(tree, archive, high_level=name == "stdlib")
        times = timed_rounds(commands, [tar_all, tar_all], plain_tree=tree)
        remove(archive)
        print_table(f"mount: tar -cf - . | cat inside the mounted {name} directory, {count:,} files, "
                    f"fresh mount then the same mount, on {cores} cores",
                    ["tool", "first best", "first median", "second best", "second median"],
                    [[tool, seconds(min(t[0] for t in r)), seconds(statistics.median(t[0] for t in r)),
                      seconds(min(t[1] for t in r)), seconds(statistics.median(t[1] for t in r))]
                     for tool, r in times.items()])
        for peer, limit in ((squashfuse_ll, 0.35 if name == "library" else 1.0),
                            (squashfuse, 0.35 if name == "library" else 1.0)):
            if peer in times:
                rows.append(run.target(f"{name}: first tar through plom mount vs {peer}, {cores} cores",
                                       median_ratio(times, plom_tool, peer, 0), limit))
        rows.append(run.target(f"{name}: second tar through plom mount vs {plain}, {cores} cores",
                               median_ratio(times, plom_tool, plain, 1), 1.5))

    tree = run.tree("library")
    archive = os.path.join(run.scratch, "library.plom")
    plom.pack(tree, archive)
    paths = [e["path"] for e in plom.list(archive)]

    def readers(root):
        with concurrent.futures.ProcessPoolExecutor(RANDOM_READERS) as pool:
            list(pool.map(random_reads, [root] * RANDOM_READERS, [paths] * RANDOM_READERS,
                          range(RANDOM_READERS)))

    commands = commands_for(tree, archive, high_level=False)
    times = timed_rounds(commands, [readers])
    remove(archive)
    reads = RANDOM_READERS * RANDOM_READS
    print_table(f"mount: {RANDOM_READERS} processes reading {reads:,} random files of the library at once, "
                f"fresh mount, on {cores} cores", ["tool", "best", "reads/s (median)"],
                [[tool, seconds(min(t[0] for t in r)), f"{reads / statistics.median(t[0] for t in r):,.0f}"]
                 for tool, r in times.items()])
    if squashfuse_ll in times:
        rows.append(run.target(f"random reads/s, {RANDOM_READERS} processes: plom mount vs {squashfuse_ll}, "
                               f"{cores} cores", 1 / median_ratio(times, plom_tool, squashfuse_ll, 0), 1.0,
                               at_least=True))

    member_tree = run.tree("one-gib")
    member = os.path.join(member_tree, "member.bin")
    size = os.path.getsize(member)
    archive = os.path.join(run.scratch, "one-gib.plom")
    plom.pack(member_tree, archive)
    cat = lambda root: shell(f"cat '{os.path.join(root, 'member.bin')}' > /dev/null")  # noqa: E731
    get_times, cat_times = [], []
    for _ in range(run.reps):
        started = time.perf_counter()
        plom.get(archive, "member.bin")
        get_times.append(time.perf_counter() - started)
        cat_times += fuse_mounted(plom_mount(archive), mountpoint, [cat], env)
    remove(archive)
    print_table(f"mount: one file of {mib(size)} read whole, on {cores} cores", ["tool", "best", "MiB/s"],
                [[tool, seconds(min(t)), f"{size / MiB / min(t):,.0f}"]
                 for tool, t in (("plom.get", get_times), ("cat through plom mount", cat_times))])
    rows.append(run.target(f"one 1 GiB file: cat through plom mount vs plom.get (throughput), {cores} cores",
                           statistics.median(g / c for g, c in zip(get_times, cat_times)), 0.8, at_least=True))
    print_table("mount targets", TARGET_HEADER, rows)


def bench_fsspec(run):
    try:
        import fsspec
        import aiohttp  # noqa: F401  (fsspec's HTTP file system)
    except ImportError:
        print("\nfsspec: skipped, fsspec[http] is not installed")
        return
    if "plom" not in fsspec.available_protocols():  # a build tree: no entry point
        import plom_fsspec
        fsspec.register_implementation("plom", plom_fsspec.PlomFileSystem)
    tree = run.tree("stdlib")
    archive, zipped = run.plom_archive(tree), run.peer_archive(tree, ".zip")
    paths = sorted(entry["path"] for entry in plom.list(archive))
    expected = fsspec.filesystem("zip", fo=zipped).cat(paths)
    server = served(run, "fsspec")
    try:
        shutil.copy(archive, os.path.join(server.root, "stdlib.plom"))
        shutil.copy(zipped, os.path.join(server.root, "stdlib.zip"))
        sources = {("plom", "local"): ("plom", archive), ("zip", "local"): ("zip", zipped),
                   ("plom", "nginx"): ("plom", server.url("stdlib.plom")),
                   ("zip", "nginx"): ("zip", server.url("stdlib.zip"))}
        member = "json/decoder.py" if "json/decoder.py" in expected else paths[len(paths) // 2]
        times = {}
        for (tool, where), (protocol, fo) in sources.items():
            assert fsspec.filesystem(protocol, fo=fo).cat(paths) == expected
            # A URL as pandas is given one, the archive's file system made afresh.
            url = f"{protocol}://{member}::{fo if '://' in fo else 'file://' + fo}"

            def open_and_read():
                with fsspec.open(url, "rb") as opened:
                    assert opened.read() == expected[member]
            times[tool, where, "fsspec.open of one member and read"] = best_time(
                open_and_read, run.reps, before=fsspec.filesystem(protocol, fo=fo).clear_instance_cache)
            times[tool, where, "open and find"] = best_time(lambda: fsspec.filesystem(protocol, fo=fo).find(""),
                                                            run.reps)
            # Each run on a file system opened afresh, as a job that reads an archive once does.
            times[tool, where, "cat of every file"] = best_time(
                lambda: fsspec.filesystem(protocol, fo=fo).cat(paths), run.reps)
            times[tool, where, "cat_file of each file"] = best_time(
                lambda: [fs.cat_file(p) for fs in [fsspec.filesystem(protocol, fo=fo)] for p in paths], run.reps)
    finally:
        server.stop()
    print_table(f"fsspec: the stdlib ({len(paths):,} files, {mib(sum(map(len, expected.values())))}) through "
                "fsspec's plom and zip file systems, local and served by nginx on 127.0.0.1",
                ["file system", "source", "work", "time"],
                [[tool, where, work, seconds(t)] for (tool, where, work), t in times.items()])
    print_table("fsspec targets (time ratios)", TARGET_HEADER, [
        run.target(f"plom vs zip, {where}: {work}",
                   times["plom", where, work] / times["zip", where, work], limit)
        for where, work, limit in [("local", "fsspec.open of one member and read", 1.0),
                                   ("nginx", "fsspec.open of one member and read", 1.0),
                                   ("local", "cat of every file", 1.0), ("local", "cat_file of each file", 1.0),
                                   ("nginx", "open and find", 1.0), ("nginx", "cat of every file", 0.5),
                                   ("nginx", "cat_file of each file", 1.0)]])


SHUFFLED_READS = 10_000

# In a child pinned to the cores under test, with the plom of one build: each
# reader's best rate over the same shuffled small files, each archive and the
# zip opened once.
SHUFFLED_PROBE = r"""
import json, os, random, sys, time, zipfile
import plom
tree, reps, count, zipped, readers = sys.argv[1:]
readers = json.loads(readers)
paths = [entry["path"] for entry in plom.list(readers[0][0]) if entry["size"] <= 65536]
random.Random(7).shuffle(paths)
paths = paths[:int(count)]

def rate(open_reader, read):
    # A fresh reader each run, so that no run finds blocks an earlier one left.
    best = None
    for run in range(int(reps) + 1):
        with open_reader() as reader:
            started = time.perf_counter()
            for path in paths:
                read(reader, path)
            elapsed = time.perf_counter() - started
        if run and (best is None or elapsed < best):
            best = elapsed
    return len(paths) / best

def read_original(_, path):
    with open(os.path.join(tree, path), "rb") as f:
        return f.read()

figures = []
for archive, cache_size in readers:
    options = {} if cache_size is None else {"cache_size": cache_size}
    figures.append(rate(lambda: plom.Archive(archive, **options), lambda reader, path: reader.get(path)))
if zipped:
    figures.append(rate(lambda: zipfile.ZipFile(zipped), lambda reader, path: reader.read(path)))
    figures.append(rate(lambda: open(os.devnull), read_original))
print(json.dumps(figures))
"""

# A cache that holds about half of the library's 330 MiB of small files.
SHUFFLED_CACHE_SIZE = 160 * MiB


def shuffled_figures(module_dir, cores, run, tree, zipped, readers):
    env = dict(os.environ, PYTHONPATH=module_dir)
    command = ["taskset", "-c", cores, sys.executable, "-c", SHUFFLED_PROBE, tree, str(run.reps),
               str(SHUFFLED_READS // run.scale), zipped, json.dumps(readers)]
    return json.loads(subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout)


def bench_shuffled(run):
    tree = run.tree("library")
    # The library is no made-up tree with a completion marker: its zip is made once.
    zipped = os.path.join(run.work, "peers", "library.zip")
    if not os.path.exists(zipped):
        os.makedirs(os.path.dirname(zipped), exist_ok=True)
        zip_tree(tree, zipped + ".partial")
        os.replace(zipped + ".partial", zipped)
    default = os.path.join(run.scratch, "library.plom")
    random_access = os.path.join(run.scratch, "library-random-access.plom")
    plom.pack(tree, default)
    plom.pack(tree, random_access, random_access=True)
    ours = os.path.dirname(os.path.abspath(plom.__file__))
    cpus = sorted(os.sched_getaffinity(0))
    core_sets = {"2 cores": f"{cpus[0]},{cpus[1]}", f"{len(cpus)} cores": ",".join(map(str, cpus))}
    rows, target_rows = [], []
    for cores_name, cores in core_sets.items():
        names = ["plom Archive.get, default archive", "plom Archive.get, random_access=True archive",
                 f"plom Archive.get, default archive, cache_size={SHUFFLED_CACHE_SIZE // MiB} MiB",
                 "zipfile.ZipFile.read (open zip)", "open(path,'rb').read() of the originals"]
        figures = dict(zip(names, shuffled_figures(ours, cores, run, tree, zipped, [
            [default, None], [random_access, None], [default, SHUFFLED_CACHE_SIZE]])))
        if run.baseline:
            # The baseline reads both archives: the random-access one through
            # its whole-block decoding.
            before = shuffled_figures(os.path.abspath(run.baseline), cores, run, tree, "",
                                      [[default, None], [random_access, None]])
            figures["baseline Archive.get, default archive"] = before[0]
            figures["baseline Archive.get, random_access=True archive"] = before[1]
            for name in names[0], names[2]:
                target_rows.append(run.target(f"shuffled, {cores_name}: {name.removeprefix('plom Archive.get, ')} "
                                              "vs baseline (rate)", figures[name] / before[0], 2.0, at_least=True))
        rows += [[tool, cores_name, f"{rate:,.0f}", f"{1e6 / rate:.1f} us"] for tool, rate in figures.items()]
        target_rows.append(run.target(f"shuffled, {cores_name}: random_access archive vs zipfile (rate)",
                                      figures[names[1]] / figures[names[3]], 1.0, at_least=True))
    count = sum(1 for entry in plom.list(default) if entry["size"] <= SMALL_FILE_LIMIT)
    print_table(f"shuffled: {min(count, SHUFFLED_READS // run.scale):,} of the {count:,} small files "
                f"(<= {SMALL_FILE_LIMIT} bytes) of the library directory {tree}, in random order, "
                "through a reader opened for each run", ["tool", "cores", "reads/s", "per read"], rows)
    sizes = {"plom, default": os.path.getsize(default), "plom, random_access=True": os.path.getsize(random_access),
             "zip (deflate)": os.path.getsize(zipped)}
    print_table("shuffled: archive sizes", ["archive", "size", "vs default"],
                [[name, mib(size), f"{size / sizes['plom, default']:.3f}"] for name, size in sizes.items()])
    print_table("shuffled targets", TARGET_HEADER, target_rows)
    remove(default)
    remove(random_access)


def regular_files(tree):
    """(archive path, file path) of every regular file below `tree`, in walk
    order; symbolic links, which pack without metadata leaves out, too."""
    found = []
    for directory, dirs, files in os.walk(tree):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found.append((os.path.relpath(path, tree).replace(os.sep, "/"), path))
    return found


def bench_writer(run):
    for name in ["stdlib", "large-compressible"]:
        tree = run.tree(name)
        count, total, largest = trees.tree_size(tree)
        files = regular_files(tree)
        source = dict(files)
        # Samples a worker holds in memory, as Writer.add takes them.
        held = [(member, pathlib.Path(path).read_bytes()) for member, path in files]
        output = os.path.join(run.scratch, "written")
        before = lambda: remove(output)  # noqa: E731

        def with_writer(add):
            with plom.Writer(output) as writer:
                for member, data in held:
                    add(writer, member, data)

        def add_fileobj(writer, member, _data):
            with open(source[member], "rb") as fileobj:
                writer.add_fileobj(member, fileobj)

        tools = {"plom.pack": lambda: plom.pack(tree, output, metadata=False),
                 "Writer.add, bytes in memory": lambda: with_writer(lambda w, m, d: w.add(m, d)),
                 "Writer.add_file": lambda: with_writer(lambda w, m, _d: w.add_file(m, source[m])),
                 "Writer.add_fileobj, open(..., 'rb')": lambda: with_writer(add_fileobj),
                 "zipfile.writestr ZIP_STORED, bytes in memory": lambda: zip_held(held, output)}
        times, sizes = {}, {}
        for tool, action in tools.items():
            times[tool] = best_time(action, run.reps, before)
            sizes[tool] = os.path.getsize(output)
        remove(output)
        print_table(f"writer: {name}, {len(files):,} files, {mib(total)}, largest {mib(largest)}, "
                    f"{len(os.sched_getaffinity(0))} CPUs", ["tool", "time", "MiB/s", "output"],
                    [[tool, seconds(t), f"{total / MiB / t:,.0f}", mib(sizes[tool])] for tool, t in times.items()])
        print_table(f"writer targets: {name}", TARGET_HEADER, [
            run.target(f"{name}: Writer.add time vs plom.pack", times["Writer.add, bytes in memory"] / times["plom.pack"],
                       1.1),
            run.target(f"{name}: Writer.add_file time vs plom.pack", times["Writer.add_file"] / times["plom.pack"],
                       1.2),
            run.target(f"{name}: Writer archive size vs plom.pack",
                       sizes["Writer.add, bytes in memory"] / sizes["plom.pack"], 1.01),
        ])


def zip_held(held, output):
    with zipfile.ZipFile(output, "w", zipfile.ZIP_STORED) as archive:
        for member, data in held:
            archive.writestr(member, data)


def scaling_cores():
    """2, 4, 8 and every core this process may run on, those the machine has."""
    available = len(os.sched_getaffinity(0))
    return sorted({n for n in (2, 4, 8) if n < available} | {available})


def pinned(cores, command):
    """`command` (a list) on the first `cores` cores, with plom's threads matched."""
    return ["taskset", "-c", f"0-{cores - 1}"] + command


def timed_plom_call(cores, call):
    """Seconds one plom call (Python source, `plom` imported) takes in a fresh
    interpreter pinned to `cores` cores: timed inside it, so that starting
    the interpreter does not count."""
    module_dir = os.path.dirname(os.path.abspath(plom.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    env.pop("PLOM_THREADS", None)  # every core it is pinned to
    code = f"import time, plom\nstarted = time.perf_counter()\n{call}\nprint(time.perf_counter() - started)"
    result = subprocess.run(pinned(cores, [sys.executable, "-c", code]), env=env, check=True,
                            capture_output=True, text=True)
    return float(result.stdout.split()[-1])


def timed_command(cores, command, before=None):
    if before:
        before()
    started = time.perf_counter()
    subprocess.run(pinned(cores, ["bash", "-o", "pipefail", "-c", command]), check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


def draw_scaling(figures, cores, path):
    """The scaling table as a plot, time against cores, one line per tool."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib not installed (scripts/install-deps.sh installs it into .venv): no plot")
        return
    fig, axes = plt.subplots(1, len(figures), figsize=(5 * len(figures), 4))
    for axis, (work, tools) in zip(axes, figures.items()):
        for tool, medians in tools.items():
            axis.plot(cores, medians, marker="o", label=tool)
        axis.set_title(work)
        axis.set_xlabel("cores")
        axis.set_ylabel("seconds (median)")
        axis.set_xscale("log", base=2)
        axis.set_xticks(cores, [str(n) for n in cores])
        axis.set_ylim(bottom=0)
        axis.grid(True, alpha=0.3)
        axis.legend(fontsize="small")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    print(f"plot: {path}")


def bench_scaling(run):
    # Real paths: mksquashfs packs a symbolic link to a tree as the link.
    library, big = (os.path.realpath(run.tree(name)) for name in ("library", "large-compressible"))
    cores = scaling_cores()
    output = os.path.join(run.scratch, "scaled")
    extracted = os.path.join(run.scratch, "scaled-extracted")
    archive = os.path.join(run.scratch, "scaling-library.plom")
    plom.pack(library, archive)
    squashed = squashfs_image(run, library)
    have_squashfs = squashed is not None
    clear_output = lambda: remove(output)  # noqa: E731
    fresh_extracted = lambda: fresh_dir(extracted)  # noqa: E731

    def squash(tree, n):
        return (f"mksquashfs '{tree}' '{output}' -comp zstd -Xcompression-level 3 -noappend -quiet "
                f"-processors {n} > /dev/null")

    # work -> tool -> (cores -> seconds of one run)
    works = {
        "pack library dir": {
            "plom.pack": lambda n: (clear_output(), timed_plom_call(n, f"plom.pack({library!r}, {output!r})"))[1],
            "tar | zstd -3 -T0": lambda n: timed_command(n, tar_zstd_command(library, output, 0), clear_output),
        },
        "pack big": {
            "plom.pack": lambda n: (clear_output(), timed_plom_call(n, f"plom.pack({big!r}, {output!r})"))[1],
            "tar | zstd -3 -T0": lambda n: timed_command(n, tar_zstd_command(big, output, 0), clear_output),
        },
        "extract library dir": {
            "plom.extract": lambda n: (fresh_extracted(),
                                       timed_plom_call(n, f"plom.extract({archive!r}, {extracted!r})"))[1],
        },
    }
    if have_squashfs:
        works["pack library dir"]["mksquashfs -processors N"] = lambda n: timed_command(n, squash(library, n),
                                                                                       clear_output)
        works["pack big"]["mksquashfs -processors N"] = lambda n: timed_command(n, squash(big, n), clear_output)
        # unsquashfs makes the output directory itself.
        works["extract library dir"]["unsquashfs -p N"] = lambda n: timed_command(
            n, f"rmdir '{extracted}' && unsquashfs -q -n -p {n} -d '{extracted}' '{squashed}'", fresh_extracted)

    # Tools alternate within each round, core counts round by round, after
    # one untimed round: each median and ratio is over rounds that saw the
    # machine alike.
    times = {work: {tool: {n: [] for n in cores} for tool in tools} for work, tools in works.items()}
    for round_number in range(run.reps + 1):
        for n in cores:
            for work, tools in works.items():
                for tool, action in tools.items():
                    os.sync()
                    elapsed = action(n)
                    if round_number:
                        times[work][tool][n].append(elapsed)
    remove(output)
    remove(archive)
    shutil.rmtree(extracted, ignore_errors=True)
    load = os.getloadavg()
    header = ["work", "tool"] + [f"{n} cores" for n in cores] + [f"{a}->{b}" for a, b in zip(cores, cores[1:])]
    rows = []
    figures = {}
    for work, tools in times.items():
        figures[work] = {}
        for tool, per_cores in tools.items():
            medians = [statistics.median(per_cores[n]) for n in cores]
            figures[work][tool] = medians
            gains = [f"{a / b:.2f}x" for a, b in zip(medians, medians[1:])]
            rows.append([work, tool] + [seconds(m) for m in medians] + gains)
    print_table(f"scaling: median seconds on the first N cores (taskset), {run.reps} rounds; "
                f"load average at the end {load[0]:.1f}", header, rows)
    draw_scaling(figures, cores, os.path.join(HERE, "scaling.png"))

    def ratio(work, tool, peer, n):
        return statistics.median(p / q for p, q in zip(times[work][tool][n], times[work][peer][n]))

    every = cores[-1]
    target_rows = [run.target(f"pack library dir, {every} cores: plom.pack vs tar | zstd -T0",
                              ratio("pack library dir", "plom.pack", "tar | zstd -3 -T0", every), 0.5)]
    if have_squashfs:
        target_rows += [
            run.target(f"pack big, {every} cores: plom.pack vs mksquashfs",
                       ratio("pack big", "plom.pack", "mksquashfs -processors N", every), 0.75),
            run.target(f"extract library dir, {every} cores: plom.extract vs unsquashfs",
                       ratio("extract library dir", "plom.extract", "unsquashfs -p N", every), 0.3)]
    for work, tool in (("pack library dir", "plom.pack"), ("pack big", "plom.pack"),
                       ("extract library dir", "plom.extract")):
        medians = figures[work][tool]
        for (a, b), (slow, fast) in zip(zip(cores, cores[1:]), zip(medians, medians[1:])):
            # Doubling the cores should gain half again; fewer added cores
            # (8 to the machine's) in proportion.
            wanted = 1 + 0.5 * (b / a - 1)
            target_rows.append(run.target(f"{work}, {tool}: {a} -> {b} cores speed-up", slow / fast,
                                          round(wanted, 2), at_least=True))
    print_table("scaling targets (median of per-round ratios)", TARGET_HEADER, target_rows)

    baseline = peak_rss("import plom")
    peaks = []
    for what, call in (("pack library dir", f"plom.pack({library!r}, {output!r})"),
                       ("pack big", f"plom.pack({big!r}, {output!r})")):
        peaks.append([what, mib(peak_rss(f"import plom; {call}") - baseline)])
        remove(output)
    plom.pack(library, archive)
    fresh_dir(extracted)
    peaks.append(["extract library dir",
                  mib(peak_rss(f"import plom; plom.extract({archive!r}, {extracted!r})") - baseline)])
    shutil.rmtree(extracted, ignore_errors=True)
    remove(archive)
    print_table(f"scaling: peak memory above the interpreter, every core ({every})", ["work", "resident"], peaks)


SECTIONS = {"list": bench_list, "get": bench_get, "extract": bench_extract,
            "extract-library": bench_extract_library,
            "extract-large": bench_extract_large,
            "extract-tiny": bench_extract_tiny, "pack": bench_pack, "pack-tiny": bench_pack_tiny,
            "pack-options": bench_pack_options, "archive": bench_archive, "remote": bench_remote,
            "remote-read": bench_remote_read,
            "mount": bench_mount, "open-large": bench_open_large, "fsspec": bench_fsspec,
            "verify": bench_verify, "shuffled": bench_shuffled,
            "writer": bench_writer, "scaling": bench_scaling}


# ---------------------------------------------------------------- main

def first_line(command):
    try:
        return subprocess.run(command, capture_output=True, text=True).stdout.splitlines()[0].strip()
    except (OSError, IndexError):
        return "not found"


def print_versions():
    print(f"Python {platform.python_version()} ({sys.executable}), zlib {zlib.ZLIB_VERSION}")
    print(f"plom from {plom.__file__}")
    print(first_line(["zstd", "--version"]))
    print(first_line(["tar", "--version"]))
    print(f"{platform.machine()}, {os.cpu_count()} CPUs, {platform.platform()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", default=",".join(SECTIONS),
                        help="comma-separated sections to run, from: " + ", ".join(SECTIONS))
    parser.add_argument("--quick", action="store_true",
                        help="one timed run each and made-up trees a fifth of the size")
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "plom-bench"),
                        help="where trees, peer archives and scratch files go (default: %(default)s)")
    parser.add_argument("--baseline", metavar="DIR",
                        help="another build's module directory, whose open-large and shuffled figures are "
                             "shown beside and compared with those of the plom under test")
    options = parser.parse_args()
    chosen = [s.strip() for s in options.only.split(",") if s.strip()]
    unknown = [s for s in chosen if s not in SECTIONS]
    if unknown:
        parser.error(f"unknown section(s): {', '.join(unknown)}")

    print_versions()
    run = Run(options)
    started = time.perf_counter()
    for name, section in SECTIONS.items():
        if name in chosen:
            section(run)
    shutil.rmtree(run.scratch, ignore_errors=True)
    print_table("all targets", TARGET_HEADER, run.targets)
    missed = sum(row[-1] == "MISSED" for row in run.targets)
    print(f"\n{len(run.targets) - missed} of {len(run.targets)} targets met; "
          f"run took {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
