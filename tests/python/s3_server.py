"""moto's S3 server (`moto[server]`) on a free 127.0.0.1 port with one
public-read bucket: an S3 API that fsspec's s3:// (s3fs) reads as it reads
AWS, anonymously. Its request log, on its standard error, counts the
requests."""

import re
import subprocess
import sys
import time
import urllib.error
import urllib.request

from nginx_server import free_port

# The fixture's own requests go straight to the server, whatever proxy the
# environment names.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))

# werkzeug's line per request, '"GET /bucket/a.plom HTTP/1.1" 206 -', colored
# by status. It is written as the response starts, before the client has it.
REQUEST_LINE = re.compile(r'"(?:\x1b\[[0-9;]*m)*([A-Z]+) (\S+) HTTP/[0-9.]+(?:\x1b\[[0-9;]*m)*" (\d{3}) ')


class S3Server:
    """Serves the bucket `bucket` until stop(), with its log under `place`."""

    def __init__(self, place, bucket="bucket"):
        self.port = free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.bucket = bucket
        self.log = place / "moto.log"
        place.mkdir(parents=True)
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(self.port)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            self._wait_until_it_answers()
            self._put(f"/{bucket}", b"")
        except BaseException:
            self.stop()
            raise

    @property
    def storage_options(self):
        """For fsspec: unsigned requests to this server."""
        return {"anon": True, "endpoint_url": self.endpoint}

    def url(self, key):
        return f"s3://{self.bucket}/{key}"

    def upload(self, local_path, key):
        """Stores the file at `local_path` as `key`, readable by anyone."""
        with open(local_path, "rb") as f:
            self._put(f"/{self.bucket}/{key}", f.read())

    def requests(self):
        """(method, path, status) of every request so far, the fixture's own included."""
        return [(m[1], m[2], int(m[3])) for m in REQUEST_LINE.finditer(self.log.read_text(errors="replace"))]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def _put(self, path, body):
        headers = {"x-amz-acl": "public-read", "Content-Type": "application/octet-stream"}
        request = urllib.request.Request(self.endpoint + path, data=body, method="PUT", headers=headers)
        with DIRECT.open(request, timeout=30) as response:
            response.read()

    def _wait_until_it_answers(self, seconds=30):
        deadline = time.monotonic() + seconds
        while True:
            try:
                with DIRECT.open(self.endpoint + "/", timeout=1) as response:
                    response.read()
                return
            except (OSError, urllib.error.URLError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError(f"moto's S3 server does not answer on 127.0.0.1:{self.port}: "
                                       f"{self.log.read_text(errors='replace')[-2000:]}")
                time.sleep(0.05)
