"""The plom-stubs package, checked by mypy as a user's project would be: found for
the installed module, exact in names and types, and catching misuse; and
checked against the module itself, so that the two cannot drift apart."""

import ast
import inspect
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

import plom
import plom_cli

STUB = ast.parse((pathlib.Path(__file__).parents[2] / "python" / "plom-stubs" / "__init__.pyi").read_text())
# The module's classes; the stubs' TypedDicts only type the dicts it returns.
STUB_CLASSES = {node.name: node for node in STUB.body if isinstance(node, ast.ClassDef)
                and "TypedDict" not in [getattr(base, "id", None) for base in node.bases]}
STUB_FUNCTIONS = {node.name: node for node in STUB.body if isinstance(node, ast.FunctionDef)}
STUB_METHODS = {(cls.name, node.name): node for cls in STUB_CLASSES.values()
                for node in cls.body if isinstance(node, ast.FunctionDef)}
# What every struct sequence has, declared by typeshed's structseq that the stubs derive from.
STRUCT_SEQUENCE_ATTRIBUTES = {"n_fields", "n_sequence_fields", "n_unnamed_fields"}


def is_property(function):
    return "property" in [getattr(d, "id", None) for d in function.decorator_list]


def stub_parameters(function, drop_first):
    """(name, kind, default) of each parameter a stub's def declares; ... for a default
    the stub leaves out."""
    arguments = function.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    kinds = ([inspect.Parameter.POSITIONAL_ONLY] * len(arguments.posonlyargs)
             + [inspect.Parameter.POSITIONAL_OR_KEYWORD] * len(arguments.args))
    described = list(zip(positional, kinds, defaults))
    if arguments.vararg:
        described.append((arguments.vararg, inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.empty))
    described += [(argument, inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.empty if default is None else default)
                  for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults)]
    if arguments.kwarg:
        described.append((arguments.kwarg, inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty))
    if drop_first:
        described = described[1:]
    return [(argument.arg, kind, default if default is inspect.Parameter.empty else ast.literal_eval(default))
            for argument, kind, default in described]


def module_parameters(signature, drop_first):
    parameters = list(signature.parameters.values())
    if drop_first:
        parameters = parameters[1:]
    return [(p.name, p.kind, p.default) for p in parameters]


