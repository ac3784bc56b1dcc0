// vorn_node.message: the message records and media buffers as Python types, and their conversions to
// and from the engine's records.
//
// The records are native types whose only base is object, so that converting one on every publish is
// a type check and a read of its fields. Each record keeps the Python objects it was given and caches
// its engine form once that form can no longer change. The engine form points back to its record
// through its shared_ptr deleter (a Link), so a value that crosses the engine and returns is handed
// back as the record it came from while that record lives; engine-made values are wrapped once and
// found again through a table of wrappers.
//
// The unit's parts live in message/, one file per concern: the C API helpers (capi), the links from
// engine forms back to Python objects (links), views of engine storage (storage_views), MediaBuffer
// (media_buffer), the records and their table of kinds (records), their methods (images, numpy), and
// the conversions each way (python_to_engine, engine_to_python). This file makes the unit.

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "message/internal.hpp"

#ifdef VORN_TEST_HOOKS
namespace vorn::py::message_binding {
namespace {

// Rebuilds a payload's binary values the way the codec does when it decodes: new records over new
// engine storage, contiguous or only copyable.
PayloadPtr rebuilt(const PayloadPtr& payload, bool contiguous) {
  std::vector<Payload::Entry> entries;
  auto media = [contiguous](const MediaBufferPtr& buffer) -> MediaBufferPtr {
    ByteView bytes = own_bytes(buffer->to_bytes());
    if (contiguous) return MediaBuffer::over(bytes);
    const std::byte* data = bytes.data;
    const std::size_t size = bytes.size;
    return MediaBuffer::from_storage(
        size, [data, size](std::span<std::byte> d) { if (size) std::memcpy(d.data(), data, size); }, bytes.owner);
  };
  for (const auto& [name, value] : *payload) {
    Value copy = value;
    if (auto* t = std::get_if<TensorPtr>(&value)) {
      copy = std::make_shared<const TensorValue>(TensorValue{(*t)->dtype, (*t)->shape, copy_bytes((*t)->data.span())});
    } else if (auto* i = std::get_if<ImagePtr>(&value)) {
      copy = std::make_shared<const ImageValue>(ImageValue{(*i)->encoding, (*i)->width, (*i)->height, media((*i)->data)});
    } else if (auto* a = std::get_if<AudioPtr>(&value)) {
      copy = std::make_shared<const AudioValue>(
          AudioValue{(*a)->encoding, (*a)->sample_rate, (*a)->channels, (*a)->frame_count, media((*a)->data)});
    }
    entries.emplace_back(name, std::move(copy));
  }
  return std::make_shared<const Payload>(std::move(entries));
}

}  // namespace
}  // namespace vorn::py::message_binding
#endif

VORN_UNIT(message) {
  using namespace vorn::py;
  using namespace vorn::py::message_binding;
  namespace pyb = pybind11;
  create_storage_types();
  create_buffer_type();
  create_record_types();
  m.attr("MediaBuffer") = pyb::handle(reinterpret_cast<PyObject*>(buffer_type));
  // Their __reduce__ is vorn_node.message's.
  for (int k = 0; k < kRecordKinds; ++k)
    m.attr(record_classes[k].name) = pyb::handle(reinterpret_cast<PyObject*>(record_classes[k].type));
  add_unit_errors(m, "message");

  m.def("_numpy", [] { return import_numpy(); });
  set_numpy_loader(pyb::object(m.attr("_numpy")).release().ptr());  // kept for the life of the process
  m.def("_raw_image_shape",
        [](pyb::handle encoding, pyb::handle width, pyb::handle height) {
          return raw_image_shape_of(encoding.ptr(), width.ptr(), height.ptr());
        });

#ifdef VORN_TEST_HOOKS
  // Cross the engine and come back.
  pyb::module_& hooks = test_hooks();
  hooks.def("roundtrip_payload", [](pyb::handle payload) { return payload_to_python(payload_from_python(payload)); });
  hooks.def("roundtrip_message", [](pyb::handle message) -> pyb::object {
    if (is_record(message.ptr(), kReceived)) return received_message_to_python(received_message_from_python(message));
    return message_to_python(message_from_python(message));
  });
  hooks.def("rebuilt_payload", [](pyb::handle payload, bool contiguous) {
    return payload_to_python(rebuilt(payload_from_python(payload), contiguous));
  });
  hooks.def("engine_copy", [](pyb::handle buffer) {
    vorn::MediaBufferPtr engine = media_buffer_from_python(buffer);
    std::string out(engine->byte_size(), '\0');
    {
      pyb::gil_scoped_release released;
      engine->copy_into(std::span<std::byte>(reinterpret_cast<std::byte*>(out.data()), out.size()));
    }
    return pyb::bytes(out);
  });
#endif
}
