// vorn_node.control_step: the control-step records as immutable Python classes over the engine's
// records, and RobotCommand as a str enumeration. Everything is checked and laid out by the engine;
// this file converts maps, values and contracts at the boundary.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge.hpp"
#include "vorn/control_step.hpp"

namespace {

namespace pyb = pybind11;
namespace cs = vorn::control_step;

// ---- names and maps ----

// Text as the engine holds it: UTF-8, with lone surrogates carried through so that any str key
// round-trips.
using vorn::py::py_text;
using vorn::py::utf8;

// Values bound for records, field maps and the validators below come through here, not straight
// from value_from_python, so the integer flag is right before the engine sees it. For example,
// 2**70 stays flagged as an integer, while -2**70 compares below zero and loses the flag.
vorn::Value engine_value(pyb::handle value) {
  vorn::Value converted = vorn::py::value_from_python(value);
  // Beyond 64 bits the engine cannot read an integer's sign; a negative one is no identifier, and
  // the object itself still travels unchanged.
  if (auto* foreign = std::get_if<vorn::ForeignValue>(&converted); foreign && foreign->is_integer) {
    // The comparison is Python's own and has three results: 1 for true, 0 for false and -1 with an
    // exception set. The error case must be taken out before the result is read as an answer.
    pyb::int_ zero(0);
    int negative = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LT);
    if (negative < 0) throw pyb::error_already_set();
    if (negative == 1) foreign->is_integer = false;
  }
  return converted;
}

// A snapshot of any map (or iterable of pairs, as dict() takes them); the caller's map is only read.
pyb::dict snapshot(pyb::handle map) {
  // An exact dict takes the direct copy. Dict subclasses and all else go through dict(map), so
  // their own way of listing entries is respected, and an unsuitable object raises TypeError
  // there. Both routes yield a new reference, which is why the result is stolen below and not
  // borrowed.
  PyObject* copy = PyDict_CheckExact(map.ptr()) ? PyDict_Copy(map.ptr())
                                                 : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), map.ptr());
  if (copy == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::dict>(copy);
}

// Keeps the map's order and keeps keys that are not text, so that the engine, not this conversion,
// decides what to do with them. Engine field maps made from Python mappings are built here.
cs::FieldMap field_map_from_python(pyb::handle map) {
  // Iterating over a private copy matters: converting a value can run Python code, and PyDict_Next
  // does not allow the dict to change size underneath it. The copy also keeps alive the borrowed
  // key and value pointers that the loop receives.
  pyb::dict items = snapshot(map);
  cs::FieldMap fields;
  fields.entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(items.ptr())));
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(items.ptr(), &position, &key, &value)) {
    // A text key becomes a UTF-8 string; any other key, such as the integer 3, is carried as a
    // foreign value. name_to_python makes the same distinction on the way back.
    vorn::Value name = PyUnicode_Check(key)
                           ? vorn::Value(utf8(key))
                           : vorn::Value(vorn::py::foreign_value(key));
    fields.entries.push_back({std::move(name), engine_value(value)});
  }
  return fields;
}

// Reverses the key handling of field_map_from_python.
pyb::object name_to_python(const vorn::Value& name) {
  // Text has to go through py_text so that a key with a lone surrogate comes back as it went in.
  if (const std::string* text = std::get_if<std::string>(&name)) return py_text(*text);
  return vorn::py::value_to_python(name);
}

// Takes a FieldMap rather than a Payload, so names need not be text. Entries are inserted in
// engine order; should two names be equal in Python, the later value replaces the earlier.
pyb::dict dict_from_fields(const cs::FieldMap& fields) {
  pyb::dict out;
  for (const auto& entry : fields.entries) out[name_to_python(entry.name)] = vorn::py::value_to_python(entry.value);
  return out;
}

// Builds a new dict on each call, so a caller of to_payload may add or remove entries without
// touching the record.
pyb::dict dict_from_payload(const vorn::Payload& payload) {
  pyb::dict out;
  for (const auto& [name, value] : payload) out[py_text(name)] = vorn::py::value_to_python(value);
  return out;
}

// The proxy wraps a dict created here and referenced by nothing else, so no caller holds a
// writable way to its entries. The first call imports a module and every call creates Python
// objects, so the GIL must be held.
pyb::object read_only(const vorn::Payload& payload) {
  // Never released: it must outlive the interpreter's finalisation.
  static auto* proxy = new pyb::object(pyb::module_::import("types").attr("MappingProxyType"));
  return (*proxy)(dict_from_payload(payload));
}

