"""plom mount: an archive as a read-only FUSE file system, run as a user runs it
(the command in a child process), read with ordinary file calls. Skipped
where there is no FUSE (no /dev/fuse or no fusermount3)."""

import errno
import hashlib
import os
import pwd
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import pytest

import plom
from archive_builder import layout_of
from conftest import SAMPLE_FILES
from test_tree_readers import CONTENTS, DIRECTORIES, LINKS, T1, T2, T3, tree_archive

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="FUSE mounts are tested on Linux only"),
    pytest.mark.skipif(not os.path.exists("/dev/fuse"), reason="no /dev/fuse: FUSE is not available here"),
    pytest.mark.skipif(shutil.which("fusermount3") is None, reason="fusermount3 is not installed (Debian: fuse3)"),
]

COMMAND = [sys.executable, "-m", "plom_cli"]
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "PYTHONUTF8": "1"}
MIB = 1 << 20
LARGE = random.Random(11).randbytes(5 * MIB) + b"compressible tail\n" * 200_000  # streamed, not read whole


def plom_command(*args):
    return subprocess.run([*COMMAND, *args], capture_output=True, env=ENV, stdin=subprocess.DEVNULL, timeout=60)


def wait_until(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Mount:
    """`plom mount ARCHIVE MOUNTPOINT` in the foreground, in a child process."""

    def __init__(self, archive, mountpoint):
        self.mountpoint = str(mountpoint)
        self.process = subprocess.Popen([*COMMAND, "mount", str(archive), self.mountpoint], env=ENV,
                                        stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until(lambda: os.path.ismount(self.mountpoint) or self.process.poll() is not None, "the mount")
        if not os.path.ismount(self.mountpoint):
            error = self.process.stderr.read().decode(errors="replace").strip()
            # A sandbox may have /dev/fuse and still refuse every mount.
            if "Operation not permitted" in error or "Permission denied" in error:
                pytest.skip(f"this system refuses FUSE mounts: {error}")
            raise AssertionError(error)

    def end(self, how=None):
        """Unmounts (with `plom unmount`, or by sending signal `how`); the exit status."""
        if how is None:
            assert plom_command("unmount", self.mountpoint).returncode == 0
        else:
            self.process.send_signal(how)
        status = self.process.wait(timeout=30)
        assert not os.path.ismount(self.mountpoint)
        return status

    def close(self):
        if self.process.poll() is None:
            subprocess.run(["fusermount3", "-u", self.mountpoint], stderr=subprocess.DEVNULL)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def mount(tmp_path):
    """mount(archive) -> a Mount on a fresh directory, ended after the test."""
    mounts = []

    def start(archive):
        mountpoint = tmp_path / f"mounted{len(mounts)}"
        mountpoint.mkdir()
        mounts.append(Mount(archive, mountpoint))
        return mounts[-1]

    yield start
    for each in mounts:
        each.close()


@pytest.fixture
def tree(sample_tree):
    """The sample tree with an executable, a large file and an empty directory's sibling."""
    (sample_tree / "bin").mkdir()
    (sample_tree / "bin" / "run.sh").write_bytes(b"#!/bin/sh\necho hi\n")
    os.chmod(sample_tree / "bin" / "run.sh", 0o755)
    (sample_tree / "docs" / "large.bin").write_bytes(LARGE)
    return sample_tree


def snapshot(root):
    """{relative path: (kind, mode bits, content)} of everything below root."""
    found = {}
    for directory, directories, files in os.walk(root):
        for name in directories + files:
            path = os.path.join(directory, name)
            status = os.lstat(path)
            kind = "dir" if stat.S_ISDIR(status.st_mode) else "file"
            content = None
            if kind == "file":
                with open(path, "rb") as f:
                    content = f.read()
                assert status.st_size == len(content)
            found[os.path.relpath(path, root)] = (kind, stat.S_IMODE(status.st_mode) & 0o111, content)
    return found


def test_the_mount_shows_every_file_mode_and_byte_of_the_tree(tree, tmp_path, mount):
    archive = tmp_path / "tree.plom"
    plom.pack(str(tree), str(archive))
    mounted = mount(archive)
    assert snapshot(mounted.mountpoint) == snapshot(tree)
    created = plom.info(str(archive))["created"]
    assert os.stat(os.path.join(mounted.mountpoint, "docs", "large.bin")).st_mtime == created
    with pytest.raises(OSError) as refused:
        open(os.path.join(mounted.mountpoint, "a.txt"), "r+b")
    assert refused.value.errno in (errno.EROFS, errno.EACCES)
    with pytest.raises(FileNotFoundError):
        os.stat(os.path.join(mounted.mountpoint, "missing"))
    assert mounted.end() == 0


def test_a_random_access_archive_mounts_as_any_other(tree, tmp_path, mount):
    """The mount reads its blocks whole, checked against their CRC-32: a block
    of frames reads as one."""
    for i in range(200):
        (tree / "many" / f"{i:03}.txt").parent.mkdir(exist_ok=True)
        (tree / "many" / f"{i:03}.txt").write_bytes(b"line %d of many\n" % i * (i * 7))
    archive = tmp_path / "random-access.plom"
    plom.pack(str(tree), str(archive), random_access=True)
    mounted = mount(archive)
    assert snapshot(mounted.mountpoint) == snapshot(tree)
    assert mounted.end() == 0


def test_the_mount_shows_the_recorded_tree(tmp_path, mount):
    root = mount(tree_archive(tmp_path / "tree.plom")).mountpoint

    def at(path):
        return os.path.join(root, path)

    top = ["bin", "lib", "empty", "secret", *[path for path, _, _ in LINKS if "/" not in path]]
    assert sorted(os.listdir(root)) == sorted(top)
    assert os.listdir(at("empty")) == []
    # Links as recorded, never resolved by the mount; the kernel follows them.
    for path, target, _ in LINKS:
        assert stat.S_ISLNK(os.lstat(at(path)).st_mode)
        assert os.readlink(at(path)) == target
    with open(at("lib/libx.so"), "rb") as f:
        assert f.read() == CONTENTS["lib/libx.so.1.2"]
    recorded = {"bin/tool": (0o4755, T1), "lib/libx.so.1.2": (0o644, T2), "secret": (0o600, T3),
                **{path: (mode, mtime_ns) for path, mode, mtime_ns in DIRECTORIES},
                **{path: (0o777, mtime_ns) for path, _, mtime_ns in LINKS}}
    shown = {path: (stat.S_IMODE(os.lstat(at(path)).st_mode), os.lstat(at(path)).st_mtime_ns) for path in recorded}
    assert shown == recorded
    first, copy = os.stat(at("lib/libx.so.1.2")), os.stat(at("lib/copy.so"))
    assert (first.st_ino, first.st_nlink) == (copy.st_ino, 2)
    assert os.stat(at("secret")).st_nlink == 1


def test_random_offsets_of_a_large_file_and_four_processes_at_once(tree, tmp_path, mount):
    archive = tmp_path / "tree.plom"
    plom.pack(str(tree), str(archive))
    mounted = mount(archive)
    large = os.path.join(mounted.mountpoint, "docs", "large.bin")
    rng = random.Random(5)
    descriptor = os.open(large, os.O_RDONLY)
    try:
        for _ in range(200):
            offset, length = rng.randrange(len(LARGE) + 10), rng.choice([1, 4096, 70_000, 300_000])
            assert os.pread(descriptor, length, offset) == LARGE[offset:offset + length]
    finally:
        os.close(descriptor)
    entries = plom.list(str(archive)) * 4
    with ProcessPoolExecutor(4) as pool:
        digests = list(pool.map(file_sha256, [os.path.join(mounted.mountpoint, e["path"]) for e in entries]))
    assert digests == [e["sha256"] for e in entries]


def file_sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_a_damaged_member_reads_as_eio_from_then_on(tmp_path, mount):
    small, large = random.Random(1).randbytes(30_000), random.Random(2).randbytes(6 * MIB)
    root = tmp_path / "tree"
    root.mkdir()
    for name, content in {"small.bin": small, "large.bin": large, "intact.txt": b"fine\n"}.items():
        (root / name).write_bytes(content)
    archive = tmp_path / "damaged.plom"
    plom.pack(str(root), str(archive))
    data = bytearray(archive.read_bytes())
    for content in (small, large):  # random bytes are stored as they are
        data[data.index(content[-4096:]) + 100] ^= 0xFF
    archive.write_bytes(data)
    mounted = mount(archive)
    for name in ("small.bin", "large.bin"):
        path = os.path.join(mounted.mountpoint, name)
        with open(path, "rb") as f:
            if name == "large.bin":
                assert f.read(MIB) == large[:MIB]  # before the end, nothing is known yet
            with pytest.raises(OSError) as failed:
                f.read()
            assert failed.value.errno == errno.EIO
        with open(path, "rb") as f, pytest.raises(OSError) as again:  # even what read well before
            f.read(10)
        assert again.value.errno == errno.EIO
    cat = subprocess.run(["cat", os.path.join(mounted.mountpoint, "large.bin")], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    assert cat.returncode != 0 and "Input/output error" in cat.stderr
    with open(os.path.join(mounted.mountpoint, "intact.txt"), "rb") as f:
        assert f.read() == b"fine\n"


def cat_of(path):
    return subprocess.run(["cat", path], capture_output=True, timeout=60)


@pytest.mark.parametrize("recorded", [5 * MIB, 6 * MIB], ids=["size recorded short", "size recorded right"])
def test_cat_of_a_damaged_member_fails_whatever_size_it_records(tmp_path, write_archive, mount, recorded):
    # One byte flipped in the first 5 MiB; the block's CRC-32 is that of the
    # damaged bytes, the digest that of the intact ones.
    intact = random.Random(3).randbytes(6 * MIB)
    damaged = bytearray(intact)
    damaged[MIB + 5] ^= 0x01
    layout = layout_of({"member.bin": bytes(damaged)})
    layout.files[0].sha256 = hashlib.sha256(intact).hexdigest()
    layout.files[0].size = recorded
    mounted = mount(write_archive(layout.archive()))
    cat = cat_of(os.path.join(mounted.mountpoint, "member.bin"))
    assert cat.returncode != 0 and b"Input/output error" in cat.stderr


def test_an_archive_rewritten_in_place_serves_its_old_bytes_or_eio(tmp_path, mount):
    contents = {name: random.Random(seed).randbytes(2 * MIB) for name, seed in (("old", 4), ("new", 5))}
    for name, content in contents.items():
        (tmp_path / name).mkdir()
        (tmp_path / name / "member.bin").write_bytes(content)
        plom.pack(str(tmp_path / name), str(tmp_path / f"{name}.plom"))
    mounted = mount(tmp_path / "old.plom")
    member = os.path.join(mounted.mountpoint, "member.bin")
    with open(member, "rb") as f:
        assert f.read(4096) == contents["old"][:4096]  # which checks it whole
    subprocess.run(["cp", str(tmp_path / "new.plom"), str(tmp_path / "old.plom")], check=True)
    cat = cat_of(member)
    if cat.returncode == 0:
        assert cat.stdout == contents["old"]
    else:
        assert b"Input/output error" in cat.stderr


@pytest.mark.parametrize("stop, status", [(signal.SIGINT, 130), (signal.SIGTERM, 0)])
def test_a_signal_unmounts_and_ends_the_command(sample_archive, mount, stop, status):
    mounted = mount(sample_archive)
    assert os.listdir(mounted.mountpoint)
    assert mounted.end(stop) == status


def test_background_returns_once_mounted_and_unmount_ends_it(sample_archive, tmp_path):
    mountpoint = tmp_path / "mounted"
    mountpoint.mkdir()
    started = plom_command("mount", "--background", sample_archive, str(mountpoint))
    try:
        assert (started.returncode, started.stderr) == (0, b"")
        assert os.path.ismount(mountpoint)
        assert (mountpoint / "docs" / "readme.txt").read_bytes() == SAMPLE_FILES["docs/readme.txt"]
    finally:
        ended = plom_command("unmount", str(mountpoint))
    assert ended.returncode == 0
    assert not os.path.ismount(mountpoint)
    gone = plom_command("unmount", str(mountpoint))
    assert gone.returncode == 1 and gone.stderr.startswith(b"plom: ")


FORK_WHILE_SERVING = '''
import os, subprocess, sys, threading
import plom

archive, first, second = sys.argv[1:]
served = threading.Event()
thread = threading.Thread(target=plom.Archive(archive)._mount, args=(first, served.set))
thread.start()
assert served.wait(30)
child = os.fork()
if child == 0:
    def refuse():
        raise RuntimeError("mounted in the child")
    try:
        plom.Archive(archive)._mount(second, refuse)
    except RuntimeError as error:
        print(error, flush=True)
    os._exit(0)
os.waitpid(child, 0)
subprocess.run(["fusermount3", "-u", first], check=True)
thread.join()
'''


def test_a_process_forked_while_a_mount_is_served_mounts_in_its_turn(sample_archive, tmp_path):
    # The child has none of its parent's threads, the one serving included.
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    done = subprocess.run([sys.executable, "-c", FORK_WHILE_SERVING, sample_archive, str(first), str(second)],
                          capture_output=True, env=ENV, stdin=subprocess.DEVNULL, timeout=60)
    if b"Operation not permitted" in done.stderr or b"Permission denied" in done.stderr:
        pytest.skip(f"this system refuses FUSE mounts: {done.stderr.decode(errors='replace')}")
    assert (done.returncode, done.stdout) == (0, b"mounted in the child\n"), done.stderr
    assert not os.path.ismount(first) and not os.path.ismount(second)


def test_errors_at_mount_time_exit_1_before_anything_is_mounted(sample_archive, write_archive, tmp_path):
    mountpoint = tmp_path / "mounted"
    mountpoint.mkdir()
    truncated = write_archive(open(sample_archive, "rb").read()[:-10])
    not_an_archive = write_archive(b"plain text, not an archive\n" * 10)

    def as_list_says(archive):
        return subprocess.run([*COMMAND, "list", archive], capture_output=True, env=ENV).stderr.decode().strip()

    cases = [
        ([sample_archive, str(tmp_path / "missing")],
         f"plom: Cannot mount on {tmp_path / 'missing'}: No such file or directory (os error 2)"),
        ([sample_archive, sample_archive], f"plom: Cannot mount on {sample_archive}: Not a directory (os error 20)"),
        ([truncated, str(mountpoint)], as_list_says(truncated)),
        ([not_an_archive, str(mountpoint)], as_list_says(not_an_archive)),
        ([str(tmp_path / "none.plom"), str(mountpoint)],
         f"plom: Cannot open archive: {tmp_path / 'none.plom'}: No such file or directory (os error 2)"),
    ]
    for background in ([], ["--background"]):
        for arguments, message in cases:
            failed = plom_command("mount", *background, *arguments)
            assert (failed.returncode, failed.stderr.decode().strip()) == (1, message), (background, arguments)
            assert not os.path.ismount(mountpoint)


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None,
                    reason="hiding /dev/fuse takes root and unshare (util-linux)")
def test_without_dev_fuse_the_command_says_so(sample_archive, tmp_path):
    # A mount namespace of its own whose /dev is an empty tmpfs.
    mountpoint = tmp_path / "mounted"
    mountpoint.mkdir()
    script = 'mount -t tmpfs none /dev && exec "$@"'
    failed = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", *COMMAND, "mount", sample_archive,
                             str(mountpoint)], capture_output=True, env=ENV, timeout=60)
    assert (failed.returncode, failed.stderr.decode().strip()) == (
        1, "plom: FUSE is not available: /dev/fuse: No such file or directory (os error 2)")


