#include "module/errors.h"

#include <string>

#include "module/python_source.h"

namespace plom::module {
namespace {

// Derived from BaseException so that `except Exception` does not swallow a
// programming error. Made on first use and kept for the life of the process.
PyObject* internal_failure_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewException("plom.InternalFailure", PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal(const char* text) {
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // the failure to make the type is pending instead
  PyErr_SetString(type, text);
}

}  // namespace

void raise_archive_error(const ArchiveError& error) {
  // A fetch stopped by Ctrl-C failed this call: the interrupt is what the
  // caller hears.
  if (raise_stop_seen_on_this_thread()) return;
  std::string text = error.render();
  // Paths reach us as UTF-8 from Python, but system texts need not be
  // UTF-8; a bad byte must not replace the error with a decoding error.
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
  if (message == nullptr) return;
  PyErr_SetObject(PyExc_RuntimeError, message);
  Py_DECREF(message);
}

void raise_message(const char* message) { PyErr_SetString(PyExc_RuntimeError, message); }

void raise_internal_failure(const InvariantViolation& violation) {
  // The abandoned body may have left an exception of its own; the broken
  // invariant is what the caller has to hear about.
  PyErr_Clear();
  PySys_FormatStderr("plom: internal failure at %s:%d: %s\n", violation.file(), violation.line(),
                     violation.what());
  raise_internal(violation.what());
}

void raise_unexpected_exception(const char* what) {
  PyErr_Clear();
  PySys_FormatStderr("plom: internal failure: unexpected C++ exception: %s\n", what);
  raise_internal(what);
}

void raise_creation_failure() {
  PyErr_PrintEx(0);
  raise_internal("the interpreter could not create a result object");
}

}  // namespace plom::module
