// vorn_node.codec: the data-plane codec, converting at the boundary only.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string>

#include "core/bridge.hpp"
#include "vorn/codec.hpp"

namespace vorn::py {
namespace {

namespace codec = vorn::codec;

// Records the module owns, and the rules for values whose fields the engine cannot hold (a width
// that is a float or a boolean, an integer beyond 64 bits): those reach the codec as foreign values
// and are refused as the wire form refuses them. The envelope record and the refusals are
// vorn_node.codec's, written over this unit's classes.
PublicName g_envelope{"codec", "EncodedSharedMemoryEnvelope"};
PublicName g_refusal{"codec", "_refusal"};
PublicName g_header_refusal{"codec", "_header_refusal"};
pyb::handle g_message, g_tensor, g_image, g_audio;

// An integer as the wire rules count them: a bool never is one.
bool wire_integer(PyObject* value) { return PyLong_Check(value) && !PyBool_Check(value); }

bool fits_int64(PyObject* value) {
  if (!wire_integer(value)) return false;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(value, &overflow);
  return overflow == 0;
}

bool fits_uint64(PyObject* value) {
  if (!wire_integer(value)) return false;
  PyLong_AsUnsignedLongLong(value);
  if (!PyErr_Occurred()) return true;
  PyErr_Clear();
  return false;
}

bool any_bool(pyb::handle sequence) {
  for (pyb::handle item : sequence)
    if (PyBool_Check(item.ptr())) return true;
  return false;
}

// A record whose fields the engine can hold but whose types the wire rules refuse (a bool or an
// integer-like object as an image width, a bool as a tensor dimension).
bool breaks_wire_types(pyb::handle value) {
  auto integer = [&](const char* name) { return wire_integer(value.attr(name).ptr()); };
  if (pyb::isinstance(value, g_image)) return !integer("width") || !integer("height");
  if (pyb::isinstance(value, g_audio))
    return !integer("sample_rate") || !integer("channels") || !integer("frame_count");
  if (pyb::isinstance(value, g_tensor)) return any_bool(value.attr("shape"));
  return false;
}

// A metadata field as the engine's rules take it: an integer saturated to 64 bits, nothing for a
// bool or any other type.
codec::HostInteger host_integer(pyb::handle value) {
  if (!wire_integer(value.ptr())) return std::nullopt;
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow > 0) return INT64_MAX;
  if (overflow < 0) return INT64_MIN;
  if (n == -1 && PyErr_Occurred()) throw pyb::error_already_set();
  return n;
}

// An encoding as those rules take it: empty when the host holds it false, otherwise its text (or,
// for what is not text, how the host writes it).
std::string host_encoding(pyb::handle encoding) {
  const int truthy = PyObject_IsTrue(encoding.ptr());
  if (truthy < 0) throw pyb::error_already_set();
  if (!truthy) return {};
  if (PyUnicode_Check(encoding.ptr())) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(encoding.ptr(), &size)) return {text, static_cast<std::size_t>(size)};
    PyErr_Clear();
  }
  return pyb::repr(encoding);
}

// The payload as the codec sees it: such records become foreign, so that the codec refuses them in
// field order with the wire rules' own error.
vorn::PayloadPtr wire_checked(pyb::handle payload, vorn::PayloadPtr converted) {
  std::vector<std::pair<std::string, pyb::object>> refused;
  pyb::object items = pyb::reinterpret_steal<pyb::object>(PyMapping_Items(payload.ptr()));
  if (!items) throw pyb::error_already_set();
  for (pyb::handle item : items) {
    pyb::handle value = item[pyb::int_(1)];
    if (breaks_wire_types(value))
      refused.emplace_back(pyb::cast<std::string>(item[pyb::int_(0)]), pyb::reinterpret_borrow<pyb::object>(value));
  }
  if (refused.empty()) return converted;
  std::vector<vorn::Payload::Entry> entries = converted->entries();
  for (auto& [name, value] : entries)
    for (const auto& [refused_name, object] : refused)
      if (name == refused_name) value = foreign_value(object);
  return std::make_shared<const vorn::Payload>(std::move(entries));
}

vorn::PayloadPtr payload_for_wire(pyb::handle payload) { return wire_checked(payload, payload_from_python(payload)); }

