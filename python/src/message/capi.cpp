/*
 * Supports the message unit's native types with argument binding, error texts and the behaviour of
 * frozen attributes. Failures take two forms: most helpers throw C++ exceptions, which a C entry
 * point must turn into a pending Python error, while refuse_assignment sets that error itself and
 * returns -1. The slice and the frozen error class are created on first use and kept, and callers
 * get them as borrowed references.
 */
#include "message/capi.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace vorn::py::message_binding {

std::string type_name(PyObject* type) {
  PyObject* name = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type));
  if (name == nullptr) {
    // The name only serves other texts, so a failed lookup must not leave an error pending.
    PyErr_Clear();
    return "?";
  }
  std::string out = pyb::str(steal(name));
  return out;
}

bool at_most_zero(PyObject* value) {
  // Beyond 64 bits the saturated value keeps the sign: 2**70 gives false, -2**70 true. Subclasses
  // take the general path, since they may define their own comparison.
  if (PyLong_CheckExact(value)) return host_integer(value).saturated <= 0;
  pyb::object zero = steal(PyLong_FromLong(0));
  const int result = PyObject_RichCompareBool(value, zero.ptr(), Py_LE);
  if (result < 0) throw pyb::error_already_set();
  return result == 1;
}

// On return all count entries of out are set. They are borrowed from args and kwargs and stay
// valid only as long as those do.
void bind_arguments(PyTypeObject* owner, const char* function, PyObject* args, PyObject* kwargs,
                    const char* const* names, int count, int positional, PyObject** out) {
  auto name_of_function = [&] {
    return owner != nullptr ? type_name(reinterpret_cast<PyObject*>(owner)) + "." + function : std::string(function);
  };
  const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
  if (given > positional) {
    throw pyb::type_error(name_of_function() + "() takes " + std::to_string(positional) + " positional argument" +
                          (positional == 1 ? "" : "s") + " but " + std::to_string(given) +
                          (given == 1 ? " was" : " were") + " given");
  }
  // Null marks a name as not yet given; both the duplicate test and the search for missing names
  // rely on it.
  for (int i = 0; i < count; ++i) out[i] = i < given ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) throw pyb::type_error("keywords must be strings");
      int match = -1;
      for (int i = 0; i < count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
          match = i;
          break;
        }
      }
      // With names a and b, a call (1, a=2) finds out[0] already filled and reports multiple
      // values. The test for no match comes first, so out[-1] is never read.
      if (match < 0 || out[match] != nullptr) {
        const std::string name = pyb::str(key);
        throw pyb::type_error(name_of_function() + (match < 0 ? "() got an unexpected keyword argument '"
                                                              : "() got multiple values for argument '") +
                              name + "'");
      }
      out[match] = value;
    }
  }
  auto missing = [&](int from, int to, const char* kind) {
    std::vector<std::string> absent;
    for (int i = from; i < to; ++i)
      if (out[i] == nullptr) absent.push_back("'" + std::string(names[i]) + "'");
    if (absent.empty()) return;
    std::string list;
    for (std::size_t i = 0; i < absent.size(); ++i) {
      // Gives 'a' and 'b' for two names, and 'a', 'b', and 'c' for three.
      if (i > 0) list += absent.size() == 2 ? " and " : (i + 1 == absent.size() ? ", and " : ", ");
      list += absent[i];
    }
    throw pyb::type_error(name_of_function() + "() missing " + std::to_string(absent.size()) + " required " + kind +
                          " argument" + (absent.size() == 1 ? "" : "s") + ": " + list);
  };
  // Missing positional names throw first, so keyword-only ones are reported only once those are
  // complete.
  missing(0, positional, "positional");
  missing(positional, count, "keyword-only");
}

namespace {

PyObject* whole_slice() {
  static PyObject* slice = PySlice_New(nullptr, nullptr, nullptr);  // lives as long as the process
  return slice;
}

}  // namespace

void assign_whole(PyObject* destination, PyObject* value) {
  if (PyObject_SetItem(destination, whole_slice(), value) < 0) throw pyb::error_already_set();
}

PyObject* frozen_error() {
  static PyObject* cls = [] {
    PyObject* module = PyImport_ImportModule("dataclasses");
    PyObject* error = module ? PyObject_GetAttrString(module, "FrozenInstanceError") : nullptr;
    Py_XDECREF(module);
    if (error == nullptr) {
      // The fallback takes its own reference, so the static owns one on either path.
      PyErr_Clear();
      Py_INCREF(PyExc_AttributeError);
      error = PyExc_AttributeError;
    }
    return error;
  }();
  return cls;
}

// Python passes a null value for a deletion, which selects the text.
int refuse_assignment(PyObject* self, PyObject* name, PyObject* value) {
  if (!PyUnicode_Check(name)) {
    PyErr_SetString(PyExc_TypeError, "attribute name must be string");
    return -1;
  }
  PyErr_Format(frozen_error(), value ? "cannot assign to field %R" : "cannot delete field %R", name);
  return -1;
}

PyTypeObject* make_type(PyType_Spec* spec) {
  PyObject* type = PyType_FromSpec(spec);
  if (type == nullptr) throw pyb::error_already_set();
  return reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
}

}  // namespace vorn::py::message_binding
