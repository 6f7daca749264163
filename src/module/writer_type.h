// The Writer class: an archive written member by member (write/writer.h),
// put in the output's place when the writer is closed.
#pragma once

#include "module/python_api.h"

namespace plom::module {

// The type object, made on first call and kept for the life of the process.
// Borrowed; null with an exception set if it could not be made.
PyObject* writer_type();

}  // namespace plom::module
