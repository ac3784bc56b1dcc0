// vorn_node.contract: contract enumerations and the frozen pydantic models of field, payload and port
// contracts. The models' checks call the engine's rules; nothing is checked here.

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bridge.hpp"
#include "vorn/contract.hpp"
#include "vorn/text.hpp"

namespace vorn::py {
namespace {

// ---- enumerations ----

template <class E, std::size_t N>
struct EnumTable {
  // Appears in both error texts below: for an engine value missing from the table and for a Python
  // value that is not a member.
  const char* name;
  std::array<E, N> members;
  std::array<pyb::object, N> objects;  // the Python member of each engine member
  // Gives an empty optional for text that names no member, which from_python turns into its
  // ValueError.
  std::optional<E> (*parse)(std::string_view) noexcept;

  // Looks up each member by calling the Python enumeration with the engine's text for it. A class
  // that lacks one of the values therefore raises while the unit loads, not at some later
  // conversion. Until this has run, objects holds null handles.
  void load(pyb::handle cls) {
    for (std::size_t i = 0; i < N; ++i) {
      std::string_view value = vorn::to_string(members[i]);
      objects[i] = cls(pyb::str(value.data(), value.size()));
    }
  }

  // The tables below hold two to six members, so a linear search is enough. Leaving the loop means
  // that the engine value is absent from members, as when a value is added to the enumeration but
  // not to its table.
  pyb::object to_python(E value) const {
    for (std::size_t i = 0; i < N; ++i)
      if (members[i] == value) return objects[i];
    throw vorn::ValueError(std::string("unknown ") + name + " member");
  }

  // Identity comes first, so a Python member is recognised without reading its text. Other values
  // count only if they are str and parse accepts them; the rest, None included, end in the
  // ValueError that quotes their repr.
  E from_python(pyb::handle value) const {
    for (std::size_t i = 0; i < N; ++i)
      if (value.is(objects[i])) return members[i];
    if (PyUnicode_Check(value.ptr())) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
      // Text with a lone surrogate has no UTF-8 form. The Python error set for it must be cleared,
      // because the code goes on to call repr, which must not start with an error pending.
      if (text == nullptr) PyErr_Clear();
      else if (auto parsed = parse(std::string_view(text, static_cast<std::size_t>(size)))) return *parsed;
    }
    throw vorn::ValueError(vorn::not_a_member(pyb::repr(value).cast<std::string>(), name));
  }
};

using CP = vorn::CommunicationPattern;
using TM = vorn::TransportMode;
using PD = vorn::PortDirection;
using VK = vorn::ValueKind;

// Filled when vorn_node.contract loads; never destroyed, so nothing runs after finalisation.
auto* patterns = new EnumTable<CP, 2>{
    "CommunicationPattern", {CP::stream, CP::request_reply}, {}, &vorn::parse_communication_pattern};
auto* transports = new EnumTable<TM, 3>{"TransportMode",
                                        {TM::auto_, TM::zenoh_network, TM::zenoh_shared_memory},
                                        {},
                                        &vorn::parse_transport_mode};
auto* directions = new EnumTable<PD, 4>{"PortDirection",
                                        {PD::input, PD::output, PD::request_client, PD::request_server},
                                        {},
                                        &vorn::parse_port_direction};
auto* kinds = new EnumTable<VK, 6>{"ValueKind",
                                   {VK::scalar, VK::bool_, VK::string, VK::tensor, VK::image, VK::audio},
                                   {},
                                   &vorn::parse_value_kind};

// Kept from load time so that conversions need no import. The one instance is allocated with new
// and left allocated, so its references are not released after the interpreter has gone.
struct Models {
  pyb::object field;
  pyb::object payload;
  pyb::object port;
  pyb::object mapping_proxy;
  bool direct = false;  // the library's instance layout is the one construct() fills directly
};
Models* models = nullptr;

// Before the unit has loaded, conversions that need the classes fail with ImportError here instead
// of reading through a null pointer.
const Models& require_models() {
  if (models == nullptr) throw pyb::import_error("vorn_node.contract is not loaded");
  return *models;
}

// A model from values that the engine has checked (or that a copy holds), without validation. Does
// what model_construct does, minus its per-call look-ups, when the library's layout allows.
pyb::object construct(pyb::handle cls, pyb::dict values) {
  // The fallback is pydantic's public way, with the values passed as keyword arguments.
  if (!require_models().direct) return cls.attr("model_construct")(**values);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  pyb::tuple no_args;
  // tp_new makes the bare instance without running __init__, so no validator runs. It returns a
  // new reference, hence the steal, or null with a Python error set.
  pyb::object model = pyb::reinterpret_steal<pyb::object>(type->tp_new(type, no_args.ptr(), nullptr));
  if (!model) throw pyb::error_already_set();
  // A set built from a dict takes its keys, so the model reports exactly the given names as
  // explicitly set: a dict with "kind" and "shape" gives {"kind", "shape"}.
  pyb::object fields_set = pyb::reinterpret_steal<pyb::object>(PySet_New(values.ptr()));
  if (!fields_set) throw pyb::error_already_set();
  // The dict itself becomes the model's __dict__, not a copy, so a caller must hand over a fresh
  // dict and leave it alone afterwards.
  const std::pair<const char*, pyb::handle> slots[] = {
      {"__dict__", values},
      {"__pydantic_fields_set__", fields_set},
      {"__pydantic_extra__", pyb::none()},
      {"__pydantic_private__", pyb::none()},
  };
  // The generic setter goes past the model class's own __setattr__, which refuses writes on a
  // frozen model.
  for (const auto& [name, value] : slots)
    if (PyObject_GenericSetAttr(model.ptr(), pyb::str(name).ptr(), value.ptr()) != 0)
      throw pyb::error_already_set();
  return model;
}

// ---- pairing of live models with their engine contracts ----

// Pairs each live model with its engine contract (kept alive by the pairing), and each paired engine
// contract with one live model. A weak reference drops the pair when the model goes. Touched only
// with the GIL held.
template <class T>
class Pairing {
 public:
  using Ptr = std::shared_ptr<const T>;

