"""pack's keyword-only options and SOURCE_DATE_EPOCH."""

import os
import random
import shutil
import warnings

import pytest

import plom
from conftest import SAMPLE_FILES


def write_tree(root, files):
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return root


def read_back(archive):
    return {entry["path"]: plom.get(archive, entry["path"]) for entry in plom.list(archive)}


def test_level_19_is_smaller_and_reads_back(sample_tree, tmp_path):
    sizes = {}
    for level in (1, 3, 19):
        archive = str(tmp_path / f"{level}.plom")
        plom.pack(str(sample_tree), archive, level=level)
        assert read_back(archive) == SAMPLE_FILES
        sizes[level] = os.path.getsize(archive)
    assert sizes[19] < sizes[3]


def test_dedup_reads_back_whole_and_alike_on_one_and_two_threads(sample_tree, tmp_path, monkeypatch):
    tree = tmp_path / "copies"
    for copy in ("one", "two", "three/deeper"):
        shutil.copytree(sample_tree, tree / copy)
    expected = {f"{copy}/{path}": content for copy in ("one", "two", "three/deeper")
                for path, content in SAMPLE_FILES.items()}
    plain = str(tmp_path / "plain.plom")
    plom.pack(str(tree), plain)
    packed = []
    for threads in ("1", "2"):
        monkeypatch.setenv("PLOM_THREADS", threads)
        archive = str(tmp_path / f"dedup{threads}.plom")
        plom.pack(str(tree), archive, dedup=True)
        assert read_back(archive) == expected
        plom.extract(archive, str(tmp_path / f"out{threads}"))
        packed.append(open(archive, "rb").read())
    assert packed[0][80:] == packed[1][80:]  # past the header and its creation time
    assert len(packed[0]) < 0.4 * os.path.getsize(plain)
    assert plom.info(plain)["files"] == plom.info(archive)["files"]


@pytest.mark.parametrize("level", [3, 9])  # blocks of 1 MiB, and of 4 MiB from level 9 on
def test_dedup_of_copies_scattered_over_many_blocks_still_extracts(tmp_path, level):
    # Copies of files from all over the archive, in random order: stored as
    # references, each would send extraction back to another old block, and
    # the decoding would pass what extraction allows.
    rng = random.Random(9)
    originals = {f"o/{i:04}": rng.randbytes(60_000) for i in range(400)}
    names = list(originals)
    rng.shuffle(names)
    copies = {f"p/{i:04}": originals[name] for i, name in enumerate(names)}
    tree = write_tree(tmp_path / "tree", {**originals, **copies})
    archive = str(tmp_path / "a.plom")
    plom.pack(str(tree), archive, dedup=True, level=level)
    plom.extract(archive, str(tmp_path / "out"))
    assert {path: (tmp_path / "out" / path).read_bytes() for path in {**originals, **copies}} == \
        {**originals, **copies}


