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

    def readinto(self, buffer):
        self._checkClosed()
        return self._reader.readinto(buffer)

    readinto1 = readinto

    def read(self, size=-1):
        self._checkClosed()
        if size is None or size < 0:
            # At least one byte asked for, so that the end is reached and
            # checked even for an empty member.
            size = max(self._reader.size() - self._reader.tell(), 1)
        buffer = bytearray(size)
        count = self._reader.readinto(buffer)
        del buffer[count:]
        return bytes(buffer)

    def read1(self, size=-1):
        return self.read(size)

    def seek(self, offset, whence=io.SEEK_SET):
        self._checkClosed()
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._reader.tell() + offset
        elif whence == io.SEEK_END:
            target = self._reader.size() + offset
        else:
            raise ValueError(f"invalid whence ({whence!r}, should be 0, 1 or 2)")
        if target < 0:
            raise ValueError(f"negative seek position {target}")
        self._reader.seek(target)
        # Past the end the position is kept as asked, as a file keeps it.
        self._past_end = target if target > self._reader.size() else None
        return target

    def tell(self):
        self._checkClosed()
        past_end = getattr(self, "_past_end", None)
        return past_end if past_end is not None else self._reader.tell()

    def close(self):
        if not self.closed:
            self._reader.close()
        super().close()
