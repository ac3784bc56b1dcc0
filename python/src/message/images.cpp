// Image records from and to bytes, and the array shape of a raw image as the host reads its arguments.
#include <cstdint>
#include <string>
#include <vector>

#include "message/internal.hpp"
#include "vorn/error.hpp"

namespace vorn::py::message_binding {

// Turns Python arguments into the array shape of a raw image, builds image records over a byte
// string and reads an image's bytes back. Dimensions are compared with zero as Python objects and
// go through the engine's checks before they are converted to integers. The converted Python
// integers travel beside the engine's int64 shape, which cannot hold larger ones. The data of a
// record built here is a MediaBuffer in field 3, the field its bytes are later read from.
std::vector<std::int64_t> raw_shape_of(PyObject* encoding, PyObject* width, PyObject* height, pyb::object& w,
                                       pyb::object& h) {
  const bool width_positive = !at_most_zero(width);
  // A failed width passes true for the height, which is then never compared: width 0 gives (false,
  // true).
  vorn::check_raw_image_dimensions(width_positive, !width_positive || !at_most_zero(height));
  w = steal(PyNumber_Index(width));
  h = steal(PyNumber_Index(height));
  std::string text;
  try {
    if (!utf8_of(encoding, text)) throw vorn::RawImageEncodingError(std::string());
    return vorn::raw_image_shape(text, host_integer(w.ptr()), host_integer(h.ptr()));
  } catch (const vorn::RawImageEncodingError&) {
    throw vorn::ValueError(vorn::RawImageEncodingError::text(std::string(pyb::repr(borrow(encoding)))));
  }
}

pyb::object raw_image_shape_of(PyObject* encoding, PyObject* width, PyObject* height) {
  pyb::object w, h;
  const std::vector<std::int64_t> shape = raw_shape_of(encoding, width, height, w, h);
  pyb::object out = steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  // PyTuple_SET_ITEM takes over the reference, hence the release. Height comes first: width 640
  // and height 480 give (480, 640, ...).
  PyTuple_SET_ITEM(out.ptr(), 0, h.release().ptr());
  PyTuple_SET_ITEM(out.ptr(), 1, w.release().ptr());
  for (std::size_t i = 2; i < shape.size(); ++i)
    PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), long_of(shape[i]));
  return out;
}

PyObject* image_build_from_bytes(PyObject* cls, PyObject* data, PyObject* encoding, PyObject* width, PyObject* height) {
  if (!PyBytes_Check(data)) throw vorn::TypeError(vorn::kImageBytesTypeText);
  const int has_encoding = PyObject_IsTrue(encoding);
  if (has_encoding < 0) throw pyb::error_already_set();
  // Compared as Python compares them, each only while the ones before it passed.
  const bool width_positive = has_encoding && !at_most_zero(width);
  vorn::check_image_from_bytes(has_encoding, width_positive, width_positive && !at_most_zero(height));
  PyObject* buffer = buffer_over_bytes(data);
  // The record takes over one reference per field. These three are borrowed from the caller, while
  // buffer is already a new reference.
  Py_INCREF(encoding);
  Py_INCREF(width);
  Py_INCREF(height);
  return build_record(kImage, cls, {encoding, width, height, buffer});
}

PyObject* image_from_bytes(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* const names[] = {"data", "encoding", "width", "height"};
    PyObject* a[4] = {};
    bind_arguments(nullptr, "from_bytes", args, kwargs, names, 4, 1, a);
    return image_build_from_bytes(cls, a[0], a[1], a[2], a[3]);
  });
}

pyb::object image_bytes(Record* r) {
  PyObject* data = field(r, 3);
  if (is_buffer(data)) return buffer_to_bytes(as_buffer(data));
  return steal(PyObject_CallMethod(data, "to_bytes", nullptr));
}

PyObject* image_to_bytes(PyObject* self, PyObject*) {
  return guarded([&] { return image_bytes(as_record(self)).release().ptr(); });
}

}  // namespace vorn::py::message_binding
