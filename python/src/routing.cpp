// vorn_node.routing: identifier rules and key expressions.
#include <pybind11/pybind11.h>

#include "common.hpp"
#include "vorn/routing.hpp"

namespace {

namespace pyb = pybind11;

// The validators hand back the caller's own text object, not a copy.
pyb::str checked(pyb::handle value, void (*validate)(std::string_view)) {
  if (!pyb::isinstance<pyb::str>(value)) {
    throw pyb::type_error("expected string or bytes-like object, got '" +
                          std::string(pyb::str(pyb::type::handle_of(value).attr("__name__"))) + "'");
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (text == nullptr) {  // lone surrogates: not an identifier either
    PyErr_Clear();
    size = 0;
    text = "";
  }
  validate(std::string_view(text, static_cast<size_t>(size)));
  return pyb::reinterpret_borrow<pyb::str>(value);
}

}  // namespace

VORN_UNIT(routing, 10, "Naming rules and key expressions of the Vorn control and data planes.") {
  using namespace vorn::routing;
  m.attr("REGISTRATION_KEY_PREFIX") = pyb::str(kRegistrationKeyPrefix.data(), kRegistrationKeyPrefix.size());
  m.def("validate_node_id", [](pyb::handle node_id) { return checked(node_id, &validate_node_id); },
        pyb::arg("node_id"));
  m.def("validate_port_name", [](pyb::handle port_name) { return checked(port_name, &validate_port_name); },
        pyb::arg("port_name"));
  m.def("node_key_prefix", [](pyb::handle node_id) {
    return node_key_prefix(std::string(checked(node_id, &validate_node_id)));
  }, pyb::arg("node_id"));
  m.def("data_key", [](pyb::handle node_id, pyb::handle port_name) {
    std::string node(checked(node_id, &validate_node_id));
    std::string port(checked(port_name, &validate_port_name));
    return data_key(node, port);
  }, pyb::arg("node_id"), pyb::arg("port_name"));
}
