// The package root: builds every unit in its order, registers each in sys.modules, installs the
// finder for units that load on first import, and sets the export list.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common.hpp"
#include "errors.hpp"
#include "hooks.hpp"

namespace vorn::py {
namespace {

std::vector<UnitSpec>& registry() {
  static std::vector<UnitSpec> units;
  return units;
}

constexpr const char* kRoot = "vorn_node";

// The sys.modules entry is in place before init runs, so code that init runs can already import
// this unit by its dotted name.
pyb::module_ build_unit(pyb::module_ root, const UnitSpec& spec) {
  pyb::module_ m = root.def_submodule(spec.name, spec.doc);
  pyb::module_::import("sys").attr("modules")[m.attr("__name__")] = m;
  spec.init(m);
  return m;
}

// Exports of the root, in the order of its export list: (unit, name).
struct Export {
  const char* unit;
  const char* name;
};
// A row whose unit was not built is passed over without an error, so a misspelt unit name just
// drops the export; a misspelt name of a built unit makes the package's import fail.
constexpr Export kExports[] = {
    {"routing", "REGISTRATION_KEY_PREFIX"},
    {"control_step", "ActionResponse"},
    {"message", "AudioValue"},
    {"port", "CallbackInputPort"},
    {"contract", "CommunicationPattern"},
    {"control_step", "ControlStep"},
    {"node", "EmptyConfig"},
    {"lifecycle", "Fault"},
    {"contract", "FieldContract"},
    {"message", "ImageValue"},
    {"port", "InputCallback"},
    {"lifecycle", "InvalidLifecycleTransitionError"},
    {"lifecycle", "LifecycleState"},
    {"message", "MediaBuffer"},
    {"message", "Message"},
    {"node", "Node"},
    {"lifecycle", "NodeConfigurationError"},
    {"host", "NodeConnectionConfig"},
    {"node", "NodeDescription"},
    {"lifecycle", "NodeOperationError"},
    {"runtime", "NodeRuntime"},
    {"lifecycle", "NodeRuntimeError"},
    {"lifecycle", "NodeStatus"},
    {"control_step", "ObservationStep"},
    {"transport", "OverflowPolicy"},
    {"contract", "PayloadContract"},
    {"port", "PayloadValidationError"},
    {"execution", "PeriodicExecution"},
    {"execution", "PeriodicExecutionStopTimeoutError"},
    {"port", "PolledInputPort"},
    {"contract", "PortContract"},
    {"contract", "PortDirection"},
    {"port", "PortError"},
    {"port", "PortNotBoundError"},
    {"message", "ReceivedMessage"},
    {"port", "RequestClientPort"},
    {"port", "RequestHandler"},
    {"port", "RequestServerPort"},
    {"control_step", "RobotCommand"},
    {"control_step", "RobotStep"},
    {"port", "StreamOutputPort"},
    {"control_step", "TeleopRequest"},
    {"message", "TensorValue"},
    {"contract", "TransportMode"},
    {"contract", "ValueKind"},
    {"routing", "data_key"},
    {"routing", "node_key_prefix"},
};

}  // namespace

// Returns the number of units so far, this one included, so the first call gives 1. It has to run
// before the module's init, which works on a copy of the list.
int register_unit(const UnitSpec& spec) {
  registry().push_back(spec);
  return static_cast<int>(registry().size());
}

// Goes through Python's import: unit("host") finds vorn_node.host in sys.modules once it is built,
// and otherwise the finder builds it if it is a lazy unit.
pyb::module_ unit(std::string_view name) {
  return pyb::module_::import((std::string(kRoot) + "." + std::string(name)).c_str());
}

// The source runs in a fresh dict, so the caller's globals stay as they were. They can replace the
// builtins, which are set first, but not __name__, which is set last and becomes the module name
// of classes in the source.
pyb::dict run_python(std::string_view qualified_unit, const char* source, pyb::dict globals) {
  pyb::dict ns;
  ns["__builtins__"] = pyb::module_::import("builtins");
  for (auto item : globals) ns[item.first] = item.second;
  ns["__name__"] = pyb::str(std::string(qualified_unit));
  pyb::exec(source, ns);
  return ns;
}

// False before start-up and once finalisation has begun, when asking for the GIL could hang or end
// the calling thread.
bool interpreter_alive() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

namespace {

struct Later {
  void (*release)(void*);
  void* state;
};
std::mutex g_later_mutex;
std::vector<Later>* g_later = new std::vector<Later>();  // outlives finalisation
// True while a queued call has yet to take the list, so many releases share one pending call.
// Guarded by g_later_mutex, like the list.
bool g_later_scheduled = false;

int release_later(void*) {
  std::vector<Later> pending;
  {
    std::lock_guard lock(g_later_mutex);
    // Taking the list and clearing the flag under one lock means a release pushed afterwards
    // queues a new call. The releases run once the lock is gone, since a destructor they trigger
    // may come back to release_with_gil and lock the same mutex.
    pending.swap(*g_later);
    g_later_scheduled = false;
  }
  for (const Later& later : pending) later.release(later.state);
  return 0;
}

void drop_objects(void* state) {
  auto* objects = static_cast<std::vector<PyObject*>*>(state);
  for (PyObject* object : *objects) Py_DECREF(object);
  delete objects;
}

}  // namespace

void release_with_gil(void (*release)(void* state), void* state) noexcept {
  if (!interpreter_alive()) return;  // going away: leave what it holds behind
  // A thread Python already knows, whether or not it holds the GIL now; Ensure covers both and may
  // wait.
  if (PyGILState_GetThisThreadState() != nullptr) {
    PyGILState_STATE gil = PyGILState_Ensure();
    release(state);
    PyGILState_Release(gil);
    return;
  }
  // A library's thread (Zenoh's own): it must never wait for the GIL.
  std::lock_guard lock(g_later_mutex);
  g_later->push_back({release, state});
  // When the call cannot be queued, the flag stays false and the entry stays in the list, so the
  // next release from such a thread tries again.
  if (!g_later_scheduled) g_later_scheduled = Py_AddPendingCall(&release_later, nullptr) == 0;
}

// Takes over one reference to each object. A single object travels as the state pointer itself;
// for more, the pointers are copied to a heap vector that drop_objects deletes, so the caller's
// array need not outlive the call.
void release_references(PyObject* const* objects, std::size_t count) noexcept {
  if (count == 0) return;
  if (count == 1) {
    release_with_gil([](void* object) { Py_DECREF(static_cast<PyObject*>(object)); }, objects[0]);
    return;
  }
  release_with_gil(&drop_objects, new std::vector<PyObject*>(objects, objects + count));
}

std::shared_ptr<const void> hold(pyb::object object) {
  auto* owned = new pyb::object(std::move(object));
  return std::shared_ptr<const void>(owned, [](const void* p) {
    auto* obj = const_cast<pyb::object*>(static_cast<const pyb::object*>(p));
    // Takes the reference out first, so deleting the wrapper does not touch a reference count on a
    // thread that may lack the GIL.
    PyObject* object = obj->release().ptr();
    delete obj;
    release_references(&object, 1);
  });
}

}  // namespace vorn::py