def test_sorted_with_source_date_epoch_gives_the_same_bytes_for_trees_made_in_opposite_orders(
        monkeypatch, tmp_path):
    if not os.path.isdir("/dev/shm"):
        pytest.skip("needs a tmpfs at /dev/shm, which lists files in the order they were made")
    names = [f"d{i % 3}/f{i:02}.txt" for i in range(30)] + ["large.bin"]
    content = {name: (name.encode() * 5000 if name == "large.bin" else name.encode()) for name in names}
    work = tmp_path / "archives"
    work.mkdir()
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    shm = os.path.join("/dev/shm", f"plom-sort-{os.getpid()}")
    try:
        for tree, order in (("forward", names), ("backward", names[::-1])):
            for name in order:
                path = os.path.join(shm, tree, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as out:
                    out.write(content[name])
            plom.pack(os.path.join(shm, tree), str(work / f"{tree}.plom"), sort=True)
            plom.pack(os.path.join(shm, tree), str(work / f"{tree}-walk.plom"))
    finally:
        shutil.rmtree(shm, ignore_errors=True)
    forward = (work / "forward.plom").read_bytes()
    assert forward == (work / "backward.plom").read_bytes()
    assert plom.info(str(work / "forward.plom"))["created"] == 1700000000
    listed = [entry["path"] for entry in plom.list(str(work / "forward.plom"))]
    assert listed == sorted(names[:-1]) + ["large.bin"]  # small files first, each kind sorted
    # Without sort the walk's order shows: tmpfs lists a directory newest first.
    assert (work / "forward-walk.plom").read_bytes() != (work / "backward-walk.plom").read_bytes()


def test_exclusions_as_the_readme_shows_them(tmp_path):
    tree = write_tree(tmp_path / "tree", {"app.py": b"a", "app.pyc": b"b", "pkg/__pycache__/m.pyc": b"c",
                                          "pkg/m.py": b"d", "build/out.o": b"e", "src/build/keep.c": b"f"})
    archive = str(tmp_path / "a.plom")
    plom.pack(str(tree), archive, exclude=["*.pyc", "__pycache__", "build/"])
    assert sorted(entry["path"] for entry in plom.list(archive)) == ["app.py", "pkg/m.py", "src/build/keep.c"]


@pytest.mark.parametrize("options, error, message", [
    (dict(level=0), ValueError, "pack() argument 'level' must be between 1 and 19, got 0"),
    (dict(level=22), ValueError, "pack() argument 'level' must be between 1 and 19, got 22"),
    (dict(level=2 ** 80), ValueError, f"pack() argument 'level' must be between 1 and 19, got {2 ** 80}"),
    (dict(level="3"), TypeError, "pack() argument 'level' must be int, not str"),
    (dict(level=3.0), TypeError, "pack() argument 'level' must be int, not float"),
    (dict(level=True), TypeError, "pack() argument 'level' must be int, not bool"),
    (dict(dedup=1), TypeError, "pack() argument 'dedup' must be bool, not int"),
    (dict(sort=None), TypeError, "pack() argument 'sort' must be bool, not NoneType"),
    (dict(exclude="*.pyc"), TypeError, "pack() argument 'exclude' must be a sequence of str, not str"),
    (dict(exclude=5), TypeError, "pack() argument 'exclude' must be a sequence of str, not int"),
    (dict(exclude={"*.txt": 1}), TypeError, "pack() argument 'exclude' must be a sequence of str, not dict"),
    (dict(exclude={"*.txt"}), TypeError, "pack() argument 'exclude' must be a sequence of str, not set"),
    (dict(exclude=(p for p in ["*.txt"])), TypeError,
     "pack() argument 'exclude' must be a sequence of str, not generator"),
    (dict(exclude=[b"*.pyc"]), TypeError, "pack() argument 'exclude' must hold str, not bytes"),
    (dict(exclude=["ok", ""]), ValueError, "pack() argument 'exclude' holds an empty pattern"),
    (dict(compression=3), TypeError, "pack() got an unexpected keyword argument 'compression'"),
])
def test_wrong_option_values_are_refused_before_anything_is_written(tmp_path, options, error, message):
    output = tmp_path / "out.plom"
    with pytest.raises(error) as raised:
        plom.pack(str(tmp_path / "missing"), str(output), **options)
    assert str(raised.value) == message
    assert not output.exists()


def test_options_are_keyword_only(tmp_path):
    with pytest.raises(TypeError) as raised:
        plom.pack(str(tmp_path), str(tmp_path / "o.plom"), 19)
    assert str(raised.value) == "pack() takes 2 positional arguments but 3 were given"
    with pytest.raises(TypeError) as raised:
        plom.pack(str(tmp_path), str(tmp_path / "o.plom"), 19, dedup=True)
    assert str(raised.value) == ("pack() takes 2 positional arguments but 3 positional arguments "
                                 "(and 1 keyword-only argument) were given")


@pytest.mark.parametrize("value", ["soon", "-1", "1.5", " 17", "99999999999999999999"])
def test_source_date_epoch_that_is_no_number_is_refused(monkeypatch, sample_tree, tmp_path, value):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", value)
    with pytest.raises(RuntimeError) as raised:
        plom.pack(str(sample_tree), str(tmp_path / "out.plom"))
    assert str(raised.value) == f"SOURCE_DATE_EPOCH must be a decimal number of seconds, got '{value}'"
    assert not (tmp_path / "out.plom").exists()


def links_and_directories(root, links=(), directories=(), files=()):
    for path in [*directories, *(os.path.dirname(p) for p in [*links, *files])]:
        (root / path).mkdir(parents=True, exist_ok=True)
    for path in files:
        (root / path).write_bytes(b"kept")
    for path in links:
        os.symlink("target", root / path)
    return root


@pytest.mark.parametrize("tree, exclude, message", [
    (dict(links=["a", "b", "sub/c"], files=["sub/f"]), (),
     "pack skipped 3 symbolic links; pack(..., metadata=True) keeps them"),
    (dict(links=["a"], directories=["empty"]), (),
     "pack skipped 1 symbolic link and 1 empty directory; pack(..., metadata=True) keeps them"),
    # Nothing packed below either: both are lost without metadata.
    (dict(directories=["outer/inner"], files=["x/only.skip"]), ["*.skip"],
     "pack skipped 3 empty directories; pack(..., metadata=True) keeps them"),
    (dict(directories=["empty"], files=["full/f"]), (),
     "pack skipped 1 empty directory; pack(..., metadata=True) keeps it"),
    (dict(files=["f", "sub/deeper/f"]), (), None),
    (dict(links=["l.skip"], directories=["gone"], files=["f"]), ["*.skip", "gone/"], None),
])
def test_pack_without_metadata_warns_once_of_what_it_skipped(tmp_path, tree, exclude, message):
    root = links_and_directories(tmp_path / "tree", **tree)
    for options, expected in (({}, message), ({"metadata": False}, None), ({"metadata": True}, None)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            plom.pack(str(root), str(tmp_path / "out.plom"), exclude=exclude, **options)
        assert [str(w.message) for w in caught] == ([expected] if expected else []), options
        assert all(w.filename == __file__ and w.category is UserWarning for w in caught)


def test_link_target_that_is_not_utf8_fails_the_pack(tmp_path):
    (tmp_path / "tree").mkdir()
    try:
        os.symlink(b"\xff\xfe", bytes(tmp_path / "tree" / "bad"))
    except OSError as error:
        pytest.skip(f"the file system refuses such a target: {error}")
    with pytest.raises(RuntimeError, match="^Symbolic link bad has a target that is not UTF-8$"):
        plom.pack(str(tmp_path / "tree"), str(tmp_path / "out.plom"), metadata=True)
    assert not (tmp_path / "out.plom").exists()
