/*
 * Checks the values given for a callable's keyword-only options and stores them in an Arguments.
 * check_options walks the options in order and builds an OptionChecker for each one given;
 * std::visit then picks the overload for the option's kind. That overload tests the Python value
 * and writes it through the kind's member pointers, or sets an exception and returns false. The
 * first failure ends the walk, with earlier options already stored.
 */
#include "module/options.h"

#include <optional>

namespace plom::module {
namespace {

// Checks one option's value and stores it in `arguments`.
class OptionChecker {
 public:
  OptionChecker(const Signature& signature, const Option& option, PyObject* value, Arguments& arguments)
      : callable_(display_name(signature)), name_(option.name), value_(value), arguments_(arguments) {}

  bool operator()(const IntInRange& kind) {
    if (!PyLong_Check(value_) || PyBool_Check(value_)) return wrong_type("int");
    // An int too big for a long sets `overflow` and no exception: 2**70 gives -1 with overflow 1,
    // passes the next test and gets the range error below.
    int overflow = 0;
    const long number = PyLong_AsLongAndOverflow(value_, &overflow);
    if (number == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || number < kind.minimum || number > kind.maximum) {
      PyErr_Format(PyExc_ValueError, "%s argument '%s' must be between %d and %d, got %R", callable_.c_str(),
                   name_, kind.minimum, kind.maximum, value_);
      return false;
    }
    arguments_.settings.*kind.field = int(number);
    return true;
  }

  template <typename Settings>
  bool operator()(const Flag<Settings>& kind) {
    if (!PyBool_Check(value_)) return wrong_type("bool");
    arguments_.*kind.settings.*kind.field = value_ == Py_True;
    // Set for an explicit False too, which the field alone could not tell from a default of False.
    if (kind.given != nullptr) arguments_.*kind.given = true;
    return true;
  }

  bool operator()(const LinksChoice& kind) {
    if (!PyUnicode_Check(value_)) return wrong_type("str");
    // The index becomes the enumerator, so `values` must be in the order of ExtractOptions::Links:
    // "any", at index 1, gives Links(1).
    for (size_t i = 0; i < kind.values.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(value_, kind.values[i]) == 0) {
        arguments_.extract.*kind.field = ExtractOptions::Links(i);
        return true;
      }
    }
    // Two values read 'inside' or 'any'; three would read 'a', 'b' or 'c'.
    std::string allowed;
    for (size_t i = 0; i < kind.values.size(); ++i) {
      allowed.append(i == 0 ? "'" : i + 1 == kind.values.size() ? " or '" : ", '").append(kind.values[i]);
      allowed.push_back('\'');
    }
    PyErr_Format(PyExc_ValueError, "%s argument '%s' must be %s, got %R", callable_.c_str(), name_, allowed.c_str(),
                 value_);
    return false;
  }

  bool operator()(const Patterns& kind) {
    // Returns before `target` runs, so for MEMBERS None leaves no list at all, while an empty
    // sequence leaves an empty one.
    if (kind.none_allowed && value_ == Py_None) return true;
    // A str is a sequence of str too, but surely a slip for (str,).
    if (PyUnicode_Check(value_) || PyBytes_Check(value_) || !PySequence_Check(value_)) {
      return wrong_type("a sequence of str");
    }
    PyObject* items = PySequence_Fast(value_, "");
    if (items == nullptr) {
      PyErr_Clear();
      return wrong_type("a sequence of str");
    }
    // Called once only: for MEMBERS each call emplaces a fresh list, dropping what was collected.
    std::vector<std::string>& patterns = kind.target(arguments_);
    bool valid = true;
    // Failures clear `valid` instead of returning, so that `items` is released below on every
    // path.
    for (Py_ssize_t i = 0; valid && i < PySequence_Fast_GET_SIZE(items); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items, i);
      if (!PyUnicode_Check(item)) {
        PyErr_Format(PyExc_TypeError, "%s argument '%s' must hold str, not %s", callable_.c_str(), name_,
                     Py_TYPE(item)->tp_name);
        valid = false;
        break;
      }
      std::optional<std::string_view> pattern = text_argument(name_, item);
      if (!pattern) {
        valid = false;
      } else if (pattern->empty()) {
        PyErr_Format(PyExc_ValueError, "%s argument '%s' holds an empty pattern", callable_.c_str(), name_);
        valid = false;
      } else {
        // Copied, since the view may not outlive `items`.
        patterns.emplace_back(*pattern);
      }
    }
    Py_DECREF(items);
    return valid;
  }

  // Refused as a text argument is, naming only the parameter.
  bool operator()(const Callback& kind) {
    if (value_ == Py_None) return true;
    if (!PyCallable_Check(value_)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object is not callable", name_, Py_TYPE(value_)->tp_name);
      return false;
    }
    arguments_.*kind.field = value_;
    return true;
  }

 private:
  // Returns false so that a check can fail in one statement.
  bool wrong_type(const char* expected) {
    PyErr_Format(PyExc_TypeError, "%s argument '%s' must be %s, not %s", callable_.c_str(), name_, expected,
                 Py_TYPE(value_)->tp_name);
    return false;
  }

  const std::string callable_;
  const char* name_;
  PyObject* value_;
  Arguments& arguments_;
};

}  // namespace

bool check_options(const Signature& signature, std::span<const Option> options, std::span<PyObject* const> values,
                   Arguments& arguments) {
  // `values` must be at least as long as `options`.
  for (size_t i = 0; i < options.size(); ++i) {
    if (values[i] == nullptr) continue;
    if (!std::visit(OptionChecker(signature, options[i], values[i], arguments), options[i].kind)) return false;
  }
  return true;
}

}  // namespace plom::module
