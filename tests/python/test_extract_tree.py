"""Extraction of archives that record their whole tree: modes, times,
directories, symbolic links and hard links restored, hostile links refused
before anything is written. Archives are laid out by the tests' own writer."""

import hashlib
import os
import stat

import pytest

import plom
import plom_cli
from archive_builder import Tree, layout_of

TIME = 1_600_000_000_123_456_789  # ns, with every digit of its fraction


def tree_archive(tmp_path, files, directories=(), links=(), hard_links=(), damaged=()):
    """An archive of `files` ({path: (content, mode)}, each with TIME), the
    tree's (path, mode) directories and (path, target) links (TIME too),
    (file, first) hard links; the files at `damaged` hold other bytes than
    their digests say."""
    layout = layout_of({path: content for path, (content, _) in files.items()})
    for entry, block, (_, mode) in zip(layout.files, layout.blocks, files.values()):
        entry.mode, entry.mtime_ns = mode, TIME
        if entry.path in damaged:
            block.payload = bytes(len(block.payload))
    layout.tree = Tree(directories=[(path, mode, TIME) for path, mode in directories],
                       links=[(path, target, TIME) for path, target in links],
                       hard_links=list(hard_links))
    archive = tmp_path / "tree.plom"
    archive.write_bytes(layout.archive())
    return str(archive)


def snapshot(root):
    """Every entry below `root`, never following a link: kind, mode bits,
    mtime_ns and content digest or link target."""
    found = {}
    for directory, names, files in os.walk(root):
        for name in names + files:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                what = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                what = ("directory", None)
            else:
                with open(path, "rb") as file:
                    what = ("file", hashlib.sha256(file.read()).hexdigest())
            found[os.path.relpath(path, root)] = (*what, stat.S_IMODE(info.st_mode), info.st_mtime_ns)
    return found


@pytest.fixture
def output(tmp_path):
    out = tmp_path / "out"
    yield out
    # Directories extracted without write permission would stay behind.
    if out.exists():
        for directory, _, _ in os.walk(out):
            os.chmod(directory, 0o755)


MODES = [
    ({"secret": (b"s", 0o600)}, {}, {"secret": 0o600}),
    ({"shared": (b"g", 0o640)}, {}, {"shared": 0o640}),
    ({"run.sh": (b"#!", 0o700)}, {}, {"run.sh": 0o700}),
    ({"frozen": (b"r", 0o444)}, {}, {"frozen": 0o444}),
    ({"bin/su": (b"x", 0o4755)}, {}, {"bin/su": 0o755}),
    ({"bin/su": (b"x", 0o4755)}, {"special_bits": True}, {"bin/su": 0o4755}),
]


@pytest.mark.parametrize("files, options, expected", MODES,
                         ids=["0600", "0640", "0700", "0444", "04755", "04755 special_bits"])
def test_file_modes_and_times(tmp_path, output, files, options, expected):
    plom.extract(tree_archive(tmp_path, files), str(output), **options)
    for path, mode in expected.items():
        info = os.stat(output / path)
        assert stat.S_IMODE(info.st_mode) == mode
        assert info.st_mtime_ns == TIME


def test_directories_get_modes_and_times_after_their_contents(tmp_path, output):
    archive = tree_archive(tmp_path, {"ro/a/f": (b"f", 0o644), "ro/g": (b"g", 0o644)},
                           directories=[("ro", 0o555), ("ro/a", 0o750), ("empty", 0o700),
                                        ("empty/deeper", 0o711)],
                           links=[("ro/a/l", "f")])
    plom.extract(archive, str(output))
    found = snapshot(output)
    assert {path: found[path][2:] for path in ["ro", "ro/a", "empty", "empty/deeper"]} == {
        "ro": (0o555, TIME), "ro/a": (0o750, TIME), "empty": (0o700, TIME), "empty/deeper": (0o711, TIME)}
    assert found["ro/a/f"][0] == "file" and found["ro/a/l"][:2] == ("link", "f")


def test_symbolic_links_restored_as_links(tmp_path, output):
    archive = tree_archive(
        tmp_path, {"lib/libx.so.1.2.3": (b"elf", 0o755), "docs/a.txt": (b"a", 0o644)},
        directories=[("lib", 0o755), ("docs", 0o755)],
        links=[("lib/libx.so", "libx.so.1"), ("lib/libx.so.1", "libx.so.1.2.3"), ("up", "docs/../lib"),
               ("docs/readme", "a.txt"), ("docs/later", "not/yet/there")])
    plom.extract(archive, str(output))
    assert os.readlink(output / "lib/libx.so") == "libx.so.1"
    assert (output / "lib/libx.so").read_bytes() == b"elf"
    assert (output / "up/libx.so").read_bytes() == b"elf"
    assert os.lstat(output / "docs/later").st_mtime_ns == TIME
    assert not os.path.exists(output / "docs/later")  # dangling, inside


