"""The fsspec file system of protocol "plom", tested as fsspec tests its archive
file systems: a table of archives (empty, a few nested files, thousands of
entries) over which every call must answer as fsspec's zip file system
answers over a zip of the same files, and read what was packed."""

import hashlib
import importlib.metadata
import io
import os
import pathlib
import pickle
import random
import subprocess
import sys
import zipfile

import pytest

import plom
from archive_builder import layout_of
from conftest import _damage_last_block

fsspec = pytest.importorskip("fsspec", reason="fsspec is not installed (plom-archive[remote])")
import plom_fsspec  # noqa: E402  (it needs fsspec)

ARCHIVES = {
    "empty": {},
    "nested": {
        "a": b"",
        "b": b"hello",
        "deeply/nested/path": b"stuff",
        "deeply/nested/other.txt": b"other stuff\n" * 10_000,
        "deeply/large.bin": random.Random(5).randbytes(3 * (1 << 20) + 17),
        "text/lines.csv": b"x,y\n1,2\n3,4\n",
    },
    "thousands": {f"d{i % 13}/e{i % 7}/f{i:04}.txt": f"file {i}\n".encode() * (i % 5)
                  for i in range(3000)},
}


@pytest.fixture(scope="module", autouse=True)
def plom_protocol():
    """The protocol as the installed package registers it, else (a build tree)
    registered here."""
    if "plom" not in fsspec.available_protocols():
        fsspec.register_implementation("plom", plom_fsspec.PlomFileSystem)


def pack(files, directory):
    tree = directory / "tree"
    tree.mkdir()
    for relative, content in files.items():
        path = tree / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    archive = directory / "packed.plom"
    plom.pack(str(tree), str(archive))
    return archive


@pytest.fixture(scope="module", params=list(ARCHIVES))
def scenario(request, tmp_path_factory):
    """(files, the plom file system, the zip file system of the same files)."""
    files = ARCHIVES[request.param]
    archive = pack(files, tmp_path_factory.mktemp(request.param))
    zipped = io.BytesIO()
    with zipfile.ZipFile(zipped, "w") as z:
        for relative, content in files.items():
            z.writestr(relative, content)
    zipped.seek(0)
    return files, fsspec.filesystem("plom", fo=str(archive)), fsspec.filesystem("zip", fo=zipped)


def directories(files):
    return {"/".join(path.split("/")[:depth]) for path in files for depth in range(1, path.count("/") + 1)}


def basic(info):
    return {key: info[key] for key in ("name", "size", "type")}


def test_listing_answers_as_the_zip_file_system(scenario):
    files, fs, zip_fs = scenario
    for directory in ["", *sorted(directories(files))]:
        assert [basic(i) for i in fs.ls(directory)] == [basic(i) for i in zip_fs.ls(directory)]
        assert fs.ls(directory, detail=False) == zip_fs.ls(directory, detail=False)
        assert fs.isdir(directory) and not fs.isfile(directory)
        if directory:
            assert basic(fs.info(directory)) == basic(zip_fs.info(directory))
    for path in files:
        assert basic(fs.info(path)) == basic(zip_fs.info(path)) == {"name": path, "size": len(files[path]),
                                                                    "type": "file"}
        assert fs.info(path)["sha256"] == hashlib.sha256(files[path]).hexdigest()
        assert fs.isfile(path) and not fs.isdir(path)
        assert fs.ls(path, detail=False) == [path]
    assert fs.find("") == zip_fs.find("") == sorted(files)
    assert fs.find("", withdirs=True) == zip_fs.find("", withdirs=True)
    assert fs.find("", maxdepth=2, withdirs=True) == zip_fs.find("", maxdepth=2, withdirs=True)
    assert list(fs.walk("")) == list(zip_fs.walk(""))
    for pattern in ["*", "**", "*/*", "**/*.txt", "deeply/**", "d1*/e[0-3]/*"]:
        assert fs.glob(pattern) == zip_fs.glob(pattern), pattern
    assert fs.du("") == sum(map(len, files.values()))
    for missing in ["missing", "b/c", "deeply/missing"]:
        assert not fs.exists(missing)
        with pytest.raises(FileNotFoundError):
            fs.info(missing)
        with pytest.raises(FileNotFoundError):
            fs.ls(missing)


def test_reads_give_what_was_packed(scenario):
    files, fs, _ = scenario
    for path, content in list(files.items())[:50]:
        assert fs.cat_file(path) == content
        assert fs.cat_file(path, start=1, end=-1) == content[1:-1]
        assert fs.cat_file(f"plom://{path}", start=-3) == content[-3:]
        with fs.open(path, "rb") as f:
            assert f.read(2) == content[:2]
            assert f.read() == content[2:]
        if path.endswith((".txt", ".csv")):
            with fs.open(path, "r", encoding="utf-8") as f:
                assert f.read() == content.decode()
    if files:  # fsspec's cat of no path at all fails, as it finds nothing
        assert fs.cat(list(files)) == files
    assert fs.cat("", recursive=True) == files
    assert fs.cat(["missing", *list(files)[:3]], on_error="omit") == {path: files[path] for path in list(files)[:3]}
    with pytest.raises(FileNotFoundError):
        fs.cat_file("missing")
    with pytest.raises(ValueError, match="read-only"):
        fs.open("new", "wb")
    if directories(files):
        with pytest.raises(IsADirectoryError):
            fs.cat_file(sorted(directories(files))[0])


