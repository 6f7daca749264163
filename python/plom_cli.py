"""The `plom` command: pack a directory into a .plom archive and read it back.

    plom pack [--level N] [--dedup] [--sort] [--exclude PATTERN]... [--contents-only] [--random-access] DIR ARCHIVE
    plom list [--json | -l] ARCHIVE [MEMBER]...
    plom get [-o FILE] ARCHIVE PATH...
    plom extract [--links=any] ARCHIVE DIR [MEMBER]...
    plom verify ARCHIVE
    plom info [--json] ARCHIVE
    plom mount [--background] [--allow-other] ARCHIVE MOUNTPOINT
    plom unmount MOUNTPOINT
    plom --version

ARCHIVE may be a URL wherever an archive is read ("https://...", "s3://...",
any protocol fsspec knows; pip install 'plom-archive[remote]'), read by byte ranges, but not
"-": an archive is written header last and read tail first, so it needs a seekable file.
Installed as a console script beside the plom extension; `python -m plom_cli`
runs it too. Failures print one line "plom: {message}" on standard error and
exit with status 1; usage errors exit with 2, Ctrl-C with 130.
"""

import argparse
import datetime
import importlib.metadata
import json
import os
import shutil
import stat
import subprocess
import sys
import time
from typing import Any, BinaryIO, Callable, TextIO

import plom

# The name the package is installed under: on PyPI, `plom` is another project's.
DISTRIBUTION = "plom-archive"
EXIT_FAILURE = 1
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as shells report a command stopped by Ctrl-C


class ProgressLine:
    """Shows "{verb} files done/total, bytes done/total, rate" on one terminal line,
    redrawn in place at most ten times a second and shortened to fit the terminal's
    width, so that it never wraps: the progress callable of plom.pack, plom.extract
    and Archive.verify. On leaving its with block it replaces the line with a summary
    ("packed 12 files, 3.4 MiB in 1.2 s, 2.8 MiB/s") and ends it, or on an error
    removes it."""

    REDRAW_INTERVAL = 0.1  # seconds

    def __init__(self, stream: TextIO, verb: str, done: str) -> None:
        self.stream = stream
        self.verb = verb
        self.done = done
        self.started = time.monotonic()
        self.drawn_at: float | None = None
        self.latest = (0, 0, 0, 0)

    def __call__(self, files_done: int, files_total: int, bytes_done: int, bytes_total: int) -> None:
        self.latest = (files_done, files_total, bytes_done, bytes_total)
        now = time.monotonic()
        if self.drawn_at is None or now - self.drawn_at >= self.REDRAW_INTERVAL:
            self.draw(now)

    def draw(self, now: float) -> None:
        files_done, files_total, bytes_done, bytes_total = self.latest
        rate = f"{human_size(bytes_done / max(now - self.started, 1e-6))}/s"
        files = f"{files_done:,}/{files_total:,} files"
        sizes = f"{human_size(bytes_done)}/{human_size(bytes_total)}"
        percent = f"{100 * bytes_done // bytes_total if bytes_total else 100}%"
        self.show([f"{self.verb} {files}, {sizes}, {rate}", f"{self.verb} {files}, {sizes}", f"{files}, {sizes}",
                   f"{files_done:,}/{files_total:,} {percent}"])
        self.drawn_at = now

    def show(self, forms: list[str]) -> None:
        """Rewrites the line with the first of `forms` (longest first) that fits the
        terminal, else the last one cut: one column is left free, since a terminal may
        wrap a line that fills its last column."""
        width = max(terminal_columns(self.stream) - 1, 1)
        line = next((form for form in forms if len(form) <= width), forms[-1][:width])
        self.stream.write(f"\r\x1b[K{line}")
        self.stream.flush()

    def __enter__(self) -> "ProgressLine":
        return self

    def __exit__(self, error_type: object, error: object, traceback: object) -> None:
        if error_type is None:  # the summary, and the line ends
            files_done, _, bytes_done, _ = self.latest
            elapsed = time.monotonic() - self.started
            files = f"{files_done:,} {'file' if files_done == 1 else 'files'}"
            rate = f"{human_size(bytes_done / max(elapsed, 1e-6))}/s"
            self.show([f"{self.done} {files}, {human_size(bytes_done)} in {human_time(elapsed)}, {rate}",
                       f"{self.done} {files}, {human_size(bytes_done)} in {human_time(elapsed)}",
                       f"{files}, {human_size(bytes_done)}"])
            self.stream.write("\n")
        elif self.drawn_at is not None:  # removed, so that an error message starts on a clean line
            self.stream.write("\r\x1b[K")
        self.stream.flush()