// None stands for an absent payload; a present but empty one gives an empty proxy, so the two stay
// distinct in Python.
pyb::object optional_read_only(const std::optional<vorn::Payload>& payload) {
  return payload ? read_only(*payload) : pyb::none();
}

// Only None means absent. An empty map gives a present FieldMap with no entries, which the engine
// can tell from no action at all.
std::optional<cs::FieldMap> optional_field_map(pyb::handle map) {
  if (map.is_none()) return std::nullopt;
  return field_map_from_python(map);
}

// Membership in any collection of texts, asked of the collection itself.
cs::NameSet name_set_from_python(pyb::handle names) {
  // The predicate owns a reference, so the collection lives as long as any copy of the predicate.
  // Calling it and destroying it both touch Python objects, so both need the GIL.
  pyb::object held = pyb::reinterpret_borrow<pyb::object>(names);
  return [held](std::string_view name) {
    // The answer is 1, 0 or -1 with an exception set. A failing lookup is thrown through the
    // engine call that asked, instead of counting as "not a member".
    int found = PySequence_Contains(held.ptr(), py_text(name).ptr());
    if (found < 0) throw pyb::error_already_set();
    return found == 1;
  };
}

// A fresh set per call, so a caller that changes it does not affect later callers. Order and
// duplicates are lost.
pyb::set set_of(const std::vector<std::string>& names) {
  pyb::set out;
  for (const auto& name : names) out.add(py_text(name));
  return out;
}

// Turns an empty pointer into a TypeError before it can be dereferenced. The reference is only
// good while the caller's pointer lives, so a temporary pointer must be used up within the same
// full expression.
const vorn::PayloadContract& contract_ref(const vorn::PayloadContractPtr& contract) {
  if (!contract) throw pyb::type_error("expected a PayloadContract");
  return *contract;
}

// ---- records ----

struct Observation {
  // The engine record is the source for to_payload; the two objects beside it are its Python
  // forms, made once so that each property read returns the same object. They must always be
  // derived from this record.
  cs::ObservationStepPtr record;
  pyb::object step_id;
  pyb::object inputs;
};

Observation wrap(cs::ObservationStepPtr record) {
  // The pointer is copied, not moved: braced initialisers run left to right, and the next two
  // still read through it.
  Observation out{record, vorn::py::value_to_python(record->step_id()), read_only(record->inputs())};
  return out;
}

// Holds the Python observation it was given, not a rewrapped one, so identity and any subclass
// survive a read of the property. The engine record holds its own pointer to the same observation
// step.
struct Teleop {
  std::shared_ptr<const cs::TeleopRequest> record;
  pyb::object observation;
};

// The step id and action are kept as Python objects; the takeover flag is read from the engine
// record when needed.
struct Response {
  std::shared_ptr<const cs::ActionResponse> record;
  pyb::object observation_step_id;
  pyb::object action;
};

// ControlStep and RobotStep alike: the engine step and the Python forms of its fields.
template <class Record>
struct Step {
  std::shared_ptr<const Record> record;
  pyb::object observation;
  pyb::object action;
};

// The observation object must wrap the same engine observation as the record; that is not checked
// here, and both callers pair them themselves.
template <class Record>
Step<Record> wrap_step(Record record, pyb::object observation) {
  // The record is moved first, so the action below has to be read from the shared copy and not
  // from the parameter.
  auto shared = std::make_shared<const Record>(std::move(record));
  Step<Record> out{shared, std::move(observation), optional_read_only(shared->action())};
  return out;
}

// None means no value. Anything else, even of an unsuitable type, is passed on for the engine to
// judge.
std::optional<vorn::Value> optional_value(pyb::handle value) {
  if (value.is_none()) return std::nullopt;
  return engine_value(value);
}

// Accepts subclasses of ObservationStep too. The explicit test gives callers a readable TypeError
// in place of a cast failure. The returned reference points into the Python object, so that object
// must outlive its use.
const cs::ObservationStepPtr& observation_of(pyb::handle observation) {
  if (!pyb::isinstance<Observation>(observation)) throw pyb::type_error("observation must be an ObservationStep");
  return observation.cast<const Observation&>().record;
}