def test_stubs_declare_every_public_name_of_the_module_and_no_other():
    public = {name for name in dir(plom) if not name.startswith("_")}
    stub_public = {name for name in [*STUB_CLASSES, *STUB_FUNCTIONS] if not name.startswith("_")}
    assert stub_public == public
    stub_all = next(ast.literal_eval(node.value) for node in STUB.body
                    if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"])
    assert stub_all == plom.__all__
    # The private functions the stubs declare, for the command, are there too.
    assert [name for name in STUB_FUNCTIONS if not hasattr(plom, name)] == []
    for name, cls in STUB_CLASSES.items():
        attributes = {attribute for attribute in vars(getattr(plom, name))
                      if not attribute.startswith("_") and attribute not in STRUCT_SEQUENCE_ATTRIBUTES}
        declared = {method for (owner, method) in STUB_METHODS if owner == name and not method.startswith("_")}
        assert declared == attributes, name
        assert [method for (owner, method) in STUB_METHODS
                if owner == name and not hasattr(getattr(plom, name), method)] == [], name


def signature_cases():
    """Each stub def whose counterpart in the module has a signature that
    inspect can read (a builtin with __text_signature__)."""
    for name, function in STUB_FUNCTIONS.items():
        yield pytest.param(function, getattr(plom, name, None), False, False, id=name)
    for (owner, name), method in STUB_METHODS.items():
        if is_property(method):  # a field: no signature
            continue
        cls = getattr(plom, owner)
        # The stub's first parameter (self, cls) is the receiver. The module's
        # signature of a plain method names it too; that of a class method,
        # or of the class itself (its __new__), does not.
        is_class_method = "classmethod" in [getattr(d, "id", None) for d in method.decorator_list]
        counterpart = cls if name == "__new__" else getattr(cls, name, None)
        yield pytest.param(method, counterpart, True, name != "__new__" and not is_class_method,
                           id=f"{owner}.{name}")


@pytest.mark.parametrize("stub, counterpart, stub_receiver, module_receiver", list(signature_cases()))
def test_stub_signatures_match_the_module(stub, counterpart, stub_receiver, module_receiver):
    if getattr(counterpart, "__text_signature__", None) is None:
        pytest.skip("the module gives no signature to compare with")
    assert stub_parameters(stub, drop_first=stub_receiver) == module_parameters(inspect.signature(counterpart),
                                                                               drop_first=module_receiver)

def every_option(function):
    """Keyword arguments that give each keyword-only option of a module function
    the default its signature shows: the stubs must take every one, by name and type."""
    return ", ".join(f"{p.name}={p.default!r}" for p in inspect.signature(function).parameters.values()
                     if p.kind is inspect.Parameter.KEYWORD_ONLY)


USES_EVERYTHING = f'''
import plom

def use(directory: str, archive: str, output: str) -> tuple[bytes, int]:
    plom.pack(input_dir=directory, output=archive)
    plom.pack(directory, archive, {every_option(plom.pack)})
    data: bytes = plom.get(archive=archive, file_path="a.txt")
    entries = plom.list(archive=archive)
    size: int = entries[0]["size"]
    digest: str = entries[0]["sha256"]
    plom.extract(archive=archive, output_dir=output)
    plom.extract(archive, output, {every_option(plom.extract)})
    metadata = plom.info(archive=archive)
    ratio: float = metadata["ratio"]
    version: str = plom.__version__ + metadata["version"]
    record: plom.EntryInfo = plom.getinfo(archive=archive, path="a.txt")
    records: list[plom.EntryInfo] = plom.infolist(archive=archive)
    with plom.Archive(archive=archive) as reader:
        data += reader.get(file_path="a.txt")
        data += b"".join(reader.get_many(paths=["a.txt", "a.txt"]))
        data += b"".join(content for _, content in reader.iter_files(members=["a.txt"]))
        entries += reader.list()
        reader.extract(output_dir=output, members=["a.txt", "docs/**"])
        paths: list[str] = [path for path in reader if path in reader] * len(reader)
        damaged: list[str] = reader.verify(progress=lambda files, total, done, size: None)
        metadata.update(reader.info())
        records += [reader.getinfo(path="a.txt"), *reader.infolist()]
    fields: tuple[str, str, int, int, float | None, int | None, str | None, str | None, str | None] = (
        record.path, record.kind, record.size, record.mode, record.mtime, record.mtime_ns, record.target,
        record.sha256, record.hardlink)
    data += fields[0].encode() + records[0][0].encode()
    closed: bool = reader.__exit__(None, None, None)
    reader.close()
    return data + digest.encode() + version.encode(), len(entries) + len(metadata) + closed + size + int(ratio) + len(paths) + len(damaged)

def remote(url: str, path: str) -> bytes:
    with plom.Archive.from_url(url, anon=True) as reader, open(path, "rb") as f:
        with reader.open(path="a.txt") as stream:
            head: bytes = stream.read(10)
        return head + plom.Archive.from_file(f).get("a.txt")

def first(archive: str) -> bytes:
    # __exit__ never swallows an exception, so the with block is a way out of the function.
    with plom.Archive(archive) as reader:
        return reader.get("a.txt")
'''

# Each line is one misuse; mypy must report the error given beside it.
MISUSES = [
    ('plom.get("a.plom", 5)', 'Argument 2 to "get" has incompatible type "int"; expected "str"'),
    ('plom.pack(directory="d", output="o")', 'Unexpected keyword argument "directory" for "pack"'),
    ('plom.pack("d", "o", 19)', 'Too many positional arguments for "pack"'),
    ('plom.extract("a.plom", "out", progress=5)', 'Argument "progress" to "extract" has incompatible type "int"'),
    ('plom.pack("d", "o", progress=lambda done: None)', 'Argument "progress" to "pack" has incompatible type'),
    ('text: str = plom.get("a.plom", "x")',
     'Incompatible types in assignment (expression has type "bytes", variable has type "str")'),
    ('plom.Archive("a.plom").list(1)', 'Too many arguments for "list" of "Archive"'),
    ('class Mine(plom.Archive): pass', 'Cannot inherit from final class "Archive"'),
    ('plom.Archive.from_url(url="s3://b/a.plom")', 'Too few arguments for "from_url" of "Archive"'),
    ('plom.list("a.plom")[0]["sizes"]', 'TypedDict "_FileListing" has no key "sizes"'),
    ('plom.info("a.plom")["files"].upper()', '"int" has no attribute "upper"'),
    ('plom.getinfo("a.plom", "x").size = 1', 'Property "size" defined in "EntryInfo" is read-only'),
]


def test_mypy_finds_the_stubs_and_holds_callers_to_them(tmp_path):
    pytest.importorskip("mypy")
    if os.path.dirname(plom.__file__) != sysconfig.get_path("platlib"):
        pytest.skip("type checkers find the stubs of an installed plom (run from a build tree)")
    (tmp_path / "good.py").write_text(USES_EVERYTHING)
    (tmp_path / "bad.py").write_text("import plom\n" + "".join(f"{line}\n" for line, _ in MISUSES))
    # The command's module is a user of progress= as well.
    shutil.copy(plom_cli.__file__, tmp_path / "cli.py")
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                             "good.py", "bad.py", "cli.py"],
                            capture_output=True, text=True, cwd=tmp_path)
    reports = result.stdout.replace("builtins.", "").splitlines()  # older mypy names builtins in full
    assert not [line for line in reports if not line.startswith("bad.py:") and ": " in line
                and not line.startswith("Found ")], result.stdout
    for number, (_, message) in enumerate(MISUSES, start=2):
        assert any(line.startswith(f"bad.py:{number}: ") and message in line for line in reports), \
            f"{message}\n{result.stdout}"
