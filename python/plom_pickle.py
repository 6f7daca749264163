"""What an unpickled Archive becomes: the Archive already open in this
process for the same source and storage options, while it is open and (for a
path) its file is still the one it mapped, else one opened anew. So tasks
that are each handed the same pickled Archive open it once per process, not
once each, and share its block cache.

The table holds weak references only: it never keeps an Archive alive. A
forked child inherits it with the Archives it names, which work there as any
Archive opened before the fork does (a fresh block cache, a URL's file system
made anew)."""

import os
import threading
import weakref

import plom

# source (a path or a URL) -> [(storage options or None, weak reference)].
# Options are compared with ==: equal dicts in any order match, and their
# values need not be hashable.
_open = {}
# Held while an Archive is looked for and opened, so that threads unpickling
# the same one at once open it once. Reentrant: opening calls fsspec, which
# may unpickle. A child of os.fork() takes a new one: a thread of the parent
# may have held it.
_opening = threading.RLock()


def _new_lock_after_fork():
    global _opening
    _opening = threading.RLock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_new_lock_after_fork)


def reopen(source, storage_options):
    with _opening:
        for options, reference in list(_open.get(source, ())):
            archive = reference()
            if archive is not None and options == storage_options and archive._reusable():
                return archive
        if storage_options is None:
            archive = plom.Archive(source)
        else:
            archive = plom.Archive.from_url(source, **storage_options)
        remember(archive, source, storage_options)
        return archive


def remember(archive, source, storage_options):
    """Notes `archive`, open for `source` and `storage_options`, once."""
    entries = _open.setdefault(source, [])
    if not any(reference() is archive for _, reference in entries):
        entries.append((storage_options, weakref.ref(archive, lambda gone: _forget(source, gone))))


def _forget(source, gone):
    entries = _open.get(source)
    if entries is None:
        return
    entries[:] = [entry for entry in entries if entry[1] is not gone]
    if not entries:
        del _open[source]
