"""Archive.verify: every stored file read as get reads it, checked against its
SHA-256, and the paths of all that fail named in one pass."""

import pytest

import plom
from conftest import SAMPLE_FILES

# The small files, which pack stores first, in one shared block (the empty
# one too, as a chunk of no bytes).
SMALL_STORED = ["a.txt", "empty.txt", "docs/readme.txt", "\u00fcn\u00ef/\u0444\u0430\u0439\u043b.txt"]


def flip_byte(archive, at):
    data = bytearray(open(archive, "rb").read())
    data[at] ^= 0xFF
    open(archive, "wb").write(data)


def damage_one_member(archive):
    """A byte of docs/deep/noise.bin, stored as it is (it does not compress)."""
    data = open(archive, "rb").read()
    flip_byte(archive, data.index(SAMPLE_FILES["docs/deep/noise.bin"][1000:1064]) + 10)


def damage_the_shared_block(archive):
    """The zstd magic of the first block, the small files' (just after the
    80-byte header and the block's 4-byte length)."""
    flip_byte(archive, 80 + 4)


def truncate(archive):
    data = open(archive, "rb").read()
    open(archive, "wb").write(data[:-10])


# (damage, the paths that fail in storage order, or None where opening fails)
DAMAGE = {
    "intact": (lambda archive: None, []),
    "one member": (damage_one_member, ["docs/deep/noise.bin"]),
    "a block shared by several": (damage_the_shared_block, SMALL_STORED),
    "truncated": (truncate, None),
}


def in_storage_order(archive, paths):
    return [entry["path"] for entry in plom.list(archive) if entry["path"] in paths]


@pytest.mark.parametrize("threads", ["1", "4"])
@pytest.mark.parametrize("case", DAMAGE, ids=list(DAMAGE))
def test_verify_names_every_damaged_file_and_raises_only_where_opening_fails(sample_archive, monkeypatch,
                                                                              threads, case):
    monkeypatch.setenv("PLOM_THREADS", threads)
    damage, failing = DAMAGE[case]
    expected = failing and in_storage_order(sample_archive, failing)
    damage(sample_archive)
    if failing is None:
        with pytest.raises(RuntimeError, match="^Invalid PLOM footer magic"):
            plom.Archive(sample_archive)
        return
    with plom.Archive(sample_archive) as archive:
        assert archive.verify() == expected
        for path in SAMPLE_FILES:  # each failing as get fails on it, and no other
            try:
                archive.get(path)
            except RuntimeError:
                assert path in expected
            else:
                assert path not in expected


def test_verify_reports_progress_to_the_end(sample_archive):
    reports = []
    with plom.Archive(sample_archive) as archive:
        assert archive.verify(progress=lambda *report: reports.append(report)) == []
    total = sum(len(content) for content in SAMPLE_FILES.values())
    assert reports[-1] == (len(SAMPLE_FILES), len(SAMPLE_FILES), total, total)


def test_verify_stops_with_what_its_progress_callable_raises(sample_archive):
    def stop(*report):
        raise ValueError("stop here")

    with plom.Archive(sample_archive) as archive:
        with pytest.raises(ValueError, match="stop here"):
            archive.verify(progress=stop)
        with pytest.raises(TypeError, match="argument 'progress': 'int' object is not callable"):
            archive.verify(progress=1)
