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
        others = []
    else:
        if isinstance(members, (str, bytes)) or not all(isinstance(path, str) for path in members):
            raise TypeError("argument 'members' must be None or a list of str")
        # Members that select neither a file nor a directory (a symbolic
        # link's path, one that names nothing) come first and read as get
        # reads them.
        stored, _, _, others, _ = archive._select(list(members))
        size = {file["path"]: file["size"] for file in listing}
        paths = others + stored
        sizes = [size.get(path, 0) for path in paths]
    return _files(archive, paths, sizes, len(others))


def _files(archive, paths, sizes, unstored):
    # The stored files' blocks are fetched ahead of a remote archive's runs
    # as one plan, each run's let go once it is read: else every run would
    # wait a round trip of its own for its blocks.
    ahead = archive._fetch_ahead(paths[unstored:])
    read = 0
    for run in _runs(paths, sizes):
        try:
            contents = archive.get_many(run)
        except RuntimeError:
            # The members of the run before the one that fails are still
            # given, and that one then fails as get fails.
            for path in run:
                yield path, archive.get(path)
            raise
        read += len(run)
        if ahead is not None:
            ahead.done_before(max(0, read - unstored))
        yield from zip(run, contents)
