"""nginx serving a directory on a free 127.0.0.1 port, with a configuration,
prefix, pid file and access log of its own under a given directory: no root
daemon, nothing outside that directory. The remote tests and bench/run.py
count requests and bytes from its access log."""

import shutil
import socket
import subprocess
import time

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, seconds=10):
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError(f"nothing listens on 127.0.0.1:{port}")
            time.sleep(0.05)


class Nginx:
    """Serves `root` (static files, Range honoured) until stop(); `settings`:
    more directives for its server block (`max_ranges 0;` ignores Range,
    `limit_rate 1k;` sends slowly)."""

    def __init__(self, root, prefix, settings=""):
        self.root = root
        self.port = free_port()
        self.log = prefix / "access.log"
        prefix.mkdir(parents=True)
        temp = "".join(f"  {kind}_temp_path {prefix}/{kind};\n"
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        (prefix / "nginx.conf").write_text(
            f"daemon off;\nmaster_process off;\nworker_processes 1;\npid {prefix}/nginx.pid;\n"
            f"error_log {prefix}/error.log;\nevents {{ worker_connections 256; }}\n"
            f"http {{\n  access_log {self.log} combined;\n{temp}"
            f"  server {{\n    listen 127.0.0.1:{self.port};\n    root {root};\n    {settings}\n  }}\n}}\n")
        self.process = subprocess.Popen([NGINX, "-p", str(prefix), "-c", str(prefix / "nginx.conf")])
        try:
            wait_for_port(self.port, self.process)
        except RuntimeError:
            self.stop()
            raise

    def url(self, name, port=None):
        return f"http://127.0.0.1:{port or self.port}/{name}"

    def requests(self):
        """(method, path, status, body bytes sent) of every request logged so far.
        nginx logs a request once its response is sent: wait a moment first."""
        time.sleep(0.05)
        out = []
        if self.log.exists():
            for line in self.log.read_text().splitlines():
                _, request, rest, *_ = line.split('"')
                status, sent = rest.split()[:2]
                method, path = request.split()[:2]
                out.append((method, path, int(status), int(sent)))
        return out

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
