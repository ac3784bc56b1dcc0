// Conversions between the engine's values, contracts, messages and lifecycle records and their Python
// forms, for every binding file. Each section's unit (the file named) implements it; a unit's
// conversions are usable once that unit has loaded. Call with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "vorn/codec.hpp"
#include "vorn/contract.hpp"
#include "vorn/lifecycle.hpp"
#include "vorn/message.hpp"

namespace vorn::py {

// ==== contracts and their enumerations (contract.cpp) ====

// Conversions between the contracts of vorn_node.contract (enum.Enum members and frozen pydantic
// models) and the engine's. Usable once vorn_node.contract has loaded; call with the GIL held.
//
// Every model built through its constructor, and every model made here, is paired with its engine
// contract for as long as the model lives, so converting it again either way is a look-up and returns
// the same object. Copies made with model_copy are new objects and are converted afresh, unchecked.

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

// ==== lifecycle records (lifecycle.cpp) ====

// Conversions between the lifecycle records of vorn_node.lifecycle and the engine's. Usable once that
// module has loaded (every unit of higher order may call them); call with the GIL held.

// The LifecycleState member (a new reference to the shared member object).
pybind11::object to_python(vorn::LifecycleState state);
// A LifecycleState member or its text value; ValueError "<repr> is not a valid LifecycleState"
// otherwise.
vorn::LifecycleState lifecycle_state_from_python(pybind11::handle value);

// A new Fault(code, message).
pybind11::object fault_to_python(const vorn::Fault& fault);
// Any object with text `code` and `message` (the record is unchecked, so TypeError when they are
// not text).
vorn::Fault fault_from_python(pybind11::handle fault);

// A new dict of the metrics, integers as int and the rest as float.
pybind11::dict metrics_to_python(const vorn::Metrics& metrics);
// A mapping of text to number. Integers that fit 64 bits stay integers, larger ones and every other
// real number become doubles; TypeError for a name that is not text or a value that is no number,
// ValueError for an integer beyond the range of a double.
vorn::Metrics metrics_from_python(pybind11::handle metrics);

// A new NodeStatus(lifecycle, status_sequence, fault or None, metrics dict).
pybind11::object node_status_to_python(const vorn::NodeStatus& status);
// Reads the four fields of a NodeStatus (or any object that has them); `fault` may be None.
// ValueError for a status_sequence that is negative or beyond 64 bits.
vorn::NodeStatus node_status_from_python(pybind11::handle status);

// ==== values and messages (message.cpp, message/) ====

// Conversions between the Python message values of vorn_node.message and the engine's records.
//
// Every function here needs the GIL. A value that came from a Python object comes back as that same
// object while it is alive, so identity (and equality by shared MediaBuffer) holds across the engine.
// A value that the engine made (decoded by the codec) becomes a new Python record whose bytes stay in
// the engine's storage: a read-only memoryview for a tensor, a MediaBuffer for images and audio.
// Converting the same engine record again gives the same Python object while that one is alive.
//
// Python to engine, value by value (the first rule that applies):
//   bool                          -> bool
//   int within signed 64 bits     -> std::int64_t
//   int beyond                    -> ForeignValue{is_integer = true}; comes back as the same int
//   float                         -> double
//   str (valid UTF-8)             -> std::string
//   TensorValue, ImageValue,      -> TensorPtr, ImagePtr, AudioPtr, when their fields are representable
//   AudioValue (or subclasses)       (text, 64-bit integers, a buffer, a MediaBuffer; dimensions and
//                                    frame_count unsigned); a tensor with a negative dimension or audio
//                                    with a negative frame_count -> ForeignValue that still passes as
//                                    a tensor (its dtype and signed shape kept) or audio in port checks
//   anything else                 -> ForeignValue; comes back as the same object
// Subclasses of int, float and str convert by value and come back as the plain type. Tensor bytes in
// storage that may still change (a writable or non-contiguous view) are copied at each conversion;
// read-only contiguous storage is shared.

vorn::Value value_from_python(pybind11::handle value);
pybind11::object value_to_python(const vorn::Value& value);

// A dict (or any mapping) of str field names; TypeError "payload must be a mapping" or "payload field
// names must be strings" otherwise.
vorn::PayloadPtr payload_from_python(pybind11::handle payload);

// Deleter of a payload pointer that also keeps the Python object the payload was made from (a
// Message or a payload map), so that whoever takes the record out of the engine can hand back that
// object. `payload` is the pointer it wraps.
struct Carrier {
  vorn::PayloadPtr payload;
  Owner object;
  bool is_message;
  void operator()(const vorn::Payload*) noexcept {
    payload.reset();
    object.reset();  // takes the GIL itself when needed
  }
};
// A new dict on every call.
pybind11::dict payload_to_python(const vorn::PayloadPtr& payload);

// A Message (or subclass); TypeError "expected a Message", and TypeError / ValueError when
// timestamp_ns is not a signed or sequence not an unsigned 64-bit integer.
vorn::Message message_from_python(pybind11::handle message);
pybind11::object message_to_python(const vorn::Message& message);
// The same over `payload`, the map the message's payload stands for, taken as it is.
pybind11::object message_over_map(const vorn::Message& message, pybind11::handle payload);

// The same for ReceivedMessage (received_at_ns as timestamp_ns).
vorn::ReceivedMessage received_message_from_python(pybind11::handle message);
pybind11::object received_message_to_python(const vorn::ReceivedMessage& message);

// A vorn_node.message.MediaBuffer; TypeError "expected a MediaBuffer", ValueError "media buffer
// byte_size is out of range" for a buffer whose size no engine buffer can have. A buffer built from
// Python routines (_from_storage, _from_transport) copies through them: its copy_into and to_bytes
// take the GIL, so never call them while holding a lock that a GIL holder may wait for. Such a copy
// refuses a routine result of the wrong size (ValueError) or type (TypeError), and a routine's own
// exception comes out as pybind11::error_already_set.
vorn::MediaBufferPtr media_buffer_from_python(pybind11::handle buffer);
// None for a null pointer.
pybind11::object media_buffer_to_python(const vorn::MediaBufferPtr& buffer);
// A writable memoryview over the memory of the loan that `lend` makes (run with the GIL kept, as a
// publish runs), which keeps the loan alive; MediaBuffer.from_bytes over it (or over any object that
// exports exactly that memory) gives the loan's own buffer.
pybind11::object loaned_memory(const std::function<vorn::LoanedBuffer()>& lend);

// A ForeignValue holding `object`, and the object back (nullptr when `value` holds no Python object).
vorn::ForeignValue foreign_value(pybind11::handle object, bool is_integer = false);
pybind11::handle foreign_object(const vorn::ForeignValue& value);

// ==== codec records (codec.cpp) ====

// Conversions of the codec's records for other binding files (the Zenoh data plane, the probe).
// Every function here needs the GIL.

// An EncodedSharedMemoryEnvelope (or anything with `metadata` bytes and a MediaBuffer `buffer`).
vorn::codec::EncodedSharedMemoryEnvelope envelope_from_python(pybind11::handle envelope);
// A new EncodedSharedMemoryEnvelope; its buffer is the Python MediaBuffer of the engine buffer.
pybind11::object envelope_to_python(const vorn::codec::EncodedSharedMemoryEnvelope& envelope);

// The Python error that the wire form gives a value the engine holds as foreign (an ImageValue whose
// width is a float, an integer beyond 64 bits, an object of no value type); None when `value` holds
// no Python object. Used by the error translation.
pybind11::object codec_refusal(const vorn::ForeignValue& value);

}  // namespace vorn::py
