// Native Zenoh sessions in Python: opening one, and the Python views of what it receives.
//
// A native session runs without the interpreter; these classes only let Python hold one (to pass it
// to the kit's Zenoh classes, or close it) and read the samples and queries that reach Python code
// from it. Received bytes are exposed through the buffer protocol, in place.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "core/bridge.hpp"
#include "vorn/zenoh.hpp"
#include "vorn/zenoh_native.hpp"

namespace vorn::py {
namespace {

namespace z = vorn::zenoh;
namespace native = vorn::zenoh::native;
using namespace pybind11::literals;

// Received bytes: a read-only buffer over the library's storage, kept alive by this object.
struct NativeBytes {
  // Declared before view because members are initialised in declaration order, and view is read
  // from this pointer.
  z::ZBytesPtr bytes;
  ByteView view;  // read once, lent in place
  // The pointer must not be null, since it is dereferenced here; bytes_or_none checks that first.
  // The initialiser of view goes through the member, because the parameter b has already been
  // moved from.
  explicit NativeBytes(z::ZBytesPtr b) : bytes(std::move(b)), view(bytes->to_bytes()) {}
};

// Python's handle on a received sample. It keeps the pointer itself, so engine_sample_from_python
// can give back the same sample that went in.
struct NativeSampleView {
  z::SamplePtr sample;
};

struct NativeQueryView {
  z::QueryPtr query;
};

// Python sees only the length of this buffer; the object mainly carries the pointer through Python
// and back to engine_shm_from_python.
struct NativeShmView {
  z::ShmMutPtr buffer;
};

// A missing payload or attachment becomes None, while one that is present but empty becomes an
// object of length 0, so Python can tell them apart. Each call makes a new wrapper around the same
// bytes.
pyb::object bytes_or_none(const z::ZBytesPtr& bytes) {
  if (!bytes) return pyb::none();
  return pyb::cast(std::make_shared<NativeBytes>(bytes));
}

// Turns the accepted config forms into text for open_session. A str passes through as it is, and a
// dict goes through json.dumps, so {"mode": "peer"} becomes the text {"mode": "peer"}. It calls
// into Python, so the GIL must be held.
std::string config_text(pyb::handle config) {
  if (config.is_none()) return {};
  if (PyUnicode_Check(config.ptr())) return utf8(config);
  if (PyDict_Check(config.ptr()))
    return utf8(pyb::module_::import("json").attr("dumps")(config));
  // zenoh.Config writes itself as the JSON that Zenoh's reader takes back.
  if (pyb::hasattr(config, "insert_json5")) return utf8(pyb::str(config));
  // Reached by values such as a list or a number, which match none of the forms above.
  throw pyb::type_error("config must be a zenoh.Config, a JSON5 text, a dict or None");
}

// What the session held is released even when Zenoh fails to close it; that is a warning, not an error.
void close_session(native::NativeSession& session) {
  // Both callers release the GIL before coming here, so code added to this function must not touch
  // Python objects without taking it again.
  vorn::let_go("the native Zenoh session", [&] { session.close(); });
}

}  // namespace

// A false result means the object is of another type and leaves out untouched, so the caller can
// go on to try other kinds of session.
bool native_session_from_python(pyb::handle session, z::SessionPtr& out) {
  if (!pyb::isinstance<native::NativeSession>(session)) return false;
  out = pyb::cast<native::NativeSessionPtr>(session);
  return true;
}

// Casting through the holder type lets pybind11 return the existing Python object when this
// session already has a live one.
pyb::object native_session_to_python(const native::NativeSessionPtr& session) {
  if (!session) return pyb::none();
  return pyb::cast(session);
}

// The sample must not be null, as the properties of the view dereference it unchecked. Every call
// builds a new Python object, so two conversions of one sample are not identical under "is".
pyb::object engine_sample_to_python(const z::SamplePtr& sample) {
  return pyb::cast(NativeSampleView{sample});
}

// A null result means "not one of ours" and raises nothing. The pointer is copied out, so it does
// not depend on the Python object afterwards.
z::SamplePtr engine_sample_from_python(pyb::handle sample) {
  if (!pyb::isinstance<NativeSampleView>(sample)) return nullptr;
  return pyb::cast<const NativeSampleView&>(sample).sample;
}

pyb::object engine_query_to_python(const z::QueryPtr& query) { return pyb::cast(NativeQueryView{query}); }

z::QueryPtr engine_query_from_python(pyb::handle query) {
  if (!pyb::isinstance<NativeQueryView>(query)) return nullptr;
  return pyb::cast<const NativeQueryView&>(query).query;
}

pyb::object engine_shm_to_python(const z::ShmMutPtr& buffer) { return pyb::cast(NativeShmView{buffer}); }

z::ShmMutPtr engine_shm_from_python(pyb::handle buffer) {
  if (!pyb::isinstance<NativeShmView>(buffer)) return nullptr;
  return pyb::cast<const NativeShmView&>(buffer).buffer;
}

// Hands back the library's own bytes object behind the view, so bytes that came from Zenoh can be
// passed on without a copy through Python.
z::ZBytesPtr engine_bytes_from_python(pyb::handle bytes) {
  if (!pyb::isinstance<NativeBytes>(bytes)) return nullptr;
  return pyb::cast<const NativeBytes&>(bytes).bytes;
}

// Must run before any of the conversions above is used, because pybind11 cannot cast a type that
// has not been registered.
void define_native_zenoh(pyb::module_& m) {
  pyb::class_<native::NativeSession, native::NativeSessionPtr>(m, "NativeSession")
      .def_property_readonly("zid", &native::NativeSession::zid)
      .def_property_readonly("is_closed", &native::NativeSession::is_closed)
      .def("close", &close_session, pyb::call_guard<pyb::gil_scoped_release>())
      .def("__enter__", [](pyb::object self) { return self; })
      .def(
          "__exit__",
          [](native::NativeSession& s, pyb::handle, pyb::handle, pyb::handle) {
            // The exception arguments are ignored and nothing is returned, so an exception raised
            // inside the with block still propagates after the close.
            pyb::gil_scoped_release nogil;
            close_session(s);
          })
      .def("__repr__", [](const native::NativeSession& s) {
        return "<vorn_node.zenoh.NativeSession zid=" + s.zid() + (s.is_closed() ? " closed>" : ">");
      });

  m.def(
      "open_native_session",
      [](pyb::handle config) {
        // Reading the config needs the interpreter, so it is finished before the GIL is released;
        // from here on only the C++ string is used.
        std::string text = config_text(config);
        pyb::gil_scoped_release nogil;
        return native::open_session(text);
      });

  pyb::class_<NativeBytes, std::shared_ptr<NativeBytes>>(m, "_NativeBytes", pyb::buffer_protocol())
      .def_buffer([](NativeBytes& b) {
        // One dimension of unsigned bytes with stride 1: a 5-byte payload has shape (5,).
        // buffer_info takes a non-const pointer, hence the const_cast; the final true marks the
        // buffer read-only, which is what stops Python from writing to it.
        return pyb::buffer_info(const_cast<std::byte*>(b.view.data), 1, "B", 1,
                                {static_cast<pyb::ssize_t>(b.view.size)}, {1}, true);
      })
      .def("__len__", [](const NativeBytes& b) { return b.view.size; })
      .def("to_bytes", [](const NativeBytes& b) { return bytes_object(b.view); })
      .def("__bytes__", [](const NativeBytes& b) { return bytes_object(b.view); })
      .def_property_readonly("is_shm", [](const NativeBytes& b) { return b.bytes->is_shm(); });

  pyb::class_<NativeSampleView>(m, "_NativeSample")
      .def_property_readonly("key_expr", [](const NativeSampleView& s) { return s.sample->key_expr(); })
      .def_property_readonly("kind",
                             [](const NativeSampleView& s) {
                               // Imported on access, so registering this class does not itself
                               // need the zenoh package.
                               pyb::object kinds = pyb::module_::import("zenoh").attr("SampleKind");
                               return s.sample->kind() == z::SampleKind::put ? kinds.attr("PUT") : kinds.attr("DELETE");
                             })
      .def_property_readonly("encoding", [](const NativeSampleView& s) { return encoding_to_python(s.sample->encoding()); })
      .def_property_readonly("payload", [](const NativeSampleView& s) { return bytes_or_none(s.sample->payload()); })
      .def_property_readonly("attachment",
                             [](const NativeSampleView& s) { return bytes_or_none(s.sample->attachment()); });

  pyb::class_<NativeQueryView>(m, "_NativeQuery")
      .def_property_readonly("key_expr", [](const NativeQueryView& q) { return q.query->key_expr(); })
      .def_property_readonly("encoding",
                             [](const NativeQueryView& q) -> pyb::object {
                               // A query may carry no encoding, which Python sees as None.
                               auto encoding = q.query->encoding();
                               return encoding ? encoding_to_python(*encoding) : pyb::none();
                             })
      .def_property_readonly("payload", [](const NativeQueryView& q) { return bytes_or_none(q.query->payload()); })
      .def_property_readonly("attachment", [](const NativeQueryView& q) { return bytes_or_none(q.query->attachment()); })
      .def(
          "reply",
          [](const NativeQueryView& q, const std::string& key, pyb::handle payload, pyb::handle encoding,
             pyb::handle attachment) {
            // Options not given from Python keep their C++ defaults. All conversions come before
            // the release below, so a bad argument raises before anything is sent.
            z::ReplyOptions options;
            if (!encoding.is_none()) options.encoding = encoding_from_python(encoding);
            if (!attachment.is_none()) options.attachment = into_zbytes_from_python(attachment);
            z::IntoZBytes body = into_zbytes_from_python(payload);
            // Declared last and so destroyed first: the GIL is held again before body and options
            // are destroyed, which matters if they own Python objects.
            pyb::gil_scoped_release nogil;
            q.query->reply(key, body, options);
          })
      .def(
          "reply_err",
          [](const NativeQueryView& q, pyb::handle payload, pyb::handle encoding) {
            // Same order as in reply: convert under the GIL, then send without it.
            z::ReplyErrOptions options;
            if (!encoding.is_none()) options.encoding = encoding_from_python(encoding);
            z::IntoZBytes body = into_zbytes_from_python(payload);
            pyb::gil_scoped_release nogil;
            q.query->reply_err(body, options);
          })
      .def("drop", [](const NativeQueryView& q) {
        pyb::gil_scoped_release nogil;
        // The view keeps its pointer after this call; only the query itself is told to drop.
        q.query->drop();
      });

  pyb::class_<NativeShmView>(m, "_NativeShmMut")
      .def("__len__", [](const NativeShmView& b) { return b.buffer->len(); });
}

}  // namespace vorn::py