def test_a_served_archive_mounts_through_its_url(sample_tree, nginx, mount):
    plom.pack(str(sample_tree), str(nginx.root / "a.plom"))
    mounted = mount(nginx.url("a.plom"))
    assert snapshot(mounted.mountpoint) == snapshot(sample_tree)
    assert mounted.end() == 0


def test_a_large_file_read_in_order_is_the_file_twice(tmp_path, mount):
    # Blocks decoded ahead of the reads, then the kernel's cached pages.
    content = b"".join(random.Random(seed).randbytes(3 * MIB) + b"ahead of the reads\n" * 60_000
                       for seed in range(6))
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "large.bin").write_bytes(content)
    plom.pack(str(tmp_path / "tree"), str(tmp_path / "large.plom"))
    mounted = mount(tmp_path / "large.plom")
    for _ in range(2):
        cat = cat_of(os.path.join(mounted.mountpoint, "large.bin"))
        assert cat.returncode == 0 and cat.stdout == content


def test_a_damaged_block_fails_every_later_read_and_leaves_no_page_cached(tmp_path, mount):
    content = random.Random(6).randbytes(12 * MIB)  # stored as it is, in blocks of 4 MiB
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "large.bin").write_bytes(content)
    archive = tmp_path / "damaged.plom"
    plom.pack(str(tmp_path / "tree"), str(archive))
    data = bytearray(archive.read_bytes())
    data[data.index(content[9 * MIB:9 * MIB + 4096]) + 10] ^= 0xFF
    archive.write_bytes(data)
    path = os.path.join(mount(archive).mountpoint, "large.bin")
    descriptor = os.open(path, os.O_RDONLY)
    try:
        assert os.pread(descriptor, MIB, 0) == content[:MIB]  # checked against its block's CRC-32 only
        for _ in range(2):
            with pytest.raises(OSError) as failed:
                while os.read(descriptor, MIB):
                    pass
            assert failed.value.errno == errno.EIO
            # The pages read well before are gone from the kernel's cache too.
            with pytest.raises(OSError) as again:
                os.pread(descriptor, 4096, 0)
            assert again.value.errno == errno.EIO
            os.lseek(descriptor, 0, os.SEEK_SET)
    finally:
        os.close(descriptor)
    assert b"Input/output error" in cat_of(path).stderr


