"""fsspec glue for archives opened by URL: what plom asks of a file system
that one call of it cannot ask."""

import asyncio


def ends_and_size(fs, path, head, tail):
    """The first `head` and the last `tail` bytes of `path`, as cat_ranges
    gives them, and its size, or None where the size was not had alongside.

    An asynchronous file system (HTTP, S3, GCS...) is asked for the size at
    the same time as the bytes, so that opening stays one round trip: a
    suffix answer, as cat_ranges hands it back, does not say where it
    starts. Any other is left to be asked for the size only if need be."""
    starts, ends = [0, -tail], [head, None]
    if not getattr(fs, "async_impl", False):
        return fs.cat_ranges([path, path], starts, ends), None
    from fsspec.asyn import sync

    async def both():
        ranges, size = await asyncio.gather(fs._cat_ranges([path, path], starts, ends), fs._size(path),
                                            return_exceptions=True)
        if isinstance(ranges, BaseException):
            raise ranges
        # A size that could not be had, or a stop: asked for again, if need
        # be, where its failure is the call's.
        return ranges, size if isinstance(size, int) else None

    return sync(fs.loop, both)


def start_ranges(fs, path, starts, ends):
    """The ranges [starts[i], ends[i]) of `path` on their way, on an
    asynchronous file system's own event loop: a concurrent future of the
    list cat_ranges gives (a range's exception in its place). None for any
    other file system, which is asked when the bytes are needed."""
    if not getattr(fs, "async_impl", False):
        return None
    return asyncio.run_coroutine_threadsafe(fs._cat_ranges([path] * len(starts), starts, ends), fs.loop)