PYBIND11_MODULE(vorn_node, root) {
  using namespace vorn::py;
  root.doc() = "Public software development kit for implementing Vorn platform Nodes.";
  register_error_translator();
  install_host_hooks();

  // A copy, sorted stably: units of equal order keep the order in which they were registered.
  auto units = registry();
  std::stable_sort(units.begin(), units.end(),
                   [](const UnitSpec& a, const UnitSpec& b) { return a.order < b.order; });

  // Units that load on first import: a meta path finder hands out their module when asked.
  static std::map<std::string, UnitSpec> lazy_units;
  for (const auto& spec : units)
    if (spec.lazy) lazy_units[std::string(kRoot) + "." + spec.name] = spec;
  if (!lazy_units.empty()) {
    pyb::dict ns = run_python("vorn_node", R"(
import importlib.util as _util

class _UnitFinder:
    """Builds the kit's units that load only when imported."""

    def __init__(self, names, build):
        self._names = frozenset(names)
        self._build = build

    def find_spec(self, fullname, path=None, target=None):
        if fullname in self._names:
            return _util.spec_from_loader(fullname, self)
        return None

    def create_module(self, spec):
        return self._build(spec.name)

    def exec_module(self, module):
        pass
)");
    pyb::list names;
    for (const auto& [name, spec] : lazy_units) names.append(name);
    // Called from create_module, so the unit is fully built there and exec_module has nothing left
    // to do.
    pyb::cpp_function build([root](const std::string& fullname) {
      const UnitSpec& spec = lazy_units.at(fullname);
      pyb::module_ m = pyb::reinterpret_borrow<pyb::module_>(root).def_submodule(spec.name, spec.doc);
      spec.init(m);
      return m;
    });
    // Appended, so the finders already there are asked first. It is in place before the eager
    // units are built, so their init can import a lazy one.
    pyb::module_::import("sys").attr("meta_path").attr("append")(ns["_UnitFinder"](names, build));
  }

  std::vector<std::string> built;
  for (const auto& spec : units) {
    if (spec.lazy) continue;
    build_unit(root, spec);
    built.emplace_back(spec.name);
  }

  pyb::list all;
  for (const auto& e : kExports) {
    // Lazy units are never in built, so their names are not exported here and this loop does not
    // load them.
    if (std::find(built.begin(), built.end(), e.unit) == built.end()) continue;  // unit not built yet
    pyb::module_ m = root.attr(e.unit);
    root.attr(e.name) = m.attr(e.name);  // a unit that is built must define all its exports
    all.append(e.name);
  }
  root.attr("__all__") = all;
}
