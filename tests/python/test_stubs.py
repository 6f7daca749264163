"""The plom-stubs package, checked by mypy as a user's project would be: found for
the installed module, exact in names and types, and catching misuse."""

import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import plom
import plom_cli

USES_EVERYTHING = '''
import plom

def use(directory: str, archive: str, output: str) -> tuple[bytes, int]:
    plom.pack(input_dir=directory, output=archive)
    plom.pack(directory, archive, level=19, dedup=True, sort=True, exclude=["*.pyc", "build/"])
    data: bytes = plom.get(archive=archive, file_path="a.txt")
    entries: list[dict[str, object]] = plom.list(archive=archive)
    plom.extract(archive=archive, output_dir=output)
    metadata: dict[str, object] = plom.info(archive=archive)
    with plom.Archive(archive=archive) as reader:
        data += reader.get(file_path="a.txt")
        entries += reader.list()
        reader.extract(output_dir=output)
        metadata.update(reader.info())
    closed: bool = reader.__exit__(None, None, None)
    return data, len(entries) + len(metadata) + closed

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
    ('text: str = plom.get("a.plom", "x")',
     'Incompatible types in assignment (expression has type "bytes", variable has type "str")'),
    ('plom.Archive("a.plom").list(1)', 'Too many arguments for "list" of "Archive"'),
    ('class Mine(plom.Archive): pass', 'Cannot inherit from final class "Archive"'),
    ('plom.Archive.from_url(url="s3://b/a.plom")', 'Too few arguments for "from_url" of "Archive"'),
    ('reveal_type(plom.list("a.plom"))',
     'Revealed type is "list[dict[str, object]]"'),
]


def test_mypy_finds_the_stubs_and_holds_callers_to_them(tmp_path):
    pytest.importorskip("mypy")
    if os.path.dirname(plom.__file__) != sysconfig.get_path("platlib"):
        pytest.skip("type checkers find the stubs of an installed plom (run from a build tree)")
    (tmp_path / "good.py").write_text(USES_EVERYTHING)
    (tmp_path / "bad.py").write_text("import plom\n" + "".join(f"{line}\n" for line, _ in MISUSES))
    # The command's module is a user of the private progress functions as well.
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
