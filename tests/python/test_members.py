"""Members as extract and Archive.iter_files take them: stored paths, glob
patterns with "**", directories with what lies below them."""

import os

import pytest

import plom


@pytest.fixture
def archive_path(tmp_path):
    tree = tmp_path / "tree"
    for path in ["a.py", "json/decoder.py", "json/tests/t.py", "json/README.md", "docs/x.md", "[x].txt", "x.txt"]:
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_bytes(path.encode())
    (tree / "empty").mkdir()
    os.symlink("json/decoder.py", tree / "link")
    path = tmp_path / "a.plom"
    plom.pack(str(tree), str(path), metadata=True)
    return path


def written_below(root):
    return sorted(os.path.relpath(os.path.join(place, name), root)
                  for place, directories, files in os.walk(root) for name in directories + files)


SELECTIONS = [
    (["a.py"], ["a.py"]),
    (["json"], ["json", "json/README.md", "json/decoder.py", "json/tests", "json/tests/t.py"]),
    (["json/*.py"], ["json", "json/decoder.py"]),
    (["**/*.md"], ["docs", "docs/x.md", "json", "json/README.md"]),
    (["[x].txt"], ["[x].txt"]),  # a stored path is taken as it is
    (["[xy].txt", "link", "empty/"], ["empty", "link", "x.txt"]),
    ([], []),
]


@pytest.mark.parametrize("members, written", SELECTIONS)
def test_extract_writes_what_members_select(archive_path, tmp_path, members, written):
    for extract in [lambda out: plom.extract(str(archive_path), out, members=members),
                    lambda out: plom.Archive(str(archive_path)).extract(out, members=members)]:
        out = tmp_path / f"out{len(os.listdir(tmp_path))}"
        extract(str(out))
        assert written_below(out) == written
        for path in written:
            if os.path.isfile(out / path) and not os.path.islink(out / path):
                assert (out / path).read_bytes() == path.encode()


@pytest.mark.parametrize("members, yielded", [
    (["json", "a.py", "json/README.md"], ["a.py", "json/decoder.py", "json/tests/t.py", "json/README.md"]),
    (["**/*.md", "docs/x.md"], ["json/README.md", "docs/x.md"]),
    (["*.txt", "empty"], ["[x].txt", "x.txt"]),
    # A link reads as get reads it, first.
    (["json/*.py", "link"], ["link", "json/decoder.py"]),
])
def test_iter_files_yields_the_files_members_select_in_storage_order(archive_path, members, yielded):
    with plom.Archive(str(archive_path)) as archive:
        order = list(archive)
        in_order = [path for path in yielded if path == "link"] + sorted(set(yielded) - {"link"}, key=order.index)
        expected = [(path, (b"json/decoder.py" if path == "link" else path.encode())) for path in in_order]
        assert list(archive.iter_files(members)) == expected


def test_a_member_that_names_nothing_stops_extract_before_anything_is_written(archive_path, tmp_path):
    with pytest.raises(RuntimeError, match=r"^Entry not found in archive: nothing/\*\*$"):
        plom.extract(str(archive_path), str(tmp_path / "out"), members=["a.py", "nothing/**", "missing"])
    assert not (tmp_path / "out").exists()
    with pytest.raises(RuntimeError, match="^File not found in archive: missing$"):
        list(plom.Archive(str(archive_path)).iter_files(["a.py", "missing"]))


@pytest.mark.parametrize("members, error, message", [
    ("a.py", TypeError, "extract() argument 'members' must be a sequence of str, not str"),
    ([1], TypeError, "extract() argument 'members' must hold str, not int"),
    ([""], ValueError, "extract() argument 'members' holds an empty pattern"),
])
def test_members_of_the_wrong_kind_are_refused(archive_path, tmp_path, members, error, message):
    with pytest.raises(error) as raised:
        plom.extract(str(archive_path), str(tmp_path / "out"), members=members)
    assert str(raised.value) == message
