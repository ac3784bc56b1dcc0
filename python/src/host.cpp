// vorn_node.host: the connection settings of a Node process and its Zenoh session configuration.

#include <pybind11/pybind11.h>

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/bridge.hpp"
#include "vorn/host.hpp"
#include "vorn/zenoh_control.hpp"
#include "vorn/zenoh_native.hpp"

namespace {

namespace pyb = pybind11;
using vorn::NodeConnectionConfig;
using namespace vorn::py::casters;

void validate_positive_integer(const std::string& name, pyb::handle value) {
  NodeConnectionConfig::validate_positive_integer(name, converted<PositiveInt64>(value).value);
}

void validate_endpoint(pyb::handle endpoint) {
  if (!PyUnicode_Check(endpoint.ptr())) NodeConnectionConfig::refuse_endpoint();
  NodeConnectionConfig::validate_endpoint(vorn::py::utf8(endpoint));
}

// A text setting that may be left out: None, or a str, as UTF-8.
std::optional<std::string> optional_text(const char* name, pyb::handle value) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) throw vorn::ValueError(std::string(name) + " must be a string or None");
  return vorn::py::utf8(value);
}

// The engine's settings from the Python fields. Runs in field order, so the first bad field is the
// one reported: the texts are converted only after the integers have passed.
NodeConnectionConfig config_from(pyb::handle endpoint, pyb::handle status_period_ms,
                                 pyb::handle control_request_capacity, pyb::handle data_request_capacity,
                                 pyb::handle zenoh_config_file, pyb::handle zenoh_config) {
  validate_endpoint(endpoint);
  const std::int64_t period = converted<PositiveInt64>(status_period_ms).value;
  const std::int64_t control = converted<PositiveInt64>(control_request_capacity).value;
  const std::int64_t data = converted<PositiveInt64>(data_request_capacity).value;
  NodeConnectionConfig::validate_positive_integer("status_period_ms", period);
  NodeConnectionConfig::validate_positive_integer("control_request_capacity", control);
  NodeConnectionConfig::validate_positive_integer("data_request_capacity", data);
  auto file = optional_text("zenoh_config_file", zenoh_config_file);
  auto text = optional_text("zenoh_config", zenoh_config);
  return NodeConnectionConfig::make(vorn::py::utf8(endpoint), period, control, data, std::move(file), std::move(text));
}

// The engine form of a NodeConnectionConfig (validated again; integers beyond 64 bits saturate).
NodeConnectionConfig connection_config(pyb::handle config) {
  return config_from(config.attr("vorn_endpoint"), config.attr("status_period_ms"),
                     config.attr("control_request_capacity"), config.attr("data_request_capacity"),
                     pyb::getattr(config, "zenoh_config_file", pyb::none()),
                     pyb::getattr(config, "zenoh_config", pyb::none()));
}

void validate_config(pyb::handle endpoint, pyb::handle status_period_ms, pyb::handle control_request_capacity,
                     pyb::handle data_request_capacity, pyb::handle zenoh_config_file, pyb::handle zenoh_config) {
  config_from(endpoint, status_period_ms, control_request_capacity, data_request_capacity, zenoh_config_file,
              zenoh_config);
}

// The Python face of one Node host: the engine host, the Python runtime object the Node sees, and
// the native session the host opened. The Node holds its host and the runtime holds the Node, so the
// host takes part in the collector's cycle search (traverse and clear below).
class PyNodeHost {
 public:
  PyNodeHost(pyb::handle node, pyb::handle node_id, pyb::handle connection) {
    vorn::py::unit("routing").attr("validate_node_id")(node_id);  // before anything is created
    node_id_ = pyb::reinterpret_borrow<pyb::object>(node_id);
    connection_ = pyb::reinterpret_borrow<pyb::object>(connection);
    vorn::NodeConnectionConfig config = connection_config(connection);
    runtime_ = vorn::py::make_runtime(node);
    auto session = std::make_shared<SessionSlot>();
    session_ = session;
    vorn::NodeHost::Hooks hooks;
    // The Node's own session is native: nothing a hosted Node does on Zenoh needs the interpreter.
    hooks.open_configured_session = [session](const vorn::zenoh::SessionConfig& settings) -> vorn::zenoh::SessionPtr {
      auto opened = vorn::zenoh::native::open_session(settings);
      std::lock_guard lock(session->mutex);
      session->native = opened;
      return opened;
    };
    hooks.close_session = [session](const vorn::zenoh::SessionPtr&) {
      vorn::zenoh::native::NativeSessionPtr native;
      {
        std::lock_guard lock(session->mutex);
        native = session->native;
      }
      if (native) native->close();
    };
    host_ = std::make_shared<vorn::NodeHost>(vorn::py::utf8(node_id), config,
                                             vorn::py::runtime_from_python(runtime_), std::move(hooks));
  }

  void start() {
    pyb::gil_scoped_release nogil;
    host_->start();
  }

  bool process_control(pyb::handle timeout_s) {
    // A bad time limit is refused by the queue, after the started and worker-error checks.
    double seconds = std::numeric_limits<double>::quiet_NaN();
    try {
      vorn::py::unit("control_queue").attr("_validate_timeout")(timeout_s);
      seconds = PyFloat_AsDouble(timeout_s.ptr());
    } catch (pyb::error_already_set&) {
    }
    try {
      // Kept unless the engine must wait or run something: a poll that finds nothing does not let go
      // and take it back at once, which would keep other Python threads from ever getting it.
      vorn::py::KeptGil kept;
      return host_->process_control(seconds, vorn::py::signal_check());
    } catch (...) {
      raise_worker_error_if_stored();
      throw;
    }
  }

  void shutdown() {
    pyb::gil_scoped_release nogil;
    host_->shutdown();
  }

