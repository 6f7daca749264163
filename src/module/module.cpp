// Module entry: single-phase initialisation, one module per process.
#include <atomic>
#include <cstdint>

#include "module/archive_type.h"
#include "module/entry_info.h"
#include "module/functions.h"
#include "module/python_api.h"
#include "module/writer_type.h"

namespace plom::module {
namespace {

// The interpreter that imported us first; the only one we serve, since the
// cached module and types belong to it.
std::atomic<int64_t> first_interpreter{-1};
// The module of the first successful import. Never released: a second
// import, after `del sys.modules["plom"]` or a reload, returns it again.
PyObject* cached_module = nullptr;

// No method table is given: initialise adds the functions one by one, so that the public ones also
// enter __all__.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "plom",  // m_name
    "",      // m_doc
    0,       // m_size
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Sets module.<name> = value and appends name to module.__all__.
int add_to_all(PyObject* module, PyObject* name, PyObject* value) {
  // Both ways on leave `all` as a reference we own. Only a missing attribute is answered with a
  // new list; another lookup error goes back to the caller.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  } else if (!PyList_Check(all)) {
    Py_DECREF(all);
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  int appended = PyList_Append(all, name);
  Py_DECREF(all);
  if (appended < 0) return -1;
  return PyObject_SetAttr(module, name, value);
}

// The function object keeps the pointer to `method`, not a copy, so the table must live as long as
// the functions made from it. Returns 0, or -1 with an exception set.
int add_function(PyObject* module, PyObject* module_name, PyMethodDef* method) {
  PyObject* function = PyCFunction_NewEx(method, module, module_name);
  if (function == nullptr) return -1;
  PyObject* name = PyObject_GetAttrString(function, "__name__");
  // Stays -1 when the name could not be read, and the exception of that lookup stands.
  int status = -1;
  if (name != nullptr && !PyUnicode_Check(name)) {
    PyErr_SetString(PyExc_TypeError, "a function's __name__ must be a str");
  } else if (name != nullptr) {
    status = add_to_all(module, name, function);
  }
  Py_XDECREF(name);
  Py_DECREF(function);
  return status;
}

// `type` (borrowed) as module.<name>, in __all__; null: its exception stands.
int add_type(PyObject* module, const char* name, PyObject* type) {
  if (type == nullptr) return -1;
  PyObject* type_name = PyUnicode_InternFromString(name);
  if (type_name == nullptr) return -1;
  int status = add_to_all(module, type_name, type);
  Py_DECREF(type_name);
  return status;
}

// On failure the module is left half filled; create_module drops it whole, so nothing added so far
// is undone here.
int initialise(PyObject* module) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  for (PyMethodDef& method : module_functions()) {
    if (add_function(module, module_name, &method) < 0) {
      Py_DECREF(module_name);
      return -1;
    }
  }
  // These go straight into the module and not through add_to_all, so `from plom import *` leaves
  // them out. PyModule_AddObjectRef takes its own reference, which is why ours is released on
  // success and failure alike.
  for (PyMethodDef& method : private_module_functions()) {
    PyObject* function = PyCFunction_NewEx(&method, module, module_name);
    if (function == nullptr || PyModule_AddObjectRef(module, method.ml_name, function) < 0) {
      Py_XDECREF(function);
      Py_DECREF(module_name);
      return -1;
    }
    Py_DECREF(function);
  }
  Py_DECREF(module_name);
  if (PyModule_AddStringConstant(module, "__version__", PLOM_VERSION) < 0) return -1;

  if (add_type(module, "Archive", archive_type()) < 0) return -1;
  if (add_type(module, "EntryInfo", entry_info_type()) < 0) return -1;
  return add_type(module, "Writer", writer_type());
}

PyObject* create_module() {
  int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) return nullptr;
  // A failed exchange writes the stored id into `expected`. If interpreter 0 came first, its next
  // import fails the exchange, finds 0 in `expected` and passes, while interpreter 1 also finds 0
  // and is refused.
  int64_t expected = -1;
  if (!first_interpreter.compare_exchange_strong(expected, interpreter) &&
      expected != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "plom does not support sub-interpreters: it can only be imported by the "
                    "first interpreter that imported it");
    return nullptr;
  }
  if (cached_module != nullptr) return Py_NewRef(cached_module);

  PyObject* module = PyModule_Create2(&definition, 1013);
  if (module == nullptr) return nullptr;
  if (initialise(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  // Stored only once initialise has succeeded, so a failed import can be tried again from the
  // start. The cache holds one reference and the caller gets the other.
  cached_module = Py_NewRef(module);
  return module;
}

}  // namespace
}  // namespace plom::module

PyMODINIT_FUNC PyInit_plom() { return plom::module::create_module(); }
