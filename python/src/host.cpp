// vorn_node.host: the connection settings of a Node process and its Zenoh session configuration.
#include "host.hpp"

#include <pybind11/pybind11.h>

#include <string>

#include "common.hpp"
#include "hooks.hpp"

namespace {

namespace pyb = pybind11;
using vorn::NodeConnectionConfig;

void validate_positive_integer(const std::string& name, pyb::handle value) {
  NodeConnectionConfig::validate_positive_integer(name, vorn::py::positive_int64(value));
}

void validate_endpoint(pyb::handle endpoint) {
  if (!PyUnicode_Check(endpoint.ptr())) NodeConnectionConfig::refuse_endpoint();
  NodeConnectionConfig::validate_endpoint(vorn::py::utf8(endpoint));
}

// Runs in field order, so the first bad field is the one reported.
void validate_config(pyb::handle endpoint, pyb::handle status_period_ms, pyb::handle control_request_capacity,
                     pyb::handle data_request_capacity) {
  validate_endpoint(endpoint);
  validate_positive_integer("status_period_ms", status_period_ms);
  validate_positive_integer("control_request_capacity", control_request_capacity);
  validate_positive_integer("data_request_capacity", data_request_capacity);
}

// A frozen, keyword-only dataclass: value equality, hashing, repr and refusal of assignment come
// from the host library; the checks are the engine's.
constexpr const char* kConfigSource = R"(
import dataclasses


@dataclasses.dataclass(frozen=True, kw_only=True)
class NodeConnectionConfig:
    """Settings that connect one Node process to one Vorn instance."""

    vorn_endpoint: str
    status_period_ms: int = 250
    control_request_capacity: int = 16
    data_request_capacity: int = 16

    def __post_init__(self) -> None:
        _validate_config(
            self.vorn_endpoint,
            self.status_period_ms,
            self.control_request_capacity,
            self.data_request_capacity,
        )


del dataclasses
)";

}  // namespace

namespace vorn::py {

vorn::NodeConnectionConfig connection_config(pyb::handle config) {
  pyb::handle endpoint = config.attr("vorn_endpoint");
  validate_endpoint(endpoint);
  return NodeConnectionConfig::make(utf8(endpoint), positive_int64(config.attr("status_period_ms")),
                                    positive_int64(config.attr("control_request_capacity")),
                                    positive_int64(config.attr("data_request_capacity")));
}

}  // namespace vorn::py

VORN_UNIT(host, 85, "Explicit process host for one Zenoh-backed Node.") {
  pyb::module_::import("zenoh");  // the session library loads with the kit

  pyb::dict globals;
  globals["_validate_config"] = pyb::cpp_function(&validate_config);
  pyb::dict ns = vorn::py::run_python(std::string(pyb::str(m.attr("__name__"))), kConfigSource, globals);
  m.attr("NodeConnectionConfig") = ns["NodeConnectionConfig"];

  m.def("_validate_positive_integer", &validate_positive_integer, pyb::arg("name"), pyb::arg("value"));
  m.def(
      "_connect_config",
      [](pyb::handle endpoint) {
        if (!PyUnicode_Check(endpoint.ptr())) throw pyb::type_error("endpoint must be a string");
        std::string json = vorn::connect_config_json(vorn::py::utf8(endpoint));
        return pyb::module_::import("zenoh").attr("Config").attr("from_json5")(vorn::py::py_text(json));
      },
      pyb::arg("endpoint"));
}