  void close() {
    pyb::gil_scoped_release nogil;
    host_->close();
  }

  bool is_running() const {
    // Kept, as by process_control: a loop that asks this between bursts of publishes would otherwise
    // let go of the interpreter lock and take it back at once every time, and a thread waiting for it
    // (the control server's, the status publisher's) is woken each time, finds it taken again and
    // starts its wait anew without ever asking for it to be handed over.
    vorn::py::KeptGil kept;
    return host_->is_running();
  }

  bool started() const {
    pyb::gil_scoped_release nogil;
    return host_->started();
  }

  pyb::object status() const { return runtime_.attr("status"); }
  pyb::object runtime() const { return runtime_; }
  pyb::object node_id() const { return node_id_; }
  pyb::object connection() const { return connection_; }
  pyb::object control_queue_size() const { return pyb::int_(host_->control_queue()->pending_count()); }

  pyb::object session() const {
    vorn::zenoh::native::NativeSessionPtr native;
    {
      std::lock_guard lock(session_->mutex);
      native = session_->native;
    }
    return native ? pyb::cast(native) : pyb::none();
  }

  // The Python objects this host owns, for the collector (which holds the GIL, as every writer does).
  // The session is left out: it refers to nothing of the kit's, and the engine shares its reference.
  int traverse(visitproc visit, void* arg) const {
    for (const pyb::object* object : {&node_id_, &connection_, &runtime_, &worker_error_}) Py_VISIT(object->ptr());
    return 0;
  }

  // Breaks a cycle the collector found unreachable; the engine host needs none of these.
  void clear() {
    pyb::object node_id = std::move(node_id_), connection = std::move(connection_), runtime = std::move(runtime_),
                error = std::move(worker_error_);
    node_id_ = connection_ = runtime_ = pyb::none();
  }

 private:
  struct SessionSlot {
    std::mutex mutex;
    vorn::zenoh::native::NativeSessionPtr native;
  };

  // The worker's error comes out as one Python object, the same on every call.
  void raise_worker_error_if_stored() {
    {
      std::lock_guard lock(error_mutex_);
      if (worker_error_) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(worker_error_.ptr())), worker_error_.ptr());
        throw pyb::error_already_set();
      }
    }
    std::exception_ptr stored;
    {
      pyb::gil_scoped_release nogil;
      // ensure the engine is started first; process_control reports "not started" itself
      stored = host_->worker_error();
    }
    if (!stored) return;
    pyb::object object = vorn::py::python_error(stored);
    {
      std::lock_guard lock(error_mutex_);
      if (!worker_error_) worker_error_ = object;
      object = worker_error_;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())), object.ptr());
    throw pyb::error_already_set();
  }

  pyb::object node_id_;
  pyb::object connection_;
  pyb::object runtime_;
  std::shared_ptr<SessionSlot> session_;
  std::shared_ptr<vorn::NodeHost> host_;
  std::mutex error_mutex_;
  pyb::object worker_error_;
};

}  // namespace

VORN_UNIT(host) {
  pyb::module_::import("zenoh");  // the session library loads with the kit

  // NodeConnectionConfig is a frozen dataclass of vorn_node.host; its checks are the engine's.
  m.def("_validate_config", &validate_config);
  m.def("_validate_positive_integer", &validate_positive_integer);
  m.def(
      "_connect_config",
      [](pyb::handle endpoint) {
        if (!PyUnicode_Check(endpoint.ptr())) throw pyb::type_error("endpoint must be a string");
        std::string json = vorn::connect_config_json(vorn::py::utf8(endpoint));
        try {
          return pyb::module_::import("zenoh").attr("Config").attr("from_json5")(vorn::py::py_text(json));
        } catch (pyb::error_already_set& e) {
          vorn::py::throw_library_error(e);
        }
      });

  m.attr("_REGISTRATION_ATTEMPT_TIMEOUT_S") = vorn::kRegistrationAttemptTimeoutS;
  m.attr("_REGISTRATION_RETRY_DELAY_S") = vorn::kRegistrationRetryDelayS;
  m.attr("_REGISTRATION_MONITOR_PERIOD_S") = vorn::kRegistrationMonitorPeriodS;
  m.attr("_LOGGER") = pyb::module_::import("logging").attr("getLogger")("vorn_node.host");

  auto gc_support = pyb::custom_type_setup([](PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
      Py_VISIT(Py_TYPE(self));
      if (!pyb::detail::is_holder_constructed(self)) return 0;
      return pyb::cast<PyNodeHost&>(pyb::handle(self)).traverse(visit, arg);
    };
    type->tp_clear = [](PyObject* self) -> int {
      if (pyb::detail::is_holder_constructed(self)) pyb::cast<PyNodeHost&>(pyb::handle(self)).clear();
      return 0;
    };
  });
  pyb::class_<PyNodeHost>(m, "_NodeHost", gc_support)
      .def(pyb::init<pyb::handle, pyb::handle, pyb::handle>())
      .def("start", &PyNodeHost::start)
      .def("process_control", &PyNodeHost::process_control)
      .def("shutdown", &PyNodeHost::shutdown)
      .def("close", &PyNodeHost::close)
      .def_property_readonly("is_running", &PyNodeHost::is_running)
      .def_property_readonly("_started", [](const PyNodeHost& self) { return self.started(); })
      .def_property_readonly("status", &PyNodeHost::status)
      .def_property_readonly("_runtime", &PyNodeHost::runtime)
      .def_property_readonly("_node_id", &PyNodeHost::node_id)
      .def_property_readonly("_connection", &PyNodeHost::connection)
      .def_property_readonly("_session", &PyNodeHost::session)
      .def("_control_queue_pending", &PyNodeHost::control_queue_size);
}
