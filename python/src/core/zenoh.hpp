#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "vorn/message.hpp"
#include "vorn/zenoh_api.hpp"

namespace vorn::py {

// ==== the zenoh package (zenoh_api.cpp, zenoh_native.cpp) ====

// The engine's Zenoh interface (vorn/zenoh_api.hpp) implemented over the `zenoh` Python package.
//
// A session that the application opened with zenoh.open (or any object with its methods) becomes an
// engine session; every entity, sample, query and reply the engine gets holds the package's own
// object, so what goes back to Python is that very object (a sample taken from a subscriber is the
// zenoh.Sample that Zenoh delivered). Every call into the package takes the GIL for the call alone;
// a zenoh.ZError becomes vorn::zenoh::ZError with the Python error as its cause, which is raised
// again as itself when it reaches Python. Callbacks that Zenoh runs (samples, queries, matching
// changes) enter the engine holding the GIL that the package took for them: the engine only queues or
// signals there (or refuses a query at once), never waits.
//
// The package gives no buffer access to received bytes: reading a payload copies it once (to_bytes),
// and the engine keeps that copy without copying again. Writing into shared memory takes one copy for
// a buffer over a Python byte string and two for any other.
//
// Functions here need the GIL unless said otherwise.

// Installs the package as the engine's Zenoh library (shared-memory providers, cancellation
// tokens) and loads zenoh and zenoh.shm; called once when vorn_node.zenoh loads.
void install_zenoh_library();


// The engine session over `session`. Nothing is checked until it is used.
vorn::zenoh::SessionPtr session_from_python(pybind11::handle session);

// zenoh.ZError.
pybind11::handle zerror_class();

// Called in a handler of `e`, an error that a call into the package raised: a zenoh.ZError leaves as
// vorn::zenoh::ZError, whose text loses the library's source locations (the Python object's text
// with it); anything else is raised again as it is.
[[noreturn]] void throw_library_error(pybind11::error_already_set& e);

// The package's objects behind engine ones (None for null); engine wrappers of Python objects.
pybind11::object sample_to_python(const vorn::zenoh::SamplePtr& sample);
vorn::zenoh::SamplePtr sample_from_python(pybind11::handle sample);
pybind11::object query_to_python(const vorn::zenoh::QueryPtr& query);
vorn::zenoh::QueryPtr query_from_python(pybind11::handle query);
pybind11::object shm_to_python(const vorn::zenoh::ShmMutPtr& buffer);

// zenoh.Encoding objects (any object whose str() is the encoding's text).
pybind11::object encoding_to_python(const vorn::zenoh::Encoding& encoding);
vorn::zenoh::Encoding encoding_from_python(pybind11::handle encoding);

// A zenoh.CongestionControl member; ValueError for anything else.
vorn::zenoh::CongestionControl congestion_control_from_python(pybind11::handle value);

// A payload as Python gives it: ordinary bytes (bytes, bytearray, anything with the buffer protocol),
// a zenoh.ZBytes, or a zenoh.shm.ZShmMut; and back, as bytes, the zenoh.ZBytes it holds, or the
// zenoh.ZBytes made of a shared-memory buffer.
vorn::zenoh::IntoZBytes into_zbytes_from_python(pybind11::handle payload);
pybind11::object into_zbytes_to_python(const vorn::zenoh::IntoZBytes& payload);

// A read-only view over the bytes of `object` (bytes: shared; anything else: copied once). A view
// made of a byte string converts back to that same object.
vorn::ByteView bytes_view(pybind11::handle object);
pybind11::bytes bytes_object(const vorn::ByteView& view);

// Native sessions and the Python views of what they receive (zenoh_native.cpp). The *_from_python
// functions give null (false) for objects that are not such views.
void define_native_zenoh(pybind11::module_& unit);
bool native_session_from_python(pybind11::handle session, vorn::zenoh::SessionPtr& out);
pybind11::object engine_sample_to_python(const vorn::zenoh::SamplePtr& sample);
vorn::zenoh::SamplePtr engine_sample_from_python(pybind11::handle sample);
pybind11::object engine_query_to_python(const vorn::zenoh::QueryPtr& query);
vorn::zenoh::QueryPtr engine_query_from_python(pybind11::handle query);
pybind11::object engine_shm_to_python(const vorn::zenoh::ShmMutPtr& buffer);
vorn::zenoh::ShmMutPtr engine_shm_from_python(pybind11::handle buffer);
vorn::zenoh::ZBytesPtr engine_bytes_from_python(pybind11::handle bytes);

}  // namespace vorn::py