  // Null means that the model has not been paired yet. Keying by address works because the weak
  // reference callback removes the entry when the model dies, before another object can take that
  // address.
  Ptr engine_of(pyb::handle model) const {
    auto it = by_model_.find(model.ptr());
    return it == by_model_.end() ? nullptr : it->second.engine;
  }

  // An empty object, which is false in a condition, means that no model is registered for this
  // contract. The map holds a bare pointer, so a new reference is taken here for the caller.
  pyb::object model_of(const Ptr& engine) const {
    auto it = by_engine_.find(engine.get());
    return it == by_engine_.end() ? pyb::object() : pyb::reinterpret_borrow<pyb::object>(it->second);
  }

  // A model that is already paired keeps its first engine contract, and the call does nothing. The
  // weak reference is created before either map changes, so a failure there leaves both as they
  // were.
  void pair(pyb::handle model, const Ptr& engine) {
    PyObject* key = model.ptr();
    if (by_model_.count(key) != 0) return;
    // The callback holds its weak reference while it runs, since drop() releases the stored one.
    pyb::cpp_function forget([this, key](pyb::object) { drop(key); });
    // The callback captures this, so a Pairing must outlive the models it tracks. The two
    // instances below are allocated with new and not deleted.
    pyb::object ref = pyb::reinterpret_steal<pyb::object>(PyWeakref_NewRef(key, forget.ptr()));
    if (!ref) throw pyb::error_already_set();
    by_model_.emplace(key, Entry{engine, std::move(ref)});
    by_engine_.emplace(engine.get(), key);  // keeps the first model paired with this contract
  }

 private:
  struct Entry {
    // Owning the contract here also keeps its address from being reused while by_engine_ has it as
    // a key.
    Ptr engine;
    pyb::object ref;
  };