HOSTILE_LINKS = [
    ("absolute", [("bin/python", "/usr/bin/python3")], "bin/python -> /usr/bin/python3: it points outside"),
    ("climbing out", [("a/up", "../../x")], "a/up -> ../../x: it points outside"),
    ("out only through another link", [("a/l2", "."), ("a/b/l1", "../l2/../..")],
     "a/b/l1 -> ../l2/../..: it points outside"),
    ("a loop", [("loop1", "loop2/x"), ("loop2", "loop1")], "loop1 -> loop2/x: it resolves through more than 40"),
    ("41 links in a chain", [(f"c{i}", f"c{i + 1}") for i in range(40)] + [("c40", "file")],
     "c0 -> c1: it resolves through more than 40"),
]


@pytest.mark.parametrize("links, message", [case[1:] for case in HOSTILE_LINKS],
                         ids=[case[0] for case in HOSTILE_LINKS])
def test_links_out_of_the_output_refused_before_anything_is_written(tmp_path, output, links, message):
    archive = tree_archive(tmp_path, {"file": (b"f", 0o644), "a/b/f": (b"g", 0o644)},
                           directories=[("a", 0o755), ("a/b", 0o755)], links=links)
    for extract in (plom.extract, lambda archive, out, **o: plom.Archive(archive).extract(out, **o)):
        with pytest.raises(RuntimeError) as refused:
            extract(archive, str(output))
        assert str(refused.value).startswith(f"Refusing symbolic link {message}")
        assert str(refused.value).endswith('; extract(..., links="any") restores it as recorded')
        assert not output.exists()
    # Restored as recorded, and never followed while extracting.
    plom.extract(archive, str(output), links="any")
    assert {path: os.readlink(output / path) for path, _ in links} == dict(links)
    assert (output / "a/b/f").read_bytes() == b"g"


def test_forty_links_in_a_chain_are_inside(tmp_path, output):
    links = [(f"c{i}", f"c{i + 1}") for i in range(39)] + [("c39", "file")]
    plom.extract(tree_archive(tmp_path, {"file": (b"f", 0o644)}, links=links), str(output))
    assert (output / "c0").read_bytes() == b"f"


NAMES_THROUGH_LINKS = [
    ("a file through a link to a directory", {"d/x": (b"x", 0o644)}, [], [("d", "real")],
     "Refusing symbolic link d: the archive also stores d/x at its path or below it"),
    ("a link on a directory's path", {}, [("d", 0o755)], [("d", "elsewhere")],
     "Refusing symbolic link d: the archive also stores d at its path or below it"),
    ("a link on a file's path", {"f": (b"f", 0o644)}, [], [("f", "g")],
     "Refusing symbolic link f: the archive also stores f at its path or below it"),
    ("a directory on a file's path", {"f": (b"f", 0o644)}, [("f", 0o755)], [],
     "Refusing directory f: the archive also stores the file f at its path or above it"),
    ("a directory below a file", {"f": (b"f", 0o644)}, [("f/d", 0o755)], [],
     "Refusing directory f/d: the archive also stores the file f at its path or above it"),
    ("a directory path naming the top", {}, [("./", 0o700)], [], "Refusing to extract unsafe path: ./"),
    ("a climbing link path", {}, [], [("../l", "x")], "Refusing to extract unsafe path: ../l"),
]


@pytest.mark.parametrize("files, directories, links, message", [case[1:] for case in NAMES_THROUGH_LINKS],
                         ids=[case[0] for case in NAMES_THROUGH_LINKS])
@pytest.mark.parametrize("links_option", ["inside", "any"])
def test_nothing_written_at_or_through_a_link(tmp_path, output, files, directories, links, message, links_option):
    archive = tree_archive(tmp_path, {"first": (b"1", 0o644), **files}, directories=directories, links=links)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        plom.extract(archive, str(output), links=links_option)
    assert not output.exists()


def test_what_stands_at_a_link_or_file_name_is_replaced_not_followed(tmp_path, output):
    outside = tmp_path / "outside"
    outside.write_bytes(b"untouched")
    output.mkdir()
    os.symlink(outside, output / "file")
    os.symlink(outside, output / "link")
    before = os.stat(outside)
    archive = tree_archive(tmp_path, {"file": (b"new", 0o600)}, links=[("link", "file")])
    plom.extract(archive, str(output))
    assert outside.read_bytes() == b"untouched"
    assert (os.stat(outside).st_mode, os.stat(outside).st_mtime_ns) == (before.st_mode, before.st_mtime_ns)
    assert not os.path.islink(output / "file") and (output / "file").read_bytes() == b"new"
    assert os.readlink(output / "link") == "file"


