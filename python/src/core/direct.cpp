#include "direct.hpp"

#include <stdexcept>
#include <string>

namespace vorn::py {

PyObject* enter_directly(pyb::handle cls, const char* name, DirectEntry entry) {
  PyObject* method = PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name);
  if (method == nullptr || !PyInstanceMethod_Check(method))
    throw std::logic_error(std::string(name) + " is no pybind11 method");
  PyObject* function = PyInstanceMethod_GET_FUNCTION(method);
  auto* original = reinterpret_cast<PyCFunctionObject*>(function);
  PyObject* kept = Py_NewRef(function);
  // Its name, flags and text as pybind11 made them; the record stays its self, which pybind11 reads.
  auto* def = new PyMethodDef(*original->m_ml);  // lives as long as the process
  def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
  pyb::object direct = pyb::reinterpret_steal<pyb::object>(PyCFunction_NewEx(def, original->m_self, original->m_module));
  if (!direct) throw pyb::error_already_set();
  pyb::object bound = pyb::reinterpret_steal<pyb::object>(PyInstanceMethod_New(direct.ptr()));
  if (!bound) throw pyb::error_already_set();
  pyb::setattr(cls, name, bound);
  return kept;
}

}  // namespace vorn::py
