"""The module as Python sees it: registration, signatures, argument binding,
text arguments and the shape of results."""

import gc
import importlib
import pathlib
import sys
import textwrap
import tomllib

import pytest

import plom
from archive_builder import layout_of
from conftest import SAMPLE_FILES

FUNCTIONS = [
    ("pack", "(input_dir, output, *, level=3, dedup=False, sort=False, exclude=(), metadata=False, random_access=False, progress=None)",
     "Pack a directory into an .plom archive."),
    ("get", "(archive, file_path)", "Get a single file from an archive as bytes."),
    ("list", "(archive)",
     'List all files in an archive. Returns a list of dicts with "path", "size", "sha256".'),
    ("extract", "(archive, output_dir, *, links='inside', special_bits=False, members=None, progress=None)",
     'Extract all files from an archive into output_dir.\n\n'
     'members: None for every entry, or a list of paths and glob patterns ("*" and "?"\n'
     'within a path component, "**" any number of directories); a directory brings\n'
     'everything below it. Each must name something, or nothing is written.'),
    ("info", "(archive)",
     'Get archive metadata. Returns a dict with "files", "blocks", "chunks",\n'
     '"chunk_size", "version", "created", "ratio", "total_size", "compressed_size".'),
    ("getinfo", "(archive, path)", "Get the EntryInfo of the file, directory or symbolic link stored under path."),
    ("infolist", "(archive)", "List every entry of an archive as EntryInfo: the files in stored order, then the\n"
                              "directories, then the symbolic links."),
]


def test_module_registers_its_names_in_order():
    assert plom.__all__ == ["pack", "get", "list", "extract", "info", "getinfo", "infolist", "Archive",
                            "EntryInfo", "Writer"]
    assert plom.__doc__ == ""
    assert plom.__name__ == "plom"


@pytest.mark.parametrize("name, signature, doc", FUNCTIONS)
def test_function_signature_and_docstring(name, signature, doc):
    function = getattr(plom, name)
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__name__ == name
    assert function.__text_signature__ == signature
    assert function.__doc__ == doc
    assert function.__self__ is plom
    assert function.__module__ == "plom"


def test_reimport_returns_the_same_module():
    del sys.modules["plom"]
    try:
        again = importlib.import_module("plom")
    finally:
        sys.modules["plom"] = plom
    assert again is plom
    assert importlib.reload(plom) is plom
    assert plom.__all__ == ["pack", "get", "list", "extract", "info", "getinfo", "infolist", "Archive",
                            "EntryInfo", "Writer"]


