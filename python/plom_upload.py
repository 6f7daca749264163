"""Where a plom.Writer to a URL keeps its archive until it is closed: a
local temporary file, put at the URL through fsspec once it is complete."""

import os
import shutil
import tempfile


class Upload:
    def __init__(self, url):
        try:
            import fsspec.core
        except ImportError:
            raise ImportError(
                "plom.Writer to a URL needs fsspec: install it with pip install 'plom-archive[remote]' "
                "(or pip install fsspec, and the packages its protocol needs)"
            ) from None
        # The URL is checked before anything is written.
        self.fs, self.remote_path = fsspec.core.url_to_fs(url)
        self.directory = tempfile.mkdtemp(prefix="plom-writer-")
        self.local_path = os.path.join(self.directory, "archive.plom")

    def send(self):
        try:
            self.fs.put_file(self.local_path, self.remote_path)
        finally:
            self.discard()

    def discard(self):
        shutil.rmtree(self.directory, ignore_errors=True)
