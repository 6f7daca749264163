// How failures reach Python: archive errors as RuntimeError, exhausted
// memory as MemoryError, a broken invariant and any other C++ exception as
// the internal-failure exception. guarded() is the only place C++ exceptions
// become Python errors.
#pragma once

#include <new>

#include "format/error.h"
#include "module/python_api.h"
#include "platform/invariant.h"

namespace plom::module {

// RuntimeError with the whole chain, "message: cause: cause..."; or, when a
// Python call of an archive's source on this thread was stopped by an
// exception that is not an Exception (see python_source.h), that exception.
void raise_archive_error(const ArchiveError& error);
// RuntimeError with a fixed message such as "Archive is closed".
void raise_message(const char* message);
// The internal-failure exception for a broken invariant; its text and
// source location also go to the standard error stream.
void raise_internal_failure(const InvariantViolation& violation);
// The interpreter could not make a result object: its pending error is
// printed, then the internal-failure exception is raised in its place.
void raise_creation_failure();
// Any other C++ exception: the core reports failures as values, so one that
// arrives here is a broken assumption, reported as a broken invariant is.
void raise_unexpected_exception(const char* what);

// Runs `body` (which returns a new reference, or null with an exception
// set) and turns every C++ exception into a Python one: whatever escaped
// would otherwise end the process. Exhausted memory (std::bad_alloc) is
// MemoryError, which callers can recover from; everything else is the
// internal-failure exception.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const InvariantViolation& violation) {
    raise_internal_failure(violation);
  } catch (const std::exception& unexpected) {
    raise_unexpected_exception(unexpected.what());
  } catch (...) {
    raise_unexpected_exception("an exception of unknown type");
  }
  return nullptr;
}

}  // namespace plom::module
