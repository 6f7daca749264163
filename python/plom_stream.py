"""The stream that plom.Archive.open returns: one stored file, read in a few
blocks of memory whatever its size, and checked against its SHA-256 when it
is read through to its end."""

import io


class MemberStream(io.BufferedIOBase):
    """A read-only binary stream of one archive member (like ZipFile.open).

    A read that reaches the end after reading from the start raises
    RuntimeError "Hash mismatch for {path}: expected {expected}, got
    {actual}" when the content is not what the archive recorded. A seek
    resets the check; it runs again over a later read from the start.
    """

    def __init__(self, reader, name):
        super().__init__()
        self._reader = reader
        self.name = name

    def readable(self):
        self._checkClosed()
        return True

    def seekable(self):
        self._checkClosed()
        return True

    # Each call is one turn on the reader, which takes the calls of several
    # threads one at a time, as a file does.
    def readinto(self, buffer):
        self._checkClosed()
        return self._reader.readinto(buffer)

    readinto1 = readinto

    def read(self, size=-1):
        self._checkClosed()
        return self._reader.read(-1 if size is None else size)

    read1 = read

    def seek(self, offset, whence=io.SEEK_SET):
        """Positions as io.BytesIO keeps them: past the end too (where a
        read gives b""), and 0 for one before the start that is relative
        to the position or the end."""
        self._checkClosed()
        return self._reader.seek(offset, whence)

    def tell(self):
        self._checkClosed()
        return self._reader.tell()

    def close(self):
        if not self.closed:
            self._reader.close()
        super().close()