def terminal_columns(stream: TextIO) -> int:
    """The width of the terminal `stream` shows on: $COLUMNS where set, as
    shutil.get_terminal_size() takes it, else the terminal's own (read each time,
    so that a resized window is followed), else shutil's answer."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(stream.fileno()).columns
        except (OSError, ValueError):
            columns = 0
    return columns if columns > 0 else shutil.get_terminal_size().columns


def human_time(seconds: float) -> str:
    if seconds < 60:
        return f"{seconds:.1f} s"
    minutes, seconds = divmod(int(seconds), 60)
    return f"{minutes}m{seconds:02d}s" if minutes < 60 else f"{minutes // 60}h{minutes % 60:02d}m"


def human_size(count: float) -> str:
    units = ["B", "KiB", "MiB", "GiB", "TiB"]
    unit = 0
    while count >= 1024 and unit < len(units) - 1:
        count /= 1024
        unit += 1
    return f"{count:.0f} B" if unit == 0 else f"{count:.1f} {units[unit]}"


# Archive paths are untrusted: control characters (a newline, a terminal escape)
# are shown escaped, so every entry stays on its own line and the terminal unharmed.
CONTROL_ESCAPES = {code: f"\\x{code:02x}" for code in [*range(0x20), *range(0x7F, 0xA0)]}


def command_pack(args: argparse.Namespace) -> None:
    # Only the options given, so that without them pack is called as it always was;
    # the tree whole unless only the contents are asked for.
    options: dict[str, Any] = {name: value for name, value in
                               (("dedup", args.dedup), ("sort", args.sort), ("exclude", args.exclude),
                                ("random_access", args.random_access)) if value}
    options["metadata"] = not args.contents_only
    if args.level is not None:
        options["level"] = args.level
    if sys.stderr.isatty():
        with ProgressLine(sys.stderr, "packing", "packed") as progress:
            plom.pack(args.dir, args.archive, progress=progress, **options)
    else:
        plom.pack(args.dir, args.archive, **options)


def archive_name(name: str) -> str:
    """An ARCHIVE argument: "-" (standard input or output) is refused, since an
    archive is written header last and read tail first, which a pipe allows neither."""
    if name == "-":
        raise argparse.ArgumentTypeError(
            "an archive needs a seekable file, not standard input or output: its header is written last "
            "and its tail read first (./- names a file called -)")
    return name


def remote(archive: str) -> plom.Archive | None:
    """The archive at a URL, opened through fsspec; None for a local path."""
    return plom.Archive.from_url(archive) if "://" in archive else None


def command_extract(args: argparse.Namespace) -> None:
    # Only the options given, so that without members extract is called as it always was.
    options: dict[str, Any] = {"links": args.links}
    if args.members:
        options["members"] = args.members
    if (opened := remote(args.archive)) is not None:
        with opened:
            opened.extract(args.dir, **options)
        return
    if sys.stderr.isatty():
        with ProgressLine(sys.stderr, "extracting", "extracted") as progress:
            plom.extract(args.archive, args.dir, progress=progress, **options)
    else:
        plom.extract(args.archive, args.dir, **options)


# The file type bits of each kind of entry, for its mode string.
KIND_BITS = {"file": stat.S_IFREG, "directory": stat.S_IFDIR, "symlink": stat.S_IFLNK}
TIME_FORMAT = "%Y-%m-%d %H:%M"
TIME_WIDTH = len("YYYY-MM-DD HH:MM")


def modification_time(mtime_ns: int | None) -> str:
    """Local time to the minute; "-" where none is recorded, the seconds where no
    date can be shown (a time far outside what the system's calendar holds)."""
    if mtime_ns is None:
        return "-"
    seconds = mtime_ns // 1_000_000_000
    try:
        return time.strftime(TIME_FORMAT, time.localtime(seconds))
    except (OverflowError, OSError, ValueError):
        return str(seconds)


def list_long(entries: list[plom.EntryInfo]) -> None:
    """As `tar -tv` shows a tree: mode, size, time, path ("/" after a directory,
    " -> target" after a link), one entry a line."""
    width = max((len(str(entry.size)) for entry in entries), default=0)
    lines = []
    for entry in entries:
        path = entry.path.translate(CONTROL_ESCAPES) + ("/" if entry.kind == "directory" else "")
        if entry.target is not None:
            path += " -> " + entry.target.translate(CONTROL_ESCAPES)
        lines.append(f"{stat.filemode(KIND_BITS[entry.kind] | entry.mode)} {entry.size:>{width}} "
                     f"{modification_time(entry.mtime_ns):<{TIME_WIDTH}} {path}\n")
    sys.stdout.write("".join(lines))


def command_list(args: argparse.Namespace) -> None:
    with open_archive(args.archive) as opened:
        if args.long:
            entries = opened.infolist()
            if args.members:
                files, directories, links, _, unmatched = opened._select(args.members)
                if unmatched:
                    raise RuntimeError(f"Entry not found in archive: {unmatched[0]}")
                selected = {*files, *directories, *links}
                entries = [entry for entry in entries if entry.path in selected]
            list_long(entries)
            return
        listing = opened.list()
        if args.members:
            files, _, _, without_files, _ = opened._select(args.members)
            if without_files:
                raise RuntimeError(f"File not found in archive: {without_files[0]}")
            selected = set(files)
            listing = [entry for entry in listing if entry["path"] in selected]
    if args.json:
        print(json.dumps(listing, indent=2, ensure_ascii=False))
        return
    width = max((len(str(entry["size"])) for entry in listing), default=0)
    sys.stdout.write("".join(f"{entry['size']:>{width}}  {str(entry['path']).translate(CONTROL_ESCAPES)}\n"
                             for entry in listing))


def files_named(opened: plom.Archive, members: list[str]) -> list[str]:
    """The paths get reads for each member in turn: a stored file's or symbolic
    link's path as it is, else the files a pattern or directory selects, in stored
    order; a member that selects none fails as get fails on it."""
    paths = []
    for member in members:
        try:
            kind = opened.getinfo(member).kind
        except RuntimeError:
            kind = None
        if kind in ("file", "symlink"):
            paths.append(member)
            continue
        files = opened._select([member])[0]
        if not files:
            opened.get(member)  # raises get's own message
        paths += files
    return paths


def command_get(args: argparse.Namespace) -> None:
    """Each path's bytes in the order given, one after another, as cat joins files;
    each file is read and checked whole before any of it is written, and a path that
    names no file fails before anything is."""
    with open_archive(args.archive) as opened:
        paths = files_named(opened, args.paths)
        if args.output is None:
            for path in paths:
                write_all(sys.stdout.buffer, opened.get(path))
            sys.stdout.buffer.flush()
            return
        contents = opened.get(paths[0])
        with open(args.output, "wb") as output:
            write_all(output, contents)
            for path in paths[1:]:
                write_all(output, opened.get(path))


def command_verify(args: argparse.Namespace) -> None:
    with open_archive(args.archive) as opened:
        if sys.stderr.isatty():
            with ProgressLine(sys.stderr, "verifying", "verified") as progress:
                failing = opened.verify(progress=progress)
        else:
            failing = opened.verify()
    if failing:
        sys.stdout.write("".join(f"{path.translate(CONTROL_ESCAPES)}\n" for path in failing))
        sys.stdout.flush()
        raise RuntimeError(f"{args.archive}: {len(failing)} damaged {'file' if len(failing) == 1 else 'files'}")


def write_all(stream: BinaryIO, content: bytes) -> None:
    """Writes all of content: a pipe can take a large write in part, and report
    the rest's failure (its reader gone) only on the next write."""
    remaining = memoryview(content)
    while remaining:
        remaining = remaining[stream.write(remaining):]


def shown_time(seconds: int) -> str:
    """A creation time as a UTC date, or its number where no date can say it
    (a hostile archive, or SOURCE_DATE_EPOCH past the year 9999)."""
    try:
        return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    except (OverflowError, OSError, ValueError):
        return str(seconds)


def command_info(args: argparse.Namespace) -> None:
    opened = remote(args.archive)
    metadata = opened.info() if opened is not None else plom.info(args.archive)
    if args.json:
        print(json.dumps(metadata, indent=2))
        return
    shown: dict[str, object] = dict(metadata)
    if sys.stdout.isatty():  # for a person: a date and a percentage
        shown["created"] = shown_time(metadata["created"])
        shown["ratio"] = f"{metadata['ratio']:.1%}"
    width = max(len(key) for key in shown) + 1
    for key, value in shown.items():
        print(f"{key + ':':<{width}} {value}")


def open_archive(archive: str) -> plom.Archive:
    return remote(archive) or plom.Archive(archive)


def command_mount(args: argparse.Namespace) -> None:
    if not args.background:
        with open_archive(args.archive) as opened:
            opened._mount(args.mountpoint, None, args.allow_other)
        return
    # Forked before anything starts a thread (plom's workers, fsspec's event
    # loop): threads do not survive a fork. The child opens and mounts, and
    # tells through the pipe that it did or why it could not.
    report_end, tell_end = os.pipe()
    if os.fork() != 0:
        os.close(tell_end)
        with os.fdopen(report_end, "rb") as report:
            told = report.read()
        if told != b"mounted":
            raise RuntimeError(told.decode(errors="replace") or "the mount ended before it was in place")
        return
    os.close(report_end)
    os.setsid()
    status = EXIT_FAILURE

    def mounted() -> None:
        nonlocal tell_end
        os.write(tell_end, b"mounted")
        os.close(tell_end)
        tell_end = -1
        devnull = os.open(os.devnull, os.O_RDWR)
        for stream in (0, 1, 2):
            os.dup2(devnull, stream)
        os.close(devnull)

    try:
        with open_archive(args.archive) as opened:
            opened._mount(args.mountpoint, mounted, args.allow_other)
        status = 0
    except BaseException as error:  # the parent says it; this process only ends
        if tell_end != -1:
            os.write(tell_end, (describe(error) if isinstance(error, Exception) else "interrupted").encode())
    finally:
        os._exit(status)


def command_unmount(args: argparse.Namespace) -> None:
    if sys.platform == "win32":
        raise RuntimeError("plom mount is not supported on Windows")
    try:
        done = subprocess.run(["fusermount3", "-u", "--", args.mountpoint], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    except FileNotFoundError:
        raise RuntimeError("fusermount3 is not installed (Debian and Ubuntu: apt install fuse3)") from None
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip().removeprefix("fusermount3: ")
                           or f"fusermount3 -u {args.mountpoint} failed")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="plom", description="Pack a directory tree into one .plom archive and read it back.")
    parser.add_argument("--version", action="version", version=f"plom {installed_version()}")
    commands = parser.add_subparsers(title="commands", metavar="COMMAND", required=True)

    def command(name: str, run: Callable[[argparse.Namespace], None], summary: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=summary, description=summary)
        sub.set_defaults(run=run)
        return sub

    pack = command("pack", command_pack,
                   "Pack the tree below DIR into a new archive: its files, with their modes and times, "
                   "its directories, symbolic links and hard links.")
    pack.add_argument("dir", metavar="DIR", help="directory to pack")
    pack.add_argument("archive", metavar="ARCHIVE", type=archive_name, help="archive file to write")
    pack.add_argument("--level", type=int, metavar="N",
                      help="zstd level of the blocks, 1 (fastest) to 19 (smallest); default 3")
    pack.add_argument("--dedup", action="store_true", help="store files with equal contents once")
    pack.add_argument("--sort", action="store_true",
                      help="store files in the order of their paths, not the order the file system lists them")
    pack.add_argument("--exclude", action="append", default=[], metavar="PATTERN",
                      help="leave out what PATTERN matches (repeatable): without '/' any file or directory "
                           "name, as '*.pyc' or '__pycache__'; with '/' the path from the top, as 'build/'")
    pack.add_argument("--contents-only", action="store_true",
                      help="store the regular files' contents alone, as readers before tree metadata saw them "
                           "(no modes but the executable bit, no times, directories or links)")
    pack.add_argument("--random-access", action="store_true",
                      help="compress small files in frames of about 16 KiB, so that reading one decodes its "
                           "frame alone rather than its whole block; a few percent larger")

    listing = command("list", command_list, "List the stored files: size in bytes and path, one per line.")
    listing.add_argument("archive", metavar="ARCHIVE", type=archive_name)
    listing.add_argument("members", metavar="MEMBER", nargs="*",
                         help="list only what these select: stored paths, or glob patterns ('json/*.py', "
                              "'**/*.md'); a directory with what lies below it")
    form = listing.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="print the full entries (path, size, sha256) as JSON")
    form.add_argument("-l", "--long", action="store_true",
                      help="every entry, directories and symbolic links too, as tar -tv shows them: mode, size, "
                           "modification time (local; - where not recorded), path")

    get = command("get", command_get,
                  "Write stored files to standard output, one after another in the order given, each verified "
                  "against its SHA-256.")
    get.add_argument("archive", metavar="ARCHIVE", type=archive_name)
    get.add_argument("paths", metavar="PATH", nargs="+",
                     help="a file's path in the archive, with / between parts, or a glob pattern ('json/*.py', "
                          "'**/*.md'): the files it selects, in stored order")
    get.add_argument("-o", "--output", metavar="FILE", help="write to FILE instead of standard output")

    extract = command("extract", command_extract,
                      "Extract every stored file below DIR, or only the MEMBERs and what lies below them.")
    extract.add_argument("archive", metavar="ARCHIVE", type=archive_name)
    extract.add_argument("dir", metavar="DIR", help="output directory (created if missing)")
    extract.add_argument("members", metavar="MEMBER", nargs="*",
                         help="a stored path (a file's, a directory's or a symbolic link's) or a glob pattern "
                              "('json/*.py', '**/*.md'); a directory with what lies below it")
    extract.add_argument("--links", choices=("inside", "any"), default="inside",
                         help="which symbolic links to restore: 'inside' (the default) refuses the archive if any "
                              "points outside DIR; 'any' restores every one as recorded")

    verify = command("verify", command_verify,
                     "Check every stored file against its SHA-256, writing nothing: the paths of those that "
                     "fail go to standard output, and the command exits with status 1.")
    verify.add_argument("archive", metavar="ARCHIVE", type=archive_name)

    info = command("info", command_info, "Show the archive's metadata.")
    info.add_argument("archive", metavar="ARCHIVE", type=archive_name)
    info.add_argument("--json", action="store_true", help="print the metadata as JSON")

    mount = command("mount", command_mount,
                    "Show the archive as a read-only directory at MOUNTPOINT (FUSE), until it is unmounted "
                    "or Ctrl-C; reads are checked against the stored SHA-256s.")
    mount.add_argument("archive", metavar="ARCHIVE", type=archive_name)
    mount.add_argument("mountpoint", metavar="MOUNTPOINT", help="an existing directory")
    mount.add_argument("--background", action="store_true",
                       help="return once mounted and serve from a process of its own; end it with plom unmount")
    mount.add_argument("--allow-other", action="store_true",
                       help="let other users read the mount too (FUSE's allow_other: a user other than root "
                            "needs user_allow_other in /etc/fuse.conf)")

    unmount = command("unmount", command_unmount, "Unmount a plom mount (fusermount3 -u).")
    unmount.add_argument("mountpoint", metavar="MOUNTPOINT")
    return parser


def installed_version() -> str:
    try:
        return importlib.metadata.version(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:  # run from a build tree
        return "(not installed)"


def describe(error: Exception) -> str:
    if isinstance(error, OSError) and error.strerror and error.filename is not None:
        return f"{error.filename}: {error.strerror}"
    return str(error)


def silence_stdout() -> None:
    """After the reader of standard output went away (`plom list A | head`): what is
    still buffered goes nowhere, instead of failing again at exit."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        args.run(args)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        silence_stdout()
        return EXIT_FAILURE
    except (RuntimeError, ValueError, OSError, UnicodeError, ImportError) as error:
        print(f"plom: {describe(error)}", file=sys.stderr)
        return EXIT_FAILURE
    return 0


if __name__ == "__main__":
    sys.exit(main())
