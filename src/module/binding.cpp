/*
 * Turns the arguments of a Python call into one slot per parameter, and turns str values into
 * UTF-8 views. Both bind_arguments overloads take the same path: positional values go in first,
 * then each keyword is matched by name, then the required slots are checked for gaps. A null slot
 * means "not given" throughout, so these steps depend on that order. The first misfit sets a
 * TypeError and ends the binding, possibly with some slots already filled. Slots hold borrowed
 * references, so the caller's arguments must outlive their use.
 */
#include "module/binding.h"

#include <string>

namespace plom::module {

std::string display_name(const Signature& signature) {
  std::string name;
  if (signature.class_name != nullptr) {
    name += signature.class_name;
    name += '.';
  }
  name += signature.name;
  name += "()";
  return name;
}

namespace {

// How many of the keyword names given name keyword-only parameters, as the
// interpreter counts them for its message.
size_t keyword_only_given(const Signature& signature, PyObject* const* names, Py_ssize_t count) {
  size_t given = 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // A name that is not a str is passed over here; bind_keyword refuses it later.
    if (!PyUnicode_Check(names[i])) continue;
    for (size_t p = signature.positional(); p < signature.parameters.size(); ++p) {
      given += PyUnicode_CompareWithASCIIString(names[i], signature.parameters[p]) == 0;
    }
  }
  return given;
}

bool bind_positional(const Signature& signature, PyObject* const* values, Py_ssize_t count,
                     size_t keyword_only, std::span<PyObject*> slots) {
  // Clears whatever the caller's array held, because bind_keyword reads a non-null slot as a
  // duplicate and check_required reads null as missing.
  for (PyObject*& slot : slots) slot = nullptr;
  size_t parameters = signature.positional();
  if (size_t(count) > parameters) {
    const char* verb = count == 1 && keyword_only == 0 ? "was" : "were";
    if (keyword_only > 0) {
      PyErr_Format(PyExc_TypeError,
                   "%s takes %zu positional argument%s but %zd positional argument%s (and %zu keyword-only "
                   "argument%s) were given",
                   display_name(signature).c_str(), parameters, parameters == 1 ? "" : "s", count,
                   count == 1 ? "" : "s", keyword_only, keyword_only == 1 ? "" : "s");
    } else if (signature.required < parameters) {
      // With one required parameter out of two and three values given, this reads "takes from 1 to
      // 2 positional arguments but 3 were given".
      PyErr_Format(PyExc_TypeError,
                   "%s takes from %zu to %zu positional arguments but %zd %s given",
                   display_name(signature).c_str(), signature.required, parameters, count, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                   display_name(signature).c_str(), parameters, count, verb);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < count; ++i) slots[size_t(i)] = values[i];
  return true;
}

bool bind_keyword(const Signature& signature, PyObject* name, PyObject* value,
                  std::span<PyObject*> slots) {
  // The interpreter passes str names, but a C caller of tp_new need not.
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "%s keywords must be strings", display_name(signature).c_str());
    return false;
  }
  for (size_t i = 0; i < signature.parameters.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, signature.parameters[i]) != 0) continue;
    // The slot may have been filled by position or by an earlier keyword: get("a", archive="b")
    // finds slot 0 taken and stops here.
    if (slots[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'",
                   display_name(signature).c_str(), name);
      return false;
    }
    slots[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
               display_name(signature).c_str(), name);
  return false;
}

// Looks only at the first `required` slots; optional parameters may stay null, and the caller has
// to allow for that.
bool check_required(const Signature& signature, std::span<PyObject*> slots) {
  size_t missing = 0;
  for (size_t i = 0; i < signature.required; ++i) missing += slots[i] == nullptr;
  if (missing == 0) return true;

  // 'a' / 'a' and 'b' / 'a', 'b', and 'c'
  std::string names;
  size_t listed = 0;
  for (size_t i = 0; i < signature.required; ++i) {
    if (slots[i] != nullptr) continue;
    if (listed > 0) {
      // With three missing, the second name is preceded by ", " and the third by ", and "; with
      // two, the comma is left out and only " and " joins them.
      if (missing > 2) names += ',';
      names += listed + 1 == missing ? " and " : " ";
    }
    names += '\'';
    names += signature.parameters[i];
    names += '\'';
    ++listed;
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s",
               display_name(signature).c_str(), missing,
               missing == 1 ? "argument" : "arguments", names.c_str());
  return false;
}

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> slots) {
  // Counted before any binding because only the message for too many positional values uses it.
  const size_t keyword_only =
      kwnames == nullptr || signature.keyword_only == 0
          ? 0
          : keyword_only_given(signature, &PyTuple_GET_ITEM(kwnames, 0), PyTuple_GET_SIZE(kwnames));
  if (!bind_positional(signature, args, nargs, keyword_only, slots)) return false;
  if (kwnames != nullptr) {
    Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
      // Keyword values follow the positional ones in the same array: with nargs 1, the first name
      // in kwnames belongs to args[1].
      if (!bind_keyword(signature, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots)) {
        return false;
      }
    }
  }
  return check_required(signature, slots);
}

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> slots) {
  if (!bind_positional(signature, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args), 0, slots)) {
    return false;
  }
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* name;
    PyObject* value;
    // Yields borrowed references and needs the dict unchanged during the walk; bind_keyword only
    // compares names and stores pointers.
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      if (!bind_keyword(signature, name, value, slots)) return false;
    }
  }
  return check_required(signature, slots);
}

std::optional<std::string_view> text_argument(const char* parameter, PyObject* value) {
  if (!PyUnicode_Check(value)) {
    PyObject* type_name = PyType_GetQualName(Py_TYPE(value));
    if (type_name == nullptr) {
      // Drops the lookup's own error so that the TypeError below can still be raised, with a
      // placeholder for the type name.
      PyErr_Clear();
      type_name = PyUnicode_FromString("<failed to extract type name>");
      if (type_name == nullptr) return std::nullopt;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to 'PyString'",
                 parameter, type_name);
    Py_DECREF(type_name);
    return std::nullopt;
  }
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) return std::nullopt;
  // The bytes belong to the str object, which caches its UTF-8 form, so nothing is freed here.
  // Passing the size keeps text with embedded null characters whole.
  return std::string_view(text, size_t(size));
}

}  // namespace plom::module
