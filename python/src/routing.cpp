// vorn_node.routing: identifier rules and key expressions.
#include <pybind11/pybind11.h>

#include "core/bridge.hpp"
#include "vorn/routing.hpp"

namespace {

namespace pyb = pybind11;
using vorn::py::Identifier;

// The validators hand back the caller's own text object, not a copy; one with lone surrogates is no
// identifier either.
pyb::str checked(const Identifier& value, void (*validate)(std::string_view)) {
  validate(value.text.value_or(""));
  return value.object;
}

}  // namespace

VORN_UNIT(routing) {
  using namespace vorn::routing;
  m.attr("REGISTRATION_KEY_PREFIX") = pyb::str(kRegistrationKeyPrefix.data(), kRegistrationKeyPrefix.size());
  m.def("validate_node_id", [](Identifier node_id) { return checked(node_id, &validate_node_id); });
  m.def("validate_port_name", [](Identifier port_name) { return checked(port_name, &validate_port_name); });
  m.def("node_key_prefix", [](Identifier node_id) {
    return node_key_prefix(std::string(checked(node_id, &validate_node_id)));
  });
  m.def("data_key", [](Identifier node_id, pyb::handle port_name) {
    std::string node(checked(node_id, &validate_node_id));
    std::string port(checked(vorn::py::converted<Identifier>(port_name), &validate_port_name));
    return data_key(node, port);
  });
}
