"""Whole trees packed with metadata=True and extracted, each judged by the
program that uses it where there is one: the venv's interpreter runs, `git
status` is clean, `make -q` says up to date, a program links against a
library through its version links."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

import plom

THREADS = ["1", "8"]
NS = 1_000_000_000


def run(*command, cwd=None, env=None):
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)


def program(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed")
    return path


def make_venv(root):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root / "v")], check=True)
    (site_packages,) = (root / "v" / "lib").glob("python*/site-packages")
    (site_packages / "packed_module.py").write_text("ANSWER = 42\n")

    def judge(out):
        # bin/python links to the interpreter by its absolute path.
        assert os.path.islink(out / "v" / "bin" / "python")
        done = run(str(out / "v" / "bin" / "python"), "-c", "import packed_module, sys; "
                   "print(packed_module.ANSWER, sys.prefix != sys.base_prefix)")
        assert done.stdout.split() == ["42", "True"], done.stderr
    return judge


def make_git_checkout(root):
    git = program("git")
    repo = root / "repo"
    repo.mkdir()
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@t", GIT_CONFIG_NOSYSTEM="1", HOME=str(root))
    (repo / "run.sh").write_text("#!/bin/sh\necho run\n")
    (repo / "run.sh").chmod(0o755)
    (repo / "README").write_text("read me\n")
    os.symlink("README", repo / "README.link")
    (repo / "empty" / "nested").mkdir(parents=True)
    for command in (["init", "-q"], ["add", "."], ["commit", "-q", "-m", "first"]):
        subprocess.run([git, *command], cwd=repo, env=env, check=True)

    def judge(out):
        status = run(git, "status", "--porcelain", cwd=out / "repo", env=env)
        assert status.returncode == 0 and status.stdout == "", status.stdout + status.stderr
        assert (out / "repo" / "empty" / "nested").is_dir()
        assert run(str(out / "repo" / "run.sh")).stdout == "run\n"
    return judge


def make_built_project(root):
    make = program("make")
    project = root / "project"
    project.mkdir()
    (project / "Makefile").write_text(textwrap.dedent("""\
        out.txt: in.txt
        \tcp in.txt out.txt
        """))
    (project / "in.txt").write_text("input\n")
    subprocess.run([make, "-s"], cwd=project, check=True)
    # Outputs newer than inputs by less than a second: times keep their fraction.
    os.utime(project / "in.txt", ns=(1_600_000_000 * NS + 100, 1_600_000_000 * NS + 100))
    os.utime(project / "Makefile", ns=(1_600_000_000 * NS, 1_600_000_000 * NS))
    os.utime(project / "out.txt", ns=(1_600_000_000 * NS + 500_000_000, 1_600_000_000 * NS + 500_000_000))

    def judge(out):
        assert run(make, "-q", cwd=out / "project").returncode == 0
    return judge


def make_library_links(root):
    cc = program("cc")
    lib = root / "lib"
    lib.mkdir()
    (root / "x.c").write_text("int x(void) { return 7; }\n")
    subprocess.run([cc, "-shared", "-fPIC", "-Wl,-soname,libx.so.1", "-o", str(lib / "libx.so.1.2.3"),
                    str(root / "x.c")], check=True)
    os.symlink("libx.so.1.2.3", lib / "libx.so.1")
    os.symlink("libx.so.1", lib / "libx.so")
    (root / "x.c").unlink()
    main = root.parent / "main.c"
    main.write_text("int x(void);\nint main(void) { return x(); }\n")

    def judge(out):
        program = out.parent / "program"
        subprocess.run([cc, str(main), "-L", str(out / "lib"), "-lx", "-o", str(program)], check=True)
        done = run(str(program), env=dict(os.environ, LD_LIBRARY_PATH=str(out / "lib")))
        assert done.returncode == 7, done.stderr
        assert os.readlink(out / "lib" / "libx.so") == "libx.so.1"
    return judge


MODES = {"private": 0o600, "group.txt": 0o640, "tool": 0o700, "frozen": 0o444, "setuid": 0o4755}


def make_modes_and_times(root):
    tree = root / "modes"
    tree.mkdir()
    for index, (name, mode) in enumerate(MODES.items()):
        (tree / name).write_text(name)
        (tree / name).chmod(mode)
        os.utime(tree / name, ns=(0, 1_234_567_890_123_456_789 + index))
    (tree / "shut").mkdir()
    (tree / "shut" / "inside").write_text("x")
    (tree / "shut").chmod(0o550)
    os.utime(tree / "shut", ns=(0, 1_000_000_000_987_654_321))

    def judge(out):
        for index, (name, mode) in enumerate(MODES.items()):
            status = os.stat(out / "modes" / name)
            # Set-uid comes back only when asked for.
            assert stat.S_IMODE(status.st_mode) == mode & 0o777, name
            assert status.st_mtime_ns == 1_234_567_890_123_456_789 + index
        shut = os.stat(out / "modes" / "shut")
        assert (stat.S_IMODE(shut.st_mode), shut.st_mtime_ns) == (0o550, 1_000_000_000_987_654_321)
    return judge


def make_hard_links(root):
    tree = root / "hard"
    tree.mkdir()
    (tree / "first").write_bytes(os.urandom(200_000))
    os.link(tree / "first", tree / "second")
    (tree / "sub").mkdir()
    os.link(tree / "first", tree / "sub" / "third")

    def judge(out):
        inodes = {os.stat(out / "hard" / name).st_ino for name in ("first", "second", "sub/third")}
        assert len(inodes) == 1 and os.stat(out / "hard" / "first").st_nlink == 3
        assert (out / "hard" / "second").read_bytes() == (root / "hard" / "first").read_bytes()
    return judge


TREES = {
    "venv": (make_venv, "any"),
    "git checkout": (make_git_checkout, "inside"),
    "make project": (make_built_project, "inside"),
    "library links": (make_library_links, "inside"),
    "modes and times": (make_modes_and_times, "inside"),
    "hard links": (make_hard_links, "inside"),
}


@pytest.mark.parametrize("threads", THREADS, ids=lambda t: f"{t} threads")
@pytest.mark.parametrize("name", TREES)
def test_tree_comes_back_whole(name, threads, tmp_path, monkeypatch):
    monkeypatch.setenv("PLOM_THREADS", threads)
    make, links = TREES[name]
    source = tmp_path / "source"
    source.mkdir()
    judge = make(source)
    plom.pack(str(source), str(tmp_path / "tree.plom"), metadata=True)
    out = tmp_path / "out"
    plom.extract(str(tmp_path / "tree.plom"), str(out), links=links)
    judge(out)


def test_venv_link_is_refused_unless_any(tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    make_venv(source)
    plom.pack(str(source), str(tmp_path / "venv.plom"), metadata=True)
    with pytest.raises(RuntimeError, match=r"v/bin/python.*links=\"any\""):
        plom.extract(str(tmp_path / "venv.plom"), str(tmp_path / "out"))


def test_a_link_left_by_an_earlier_extraction_is_never_written_through(tmp_path):
    """An older extraction left `d` a link out of the output; a newer tree has
    a directory `d` holding a file: nothing is written where the link leads."""
    outside = tmp_path / "work" / "outside"
    outside.mkdir(parents=True)
    old, new = tmp_path / "old", tmp_path / "new"
    old.mkdir()
    os.symlink("../outside", old / "d")
    (new / "d").mkdir(parents=True)
    (new / "d" / "f").write_text("new")
    for tree in (old, new):
        plom.pack(str(tree), str(tmp_path / f"{tree.name}.plom"), metadata=True)
    out = tmp_path / "work" / "out"
    out.mkdir(parents=True)
    plom.extract(str(tmp_path / "old.plom"), str(out), links="any")
    assert os.readlink(out / "d") == "../outside"
    with pytest.raises(RuntimeError, match="Refusing to extract unsafe path: d/f"):
        plom.extract(str(tmp_path / "new.plom"), str(out))
    assert list(outside.iterdir()) == []


def test_a_tree_extracted_again_over_itself_by_an_unprivileged_user(tmp_path):
    """Read-only files (git's objects are 0444) of an earlier extraction are
    replaced, not opened for writing, which their owner may not do."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the extraction as another user")
    source = tmp_path / "source"
    source.mkdir()
    (source / "frozen").write_bytes(b"old")
    (source / "frozen").chmod(0o444)
    # Beside pytest's own directory, which only root may enter.
    work = tempfile.mkdtemp(prefix="plom-unprivileged-")
    try:
        os.chmod(work, 0o777)
        plom.pack(str(source), os.path.join(work, "tree.plom"), metadata=True)
        os.chmod(os.path.join(work, "tree.plom"), 0o644)
        script = textwrap.dedent(f"""
            import os, plom
            os.setgid(65534)
            os.setuid(65534)
            for _ in range(2):
                plom.extract({work!r} + "/tree.plom", {work!r} + "/out")
            print(open({work!r} + "/out/frozen", "rb").read())
            """)
        done = run(sys.executable, "-c", script)
        assert done.stdout == "b'old'\n", done.stderr
    finally:
        shutil.rmtree(work)