  // Runs when the model is already going away, so key serves purely as an address and must not be
  // dereferenced.
  void drop(PyObject* key) {
    auto it = by_model_.find(key);
    if (it == by_model_.end()) return;
    auto engine = by_engine_.find(it->second.engine.get());
    // With models A and B paired in that order with one contract, by_engine_ names A. When B goes,
    // the stored key differs and the entry stays; when A goes, it is erased.
    if (engine != by_engine_.end() && engine->second == key) by_engine_.erase(engine);
    Entry gone = std::move(it->second);  // released after the maps are consistent again
    by_model_.erase(it);
  }

  std::unordered_map<PyObject*, Entry> by_model_;
  std::unordered_map<const T*, PyObject*> by_engine_;
};

auto* payload_pairs = new Pairing<vorn::PayloadContract>();
auto* port_pairs = new Pairing<vorn::PortContract>();

// ---- model → engine ----

void require_instance(pyb::handle value, pyb::handle cls, const char* what) {
  if (!pyb::isinstance(value, cls)) throw vorn::TypeError(std::string("expected a ") + what);
}

// What the engine's unsigned dimensions cannot hold, found while reading a shape; the model's check
// reports it after the engine's own rules, so that their order holds.
struct DimensionFaults {
  bool negative = false;
  bool too_large = false;  // beyond 64 bits
};

// A negative or too large dimension is read as 0 and reported in `faults`.
std::optional<std::vector<std::optional<std::uint64_t>>> shape_from_python(pyb::handle shape,
                                                                          DimensionFaults& faults) {
  // None means that no shape is given. An empty tuple is different: it yields an empty vector, a
  // shape without dimensions.
  if (shape.is_none()) return std::nullopt;
  if (!PyTuple_Check(shape.ptr()) && !PyList_Check(shape.ptr()))
    throw vorn::TypeError("shape must be a tuple of dimensions or None");
  std::vector<std::optional<std::uint64_t>> dims;
  for (pyb::handle dim : shape) {
    if (dim.is_none()) {
      dims.emplace_back(std::nullopt);
      continue;
    }
    if (!PyLong_Check(dim.ptr())) throw vorn::TypeError("tensor dimensions must be integers or None");
    // The signed read comes first because it tells the direction of an overflow: -1 below the
    // 64-bit range, 1 above it, 0 when the value fits. A dimension of -1 gives value -1, and
    // -2**70 gives overflow -1; both count as negative.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(dim.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && value < 0)) {
      faults.negative = true;
      dims.emplace_back(std::uint64_t{0});
    } else if (overflow == 0) {
      dims.emplace_back(static_cast<std::uint64_t>(value));
    } else {
      // Values from 2**63 to 2**64 - 1 overflow the signed read but fit the unsigned one, so 2**63
      // is kept while 2**64 makes this call fail.
      const unsigned long long wide = PyLong_AsUnsignedLongLong(dim.ptr());
      // The error value equals the valid dimension 2**64 - 1, so the result alone cannot tell them
      // apart; the pending Python error decides.
      if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        faults.too_large = true;
        dims.emplace_back(std::uint64_t{0});
      } else {
        dims.emplace_back(std::uint64_t{wide});
      }
    }
  }
  return dims;
}

// The first fault of a shape that passed the engine's rules.
std::optional<std::string> dimension_fault(const DimensionFaults& faults) {
  // Negative wins whatever the position: the shape (2**64, -1) sets both flags and is reported as
  // negative.
  if (faults.negative) return vorn::dimension_fault_text(vorn::DimensionFault::negative);
  if (faults.too_large) return vorn::dimension_fault_text(vorn::DimensionFault::too_large);
  return std::nullopt;
}

// Checks neither the model's class nor the tensor rules. The caller must look at faults
// afterwards, since a faulty dimension stands as an ordinary 0 in the returned shape.
vorn::FieldContract field_from_model(pyb::handle field, DimensionFaults& faults) {
  vorn::FieldContract out;
  out.kind = kinds->from_python(field.attr("kind"));
  pyb::object required = field.attr("required");
  // Tested by type and not by truth, so a copy that holds 1 or "yes" is refused instead of being
  // read as true.
  if (!PyBool_Check(required.ptr())) throw vorn::TypeError("required must be a boolean");
  out.required = required.ptr() == Py_True;
  out.dtype = converted<OptionalText<"dtype">>(field.attr("dtype")).value;
  out.shape = shape_from_python(field.attr("shape"), faults);
  return out;
}

