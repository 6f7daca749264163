"""The iterator that plom.Archive.iter_files returns: the stored files in
storage order, read a run at a time through Archive.get_many."""

# A run ends after this many files or this much content, so that what is
# held at once stays bounded; a block shared by the last file of a run and
# the first of the next is still in the archive's block cache, so each block
# is decoded once.
RUN_FILES = 256
RUN_BYTES = 16 * 1024 * 1024


def _runs(paths, sizes):
    run, run_bytes = [], 0
    for path, size in zip(paths, sizes):
        if run and (len(run) >= RUN_FILES or run_bytes + size > RUN_BYTES):
            yield run
            run, run_bytes = [], 0
        run.append(path)
        run_bytes += size
    if run:
        yield run


def iter_files(archive, members):
    listing = archive.list()
    if members is None:
        paths = [file["path"] for file in listing]
        sizes = [file["size"] for file in listing]
    else:
        paths = list(members)
        if not all(isinstance(path, str) for path in paths):
            raise TypeError("argument 'members' must be None or a list of str")
        place = {file["path"]: (i, file["size"]) for i, file in enumerate(listing)}
        others = [path for path in paths if path not in place]
        stored = sorted({path for path in paths if path in place}, key=lambda path: place[path][0])
        paths = others + stored
        sizes = [place[path][1] if path in place else 0 for path in paths]
    return _files(archive, paths, sizes)


def _files(archive, paths, sizes):
    for run in _runs(paths, sizes):
        try:
            contents = archive.get_many(run)
        except RuntimeError:
            # The members of the run before the one that fails are still
            # given, and that one then fails as get fails.
            for path in run:
                yield path, archive.get(path)
            raise
        yield from zip(run, contents)
