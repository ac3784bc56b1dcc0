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
#pragma once

#include <pybind11/pybind11.h>

#include "vorn/message.hpp"

namespace vorn::py {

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

// A ForeignValue holding `object`, and the object back (nullptr when `value` holds no Python object).
vorn::ForeignValue foreign_value(pybind11::handle object, bool is_integer = false);
pybind11::handle foreign_object(const vorn::ForeignValue& value);

}  // namespace vorn::py