// Keeps the mapping's order in the field vector. The rules on field names are not run here;
// freeze_payload adds them for a new model.
std::shared_ptr<vorn::PayloadContract> payload_from_fields(pyb::handle fields) {
  const Models& m = require_models();
  auto out = std::make_shared<vorn::PayloadContract>();
  // The mapping protocol serves both the mapping given to a new model and the read-only proxy that
  // a finished one holds.
  pyb::object items = pyb::reinterpret_steal<pyb::object>(PyMapping_Items(fields.ptr()));
  if (!items) throw pyb::error_already_set();
  out->fields.reserve(static_cast<std::size_t>(pyb::len(items)));
  for (pyb::handle item : items) {
    auto pair = item.cast<pyb::tuple>();
    if (!PyUnicode_Check(pair[0].ptr())) throw vorn::TypeError("payload field names must be text");
    require_instance(pair[1], m.field, "FieldContract");
    out->fields.emplace_back(pair[0].cast<std::string>(), field_contract_from_python(pair[1]));
  }
  return out;
}

// The payloads go through the pairing, so a port built on existing payload models shares their
// engine contracts, and None becomes null. The pattern rules are left to check_port.
std::shared_ptr<vorn::PortContract> port_from_model(pyb::handle port) {
  auto out = std::make_shared<vorn::PortContract>();
  out->pattern = patterns->from_python(port.attr("pattern"));
  out->direction = directions->from_python(port.attr("direction"));
  out->payload = payload_contract_from_python(port.attr("payload"));
  out->request = payload_contract_from_python(port.attr("request"));
  out->response = payload_contract_from_python(port.attr("response"));
  out->transport = transports->from_python(port.attr("transport"));
  out->response_transport = transports->from_python(port.attr("response_transport"));
  // Drops whatever a default-made contract holds, so that the list comes from the model alone.
  out->supported_transports.clear();
  pyb::object supported = port.attr("supported_transports");
  // A str is iterable too; without this test its characters would be read one by one as transport
  // modes.
  if (PyUnicode_Check(supported.ptr())) throw vorn::TypeError("supported_transports must be a sequence");
  for (pyb::handle mode : supported) out->supported_transports.push_back(transports->from_python(mode));
  return out;
}

// ---- the models' checks ----

// Runs an engine rule inside a model check: pydantic turns a ValueError into its validation error.
template <class F>
void run_rule(F&& rule) {
  try {
    rule();
  } catch (const vorn::ContractError& e) {
    throw pyb::value_error(e.what());
  }
}

void check_field(pyb::handle self) {
  DimensionFaults faults;
  vorn::FieldContract field = field_from_model(self, faults);
  // The rule sees faulty dimensions as 0, and their own fault is raised only once the rule has
  // passed. A field that breaks both reports the rule.
  run_rule([&] { vorn::validate_tensor_fields(field); });
  if (auto fault = dimension_fault(faults)) throw pyb::value_error(*fault);
}

void freeze_payload(pyb::handle self) {
  const Models& m = require_models();
  pyb::object fields = self.attr("fields");
  std::shared_ptr<vorn::PayloadContract> engine = payload_from_fields(fields);
  run_rule([&] { vorn::validate_field_names(*engine); });
  // A separate copy behind a read-only proxy: later changes to the dict that the caller passed in
  // do not reach the model, which would otherwise drift from its engine contract.
  pyb::object copy = pyb::reinterpret_steal<pyb::object>(PyDict_New());
  if (!copy || PyDict_Merge(copy.ptr(), fields.ptr(), 1) != 0) throw pyb::error_already_set();
  // The one write past the model's immutability, before anyone else sees the model.
  self.attr("__dict__")["fields"] = m.mapping_proxy(copy);
  // Comes last, so a model refused by a rule is not paired.
  payload_pairs->pair(self, engine);
}