def test_import_from_a_sub_interpreter_fails(capfd):
    # _testcapi's sub-interpreter shares the main interpreter's lock on every
    # version, so plom's own check answers; from 3.12 on, an isolated one
    # refuses a single-phase module before its initialiser runs.
    testcapi = pytest.importorskip("_testcapi")
    build_dir = str(pathlib.Path(plom.__file__).parent)
    status = testcapi.run_in_subinterp(textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {build_dir!r})
        import plom
    """))
    assert status == -1
    # The sub-interpreter prints its traceback to the standard error stream.
    report = capfd.readouterr().err
    assert ("ImportError: plom does not support sub-interpreters: it can only be imported by "
            "the first interpreter that imported it") in report


BINDING_ERRORS = [
    (lambda: plom.get(),
     "get() missing 2 required positional arguments: 'archive' and 'file_path'"),
    (lambda: plom.list(), "list() missing 1 required positional argument: 'archive'"),
    (lambda: plom.extract("a.plom"),
     "extract() missing 1 required positional argument: 'output_dir'"),
    (lambda: plom.get(file_path="x"), "get() missing 1 required positional argument: 'archive'"),
    (lambda: plom.info("a.plom", "b"), "info() takes 1 positional arguments but 2 were given"),
    (lambda: plom.pack("d", "o", "x"), "pack() takes 2 positional arguments but 3 were given"),
    (lambda: plom.pack("d", "o", output="x"), "pack() got multiple values for argument 'output'"),
    (lambda: plom.get("a.plom", "x", archive="b"),
     "get() got multiple values for argument 'archive'"),
    (lambda: plom.get("a.plom", path="x"), "get() got an unexpected keyword argument 'path'"),
    # Keywords are taken in the order given: the unknown one is met first.
    (lambda: plom.list(bogus=1, archive="a.plom"),
     "list() got an unexpected keyword argument 'bogus'"),
    # Too many positional arguments is checked before any keyword.
    (lambda: plom.info("a", "b", bogus=1), "info() takes 1 positional arguments but 2 were given"),
    (lambda: plom.get(**{"\u00e4rchive": "a.plom", "file_path": "x"}),
     "get() got an unexpected keyword argument '\u00e4rchive'"),
    (lambda: plom.extract("a.plom", "out", print),
     "extract() takes 2 positional arguments but 3 were given"),
    (lambda: plom.extract("a.plom", progress=print),
     "extract() missing 1 required positional argument: 'output_dir'"),
    # Checked with the other arguments, before the archive is opened.
    (lambda: plom.extract("missing.plom", "out", progress=5),
     "argument 'progress': 'int' object is not callable"),
    (lambda: plom.pack("missing", "out.plom", progress="print"),
     "argument 'progress': 'str' object is not callable"),
    # The options in the order the signature shows them.
    (lambda: plom.pack("missing", "out.plom", progress=5, dedup=1), "pack() argument 'dedup' must be bool, not int"),
    (lambda: plom.extract("missing.plom", "out", progress=5, special_bits="yes", links=1),
     "extract() argument 'links' must be str, not int"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as failure:
        call()
    assert str(failure.value) == message


def test_arguments_bind_by_position_or_keyword(sample_archive):
    expected = SAMPLE_FILES["a.txt"]
    assert plom.get(sample_archive, "a.txt") == expected
    assert plom.get(sample_archive, file_path="a.txt") == expected
    assert plom.get(archive=sample_archive, file_path="a.txt") == expected
    assert plom.get(file_path="a.txt", archive=sample_archive) == expected


class Outer:
    class Inner:
        pass


REFUSED_TEXT = [
    (b"a.plom", "bytes"),
    (pathlib.Path("a.plom"), type(pathlib.Path()).__qualname__),
    (None, "NoneType"),
    (5, "int"),
    (Outer.Inner(), "Outer.Inner"),
]


@pytest.mark.parametrize("value, type_name", REFUSED_TEXT)
def test_text_arguments_must_be_str(value, type_name):
    with pytest.raises(TypeError) as failure:
        plom.list(value)
    assert str(failure.value) == (
        f"argument 'archive': '{type_name}' object cannot be converted to 'PyString'")


def test_wrong_second_argument_fails_before_the_archive_is_opened():
    with pytest.raises(TypeError) as failure:
        plom.get("missing.plom", 5)
    assert str(failure.value) == (
        "argument 'file_path': 'int' object cannot be converted to 'PyString'")


def test_no_file_is_touched_before_every_argument_converts(sample_tree, sample_archive, tmp_path):
    output = tmp_path / "out.plom"
    with pytest.raises(TypeError, match=r"^argument 'output': '\w*Path' object cannot be converted"):
        plom.pack(str(sample_tree), pathlib.Path(output))
    with pytest.raises(TypeError, match=r"^argument 'output_dir': '\w*Path' object cannot be converted"):
        plom.extract(sample_archive, pathlib.Path(tmp_path / "out"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sample.plom", "tree"]


def test_str_subclass_is_accepted(sample_archive):
    class Path(str):
        pass

    assert plom.get(Path(sample_archive), Path("a.txt")) == SAMPLE_FILES["a.txt"]


@pytest.mark.parametrize("call", [
    lambda archive: plom.list("\udc80" + archive),
    lambda archive: plom.get(archive, "\ud800.txt"),
])
def test_lone_surrogate_raises_the_interpreters_error(sample_archive, call):
    with pytest.raises(UnicodeEncodeError) as failure:
        call(sample_archive)
    assert failure.value.reason == "surrogates not allowed"


def test_pack_and_extract_return_none(sample_tree, tmp_path):
    archive = str(tmp_path / "x.plom")
    assert plom.pack(str(sample_tree), archive) is None
    assert plom.extract(archive, str(tmp_path / "out")) is None


def test_get_returns_each_file_whole(sample_archive):
    for path, content in SAMPLE_FILES.items():
        data = plom.get(sample_archive, path)
        assert type(data) is bytes
        assert data == content


def test_list_items_are_dicts_with_three_keys_in_order(sample_archive):
    listing = plom.list(sample_archive)
    assert type(listing) is list
    assert sorted(item["path"] for item in listing) == sorted(SAMPLE_FILES)
    for item in listing:
        assert list(item) == ["path", "size", "sha256"]
        assert type(item["path"]) is str and type(item["sha256"]) is str
        assert item["size"] == len(SAMPLE_FILES[item["path"]])


def test_info_keys_in_order_with_their_types(sample_archive):
    info = plom.info(sample_archive)
    assert list(info) == ["files", "blocks", "chunks", "chunk_size", "version", "created",
                          "ratio", "total_size", "compressed_size"]
    assert [type(value) for value in info.values()] == [int, int, int, int, str, int, float,
                                                        int, int]
    assert info["version"] == "0.1"
    assert info["files"] == len(SAMPLE_FILES)
    assert info["total_size"] == sum(map(len, SAMPLE_FILES.values()))
    assert info["compressed_size"] == pathlib.Path(sample_archive).stat().st_size


def test_sizes_beyond_the_signed_range_stay_positive(write_archive):
    layout = layout_of({"huge": b""})
    layout.files[0].size = 2**64 - 1
    archive = write_archive(layout.archive())
    assert plom.list(archive)[0]["size"] == 2**64 - 1
    assert plom.info(archive)["total_size"] == 2**64 - 1


def test_calls_leave_no_python_objects_behind(sample_archive):
    """A reference leaked on any path, success or failure, shows up as
    allocated blocks growing with the number of calls."""
    archive = plom.Archive(sample_archive)
    calls = [
        lambda: plom.get(sample_archive, "docs/readme.txt"),
        lambda: plom.list(sample_archive),
        lambda: plom.info(sample_archive),
        lambda: plom.get(),
        lambda: plom.get(sample_archive, path="x"),
        lambda: plom.get(sample_archive, b"x"),
        lambda: plom.get(sample_archive, "\udc80"),
        lambda: plom.list("missing.plom"),
        lambda: plom.get(sample_archive, "nope"),
        lambda: archive.get("docs/readme.txt"),
        lambda: archive.list(),
        lambda: archive.info(),
        lambda: repr(archive),
        lambda: plom.Archive(sample_archive).__exit__(),
        lambda: plom.Archive(),
    ]

    def run(call, times):
        for _ in range(times):
            try:
                call()
            except (TypeError, RuntimeError, UnicodeEncodeError):
                pass

    for call in calls:
        # The interpreter's own caches (3.12's free lists of tuples among
        # them) fill over the first calls, several hundred blocks over the
        # first few hundred opens, then stay.
        run(call, 1000)
        gc.collect()
        before = sys.getallocatedblocks()
        run(call, 300)
        gc.collect()
        assert sys.getallocatedblocks() - before < 30


def test_version_is_the_distributions():
    project = tomllib.loads((pathlib.Path(__file__).parents[2] / "pyproject.toml").read_text())["project"]
    assert plom.__version__ == project["version"]
