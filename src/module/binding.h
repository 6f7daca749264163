// Argument binding and text conversion for the module's callables, with the
// interpreter's own wording for argument errors ("get() missing 1 required
// positional argument: 'file_path'").
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "module/python_api.h"

namespace plom::module {

// A callable as binding sees it. The first `required` parameters have no
// default; the last `keyword_only` (all optional) can be given by keyword
// alone; the others are positional-or-keyword.
struct Signature {
  const char* name;
  const char* class_name;  // null for a module function
  std::span<const char* const> parameters;
  size_t required;
  size_t keyword_only = 0;

  size_t positional() const { return parameters.size() - keyword_only; }
};

// A fast-call (or no-argument) C function as the method table stores it.
template <typename Function>
PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// "pack()" or "Archive.get()", as the messages name the callable.
std::string display_name(const Signature& signature);

// Fills `slots` (one per parameter, borrowed references, null where no
// argument was given) from a fast call: `nargs` positional values followed
// by one value per name in the tuple `kwnames`. False with TypeError set if
// the arguments do not fit the signature.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> slots);
// The same for a positional tuple and an optional keyword dict.
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> slots);

// The UTF-8 text of a str (or str subclass) argument, valid while `value`
// lives. Anything else is refused with TypeError naming `parameter`; a str
// that cannot be encoded raises the interpreter's UnicodeEncodeError.
std::optional<std::string_view> text_argument(const char* parameter, PyObject* value);

}  // namespace plom::module
