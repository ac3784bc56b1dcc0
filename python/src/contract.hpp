// Conversions between the contracts of vorn_node.contract (enum.Enum members and frozen pydantic
// models) and the engine's. Usable once vorn_node.contract has loaded; call with the GIL held.
//
// Every model built through its constructor, and every model made here, is paired with its engine
// contract for as long as the model lives, so converting it again either way is a look-up and returns
// the same object. Copies made with model_copy are new objects and are converted afresh, unchecked.
#pragma once

#include <pybind11/pybind11.h>

#include "vorn/contract.hpp"

namespace vorn::py {

// The shared member object of each enumeration.
pybind11::object to_python(vorn::CommunicationPattern value);
pybind11::object to_python(vorn::TransportMode value);
pybind11::object to_python(vorn::PortDirection value);
pybind11::object to_python(vorn::ValueKind value);

// A member or its text value; ValueError "<repr> is not a valid <Enum>" otherwise.
vorn::CommunicationPattern communication_pattern_from_python(pybind11::handle value);
vorn::TransportMode transport_mode_from_python(pybind11::handle value);
vorn::PortDirection port_direction_from_python(pybind11::handle value);
vorn::ValueKind value_kind_from_python(pybind11::handle value);

// A FieldContract model (checked or a copy) to its engine value and back (the model is built
// without running the check again).
vorn::FieldContract field_contract_from_python(pybind11::handle field);
pybind11::object field_contract_to_python(const vorn::FieldContract& field);

// None converts to null and back. From Python: a PayloadContract / PortContract model, else
// TypeError; the rules are not run again (a checked model has passed them, a copy skips them).
// To Python: the model paired with this engine contract, or a new one built without running the
// check, so pass contracts that came through the engine builders (make_payload_contract,
// make_port_contract, stream_contract, request_contract): those throw ContractError, which reaches
// Python as pydantic.ValidationError carrying the rule's message.
vorn::PayloadContractPtr payload_contract_from_python(pybind11::handle contract);
pybind11::object payload_contract_to_python(const vorn::PayloadContractPtr& contract);
vorn::PortContractPtr port_contract_from_python(pybind11::handle contract);
pybind11::object port_contract_to_python(const vorn::PortContractPtr& contract);

}  // namespace vorn::py
