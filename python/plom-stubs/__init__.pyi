# Types of the plom extension module, for mypy, pyright and editors.
import builtins
import io
import os
from _typeshed import structseq
from collections.abc import Iterable, Iterator, Sequence
import typing
from typing import Callable, Literal, Self, TypedDict, final

__all__ = ["pack", "get", "list", "extract", "info", "getinfo", "infolist", "Archive", "EntryInfo", "Writer"]

__version__: str

# Stub-only: the dicts list and info give, typed key by key.
class _FileListing(TypedDict):
    """One stored file, as list gives it."""

    path: str
    size: int
    sha256: str

class _ArchiveInfo(TypedDict):
    """What info gives of an archive."""

    files: int
    blocks: int
    chunks: int
    chunk_size: int
    version: str
    created: int
    ratio: float
    total_size: int
    compressed_size: int

# progress(files_done, files_total, bytes_done, bytes_total), called on the
# calling thread about ten times a second and once at the end.
_Progress = Callable[[int, int, int, int], object]

def pack(
    input_dir: str,
    output: str,
    *,
    level: int = 3,
    dedup: bool = False,
    sort: bool = False,
    exclude: Sequence[str] = (),
    metadata: bool = False,
    random_access: bool = False,
    progress: _Progress | None = None,
) -> None:
    """Pack a directory into an .plom archive."""

def get(archive: str, file_path: str) -> bytes:
    """Get a single file from an archive as bytes."""

def list(archive: str) -> builtins.list[_FileListing]:
    """List all files in an archive. Returns a list of dicts with "path", "size", "sha256"."""

def extract(
    archive: str,
    output_dir: str,
    *,
    links: Literal["inside", "any"] = "inside",
    special_bits: bool = False,
    members: Sequence[str] | None = None,
    progress: _Progress | None = None,
) -> None:
    """Extract all files from an archive into output_dir, or the entries members names:
    paths and glob patterns ("*" and "?" within a component, "**" any number of
    directories), a directory with everything below it."""

def info(archive: str) -> _ArchiveInfo:
    """Get archive metadata. Returns a dict with "files", "blocks", "chunks",
    "chunk_size", "version", "created", "ratio", "total_size", "compressed_size"."""

def getinfo(archive: str, path: str) -> EntryInfo:
    """Get the EntryInfo of the file, directory or symbolic link stored under path."""

def infolist(archive: str) -> builtins.list[EntryInfo]:
    """List every entry of an archive as EntryInfo: the files in stored order, then the
    directories, then the symbolic links."""

@final
class EntryInfo(structseq[object], tuple[str, str, int, int, float | None, int | None, str | None, str | None,
                                         str | None]):
    """One entry of an archive's tree as the archive records it: a file, a directory or a symbolic link.
    A read-only record, like os.stat_result: its fields by name or by index."""

    @property
    def path(self) -> str: ...
    @property
    def kind(self) -> Literal["file", "directory", "symlink"]: ...
    @property
    def size(self) -> int: ...
    @property
    def mode(self) -> int: ...
    @property
    def mtime(self) -> float | None: ...
    @property
    def mtime_ns(self) -> int | None: ...
    @property
    def target(self) -> str | None: ...
    @property
    def sha256(self) -> str | None: ...
    @property
    def hardlink(self) -> str | None: ...