template <class Record>
Step<Record> make_step(pyb::object observation, pyb::handle action, pyb::handle action_source,
                       pyb::handle is_intervention) {
  // The record is built while the observation is still owned by the parameter; moving it out
  // earlier would leave observation_of with an empty object.
  Record record(observation_of(observation), optional_field_map(action), optional_value(action_source),
                engine_value(is_intervention));
  return wrap_step(std::move(record), std::move(observation));
}

// The explicit pyb::object brings both arms of the conditional to one type.
pyb::object optional_text(const std::optional<std::string>& text) {
  return text ? pyb::object(py_text(*text)) : pyb::none();
}

// Equality and hashing as a frozen record has them: same class, fields equal in order.
template <class T, class Fields>
void record_protocol(pyb::class_<T>& cls, Fields fields, std::vector<const char*> names) {
  // `fields` must return a tuple in the same order and of the same length as `names`, since the
  // repr pairs them by index. Differing classes, a subclass and its base included, give
  // NotImplemented; Python then tries the other operand and finally falls back to identity.
  cls.def("__eq__", [fields](pyb::handle self, pyb::handle other) -> pyb::object {
    if (!pyb::type::handle_of(other).is(pyb::type::handle_of(self)))
      return pyb::reinterpret_borrow<pyb::object>(Py_NotImplemented);
    return pyb::bool_(fields(self.cast<const T&>()).equal(fields(other.cast<const T&>())));
  }, pyb::is_operator());
  // Hashes the tuple of fields, so one unhashable field raises TypeError. A proxy over a dict is
  // such a field, so an ActionResponse can be hashed only when its action is None. Without this
  // definition pybind11 would set __hash__ to None because __eq__ is defined.
  cls.def("__hash__", [fields](const T& self) { return pyb::hash(fields(self)); });
  cls.def("__repr__", [fields, names](pyb::handle self) {
    pyb::tuple values = fields(self.cast<const T&>());
    // The name comes from the instance's own type, so a subclass prints as itself.
    std::string text = pyb::str(pyb::type::handle_of(self).attr("__qualname__"));
    text += "(";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) text += ", ";
      text += names[i];
      text += "=";
      text += pyb::repr(values[i]);
    }
    return text + ")";
  });
  // Lets a record be matched by position in a class pattern, in the order of `names`; reordering
  // the names therefore changes what such patterns bind.
  pyb::tuple match(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) match[i] = pyb::str(names[i]);
  cls.attr("__match_args__") = match;
}

// Binds `fn` as a class operation: its first parameter receives the class it is called on.
template <class Fn>
void classmethod(pyb::handle cls, const char* name, Fn&& fn) {
  // No sibling is passed, so binding the same name twice replaces the first function instead of
  // adding an overload.
  pyb::cpp_function function(std::forward<Fn>(fn), pyb::name(name));
  PyObject* method = PyClassMethod_New(function.ptr());
  if (method == nullptr) throw pyb::error_already_set();
  pyb::setattr(cls, name, pyb::reinterpret_steal<pyb::object>(method));
}

void set_text(pyb::handle cls, const char* name, std::string_view value) {
  pyb::setattr(cls, name, py_text(value));
}

// A record of exactly `cls` is wrapped at once; a subclass is built through its own constructor.
bool exact(pyb::handle cls, pyb::handle base) { return cls.is(base); }

}  // namespace