void check_port(pyb::handle self) {
  std::shared_ptr<vorn::PortContract> engine = port_from_model(self);
  run_rule([&] { vorn::validate_pattern(*engine); });
  port_pairs->pair(self, engine);
}

bool is_subset(pyb::handle self, pyb::handle provided) {
  vorn::PayloadContractPtr mine = payload_contract_from_python(self);
  vorn::PayloadContractPtr theirs = payload_contract_from_python(provided);
  // None converts to null, which must not reach the dereference below.
  if (!mine || !theirs) throw vorn::TypeError("expected a PayloadContract");
  return mine->is_subset_of(*theirs);
}

// An unset dimension becomes None, so {unset, 3} gives (None, 3).
pyb::object shape_to_python(const std::vector<std::optional<std::uint64_t>>& shape) {
  pyb::tuple out(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i)
    out[i] = shape[i] ? pyb::object(pyb::int_(*shape[i])) : pyb::object(pyb::none());
  return out;
}

}  // namespace

pyb::object to_python(vorn::CommunicationPattern value) { return patterns->to_python(value); }
pyb::object to_python(vorn::TransportMode value) { return transports->to_python(value); }
pyb::object to_python(vorn::PortDirection value) { return directions->to_python(value); }
pyb::object to_python(vorn::ValueKind value) { return kinds->to_python(value); }

vorn::CommunicationPattern communication_pattern_from_python(pyb::handle value) {
  return patterns->from_python(value);
}
vorn::TransportMode transport_mode_from_python(pyb::handle value) { return transports->from_python(value); }
vorn::PortDirection port_direction_from_python(pyb::handle value) { return directions->from_python(value); }
vorn::ValueKind value_kind_from_python(pyb::handle value) { return kinds->from_python(value); }

// Fields are not paired, so the model is read afresh at each call. The dimension check is repeated
// because a copy made without validation may hold a negative or too large dimension; the tensor
// rules are not run.
vorn::FieldContract field_contract_from_python(pyb::handle field) {
  require_instance(field, require_models().field, "FieldContract");
  DimensionFaults faults;
  vorn::FieldContract out = field_from_model(field, faults);
  if (auto fault = dimension_fault(faults)) throw vorn::ValueError(*fault);
  return out;
}

// Makes a new model per call. The keys must match the model's field names, because direct
// construction does not check them.
pyb::object field_contract_to_python(const vorn::FieldContract& field) {
  pyb::object dtype = field.dtype ? pyb::object(pyb::str(*field.dtype)) : pyb::object(pyb::none());
  pyb::object shape = field.shape ? shape_to_python(*field.shape) : pyb::object(pyb::none());
  pyb::dict values;
  values["kind"] = to_python(field.kind);
  values["required"] = pyb::bool_(field.required);
  values["dtype"] = dtype;
  values["shape"] = shape;
  return construct(require_models().field, values);
}

vorn::PayloadContractPtr payload_contract_from_python(pyb::handle contract) {
  if (contract.is_none()) return nullptr;
  require_instance(contract, require_models().payload, "PayloadContract");
  if (auto paired = payload_pairs->engine_of(contract)) return paired;
  vorn::PayloadContractPtr engine = payload_from_fields(contract.attr("fields"));
  payload_pairs->pair(contract, engine);
  return engine;
}

pyb::object payload_contract_to_python(const vorn::PayloadContractPtr& contract) {
  if (!contract) return pyb::none();
  // The look-up is by address, not by value: two equal contracts at different addresses give two
  // models.
  if (pyb::object paired = payload_pairs->model_of(contract)) return paired;
  const Models& m = require_models();
  pyb::dict fields;
  for (const auto& [name, field] : contract->fields) fields[pyb::str(name)] = field_contract_to_python(field);
  pyb::dict values;
  values["fields"] = m.mapping_proxy(fields);
  pyb::object model = construct(m.payload, values);
  payload_pairs->pair(model, contract);
  return model;
}