@final
class Archive:
    """Persistent archive reader that keeps the manifest and mmap cached.
    Use as a context manager for multiple operations."""

    def __new__(cls, archive: str, *, cache_size: int | None = None) -> Self: ...
    @classmethod
    def from_url(cls, url: str, /, **storage_options: object) -> Self:
        """Open an archive through fsspec (install plom-archive[remote]), reading it by byte ranges."""
    @classmethod
    def from_file(cls, fileobj: io.RawIOBase | io.BufferedIOBase | typing.BinaryIO) -> Self:
        """Open an archive in a readable, seekable binary file object."""
    def __enter__(self) -> Self: ...
    def __exit__(self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None) -> Literal[False]: ...
    def get(self, file_path: str) -> bytes:
        """Get a single file as bytes."""
    def get_many(self, paths: Iterable[str]) -> builtins.list[bytes]:
        """Get many files as a list of bytes, in the order of paths, each block decoded once."""
    def iter_files(self, members: builtins.list[str] | None = None) -> Iterator[tuple[str, bytes]]:
        """Iterate over (path, content) pairs in storage order; members: paths and glob patterns
        as extract takes them; content is bytes, large members too."""
    def list(self) -> builtins.list[_FileListing]:
        """List all files. Returns list of dicts."""
    def extract(
        self,
        output_dir: str,
        *,
        links: Literal["inside", "any"] = "inside",
        special_bits: bool = False,
        members: Sequence[str] | None = None,
    ) -> None:
        """Extract all files to output_dir, or the entries members names (see plom.extract)."""
    def close(self) -> None:
        """Close the archive, as leaving a with block does; closing again does nothing."""
    def __len__(self) -> int: ...
    def __contains__(self, key: object, /) -> bool: ...
    def __iter__(self) -> Iterator[str]: ...
    def verify(self, *, progress: _Progress | None = None) -> builtins.list[str]:
        """Check every stored file against its SHA-256, writing nothing; the paths that fail."""
    def info(self) -> _ArchiveInfo:
        """Get archive info as a dict."""
    def getinfo(self, path: str) -> EntryInfo:
        """Get the EntryInfo of the file, directory or symbolic link stored under path."""
    def infolist(self) -> builtins.list[EntryInfo]:
        """List every entry as EntryInfo: the files in stored order, then the directories,
        then the symbolic links."""
    def open(self, path: str) -> io.BufferedIOBase:
        """Open one stored file as a read-only binary stream, checked against its SHA-256
        when read through to its end."""
    # Private, for `plom mount`: serves the archive as a read-only FUSE file
    # system at mountpoint until it is unmounted (KeyboardInterrupt on SIGINT);
    # mounted() is called once the mount is in place.
    def _mount(self, mountpoint: str, mounted: Callable[[], object] | None, allow_other: bool = False) -> None: ...
    # Private, for iter_files and the command: what members selects, as lists
    # of paths (files in storage order, directories, symbolic links) and of
    # members (those that select neither a file nor a directory, those that
    # select nothing).
    def _select(
        self, members: builtins.list[str], /
    ) -> tuple[builtins.list[str], builtins.list[str], builtins.list[str], builtins.list[str], builtins.list[str]]: ...
    # Private, for iter_files: the blocks of the stored files at paths, read in
    # that order over many get_many calls, fetched ahead of a remote archive
    # as one plan, given up with the object returned, whose done_before(count)
    # says the files before count are read; None for a local archive, or when
    # nothing is left to fetch.
    def _fetch_ahead(self, paths: Iterable[str], /) -> object: ...
    # Private, for unpickling: whether it is open and, for a path, still
    # maps the file found there.
    def _reusable(self) -> bool: ...

@final
class Writer:
    """Write an archive member by member, without a directory.
    The archive replaces output when the writer is closed, or the with-block ends
    without an exception; output may be an fsspec URL, written locally and uploaded then."""

    def __new__(cls, output: str, *, level: int = 3, dedup: bool = False, metadata: bool = False) -> Self: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, _exc_type: object = None, _exc_val: object = None, _exc_tb: object = None) -> Literal[False]: ...
    def add(self, path: str, data: bytes | bytearray | memoryview) -> None:
        """Add a member holding data (a bytes-like object) at archive path path."""
    def add_file(self, path: str, source: str | os.PathLike[str]) -> None:
        """Add the file at source as the member at path, streamed a chunk at a time,
        with its mode and time where the writer records them."""
    def add_fileobj(self, path: str, fileobj: io.RawIOBase | io.BufferedIOBase | typing.BinaryIO) -> None:
        """Add what fileobj.read() gives up to its end as the member at path, read and
        compressed a MiB at a time."""
    def close(self) -> None:
        """Write the archive and put it in the output's place (a URL's: upload it)."""

# Private: what an unpickled Archive calls to open its source again.
def _reopen_archive(source: str, storage_options: dict[str, object] | None) -> Archive: ...
