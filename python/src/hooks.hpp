// The engine's host hooks as the Python face implements them (threads on `threading.Thread`, error
// classification of Python exceptions, records to `logging`), and small conversions that binding
// files share.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "vorn/thread.hpp"

namespace vorn::py {

// Installs the thread factory, the error classifier and the log sink; called once at module load.
void install_host_hooks();

// Call before taking the interpreter lock on an engine thread: throws vorn::HostShutdown once the
// interpreter is finalizing, so that the thread ends without touching it.
void require_interpreter();

// Holds the interpreter lock for one delivery on an engine thread (after require_interpreter). Inside
// a vorn::DeliveryBatch the lock is kept from one delivery to the next and let go when the batch
// ends or the engine is about to wait; outside one it is taken and dropped as gil_scoped_acquire does.
class DeliveryGil {
 public:
  DeliveryGil();
  ~DeliveryGil();
  DeliveryGil(const DeliveryGil&) = delete;
  DeliveryGil& operator=(const DeliveryGil&) = delete;

 private:
  bool batched_ = false;
  PyGILState_STATE state_{};
};

// Keeps the interpreter lock of the calling Python thread through a short engine call (a publish),
// instead of handing it to other threads and taking it back: the engine lets go of it only where it
// would wait, and the destructor takes it back then. Needs the GIL.
class KeptGil {
 public:
  KeptGil();
  ~KeptGil();
  KeptGil(const KeptGil&) = delete;
  KeptGil& operator=(const KeptGil&) = delete;

 private:
  static void let_go(void* self);
  PyThreadState* saved_ = nullptr;
  vorn::HostHoldScope scope_;
};

// A Python text as UTF-8; lone surrogates pass through encoded (as Python's "surrogatepass").
std::string utf8(pybind11::handle text);

// UTF-8 (surrogates allowed) as a Python text.
pybind11::str py_text(std::string_view text);

// The Python object an engine-held error stands for: the Python exception itself, or a new instance of
// the Python class an engine error maps to.
pybind11::object python_error(const std::exception_ptr& error);

}  // namespace vorn::py