// The wire record is made with the header first, so a header out of its fields' range or of the
// wrong type is refused before any value, with the protobuf runtime's own error.
vorn::Message message_for_wire(pyb::handle message) {
  if (!pyb::isinstance(message, g_message)) return message_from_python(message);  // its TypeError
  pyb::object timestamp = message.attr("timestamp_ns");
  pyb::object sequence = message.attr("sequence");
  if (!fits_int64(timestamp.ptr()) || !fits_uint64(sequence.ptr())) g_header_refusal.get()(timestamp, sequence);
  vorn::Message converted = message_from_python(message);
  converted.payload = wire_checked(message.attr("payload"), std::move(converted.payload));
  return converted;
}

// The bytes of a byte string, byte array or byte view, held for one decoding under the GIL.
class InputBytes {
 public:
  explicit InputBytes(pyb::handle data) {
    if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_C_CONTIGUOUS) == 0) {
      held_ = true;
      return;
    }
    PyErr_Clear();
    copy_ = pyb::reinterpret_steal<pyb::object>(PyBytes_FromObject(data.ptr()));
    if (!copy_) throw pyb::error_already_set();
  }
  ~InputBytes() {
    if (held_) PyBuffer_Release(&view_);
  }
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;

  std::span<const std::byte> span() const {
    if (held_) return {static_cast<const std::byte*>(view_.buf), static_cast<std::size_t>(view_.len)};
    return {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(copy_.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(copy_.ptr()))};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  pyb::object copy_;
};

pyb::bytes to_bytes(const std::string& data) { return pyb::bytes(data.data(), data.size()); }

}  // namespace

codec::EncodedSharedMemoryEnvelope envelope_from_python(pyb::handle envelope) {
  InputBytes metadata(envelope.attr("metadata"));
  const auto bytes = metadata.span();
  return {std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
          media_buffer_from_python(envelope.attr("buffer"))};
}

pyb::object envelope_to_python(const codec::EncodedSharedMemoryEnvelope& envelope) {
  return g_envelope.get()(to_bytes(envelope.metadata), media_buffer_to_python(envelope.buffer));
}

pyb::object codec_refusal(const vorn::ForeignValue& value) {
  pyb::handle object = foreign_object(value);
  if (!object) return pyb::none();
  return g_refusal.get()(object);
}

}  // namespace vorn::py

VORN_UNIT(codec) {
  using namespace vorn::py;
  namespace codec = vorn::codec;
  add_unit_errors(m, "codec");
  pyb::options options;
  options.disable_function_signatures();  // the operations carry only the documentation they state

  pyb::module_ message = native_unit("message");
  g_message = message.attr("Message");
  g_tensor = message.attr("TensorValue");
  g_image = message.attr("ImageValue");
  g_audio = message.attr("AudioValue");

  m.def("encode_message", [](pyb::handle message) {
    return to_bytes(codec::encode_message(message_for_wire(message)));
  });
  m.def("encode_shared_memory_message", [](pyb::handle message) {
    return envelope_to_python(codec::encode_shared_memory_message(message_for_wire(message)));
  });
  m.def("encode_shared_memory_payload", [](pyb::handle payload) {
    return envelope_to_python(codec::encode_shared_memory_payload(*payload_for_wire(payload)));
  });
  m.def("decode_message", [](pyb::handle data) {
    InputBytes bytes(data);
    return message_to_python(codec::decode_message(bytes.span()));
  });
  m.def("decode_shared_memory_message", [](pyb::handle envelope) {
    return message_to_python(codec::decode_shared_memory_message(envelope_from_python(envelope)));
  });
  m.def("decode_shared_memory_payload", [](pyb::handle envelope) {
    auto payload = std::make_shared<const vorn::Payload>(
        codec::decode_shared_memory_payload(envelope_from_python(envelope)));
    return payload_to_python(payload);
  });
  m.def("encode_payload", [](pyb::handle payload) {
    return to_bytes(codec::encode_payload(*payload_for_wire(payload)));
  });
  m.def("decode_payload", [](pyb::handle data) {
    InputBytes bytes(data);
    return payload_to_python(std::make_shared<const vorn::Payload>(codec::decode_payload(bytes.span())));
  });
  m.def("validate_image_metadata", [](pyb::handle encoding, pyb::handle width, pyb::handle height, pyb::handle byte_size) {
    codec::validate_image_metadata(host_encoding(encoding), host_integer(width), host_integer(height),
                                   host_integer(byte_size));
  });
  m.def("validate_audio_metadata", [](pyb::handle encoding, pyb::handle sample_rate, pyb::handle channels,
                                      pyb::handle frame_count) {
    codec::validate_audio_metadata(host_encoding(encoding), host_integer(sample_rate), host_integer(channels),
                                   host_integer(frame_count));
  });
}
