"""An fsspec file system over one plom archive, protocol "plom", read-only,
as fsspec's zip and tar file systems are over theirs:

    fs = fsspec.filesystem("plom", fo="data.plom")    # or fo="s3://bucket/data.plom"
    fsspec.open("plom://json/decoder.py::s3://bucket/py.plom")
    pandas.read_csv("plom://data/x.csv::https://host/a.plom")

The archive is read through plom.Archive: a local path is mapped, a URL read
by byte ranges, a file object through its reads. Every read of a whole file
is checked against its SHA-256, as Archive.get and Archive.open check it.
The package registers the class under fsspec's "fsspec.specs" entry point, so
fsspec imports this module only when the protocol is used; `import plom`
never imports fsspec."""

import os

from fsspec.archive import AbstractArchiveFileSystem
from fsspec.core import split_protocol

import plom

_LOCAL_PROTOCOLS = (None, "file", "local")


def _open_archive(fo, target_protocol, target_options):
    if not isinstance(fo, (str, os.PathLike)):
        return plom.Archive.from_file(fo)
    fo = os.fspath(fo)
    protocol, path = split_protocol(fo)
    if target_protocol is None:
        target_protocol = protocol
    if target_protocol in _LOCAL_PROTOCOLS:
        # Mapped, not read through fsspec's local file system.
        return plom.Archive(path if protocol in _LOCAL_PROTOCOLS else fo)
    # A chained URL arrives as the path its own file system keeps: put back
    # the protocol that fsspec took off, unless that path still holds it (http).
    url = fo if protocol else f"{target_protocol}://{fo}"
    return plom.Archive.from_url(url, **(target_options or {}))


def _holds(path):
    """Whether `path` can name an entry: no empty, "." or ".." part, as a
    directory tree needs (plom mount leaves the others out too)."""
    return all(part not in ("", ".", "..") for part in path.split("/"))