def as_user(name):
    """The command prefix that runs a program as user `name` with no
    privilege left, or None where neither setpriv nor runuser is there."""
    if shutil.which("setpriv"):
        return ["setpriv", f"--reuid={name}", f"--regid={name}" if name != "nobody" else "--regid=nogroup",
                "--clear-groups", "--"]
    if shutil.which("runuser"):
        return ["runuser", "-u", name, "--"]
    return None


def listed_mount(path):
    with open("/proc/self/mounts") as mounts:
        return any(line.split()[1] == path for line in mounts)


@pytest.fixture
def nobody_place(sample_tree):
    """(archive, mountpoint, command prefix) for a mount by the user nobody, in
    a directory of its own that nobody can reach."""
    if os.geteuid() != 0:
        pytest.skip("only root can run the mount as another user")
    prefix = as_user("nobody")
    if prefix is None:
        pytest.skip("neither setpriv nor runuser is installed")
    if subprocess.run([*prefix, *COMMAND, "--version"], env=ENV, capture_output=True).returncode != 0:
        pytest.skip("nobody cannot run this interpreter or import plom from where it lies")
    place = tempfile.mkdtemp(prefix="plom-nobody-")
    try:
        os.chmod(place, 0o755)
        archive = os.path.join(place, "a.plom")
        plom.pack(str(sample_tree), archive)
        os.chmod(archive, 0o644)
        mountpoint = os.path.join(place, "mounted")
        os.mkdir(mountpoint)
        nobody = pwd.getpwnam("nobody")
        os.chown(mountpoint, nobody.pw_uid, nobody.pw_gid)
        yield archive, mountpoint, prefix
    finally:
        subprocess.run(["fusermount3", "-u", os.path.join(place, "mounted")], stderr=subprocess.DEVNULL)
        shutil.rmtree(place, ignore_errors=True)


