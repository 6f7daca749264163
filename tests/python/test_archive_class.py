"""plom.Archive: the persistent reader, its type, its life from open to
closed, and agreement with the module functions."""

import filecmp
import gc
import os
import pathlib
import shutil
import sys
import weakref

import pytest

import plom
from conftest import SAMPLE_FILES

Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14

METHODS = [
    ("__enter__", "($self)", None),
    ("__exit__", "($self, _exc_type=None, _exc_val=None, _exc_tb=None)", None),
    ("get", "($self, file_path)", "Get a single file as bytes."),
    ("list", "($self)", "List all files. Returns list of dicts."),
    ("extract", "($self, output_dir, *, links='inside', special_bits=False, members=None)",
     "Extract all files to output_dir, or the entries members names (see plom.extract)."),
    ("info", "($self)", "Get archive info as a dict."),
    ("getinfo", "($self, path)", "Get the EntryInfo of the file, directory or symbolic link stored under path."),
    ("infolist", "($self)", "List every entry as EntryInfo: the files in stored order, then the directories,\n"
                            "then the symbolic links."),
    ("close", "($self)", "Close the archive, as leaving a with block does; closing again does nothing."),
]


def test_type_identity_and_docstring():
    assert plom.Archive.__name__ == "Archive"
    assert plom.Archive.__qualname__ == "Archive"
    assert plom.Archive.__module__ == "builtins"
    assert repr(plom.Archive) == "<class 'builtins.Archive'>"
    assert plom.Archive.__bases__ == (object,)
    assert plom.Archive.__text_signature__ == "(archive, *, cache_size=None)"
    assert plom.Archive.__doc__ == (
        "Persistent archive reader that keeps the manifest and mmap cached.\n"
        "Use as a context manager for multiple operations.")


