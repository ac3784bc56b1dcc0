// Tensors and raw images from and to numpy arrays; the library is loaded only inside a conversion.
#include <cstdint>
#include <string>
#include <vector>

#include "message/internal.hpp"
#include "vorn/error.hpp"

namespace vorn::py::message_binding {
namespace {

// Copies array data into tensor and image records and back out, so that later writes on one side
// don't reach the other. The conversions share numpy(), which gives them the library module, and
// pass the data through flat bytes in C order, with the shape checked on the way. Both pointers
// below serve numpy() alone: the first is filled on first use and kept, the second is set from
// outside through set_numpy_loader.
PyObject* message_unit = nullptr;   // vorn_node.message, found on first use
PyObject* numpy_loader = nullptr;   // the unit's own _numpy

}  // namespace

pyb::object import_numpy() {
  PyObject* module = PyImport_ImportModule("numpy");
  if (module == nullptr) {
    // Only an import failure gets the explanatory text, with the first error kept as its cause; an
    // error of another type raised while the library loads passes on unchanged.
    if (PyErr_ExceptionMatches(PyExc_ImportError)) pyb::raise_from(PyExc_ImportError, vorn::kNumpyMissingText);
    throw pyb::error_already_set();
  }
  return steal(module);
}

// Stores the pointer without taking a reference. It is compared by identity in numpy() and never
// called.
void set_numpy_loader(PyObject* loader) { numpy_loader = loader; }

namespace {

// Every conversion loads the library through the unit's _numpy, as it stands at the time.
pyb::object numpy() {
  if (message_unit == nullptr) {
    PyObject* found = PyDict_GetItemString(PyImport_GetModuleDict(), "vorn_node.message");
    if (found != nullptr) message_unit = Py_NewRef(found);  // kept for the life of the process
  }
  if (message_unit != nullptr) {
    pyb::object loader = steal(PyObject_GetAttrString(message_unit, "_numpy"));
    // While _numpy is still the registered loader, the call into Python is skipped and the import
    // is done directly. Once someone puts another callable in its place, that one is called and
    // its result used as the library.
    if (loader.ptr() != numpy_loader) return steal(PyObject_CallNoArgs(loader.ptr()));
  }
  return import_numpy();
}

char kind_letter(const pyb::object& dtype) {
  const std::string kind = pyb::str(dtype.attr("kind"));
  return kind.empty() ? '\0' : kind[0];
}

}  // namespace

PyObject* tensor_from_numpy(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* const names[] = {"array"};
    PyObject* array = nullptr;
    bind_arguments(nullptr, "from_numpy", args, kwargs, names, 1, 1, &array);
    pyb::object np = numpy();
    pyb::handle a(array);
    if (!pyb::isinstance(a, np.attr("ndarray"))) throw vorn::TypeError(vorn::kNdarrayTypeText);
    pyb::object dtype = a.attr("dtype");
    vorn::check_tensor_kind(kind_letter(dtype));
    // Little-endian storage without a copy of its own; tobytes is then the one copy, in C order.
    pyb::object little = a.attr("astype")(dtype.attr("newbyteorder")("<"), pyb::arg("copy") = false);
    pyb::object bytes = little.attr("tobytes")(pyb::arg("order") = "C");
    // A tuple rather than a list, because tensor_engine caches the engine form only for a tuple
    // shape.
    pyb::object shape = steal(PySequence_Tuple(a.attr("shape").ptr()));
    pyb::object name = dtype.attr("name");
    // build_record takes over these three references. The memoryview keeps the bytes object alive
    // and is read-only and contiguous, so tensor_bytes can share the storage instead of copying
    // it.
    return build_record(kTensor, cls,
                        {name.release().ptr(), shape.release().ptr(),
                         PyMemoryView_FromObject(bytes.ptr())});
  });
}

