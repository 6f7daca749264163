// The Archive class: a persistent reader that keeps one archive open.
#pragma once

#include "module/python_api.h"

namespace plom::module {

// The type object, made on first call and kept for the life of the process.
// Borrowed; null with an exception set if it could not be made.
PyObject* archive_type();

}  // namespace plom::module
