// Engine values to Python's: engine-made records wrapped once and found again while their wrapper
// lives, values made from Python handed back as the objects they came from, payload maps with the
// cache of their field names, and messages.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "message/internal.hpp"

namespace vorn::py::message_binding {
namespace {

// Wraps an engine record in a new Python record that keeps it; found again while that record lives.
template <class T, class Build>
pyb::object record_wrap(const std::shared_ptr<const T>& engine, Build build) {
  if (!engine) return borrow(Py_None);
  if (PyObject* linked = linked_object(engine)) return borrow(linked);
  if (PyObject* wrapper = wrapper_of(engine.get())) return borrow(wrapper);
  pyb::object record = steal(build(*engine));
  Record* r = as_record(record.ptr());
  r->engine.get() = engine;
  r->in_table = true;
  wrappers()[engine.get()] = record.ptr();
  return record;
}

pyb::object tensor_to_python(const TensorPtr& tensor) {
  return record_wrap(tensor, [](const TensorValue& t) {
    pyb::object dtype = text_of(t.dtype);
    pyb::object shape = steal(PyTuple_New(static_cast<Py_ssize_t>(t.shape.size())));
    for (std::size_t i = 0; i < t.shape.size(); ++i)
      PyTuple_SET_ITEM(shape.ptr(), static_cast<Py_ssize_t>(i), PyLong_FromUnsignedLongLong(t.shape[i]));
    pyb::object data = memoryview_of(t.data);
    return new_record(kTensor, record_classes[kTensor].type,
                      {dtype.release().ptr(), shape.release().ptr(), data.release().ptr()});
  });
}

pyb::object image_to_python(const ImagePtr& image) {
  return record_wrap(image, [](const ImageValue& v) {
    pyb::object encoding = text_of(v.encoding);
    pyb::object data = media_buffer_to_python(v.data);
    return new_record(kImage, record_classes[kImage].type,
                      {encoding.release().ptr(), long_of(v.width), long_of(v.height), data.release().ptr()});
  });
}

pyb::object audio_to_python(const AudioPtr& audio) {
  return record_wrap(audio, [](const AudioValue& v) {
    pyb::object encoding = text_of(v.encoding);
    pyb::object data = media_buffer_to_python(v.data);
    return new_record(kAudio, record_classes[kAudio].type,
                      {encoding.release().ptr(), long_of(v.sample_rate), long_of(v.channels),
                       PyLong_FromUnsignedLongLong(v.frame_count), data.release().ptr()});
  });
}

// The dict a payload was made of, when it keeps one (through the carrier that wraps it, if any).
PyObject* linked_map(const PayloadPtr& payload) {
  if (const auto* carrier = std::get_deleter<Carrier>(payload)) return linked_map(carrier->payload);
  const auto* link = std::get_deleter<PayloadLink>(payload);
  return link != nullptr ? link->map : nullptr;
}

// Field names recur in every message of a stream: each is decoded once and its interned text (with
// its hash) reused from a direct-mapped cache, so that names nobody sends twice only replace one
// another. Needs the GIL.
pyb::object field_name(const std::string& name) {
  struct Slot {
    std::string name;
    PyObject* key = nullptr;
  };
  constexpr std::size_t kSlots = 1024;
  static auto* slots = new std::array<Slot, kSlots>();  // outlives finalisation
  Slot& slot = (*slots)[std::hash<std::string>{}(name) & (kSlots - 1)];
  if (slot.key != nullptr && slot.name == name) return pyb::reinterpret_borrow<pyb::object>(slot.key);
  pyb::object key = steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogatepass"));
  if (!key) throw pyb::error_already_set();
  PyUnicode_InternInPlace(reinterpret_cast<PyObject**>(&key.ptr()));
  std::string kept = name;  // before the slot changes: a failed copy leaves it as it was
  slot.name.swap(kept);
  PyObject* previous = std::exchange(slot.key, pyb::object(key).release().ptr());
  Py_XDECREF(previous);
  return key;
}

}  // namespace
}  // namespace vorn::py::message_binding

namespace vorn::py {

using namespace message_binding;

pyb::handle foreign_object(const ForeignValue& value) { return storage_object(value.object); }

pyb::object value_to_python(const Value& value) {
  return std::visit(
      [](const auto& v) -> pyb::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return borrow(v ? Py_True : Py_False);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return steal(PyLong_FromLongLong(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return steal(PyFloat_FromDouble(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return text_of(v);
        } else if constexpr (std::is_same_v<T, TensorPtr>) {
          return tensor_to_python(v);
        } else if constexpr (std::is_same_v<T, ImagePtr>) {
          return image_to_python(v);
        } else if constexpr (std::is_same_v<T, AudioPtr>) {
          return audio_to_python(v);
        } else {
          PyObject* object = storage_object(v.object);
          if (object == nullptr) throw pyb::type_error("value has no Python form");
          return borrow(object);
        }
      },
      value);
}

pyb::dict payload_to_python(const PayloadPtr& payload) {
  pyb::dict out;
  if (!payload) return out;
  for (const auto& [name, value] : *payload) {
    pyb::object key = field_name(name);
    pyb::object item = value_to_python(value);
    if (PyDict_SetItem(out.ptr(), key.ptr(), item.ptr()) < 0) throw pyb::error_already_set();
  }
  return out;
}

pyb::object message_to_python(const Message& message) {
  return message_over_map(message, payload_to_python(message.payload));
}

pyb::object message_over_map(const Message& message, pyb::handle payload) {
  return steal(new_record(kMessage, record_classes[kMessage].type,
                          {long_of(message.timestamp_ns), PyLong_FromUnsignedLongLong(message.sequence),
                           Py_NewRef(payload.ptr())}));
}

pyb::object received_message_to_python(const ReceivedMessage& message) {
  PyObject* map = linked_map(message.payload);
  pyb::object payload = map != nullptr ? borrow(map) : pyb::object(payload_to_python(message.payload));
  return steal(new_record(kReceived, record_classes[kReceived].type,
                          {long_of(message.timestamp_ns), PyLong_FromUnsignedLongLong(message.sequence),
                           payload.release().ptr(), long_of(message.received_at_ns)}));
}

}  // namespace vorn::py
