// The bridge between engine threads and the interpreter: the interpreter's state, calls into Python
// from engine threads, and the owner of Python objects that engine code holds.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn/thread.hpp"

namespace vorn::py {

namespace pyb = pybind11;

// ---- interpreter state ----

// False once interpreter shutdown has begun: nothing may touch Python objects then.
bool interpreter_alive() noexcept;

// Call before taking the interpreter lock on an engine thread: throws vorn::HostShutdown once the
// interpreter is finalizing, so that the thread ends without touching it.
void require_interpreter();

// Runs `release(state)` under the GIL, from any thread. A thread that runs Python code takes the GIL
// for it; a thread of a library (Zenoh's own, which must never wait for the GIL) leaves it to the
// interpreter, which runs it soon after with its next pending call. Once the interpreter is
// finalizing nothing runs: what `state` holds stays behind.
void release_with_gil(void (*release)(void* state), void* state) noexcept;

// ---- calls into Python ----

// Holds the interpreter lock for one delivery on an engine thread. Inside a vorn::DeliveryBatch the
// lock is kept from one delivery to the next and let go when the batch ends or the engine is about to
// wait; outside one it is taken and dropped as gil_scoped_acquire does. Only for the outermost call
// into Python of a delivery: a kept hold it finds is taken as its own.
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

// Runs `call` from an engine thread under the interpreter lock (require_interpreter first) and returns
// its result, which must be no Python object: the lock is gone when the caller sees it. `Lock` is how
// the lock is held: DeliveryGil for the delivery of a received item, else taken and dropped.
template <class Lock = pyb::gil_scoped_acquire, class F>
decltype(auto) call_python(F&& call) {
  static_assert(!std::is_base_of_v<pyb::handle, std::decay_t<std::invoke_result_t<F&>>>,
                "a Python object must not outlive the interpreter lock");
  require_interpreter();
  Lock lock;
  return call();
}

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

// ---- Python objects owned by the engine ----

// Python references that engine code owns, released together under one hold of the GIL whichever
// thread lets go of them last (by release_with_gil's rule): the object the owner stands for, if any
// (what held() and the message unit's lookups find), references that are only kept alive (the
// objects of one received item: taking the GIL once per object would cost more than the delivery
// itself), and optionally one buffer export, which pins the storage so that engine code may read it
// without the GIL while the owner lives. Filled under the GIL before it is shared; only ever handed
// out as a shared_ptr made by make().
class PyOwned {
 public:
  // An owner of a new reference to `object` (null: none), and of `view` when given (moved in). Needs
  // the GIL.
  static std::shared_ptr<PyOwned> make(PyObject* object = nullptr, Py_buffer* view = nullptr);
  // The owner behind an engine handle, or null when `owner` was not made by make().
  static const PyOwned* of(const std::shared_ptr<const void>& owner) noexcept;

  PyOwned(const PyOwned&) = delete;
  PyOwned& operator=(const PyOwned&) = delete;

  // Keeps a new reference to `object` alive (needs the GIL); returns it.
  PyObject* keep(pyb::handle object);

  PyObject* object() const noexcept { return object_; }
  const Py_buffer* view() const noexcept { return has_view_ ? &view_ : nullptr; }
  // A byte string kept alive here whose content is exactly [data, data + size), or null.
  PyObject* byte_string(const std::byte* data, std::size_t size) const noexcept;

 private:
  PyOwned() = default;
  ~PyOwned();  // under the GIL
  struct Release {
    void operator()(PyOwned* owned) const noexcept;
  };

  // A received item keeps at most five (the sample or query, payload and attachment with the bytes
  // read of each) without a second allocation.
  static constexpr std::size_t kInline = 5;
  PyObject* object_ = nullptr;
  std::array<PyObject*, kInline> kept_{};
  std::size_t kept_count_ = 0;
  std::vector<PyObject*> more_;  // beyond kInline
  Py_buffer view_{};
  bool has_view_ = false;
};

// Owns `object` behind a type-erased pointer that engine code (vorn::Owner) may copy and drop on any
// thread; the last drop releases it as PyOwned does.
inline std::shared_ptr<const void> hold(pyb::object object) { return PyOwned::make(object.ptr()); }

// The Python object behind a pointer made by hold().
inline pyb::handle held(const std::shared_ptr<const void>& owner) {
  return static_cast<const PyOwned*>(owner.get())->object();
}

}  // namespace vorn::py