vorn::PortContractPtr port_contract_from_python(pyb::handle contract) {
  if (contract.is_none()) return nullptr;
  require_instance(contract, require_models().port, "PortContract");
  if (auto paired = port_pairs->engine_of(contract)) return paired;
  vorn::PortContractPtr engine = port_from_model(contract);
  // Paired after a successful read; if port_from_model throws, the next call reads the model
  // again.
  port_pairs->pair(contract, engine);
  return engine;
}

pyb::object port_contract_to_python(const vorn::PortContractPtr& contract) {
  if (!contract) return pyb::none();
  if (pyb::object paired = port_pairs->model_of(contract)) return paired;
  pyb::tuple supported(contract->supported_transports.size());
  for (std::size_t i = 0; i < contract->supported_transports.size(); ++i)
    supported[i] = to_python(contract->supported_transports[i]);
  pyb::dict values;
  values["pattern"] = to_python(contract->pattern);
  values["direction"] = to_python(contract->direction);
  // A payload pointer that occurs twice in the contract comes out as one Python model, because the
  // first conversion pairs it and values keeps it alive.
  values["payload"] = payload_contract_to_python(contract->payload);
  values["request"] = payload_contract_to_python(contract->request);
  values["response"] = payload_contract_to_python(contract->response);
  values["transport"] = to_python(contract->transport);
  values["response_transport"] = to_python(contract->response_transport);
  values["supported_transports"] = supported;
  pyb::object model = construct(require_models().port, values);
  port_pairs->pair(model, contract);
  return model;
}

namespace {

#ifdef VORN_TEST_HOOKS
// Test hook: a contract through the engine and back. With `rebuild`, the engine builds it again
// through every rule, as a contract decoded from the wire is.
pyb::object roundtrip(pyb::handle contract, bool rebuild) {
  if (pyb::isinstance(contract, require_models().payload)) {
    vorn::PayloadContractPtr engine = payload_contract_from_python(contract);
    if (rebuild) engine = vorn::make_payload_contract(engine->fields);
    return payload_contract_to_python(engine);
  }
  vorn::PortContractPtr engine = port_contract_from_python(contract);
  if (rebuild) {
    vorn::PortContract copy = *engine;
    // Payloads are rebuilt before the port, so that the port is made from rebuilt ones; an absent
    // payload stays null.
    for (auto* payload : {&copy.payload, &copy.request, &copy.response})
      if (*payload) *payload = vorn::make_payload_contract((*payload)->fields);
    engine = vorn::make_port_contract(std::move(copy));
  }
  return port_contract_to_python(engine);
}
#endif

}  // namespace
}  // namespace vorn::py

VORN_UNIT(contract) {
  using namespace vorn::py;
  // The models' validators, called by the pydantic models of vorn_node.contract.
  m.def("_check_field", &check_field);
  m.def("_freeze_payload", &freeze_payload);
  m.def("_check_port", &check_port);
  m.def("_is_subset", &is_subset);
#ifdef VORN_TEST_HOOKS
  test_hooks().def("contract_roundtrip", &roundtrip);
#endif

  // The enumerations and models are vorn_node.contract's.
  pyb::module_ py_types = unit_types("contract");
  // The tables are filled before models is set, so the enumerations are ready by the time
  // require_models succeeds.
  patterns->load(py_types.attr("CommunicationPattern"));
  transports->load(py_types.attr("TransportMode"));
  directions->load(py_types.attr("PortDirection"));
  kinds->load(py_types.attr("ValueKind"));
  models = new Models{py_types.attr("FieldContract"), py_types.attr("PayloadContract"),
                      py_types.attr("PortContract"), pyb::module_::import("types").attr("MappingProxyType")};
  // The Python side answers whether instances may be filled directly. models is already set with
  // direct still false, so a conversion made during this call takes the model_construct path.
  models->direct = py_types.attr("_direct_construction")(models->field, models->payload, models->port).cast<bool>();
}