def test_hard_links_restored_as_one_file(tmp_path, output):
    archive = tree_archive(tmp_path, {"a": (b"same", 0o640), "other": (b"o", 0o644), "sub/b": (b"same", 0o640)},
                           directories=[("sub", 0o755)], hard_links=[(2, 0)])
    for _ in range(2):  # a second run over the first's output too
        plom.extract(archive, str(output))
        first, second = os.stat(output / "a"), os.stat(output / "sub/b")
        assert (first.st_ino, first.st_nlink) == (second.st_ino, 2)
        assert (output / "sub/b").read_bytes() == b"same"


@pytest.mark.parametrize("damaged, missing", [
    ("bad", ["late", "alias"]),
    ("late", ["late", "alias"]),
], ids=["a damaged file before a link", "a damaged file before a hard link"])
def test_a_failure_stops_before_later_links(tmp_path, output, damaged, missing):
    archive = tree_archive(tmp_path, {"good": (b"g", 0o644), "bad": (b"b", 0o644), "late": (b"l", 0o644),
                                      "alias": (b"l", 0o644)},
                           links=[("link", "good")], hard_links=[(3, 2)], damaged=[damaged])
    with pytest.raises(RuntimeError, match=f"^Hash mismatch for {damaged}: "):
        plom.extract(archive, str(output))
    left = set(os.listdir(output))
    assert "good" in left and not {"link", damaged, *missing} & left


def test_every_thread_count_restores_the_same_tree(tmp_path, output, monkeypatch):
    files = {f"d{i % 7}/f{i}": (bytes([i % 256]) * (i * 50), (0o600, 0o644, 0o755)[i % 3]) for i in range(300)}
    files["d5/f299"] = files["d5/f292"]
    archive = tree_archive(tmp_path, files, directories=[(f"d{i}", 0o750) for i in range(7)],
                           links=[(f"d{i}/l", f"f{i}") for i in range(7)], hard_links=[(299, 292)])
    trees = []
    for threads in ["1", "8"]:
        monkeypatch.setenv("PLOM_THREADS", threads)
        plom.extract(archive, str(output / threads))
        trees.append(snapshot(output / threads))
    assert trees[0] == trees[1]
    assert trees[0]["d0/f0"][2:] == (0o600, TIME) and trees[0]["d0"][2:] == (0o750, TIME)


def test_cli_restores_links_pointing_anywhere_when_asked(tmp_path, output, capsys):
    archive = tree_archive(tmp_path, {"f": (b"f", 0o644)}, links=[("python", "/usr/bin/python3")])
    assert plom_cli.main(["extract", archive, str(output)]) == 1
    assert capsys.readouterr().err.startswith("plom: Refusing symbolic link python -> /usr/bin/python3: ")
    assert not output.exists()
    assert plom_cli.main(["extract", "--links=any", archive, str(output)]) == 0
    assert os.readlink(output / "python") == "/usr/bin/python3"


def test_archives_without_a_tree_extract_as_before(tmp_path, output):
    layout = layout_of({"a": b"a", "b/c": b"c"})
    archive = tmp_path / "plain.plom"
    archive.write_bytes(layout.archive())
    plom.extract(str(archive), str(output), links="any", special_bits=True)
    assert {path: found[2] for path, found in snapshot(output).items()} == {
        "a": 0o644, "b": 0o755, "b/c": 0o644}


@pytest.mark.parametrize("call, error, message", [
    (lambda a, o: plom.extract(a, o, links="outside"), ValueError,
     "extract() argument 'links' must be 'inside' or 'any', got 'outside'"),
    (lambda a, o: plom.Archive(a).extract(o, links="ANY"), ValueError,
     "Archive.extract() argument 'links' must be 'inside' or 'any', got 'ANY'"),
    (lambda a, o: plom.Archive(a).extract(o, links=None), TypeError,
     "Archive.extract() argument 'links' must be str, not NoneType"),
    (lambda a, o: plom.Archive(a).extract(o, special_bits=1), TypeError,
     "Archive.extract() argument 'special_bits' must be bool, not int"),
    (lambda a, o: plom.Archive(a).extract(o, progress=print), TypeError,
     "Archive.extract() got an unexpected keyword argument 'progress'"),
], ids=["links", "Archive links", "Archive links type", "Archive special_bits", "Archive without progress"])
def test_option_values_refused_before_anything_is_written(tmp_path, output, call, error, message):
    archive = tree_archive(tmp_path, {"f": (b"f", 0o4755)})
    with pytest.raises(error) as refused:
        call(archive, str(output))
    assert str(refused.value) == message
    assert not output.exists()
    plom.Archive(archive).extract(str(output), links="any", special_bits=True)
    assert stat.S_IMODE(os.stat(output / "f").st_mode) == 0o4755
