// Range sources over Python objects, for archives that are not local files:
// a file system of fsspec (Archive.from_url) and a readable, seekable binary
// file object (Archive.from_file). Fetches come from the core without the
// interpreter lock, on the calling thread or the pool's workers; each takes
// the lock for its Python calls alone and gives it back right after.
#pragma once

#include <memory>

#include "format/range_source.h"
#include "module/python_api.h"

namespace plom::module {

// The archive at `url` through fsspec, with `storage_options` (a dict, or
// null) for its file system: the ends in one cat_ranges call (the tail as a
// suffix), other ranges through cat_ranges too, the length from fs.size.
// Called with the lock held: null with an exception set when fsspec is
// missing (ImportError saying what to install) or gives no file system for
// the URL (its exception). In a forked child the file system is made anew
// before the first fetch.
std::unique_ptr<RangeSource> url_source(PyObject* url, PyObject* storage_options);

// The archive in `file`, read with seek and readinto (or read), one fetch
// at a time; its length is where seeking to its end lands. Called with the
// lock held: null with an exception set when the object cannot seek.
std::unique_ptr<RangeSource> file_object_source(PyObject* file);

}  // namespace plom::module
