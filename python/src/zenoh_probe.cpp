// vorn_node.zenoh_probe: the end-to-end shared-memory check between two Nodes.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "core/bridge.hpp"
#include "vorn/zenoh_probe.hpp"

namespace {

namespace pyb = pybind11;
using vorn::ZenohSharedMemoryProbe;
using namespace vorn::py::casters;

}  // namespace

// The blocking calls run without the GIL, so other Python threads can proceed meanwhile. Arguments
// are therefore turned into C++ values first.
VORN_UNIT(zenoh_probe) {
  pyb::class_<ZenohSharedMemoryProbe, std::shared_ptr<ZenohSharedMemoryProbe>>(m, "ZenohSharedMemoryProbe")
      .def(pyb::init([](pyb::handle session, KeyText node_key_prefix) {
             return std::make_shared<ZenohSharedMemoryProbe>(vorn::py::session_from_python(session),
                                                             node_key_prefix.value);
           }))
      .def("start", &ZenohSharedMemoryProbe::start, pyb::call_guard<pyb::gil_scoped_release>())
      .def("close", &ZenohSharedMemoryProbe::close, pyb::call_guard<pyb::gil_scoped_release>())
      .def("check",
           [](ZenohSharedMemoryProbe& self, KeyText peer_key_prefix, pyb::handle pool_size_bytes,
              pyb::handle timeout_s) {
             const std::string peer = peer_key_prefix.value;
             // Unlike the size below, a timeout that is not a number is not caught here and raises
             // to the caller.
             const double timeout = pyb::cast<double>(timeout_s);
             // A size the pool cannot hold is refused by the pool inside the check.
             std::int64_t size = 0;
             // A value that does not convert, such as 2**70 or a string, becomes 0 and goes on to
             // the check, so the caller gets a result object rather than a cast error. A negative
             // number that fits 64 bits is passed on unchanged.
             try {
               size = pyb::cast<std::int64_t>(pool_size_bytes);
             } catch (const pyb::cast_error&) {
               size = 0;
             }
             // Declared outside the inner block so that it outlives it: the GIL is taken back at
             // the closing brace, before the Python result is built.
             vorn::control::SharedMemoryAvailability result;
             {
               pyb::gil_scoped_release nogil;
               result = self.check(peer, size, timeout);
             }
             return vorn::py::unit("control").attr("SharedMemoryAvailability")(result.available,
                                                                               vorn::py::py_text(result.reason));
           })
      .def("_pool", [](ZenohSharedMemoryProbe& self, std::int64_t size) {
        // Here the size is a typed argument, so one beyond 64 bits is rejected by pybind11 with a
        // TypeError instead of becoming 0.
        pyb::gil_scoped_release nogil;
        return self.pool(size);
      });
  vorn::py::closes_on_exit(m, {"ZenohSharedMemoryProbe"});
}
