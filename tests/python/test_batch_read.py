"""Archive.get_many and Archive.iter_files give what Archive.get gives, path
by path, and fail where and as get fails."""

import os
import random

import pytest

import plom


@pytest.fixture
def archive_path(tmp_path):
    tree = tmp_path / "tree"
    rng = random.Random(5)
    for i in range(300):
        place = tree / f"d{i % 3}"
        place.mkdir(parents=True, exist_ok=True)
        (place / f"f{i:03}").write_bytes(rng.randbytes(rng.randrange(0, 20000)))
    (tree / "large").write_bytes(rng.randbytes(5 * 1024 * 1024 + 17))
    os.symlink("d1/f001", tree / "link")
    path = tmp_path / "a.plom"
    plom.pack(str(tree), str(path), metadata=True)
    return path


def failure(call):
    try:
        call()
    except Exception as error:
        return type(error), str(error)
    return None


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize(
    "case",
    ["every member", "reversed with repeats", "link and missing", "damaged", "iter_files", "iter_files members"],
)
def test_same_as_get(archive_path, monkeypatch, threads, case):
    monkeypatch.setenv("PLOM_THREADS", threads)
    if case == "damaged":
        data = bytearray(archive_path.read_bytes())
        data[len(data) // 3] ^= 0xFF
        archive_path.write_bytes(data)
    with plom.Archive(str(archive_path)) as archive:
        members = [file["path"] for file in archive.list()]
        asked = {
            "every member": members,
            "reversed with repeats": members[::-1] + members[:5] + ["link", "d1/f001"],
            "link and missing": ["link", members[3], "nope", members[2]],
            "damaged": members[::-1],
            "iter_files": members,
            "iter_files members": members[::7],
        }[case]
        expected = []
        for path in asked:
            expected.append(failure(lambda: archive.get(path)) or archive.get(path))
        first_failure = next((outcome for outcome in expected if isinstance(outcome, tuple)), None)
        if case.startswith("iter_files"):
            got = dict(archive.iter_files(None if case == "iter_files" else asked))
            assert list(got) == [path for path in members if path in asked]
            assert got == dict(zip(asked, expected))
            return
        if first_failure is None:
            assert archive.get_many(asked) == expected
        else:
            assert failure(lambda: archive.get_many(asked)) == first_failure
    if case in ("link and missing", "damaged"):
        assert first_failure is not None


def test_damaged_member_fails_in_iter_files_at_its_turn(archive_path):
    data = bytearray(archive_path.read_bytes())
    data[len(data) // 3] ^= 0xFF
    archive_path.write_bytes(data)
    with plom.Archive(str(archive_path)) as archive:
        members = [file["path"] for file in archive.list()]
        outcomes = [failure(lambda: archive.get(path)) for path in members]
        damaged = next(i for i, outcome in enumerate(outcomes) if outcome)
        files = archive.iter_files()
        for path in members[:damaged]:
            assert next(files) == (path, archive.get(path))
        assert failure(lambda: next(files)) == outcomes[damaged]


def test_remote_reads_fetch_blocks_together(archive_path, nginx):
    (nginx.root / "a.plom").write_bytes(archive_path.read_bytes())
    with plom.Archive(str(archive_path)) as local:
        members = [file["path"] for file in local.list()]
        expected = [local.get(path) for path in members]
        blocks = local.info()["blocks"]
    with plom.Archive.from_url(nginx.url("a.plom")) as archive:
        before = len(nginx.requests())
        assert archive.get_many(members) == expected
        assert len(nginx.requests()) - before < blocks