def test_methods_in_order_with_signatures():
    defined = [name for name in vars(plom.Archive) if name in dict((m[0], m) for m in METHODS)]
    assert defined == [name for name, _, _ in METHODS]
    for name, signature, doc in METHODS:
        method = getattr(plom.Archive, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ == doc


def test_type_is_closed_to_extension(sample_archive):
    assert not plom.Archive.__flags__ & Py_TPFLAGS_BASETYPE
    assert not plom.Archive.__flags__ & Py_TPFLAGS_HAVE_GC
    with pytest.raises(TypeError, match=r"^type 'builtins\.Archive' is not an acceptable base type$"):
        class Derived(plom.Archive):
            pass
    archive = plom.Archive(sample_archive)
    assert not hasattr(archive, "__dict__")
    with pytest.raises(AttributeError):
        archive.x = 1
    # Weak references, for the table of open Archives that unpickling looks in.
    assert weakref.ref(archive)() is archive
    assert not gc.is_tracked(archive)


CONSTRUCTOR_ERRORS = [
    ((), {}, "Archive.__new__() missing 1 required positional argument: 'archive'"),
    (("a.plom", "b"), {}, "Archive.__new__() takes 1 positional arguments but 2 were given"),
    (("a.plom",), {"archive": "b"}, "Archive.__new__() got multiple values for argument 'archive'"),
    ((), {"path": "a.plom"}, "Archive.__new__() got an unexpected keyword argument 'path'"),
    ((b"a.plom",), {},
     "argument 'archive': 'bytes' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("args, kwargs, message", CONSTRUCTOR_ERRORS)
def test_constructor_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as failure:
        plom.Archive(*args, **kwargs)
    assert str(failure.value) == message


def test_constructor_takes_archive_by_keyword(sample_archive):
    assert plom.Archive(archive=sample_archive).get("a.txt") == SAMPLE_FILES["a.txt"]


@pytest.mark.parametrize("name", ["plain.plom", "it's.plom", "back\\slash.plom"])
def test_repr_shows_the_path_verbatim(sample_archive, tmp_path, name):
    path = str(tmp_path / name)
    shutil.copy(sample_archive, path)
    archive = plom.Archive(path)
    assert repr(archive) == f"Archive('{path}', open)"
    archive.__exit__()
    assert repr(archive) == f"Archive('{path}', closed)"


def test_with_block_binds_the_object_and_closes_it(sample_archive):
    archive = plom.Archive(sample_archive)
    with archive as bound:
        assert bound is archive
        assert bound.get("a.txt") == SAMPLE_FILES["a.txt"]
    assert repr(archive).endswith(", closed)")
    with pytest.raises(RuntimeError) as failure:
        archive.list()
    assert str(failure.value) == "Archive is closed"


def test_exception_in_with_block_propagates_after_closing(sample_archive):
    with pytest.raises(KeyError) as failure:
        with plom.Archive(sample_archive) as archive:
            raise KeyError("inner")
    assert failure.value.args == ("inner",)
    assert repr(archive).endswith(", closed)")


def test_exit_is_repeatable_and_always_false(sample_archive):
    archive = plom.Archive(sample_archive)
    assert archive.__exit__() is False
    assert archive.__exit__(None, None, None) is False
    assert archive.__exit__(_exc_tb=None, _exc_type=ValueError) is False


def test_enter_on_a_closed_object_returns_it(sample_archive):
    archive = plom.Archive(sample_archive)
    archive.__exit__()
    assert archive.__enter__() is archive


EXIT_ERRORS = [
    ((1, 2, 3, 4), {},
     "Archive.__exit__() takes from 0 to 3 positional arguments but 4 were given"),
    ((None,), {"_exc_type": None},
     "Archive.__exit__() got multiple values for argument '_exc_type'"),
    ((), {"exc_type": None}, "Archive.__exit__() got an unexpected keyword argument 'exc_type'"),
]


@pytest.mark.parametrize("args, kwargs, message", EXIT_ERRORS)
def test_exit_binding_errors_leave_the_object_open(sample_archive, args, kwargs, message):
    archive = plom.Archive(sample_archive)
    with pytest.raises(TypeError) as failure:
        archive.__exit__(*args, **kwargs)
    assert str(failure.value) == message
    assert repr(archive).endswith(", open)")


@pytest.mark.parametrize("call", [
    lambda archive, tmp: archive.get("a.txt"),
    lambda archive, tmp: archive.list(),
    lambda archive, tmp: archive.extract(str(tmp / "out")),
    lambda archive, tmp: archive.info(),
    lambda archive, tmp: len(archive),
    lambda archive, tmp: "a.txt" in archive,
    lambda archive, tmp: iter(archive),
], ids=["get", "list", "extract", "info", "len", "in", "iter"])
def test_reading_a_closed_object_fails(sample_archive, tmp_path, call):
    archive = plom.Archive(sample_archive)
    archive.__exit__()
    with pytest.raises(RuntimeError) as failure:
        call(archive, tmp_path)
    assert str(failure.value) == "Archive is closed"
    assert not (tmp_path / "out").exists()


ARGUMENT_ERRORS_WHEN_CLOSED = [
    (lambda archive: archive.get(5),
     "argument 'file_path': 'int' object cannot be converted to 'PyString'"),
    (lambda archive: archive.extract(None),
     "argument 'output_dir': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda archive: archive.get(),
     "Archive.get() missing 1 required positional argument: 'file_path'"),
    (lambda archive: archive.extract("a", "b"),
     "Archive.extract() takes 1 positional arguments but 2 were given"),
    (lambda archive: archive.get(path="x"),
     "Archive.get() got an unexpected keyword argument 'path'"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS_WHEN_CLOSED)
def test_argument_errors_come_before_the_closed_state(sample_archive, call, message):
    archive = plom.Archive(sample_archive)
    archive.__exit__()
    with pytest.raises(TypeError) as failure:
        call(archive)
    assert str(failure.value) == message


def test_container_of_the_stored_files_as_list_gives_them(sample_archive, tmp_path):
    with plom.Archive(sample_archive) as archive:
        listed = [entry["path"] for entry in archive.list()]
        assert list(archive) == listed
        assert len(archive) == len(listed)
        assert all(path in archive for path in listed)
        for absent in ["missing", "a.txt/", 5, None, b"a.txt", "\udcff"]:
            assert absent not in archive
    (tmp_path / "nothing").mkdir()
    plom.pack(str(tmp_path / "nothing"), str(tmp_path / "empty.plom"))
    empty = plom.Archive(str(tmp_path / "empty.plom"))
    assert (len(empty), list(empty), bool(empty)) == (0, [], False)


def test_close_is_what_leaving_a_with_block_does(sample_archive):
    archive = plom.Archive(sample_archive)
    assert archive.close() is None
    assert repr(archive).endswith(", closed)")
    archive.close()
    with pytest.raises(TypeError):
        archive.close(1)


def test_methods_without_arguments_refuse_them(sample_archive):
    archive = plom.Archive(sample_archive)
    for method in (archive.list, archive.info, archive.__enter__):
        with pytest.raises(TypeError) as failure:
            method(1)
        assert str(failure.value) == f"Archive.{method.__name__}() takes no arguments (1 given)"


def test_methods_answer_exactly_as_the_functions(sample_archive, tmp_path):
    with plom.Archive(sample_archive) as archive:
        for path in SAMPLE_FILES:
            assert archive.get(path) == plom.get(sample_archive, path)
        assert archive.list() == plom.list(sample_archive)
        assert archive.info() == plom.info(sample_archive)
        assert archive.extract(str(tmp_path / "by-method")) is None
    plom.extract(sample_archive, str(tmp_path / "by-function"))
    comparison = filecmp.dircmp(tmp_path / "by-method", tmp_path / "by-function")
    assert comparison.left_list == comparison.right_list
    for path, content in SAMPLE_FILES.items():
        assert (tmp_path / "by-method" / path).read_bytes() == content


def test_failed_read_leaves_the_object_usable(sample_archive):
    archive = plom.Archive(sample_archive)
    with pytest.raises(RuntimeError) as failure:
        archive.get("nope.txt")
    assert str(failure.value) == "File not found in archive: nope.txt"
    assert archive.get("a.txt") == SAMPLE_FILES["a.txt"]
    # The borrow taken by the failed call was given back.
    assert archive.__exit__() is False


def test_repeated_reads_through_the_kept_blocks(sample_archive):
    archive = plom.Archive(sample_archive)
    for _ in range(3):
        for path, content in SAMPLE_FILES.items():
            assert archive.get(path) == content


def test_info_looks_the_size_up_again_on_every_call(sample_archive):
    archive = plom.Archive(sample_archive)
    before = archive.info()
    with open(sample_archive, "ab") as file:
        file.write(b"\0" * 1000)
    after = archive.info()
    assert after["compressed_size"] == before["compressed_size"] + 1000
    assert {**after, "compressed_size": 0, "ratio": 0} == {**before, "compressed_size": 0,
                                                           "ratio": 0}


@pytest.mark.skipif(sys.platform == "win32", reason="an open file cannot be deleted there")
def test_deleted_file_fails_info_alone(sample_archive):
    archive = plom.Archive(sample_archive)
    os.remove(sample_archive)
    with pytest.raises(RuntimeError) as failure:
        archive.info()
    assert str(failure.value) == "No such file or directory (os error 2)"
    assert len(archive.list()) == len(SAMPLE_FILES)
    assert archive.get("a.txt") == SAMPLE_FILES["a.txt"]


def test_relative_path_after_changing_directory(sample_archive, tmp_path, monkeypatch):
    monkeypatch.chdir(pathlib.Path(sample_archive).parent)
    archive = plom.Archive("sample.plom")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)

    assert archive.get("a.txt") == SAMPLE_FILES["a.txt"]
    assert len(archive.list()) == len(SAMPLE_FILES)
    archive.extract("out")
    assert (elsewhere / "out" / "a.txt").read_bytes() == SAMPLE_FILES["a.txt"]
    with pytest.raises(RuntimeError) as failure:
        archive.info()
    assert str(failure.value) == "No such file or directory (os error 2)"
    # The stored path now names another file, and info reports its size.
    (elsewhere / "sample.plom").write_bytes(b"x" * 12345)
    assert archive.info()["compressed_size"] == 12345
    assert repr(archive) == "Archive('sample.plom', open)"


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc/self/maps")
def test_closing_releases_the_mapping(sample_archive):
    def mapped():
        with open("/proc/self/maps") as maps:
            return sample_archive in maps.read()

    archive = plom.Archive(sample_archive)
    assert mapped()
    archive.__exit__()
    assert not mapped()
    plom.Archive(sample_archive)  # dropped at once
    assert not mapped()


def test_closing_during_a_reading_call_is_refused(sample_archive, long_file):
    """A collection that starts inside a reading call runs Python code in the
    middle of it; closing the object from there must be refused."""
    # Up to 3.11 the interpreter collects as soon as a call makes enough
    # tracked objects (list() makes a dict per file); from 3.12 on it only
    # schedules the collection, which a call runs where it checks for signals
    # (a long get does every 50 ms).
    collects_on_allocation = sys.version_info < (3, 12)
    archive = plom.Archive(sample_archive if collects_on_allocation else str(long_file.archive))
    outcomes = []

    def on_collection(phase, info):
        # Only automatic young collections: the collect() below is a full one.
        if phase != "start" or info["generation"] != 0 or outcomes:
            return
        try:
            archive.__exit__()
            outcomes.append("closed")
        except RuntimeError as error:
            outcomes.append(str(error))

    threshold = gc.get_threshold()
    gc.callbacks.append(on_collection)
    try:
        gc.collect()
        gc.set_threshold(1)
        if collects_on_allocation:
            result_size = len(archive.list())
        else:
            # The argument tuple made from the list schedules the collection,
            # with no check of pending work before the call starts.
            result_size = len(archive.get(*["big.txt"]))
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(on_collection)
    assert outcomes == ["Already borrowed"]
    assert result_size == (len(SAMPLE_FILES) if collects_on_allocation else long_file.total_size)
    assert archive.__exit__() is False


@pytest.mark.parametrize("cache_size", [0, 5, 1 << 30, 1 << 40, None])
def test_any_cache_size_reads_what_the_default_reads(sample_archive, cache_size):
    with plom.Archive(sample_archive) as default, plom.Archive(sample_archive, cache_size=cache_size) as sized:
        paths = [entry["path"] for entry in default.list()]
        assert [sized.get(path) for path in paths * 2] == [default.get(path) for path in paths * 2]
        assert dict(sized.iter_files()) == dict(default.iter_files())


@pytest.mark.parametrize("cache_size, error, message", [
    (-1, ValueError, "Archive() argument 'cache_size' must be between 0 and 1099511627776, got -1"),
    ((1 << 40) + 1, ValueError, "Archive() argument 'cache_size' must be between 0 and 1099511627776, got 1099511627777"),
    (1 << 70, ValueError, "Archive() argument 'cache_size' must be between 0 and 1099511627776, got 1180591620717411303424"),
    (True, TypeError, "Archive() argument 'cache_size' must be int or None, not bool"),
    ("32", TypeError, "Archive() argument 'cache_size' must be int or None, not str"),
])
def test_a_cache_size_outside_its_range_is_refused(sample_archive, cache_size, error, message):
    with pytest.raises(error) as refused:
        plom.Archive(sample_archive, cache_size=cache_size)
    assert str(refused.value) == message