def test_an_ordinary_user_mounts_through_fusermount3_for_itself_alone(sample_tree, nobody_place):
    archive, mountpoint, prefix = nobody_place
    if subprocess.run([*prefix, "test", "-r", "/dev/fuse", "-a", "-w", "/dev/fuse"]).returncode != 0:
        pytest.skip(f"/dev/fuse is root's alone here (mode {stat.S_IMODE(os.stat('/dev/fuse').st_mode):o})")
    started = subprocess.run([*prefix, *COMMAND, "mount", "--background", archive, mountpoint], env=ENV,
                             capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    assert started.returncode == 0, started.stderr
    assert listed_mount(mountpoint)  # where root cannot even look
    with pytest.raises(PermissionError):  # even root: no allow_other asked for
        os.listdir(mountpoint)
    listed = subprocess.run([*prefix, "find", mountpoint, "-type", "f", "-exec", "sha256sum", "{}", "+"],
                            capture_output=True, text=True, check=True).stdout
    shown = {os.path.relpath(path, mountpoint): digest for digest, path in
             (line.split(None, 1) for line in listed.splitlines())}
    assert shown == {entry["path"]: entry["sha256"] for entry in plom.list(archive)}
    owner = subprocess.run([*prefix, "stat", "-c", "%U", os.path.join(mountpoint, "a.txt")],
                           capture_output=True, text=True, check=True).stdout.strip()
    assert owner == "nobody"
    ended = subprocess.run([*prefix, *COMMAND, "unmount", mountpoint], env=ENV, capture_output=True, timeout=60)
    assert ended.returncode == 0, ended.stderr
    wait_until(lambda: not listed_mount(mountpoint), "the unmount")


def test_allow_other_lets_another_user_read(sample_tree, nobody_place):
    archive, mountpoint, prefix = nobody_place
    started = subprocess.run([*COMMAND, "mount", "--background", "--allow-other", archive, mountpoint], env=ENV,
                             capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    assert started.returncode == 0, started.stderr
    try:
        read = subprocess.run([*prefix, "cat", os.path.join(mountpoint, "a.txt")], capture_output=True)
        assert (read.returncode, read.stdout) == (0, (sample_tree / "a.txt").read_bytes())
    finally:
        assert plom_command("unmount", mountpoint).returncode == 0


def test_a_served_archive_mounted_is_fetched_in_few_long_ranges(tmp_path, nginx, mount):
    root = tmp_path / "tree"
    rng = random.Random(7)
    for i in range(600):  # 36 MiB stored as they are: nine blocks
        (root / f"d{i % 6}").mkdir(parents=True, exist_ok=True)
        (root / f"d{i % 6}" / f"f{i:03}.bin").write_bytes(rng.randbytes(60_000))
    plom.pack(str(root), str(nginx.root / "a.plom"))
    mounted = mount(nginx.url("a.plom"))
    opened = len(nginx.requests())
    assert snapshot(mounted.mountpoint) == snapshot(root)  # a walk, as tar or cp -r make
    assert len(nginx.requests()) - opened <= 3