VORN_UNIT(control_step) {
  using vorn::py::payload_contract_from_python;
  using vorn::py::payload_contract_to_python;

  // ---- ObservationStep ----
  pyb::class_<Observation> observation(m, "ObservationStep");
  observation
      .def(pyb::init([](pyb::handle step_id, pyb::handle inputs) {
             // The inputs are copied during conversion, so later changes to the caller's map do
             // not reach the record.
             return wrap(std::make_shared<const cs::ObservationStep>(engine_value(step_id),
                                                                     field_map_from_python(inputs)));
           }))
      .def_property_readonly("step_id", [](const Observation& self) { return self.step_id; })
      .def_property_readonly("inputs", [](const Observation& self) { return self.inputs; })
      .def("to_payload", [](const Observation& self) { return dict_from_payload(self.record->to_payload()); });
  record_protocol<Observation>(
      observation, [](const Observation& s) { return pyb::make_tuple(s.step_id, s.inputs); }, {"step_id", "inputs"});
  set_text(observation, "STEP_ID_FIELD", cs::kStepIdField);
  classmethod(observation, "from_payload", [observation](pyb::handle cls, pyb::handle payload) -> pyb::object {
    auto record = std::make_shared<const cs::ObservationStep>(
        cs::ObservationStep::from_payload(field_map_from_python(payload)));
    Observation wrapped = wrap(record);
    if (exact(cls, observation)) return pyb::cast(std::move(wrapped));
    // A subclass gets keyword arguments, so its constructor may order parameters freely but must
    // accept these names. It receives a plain dict, which the base constructor converts and
    // freezes again.
    return cls(pyb::arg("step_id") = wrapped.step_id, pyb::arg("inputs") = dict_from_payload(record->inputs()));
  });
  classmethod(observation, "payload_contract", [](pyb::handle, const vorn::PayloadContractPtr& inputs) {
    return payload_contract_to_python(cs::ObservationStep::payload_contract(contract_ref(inputs)));
  });
  classmethod(observation, "_metadata_fields",
              [](pyb::handle) { return set_of(cs::ObservationStep::metadata_fields()); });

  // ---- TeleopRequest ----
  pyb::class_<Teleop> teleop(m, "TeleopRequest");
  teleop
      .def(pyb::init([](pyb::object observation, pyb::handle was_selected) {
             // The engine record is made before the observation is moved into the wrapper, because
             // observation_of reads from it.
             auto record = std::make_shared<const cs::TeleopRequest>(observation_of(observation),
                                                                     engine_value(was_selected));
             return Teleop{record, std::move(observation)};
           }))
      .def_property_readonly("observation", [](const Teleop& self) { return self.observation; })
      .def_property_readonly("was_selected", [](const Teleop& self) { return self.record->was_selected(); })
      .def("to_payload", [](const Teleop& self) { return dict_from_payload(self.record->to_payload()); });
  record_protocol<Teleop>(
      teleop, [](const Teleop& s) { return pyb::make_tuple(s.observation, s.record->was_selected()); },
      {"observation", "was_selected"});
  set_text(teleop, "WAS_SELECTED_FIELD", cs::kWasSelectedField);
  classmethod(teleop, "from_payload", [teleop](pyb::handle cls, pyb::handle payload) -> pyb::object {
    cs::TeleopRequest record = cs::TeleopRequest::from_payload(field_map_from_python(payload));
    // The nested observation is always a plain ObservationStep, even when the request is built for
    // a subclass.
    pyb::object observed = pyb::cast(wrap(record.observation()));
    if (!exact(cls, teleop))
      return cls(pyb::arg("observation") = observed, pyb::arg("was_selected") = record.was_selected());
    // The record is given away here, so everything read from it, the observation above included,
    // has to come earlier.
    return pyb::cast(Teleop{std::make_shared<const cs::TeleopRequest>(std::move(record)), observed});
  });
  classmethod(teleop, "payload_contract", [](pyb::handle, const vorn::PayloadContractPtr& inputs) {
    return payload_contract_to_python(cs::TeleopRequest::payload_contract(contract_ref(inputs)));
  });

  // ---- ActionResponse ----
  pyb::class_<Response> response(m, "ActionResponse");
  // Shared by the constructor and from_payload. The lambdas capture it by value because they
  // outlive this function body.
  auto wrap_response = [](cs::ActionResponse record) {
    auto shared = std::make_shared<const cs::ActionResponse>(std::move(record));
    return Response{shared, vorn::py::value_to_python(shared->observation_step_id()),
                    optional_read_only(shared->action())};
  };
  response
      .def(pyb::init([wrap_response](pyb::handle observation_step_id, pyb::handle action,
                                     pyb::handle takeover_requested) {
             return wrap_response(cs::ActionResponse(engine_value(observation_step_id),
                                                     optional_field_map(action), engine_value(takeover_requested)));
           }))
      .def_property_readonly("observation_step_id", [](const Response& self) { return self.observation_step_id; })
      .def_property_readonly("action", [](const Response& self) { return self.action; })
      .def_property_readonly("takeover_requested", [](const Response& self) { return self.record->takeover_requested(); })
      .def("to_payload", [](const Response& self) { return dict_from_payload(self.record->to_payload()); });
  record_protocol<Response>(
      response,
      [](const Response& s) { return pyb::make_tuple(s.observation_step_id, s.action, s.record->takeover_requested()); },
      {"observation_step_id", "action", "takeover_requested"});
  set_text(response, "HAS_ACTION_FIELD", cs::kHasActionField);
  set_text(response, "OBSERVATION_STEP_ID_FIELD", cs::kObservationStepIdField);
  set_text(response, "TAKEOVER_REQUESTED_FIELD", cs::kTakeoverRequestedField);
  classmethod(response, "from_payload", [response, wrap_response](pyb::handle cls, pyb::handle payload) -> pyb::object {
    Response wrapped = wrap_response(cs::ActionResponse::from_payload(field_map_from_python(payload)));
    if (exact(cls, response)) return pyb::cast(std::move(wrapped));
    // This refers into the record owned by `wrapped`, which stays alive until the constructor call
    // below is done.
    const auto& action = wrapped.record->action();
    return cls(pyb::arg("observation_step_id") = wrapped.observation_step_id,
               pyb::arg("action") = action ? pyb::object(dict_from_payload(*action)) : pyb::none(),
               pyb::arg("takeover_requested") = wrapped.record->takeover_requested());
  });
  classmethod(response, "payload_contract", [](pyb::handle, const vorn::PayloadContractPtr& action) {
    return payload_contract_to_python(cs::ActionResponse::payload_contract(contract_ref(action)));
  });
  classmethod(response, "_metadata_fields", [](pyb::handle) { return set_of(cs::ActionResponse::metadata_fields()); });

  // ---- ControlStep and RobotStep ----
  auto bind_step = [&]<class Record>(const char* name, bool constants) {
    using S = Step<Record>;
    pyb::class_<S> cls(m, name);
    cls.def(pyb::init([](pyb::object observation, pyb::handle action, pyb::handle action_source,
                         pyb::handle is_intervention) {
              return make_step<Record>(std::move(observation), action, action_source, is_intervention);
            }))
        .def_property_readonly("observation", [](const S& self) { return self.observation; })
        .def_property_readonly("action", [](const S& self) { return self.action; })
        .def_property_readonly("action_source", [](const S& self) { return optional_text(self.record->action_source()); })
        .def_property_readonly("is_intervention", [](const S& self) { return self.record->is_intervention(); })
        .def_property_readonly("step_id", [](const S& self) { return self.observation.attr("step_id"); })
        .def("to_payload", [](const S& self) { return dict_from_payload(self.record->to_payload()); });
    record_protocol<S>(
        cls,
        [](const S& s) {
          return pyb::make_tuple(s.observation, s.action, optional_text(s.record->action_source()),
                                 s.record->is_intervention());
        },
        {"observation", "action", "action_source", "is_intervention"});
    // Only a borrowed handle is captured, used for the identity test in `exact`; the module
    // attribute keeps the class alive after `cls` goes out of scope.
    pyb::handle base = cls;
    classmethod(cls, "from_payload", [base](pyb::handle type, pyb::handle payload) -> pyb::object {
      Record record = Record::from_payload(field_map_from_python(payload));
      pyb::object observed = pyb::cast(wrap(record.observation()));
      // Moving the record is fine on this branch because it returns; the subclass path below still
      // reads its fields.
      if (exact(type, base)) return pyb::cast(wrap_step(std::move(record), observed));
      const auto& action = record.action();
      return type(pyb::arg("observation") = observed,
                  pyb::arg("action") = action ? pyb::object(dict_from_payload(*action)) : pyb::none(),
                  pyb::arg("action_source") = optional_text(record.action_source()),
                  pyb::arg("is_intervention") = record.is_intervention());
    });
    classmethod(cls, "payload_contract", [](pyb::handle, pyb::handle inputs, pyb::handle action) {
      // Stays null when no action contract is given, and the engine receives that as a null
      // pointer.
      vorn::PayloadContractPtr action_contract;
      if (!action.is_none()) action_contract = payload_contract_from_python(action);
      // The inputs contract is a temporary that lasts to the end of this full expression, long
      // enough for the reference taken from it.
      return payload_contract_to_python(Record::payload_contract(contract_ref(payload_contract_from_python(inputs)),
                                                                 action_contract.get()));
    });
    // RobotStep gets neither these constants nor _metadata_fields. Only ControlStep passes true,
    // which is why the lambda below can name cs::ControlStep instead of Record.
    if (constants) {
      set_text(cls, "HAS_ACTION_FIELD", cs::kHasActionField);
      set_text(cls, "ACTION_SOURCE_FIELD", cs::kActionSourceField);
      set_text(cls, "IS_INTERVENTION_FIELD", cs::kIsInterventionField);
      set_text(cls, "ACTION_PREFIX", cs::kActionPrefix);
      classmethod(cls, "_metadata_fields", [](pyb::handle) { return set_of(cs::ControlStep::metadata_fields()); });
    }
  };
  // No parameter mentions Record, so it cannot be deduced and the call operator is named to supply
  // it.
  bind_step.operator()<cs::ControlStep>("ControlStep", true);
  bind_step.operator()<cs::RobotStep>("RobotStep", false);

  // ---- RobotCommand ----
  // The enumeration is vorn_node.control_step's, which checks its members against these values.
  pyb::tuple commands(cs::robot_commands().size());
  for (std::size_t i = 0; i < cs::robot_commands().size(); ++i) commands[i] = py_text(cs::robot_commands()[i].second);
  m.attr("_ROBOT_COMMANDS") = commands;
  m.def("_robot_command_to_payload", [](const std::string& value) {
    return dict_from_payload(cs::to_payload(cs::parse_robot_command(value)));
  });
  // Returns the command's text, not an enumeration member.
  m.def("_robot_command_from_payload", [](pyb::handle payload) {
    return py_text(cs::to_string(cs::robot_command_from_payload(field_map_from_python(payload))));
  });
  m.def("_robot_command_contract", [] { return payload_contract_to_python(cs::robot_command_contract()); });
  m.def("_robot_command_response_contract",
        [] { return payload_contract_to_python(cs::robot_command_response_contract()); });
  set_text(m, "_ROBOT_COMMAND_FIELD", cs::kRobotCommandField);

  // ---- field rules, module-internal ----
  m.def("_freeze_data_fields", [](pyb::handle fields, pyb::handle reserved) {
    // The engine asks the Python collection about names during this call, so the GIL stays held
    // throughout.
    return read_only(cs::freeze_data_fields(field_map_from_python(fields), name_set_from_python(reserved)));
  });
  m.def("_extend_contract", [](pyb::handle contract, pyb::handle metadata) {
    // A vector keeps the order of the metadata map, which is handed to the engine as it stands.
    std::vector<std::pair<std::string, vorn::FieldContract>> fields;
    for (auto item : snapshot(metadata))
      fields.emplace_back(utf8(item.first), vorn::py::field_contract_from_python(item.second));
    return payload_contract_to_python(cs::extend_contract(contract_ref(payload_contract_from_python(contract)), fields));
  });
  // The whole payload is converted before one field is looked up, so an entry that fails to
  // convert raises here even if it is not the one requested.
  m.def("_required_value", [](pyb::handle payload, const std::string& field) {
    return vorn::py::value_to_python(cs::required_value(field_map_from_python(payload), field));
  });
  m.def("_required_identifier", [](pyb::handle payload, const std::string& field) {
    return vorn::py::value_to_python(cs::required_identifier(field_map_from_python(payload), field));
  });
  m.def("_required_bool", [](pyb::handle payload, const std::string& field) {
    return cs::required_bool(field_map_from_python(payload), field);
  });
  m.def("_required_string", [](pyb::handle payload, const std::string& field) {
    return py_text(cs::required_string(field_map_from_python(payload), field));
  });
  // Gives no result: the value either passes or raises. Going through engine_value applies the
  // sign rule, so -2**70 reaches the check without its integer flag.
  m.def("_validate_identifier", [](const std::string& field, pyb::handle value) {
    cs::validate_identifier(field, engine_value(value));
  });
  m.def("_validate_bool", [](const std::string& field, pyb::handle value) {
    cs::validate_bool(field, engine_value(value));
  });
  // Returns an ordinary dict that the caller may change, unlike _freeze_data_fields, and one that
  // can carry keys that are not text.
  m.def("_data_fields", [](pyb::handle payload, pyb::handle metadata) {
    return dict_from_fields(cs::data_fields(field_map_from_python(payload), name_set_from_python(metadata)));
  });
}

