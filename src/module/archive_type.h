// The Archive class: a persistent reader that keeps one archive open.
#pragma once

#include "module/python_api.h"

namespace plom::module {

// The type object, made on first call and kept for the life of the process.
// Borrowed; null with an exception set if it could not be made.
PyObject* archive_type();

// _reopen_archive(path_or_url, storage_options): what a pickled Archive
// calls to open its source again; the options are None for a path, else a
// URL's dict for Archive.from_url.
PyObject* reopen_archive(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace plom::module