def test_mapping_and_pickling(scenario):
    files, fs, _ = scenario
    mapping = fs.get_mapper("")
    assert dict(mapping) == files
    assert len(mapping) == len(files) and ("missing" in mapping) is False
    with pytest.raises(KeyError):
        mapping["missing"]
    if files:  # fsspec's getitems of no key at all fails, as it finds nothing
        assert mapping.getitems(list(files)[:20]) == {path: files[path] for path in list(files)[:20]}
    again = pickle.loads(pickle.dumps(fs))
    assert again.find("") == sorted(files) and again.cat("", recursive=True) == files


def test_a_damaged_file_raises_as_archive_reads_raise(tmp_path):
    files = ARCHIVES["nested"]
    damaged = _damage_last_block(pack(files, tmp_path), tmp_path / "damaged.plom")
    fs = fsspec.filesystem("plom", fo=str(damaged))
    with plom.Archive(str(damaged)) as archive:
        last = next(path for path in archive.list()[::-1] if path["size"])["path"]
        with pytest.raises(RuntimeError) as expected:
            archive.get(last)
    for read in (lambda: fs.cat_file(last), lambda: fs.open(last).read(), lambda: fs.cat(list(files))):
        with pytest.raises(RuntimeError) as raised:
            read()
        assert str(raised.value) == str(expected.value)


def test_a_tree_with_links_and_empty_directories(tmp_path):
    tree = tmp_path / "tree"
    (tree / "lib").mkdir(parents=True)
    (tree / "empty").mkdir()
    (tree / "lib" / "libx.so.1").write_bytes(b"library")
    (tree / "lib" / "libx.so").symlink_to("libx.so.1")
    archive = tmp_path / "tree.plom"
    plom.pack(str(tree), str(archive), metadata=True)
    fs = fsspec.filesystem("plom", fo=str(archive))
    assert fs.ls("", detail=False) == ["empty", "lib"]
    assert fs.ls("empty") == [] and fs.isdir("empty")
    link = fs.info("lib/libx.so")
    assert (link["type"], link["target"]) == ("link", "libx.so.1")
    assert fs.cat_file("lib/libx.so") == fs.cat_file("lib/libx.so", start=-7) == b"library"
    assert fs.info("lib/libx.so.1")["mode"] == os.stat(tree / "lib" / "libx.so.1").st_mode & 0o7777


def test_names_no_directory_can_hold_are_left_out(write_archive):
    fs = fsspec.filesystem("plom", fo=write_archive(layout_of(
        {"../up": b"1", "a//b": b"2", "./c": b"3", "ok/d": b"4"}).archive()))
    assert fs.find("", withdirs=True) == ["ok", "ok/d"]
    assert fs.cat_file("ok/d") == b"4"


@pytest.mark.parametrize("source", ["path", "pathlike", "file url", "file object", "chained"])
def test_local_sources(source, tmp_path):
    files = ARCHIVES["nested"]
    archive = pack(files, tmp_path)
    if source == "chained":
        with fsspec.open(f"plom://deeply/nested/path::{archive}", "rb") as f:
            assert f.read() == files["deeply/nested/path"]
        return
    fo = {"path": str(archive), "pathlike": archive, "file url": archive.as_uri(),
          "file object": io.BytesIO(archive.read_bytes())}[source]
    fs = fsspec.filesystem("plom", fo=fo)
    assert fs.cat(list(files)) == files


def test_over_http(nginx, sample_archive):
    url = nginx.url("sample.plom")
    pathlib.Path(nginx.root, "sample.plom").write_bytes(pathlib.Path(sample_archive).read_bytes())
    with plom.Archive(sample_archive) as archive:
        expected = {entry["path"]: archive.get(entry["path"]) for entry in archive.list()}
    fs = fsspec.filesystem("plom", fo=url)
    assert fs.cat(list(expected)) == expected
    with fsspec.open(f"plom://docs/readme.txt::{url}", "rt") as f:
        assert f.read() == expected["docs/readme.txt"].decode()
    assert pickle.loads(pickle.dumps(fs)).cat_file("a.txt") == expected["a.txt"]


def test_over_s3(s3, sample_archive):
    s3.upload(sample_archive, "py.plom")
    options = s3.storage_options
    with fsspec.open("plom://docs/readme.txt::s3://bucket/py.plom", "rb", s3=options) as f:
        assert f.read() == b"read me\n" * 100
    fs = fsspec.filesystem("plom", fo=s3.url("py.plom"), target_options=options)
    assert fs.cat_file("a.txt") == b"hello\n"


@pytest.mark.parametrize("served", [False, True])
def test_pandas_reads_csv(served, tmp_path, request):
    pandas = pytest.importorskip("pandas", reason="pandas is not installed")
    archive = pack(ARCHIVES["nested"], tmp_path)
    if served:
        nginx = request.getfixturevalue("nginx")
        pathlib.Path(nginx.root, "a.plom").write_bytes(archive.read_bytes())
        source = nginx.url("a.plom")
    else:
        source = str(archive)
    frame = pandas.read_csv(f"plom://text/lines.csv::{source}")
    assert frame.to_dict("list") == {"x": [1, 3], "y": [2, 4]}


def test_import_plom_leaves_fsspec_alone():
    child = subprocess.run([sys.executable, "-c", "import sys, plom; print('fsspec' in sys.modules)"],
                           capture_output=True, text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert child.stdout == "False\n", child.stderr


def test_the_installed_package_registers_the_protocol():
    if not importlib.metadata.packages_distributions().get("plom_fsspec"):
        pytest.skip("plom is not installed here (a build tree): the entry point is the wheel's")
    (entry,) = importlib.metadata.entry_points(group="fsspec.specs", name="plom")
    assert entry.load() is plom_fsspec.PlomFileSystem
    assert fsspec.get_filesystem_class("plom") is plom_fsspec.PlomFileSystem