class PlomFileSystem(AbstractArchiveFileSystem):
    """The entries of a plom archive as a read-only file system.

    `fo`: a local path, a URL (any protocol fsspec knows, read by byte
    ranges), or a readable, seekable binary file object. `target_protocol`
    and `target_options` are those of the file system that holds `fo`, as
    fsspec's chained URLs ("plom://inner::s3://bucket/a.plom") hand them.

    `info` gives `name`, `size` and `type` ("file", "directory" or "link"),
    and the archive's record of the entry: `mode`, `mtime` (None where the
    archive records no time), `sha256` (a file's), `target` (a link's, as
    recorded) and `hardlink`. Directories are those the archive records and
    those its paths pass through; a name that is both a file and a directory
    is the directory, and a link's that is also a file's is the file. A link
    reads as the file it leads to within the archive.
    """

    root_marker = ""
    protocol = "plom"
    cachable = False

    def __init__(self, fo="", target_protocol=None, target_options=None, **kwargs):
        super().__init__(**kwargs)
        self.fo = fo
        self.archive = _open_archive(fo, target_protocol, target_options)
        self.dir_cache = None
        self._children = None

    @classmethod
    def _strip_protocol(cls, path):
        # Paths inside the archive are relative to its top.
        return super()._strip_protocol(path).lstrip("/")

    def _get_dirs(self):
        if self.dir_cache is not None:
            return
        held = [entry for entry in self.archive.infolist() if _holds(entry.path)]
        # A directory the archive does not record (it has no time) is there
        # for the paths that pass through it, so only for those kept.
        passed_through = self._all_dirnames([entry.path for entry in held])
        kinds = {"file": [], "directory": [], "symlink": []}
        for entry in held:
            if entry.kind != "directory" or entry.mtime_ns is not None or entry.path in passed_through:
                kinds[entry.kind].append(entry)
        # Later entries take the name: a link gives way to a file, a file to a
        # directory; of two files stored under one path, the later is read.
        cache = {}
        for entry in kinds["symlink"] + kinds["file"] + kinds["directory"]:
            cache[entry.path] = {
                "name": entry.path,
                "size": entry.size,
                "type": "link" if entry.kind == "symlink" else entry.kind,
                "mode": entry.mode,
                "mtime": entry.mtime,
                "sha256": entry.sha256,
                "target": entry.target,
                "hardlink": entry.hardlink,
            }
        children = {"": []}
        for name, entry in cache.items():
            if entry["type"] == "directory":
                children.setdefault(name, [])
        for name in cache:
            children.setdefault(self._parent(name), []).append(name)
        # The children first: a thread that finds dir_cache set uses them.
        self._children = children
        self.dir_cache = cache

    def info(self, path, **kwargs):
        self._get_dirs()
        path = self._strip_protocol(path).rstrip("/")
        if path == "":
            # The top is a directory, in an empty archive too.
            return {"name": "", "size": 0, "type": "directory"}
        try:
            return self.dir_cache[path]
        except KeyError:
            raise FileNotFoundError(path) from None

    def ls(self, path, detail=True, **kwargs):
        self._get_dirs()
        path = self._strip_protocol(path).rstrip("/")
        names = self._children.get(path)
        entries = [self.info(path)] if names is None else [self.dir_cache[name] for name in sorted(names)]
        return entries if detail else [entry["name"] for entry in entries]

    def find(self, path, maxdepth=None, withdirs=False, detail=False, **kwargs):
        if maxdepth is not None and maxdepth < 1:
            raise ValueError("maxdepth must be at least 1")
        self._get_dirs()
        path = self._strip_protocol(path).rstrip("/")
        entry = self.dir_cache.get(path)
        if entry is not None and entry["type"] != "directory":
            found = {path: entry}
        else:
            prefix = path + "/" if path else ""
            found = {name: entry for name, entry in self.dir_cache.items()
                     if name.startswith(prefix)
                     and (withdirs or entry["type"] != "directory")
                     and (maxdepth is None or name.count("/", len(prefix)) < maxdepth)}
            if withdirs and entry is not None:
                found[path] = entry
        names = sorted(found)
        return {name: found[name] for name in names} if detail else names

    def _stored(self, path):
        """The entry of the file or link at `path`, else FileNotFoundError or
        IsADirectoryError."""
        entry = self.info(path)
        if entry["type"] == "directory":
            raise IsADirectoryError(path)
        return entry

    def _open(self, path, mode="rb", **kwargs):
        if mode != "rb":
            raise ValueError(f"plom archives are read-only: cannot open {path} with mode {mode!r}")
        path = self._strip_protocol(path)
        entry = self._stored(path)
        stream = self.archive.open(path)
        # cat_file counts a range from the end by the size; a link's is its
        # file's, which the stream's end tells.
        if entry["type"] == "link":
            stream.size = stream.seek(0, os.SEEK_END)
            stream.seek(0)
        else:
            stream.size = entry["size"]
        return stream

    def cat_file(self, path, start=None, end=None, **kwargs):
        if start is None and end is None:
            path = self._strip_protocol(path)
            self._stored(path)
            return self.archive.get(path)
        # A range is read through a stream, which holds a few blocks at most.
        return super().cat_file(path, start=start, end=end, **kwargs)

    def cat(self, path, recursive=False, on_error="raise", **kwargs):
        """As AbstractFileSystem.cat, but the files of several paths are read
        in one pass (Archive.get_many), and directories, which hold no bytes,
        are left out of what `recursive` expands to."""
        paths = self.expand_path(path, recursive=recursive)
        one = len(paths) == 1 and not isinstance(path, list) and paths[0] == self._strip_protocol(path)
        if recursive:
            paths = [name for name in paths if not self.isdir(name)]
        if one and paths:
            return self.cat_file(paths[0], **kwargs)
        self._get_dirs()
        contents = {}
        stored = [name for name in paths if self.dir_cache.get(name, {}).get("type") in ("file", "link")]
        if stored and not kwargs:
            try:
                contents = dict(zip(stored, self.archive.get_many(stored)))
            except RuntimeError:
                # Each is read again alone below, where on_error decides.
                contents = {}
        out = {}
        for name in paths:
            if name in contents:
                out[name] = contents[name]
                continue
            try:
                out[name] = self.cat_file(name, **kwargs)
            except Exception as error:
                if on_error == "raise":
                    raise
                if on_error == "return":
                    out[name] = error
        return out