PyObject* tensor_to_numpy(PyObject* self, PyObject*) {
  return guarded([&] {
    Record* r = as_record(self);
    pyb::object np = numpy();
    pyb::object dtype = np.attr("dtype")(borrow(field(r, 0)));
    vorn::check_tensor_kind(kind_letter(dtype));
    // A native dtype reports "=" and is pinned to little-endian, the order tensor_from_numpy
    // writes. One-byte types report "|" and stay as they are.
    if (std::string(pyb::str(dtype.attr("byteorder"))) == "=") dtype = dtype.attr("newbyteorder")("<");
    // Only the signs of the dimensions matter here; the array library reads the shape itself.
    std::vector<std::int64_t> signs;
    pyb::object zero = steal(PyLong_FromLong(0));
    for (pyb::handle dimension : borrow(field(r, 1))) {
      std::int64_t v = 0;
      if (PyLong_Check(dimension.ptr())) {
        v = host_integer(dimension.ptr()).saturated;
      } else {
        // A dimension that isn't an int is only compared with zero: -1.5 gives -1 and 2.5 gives 0,
        // where 0 means just "not negative". A comparison that raises ends the conversion.
        const int below = PyObject_RichCompareBool(dimension.ptr(), zero.ptr(), Py_LT);
        if (below < 0) throw pyb::error_already_set();
        v = below ? -1 : 0;
      }
      signs.push_back(v);
    }
    // Has to come before reshape, which takes a -1 as a size to work out by itself.
    vorn::check_tensor_shape(signs);
    pyb::object flat = np.attr("frombuffer")(borrow(field(r, 2)), pyb::arg("dtype") = dtype);
    // frombuffer and reshape give views of the record's own storage; the copy makes the result
    // writable and independent of the record.
    return flat.attr("reshape")(borrow(field(r, 1))).attr("copy")().release().ptr();
  });
}

PyObject* image_from_numpy(PyObject* cls, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static const char* const names[] = {"array", "encoding"};
    PyObject* a[2] = {};
    bind_arguments(nullptr, "from_numpy", args, kwargs, names, 2, 1, a);
    pyb::object np = numpy();
    pyb::handle array(a[0]);
    if (!pyb::isinstance(array, np.attr("ndarray"))) throw vorn::TypeError(vorn::kNdarrayTypeText);
    const bool is_uint8 = array.attr("dtype").equal(np.attr("uint8"));
    // ndim is read only for uint8 arrays; with another dtype 0 is passed. The reads of received[0]
    // and received[1] below need at least two dimensions, so this check stays ahead of them.
    vorn::check_raw_image_array(is_uint8, is_uint8 ? pyb::cast<std::size_t>(array.attr("ndim")) : 0);
    std::vector<std::int64_t> received;
    for (pyb::handle dimension : array.attr("shape")) received.push_back(pyb::cast<std::int64_t>(dimension));
    pyb::object width, height;
    const std::vector<std::int64_t> expected =
        raw_shape_of(a[1], pyb::int_(received[1]).ptr(), pyb::int_(received[0]).ptr(), width, height);
    vorn::check_raw_image_array_shape(std::string(pyb::str(borrow(a[1]))), expected, received);
    pyb::object bytes = array.attr("tobytes")(pyb::arg("order") = "C");
    // A subclass is built through its own from_bytes attribute, so that an override runs; the
    // record type itself takes the direct path.
    if (cls != reinterpret_cast<PyObject*>(record_classes[kImage].type)) {
      pyb::object kw = pyb::dict(pyb::arg("encoding") = borrow(a[1]), pyb::arg("width") = width,
                                 pyb::arg("height") = height);
      pyb::object call_args = pyb::make_tuple(bytes);
      return steal(PyObject_Call(pyb::getattr(borrow(cls), "from_bytes").ptr(), call_args.ptr(), kw.ptr()))
          .release().ptr();
    }
    return image_build_from_bytes(cls, bytes.ptr(), a[1], width.ptr(), height.ptr());
  });
}

PyObject* image_to_numpy(PyObject* self, PyObject*) {
  return guarded([&] {
    Record* r = as_record(self);
    // The encoding is checked first, so that an encoded image is refused also without the library.
    pyb::object shape = raw_image_shape_of(field(r, 0), field(r, 1), field(r, 2));
    pyb::object np = numpy();
    pyb::object flat = np.attr("frombuffer")(image_bytes(r), pyb::arg("dtype") = np.attr("uint8"));
    return flat.attr("reshape")(shape).attr("copy")().release().ptr();
  });
}

}  // namespace vorn::py::message_binding
