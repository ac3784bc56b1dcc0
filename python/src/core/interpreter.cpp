#include "interpreter.hpp"

#include <cstdint>
#include <mutex>
#include <vector>

#include "vorn/error_info.hpp"

namespace vorn::py {

// ---- interpreter state ----

bool interpreter_alive() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

void require_interpreter() {
  if (!interpreter_alive()) throw vorn::HostShutdown();
}

namespace {

struct Later {
  void (*release)(void*);
  void* state;
};
std::mutex g_later_mutex;
std::vector<Later>* g_later = new std::vector<Later>();  // outlives finalisation
bool g_later_scheduled = false;

int release_later(void*) {
  std::vector<Later> pending;
  {
    std::lock_guard lock(g_later_mutex);
    pending.swap(*g_later);
    g_later_scheduled = false;
  }
  for (const Later& later : pending) later.release(later.state);
  return 0;
}

}  // namespace

void release_with_gil(void (*release)(void* state), void* state) noexcept {
  if (!interpreter_alive()) return;  // going away: leave what it holds behind
  if (PyGILState_GetThisThreadState() != nullptr) {
    PyGILState_STATE gil = PyGILState_Ensure();
    release(state);
    PyGILState_Release(gil);
    return;
  }
  // A library's thread (Zenoh's own): it must never wait for the GIL.
  std::lock_guard lock(g_later_mutex);
  g_later->push_back({release, state});
  if (!g_later_scheduled) g_later_scheduled = Py_AddPendingCall(&release_later, nullptr) == 0;
}

// ---- calls into Python ----

namespace {
void release_kept_gil(void* state) {
  PyGILState_Release(static_cast<PyGILState_STATE>(reinterpret_cast<std::intptr_t>(state)));
}

thread_local int t_delivery_depth = 0;  // DeliveryGil holds open on this thread
}  // namespace

DeliveryGil::DeliveryGil() {
  // Only the outermost hold of a delivery takes part in the batch: a nested one takes and drops its
  // own, so the batch never keeps a hold whose release would not let go of the lock.
  if (t_delivery_depth++ == 0 && vorn::in_delivery_batch()) {
    // The batch's hold, taken for the time of this delivery: nothing it calls can let go of it.
    batched_ = true;
    if (void* kept = vorn::take_host_hold()) {
      state_ = static_cast<PyGILState_STATE>(reinterpret_cast<std::intptr_t>(kept));
      return;
    }
  }
  state_ = PyGILState_Ensure();
}

DeliveryGil::~DeliveryGil() {
  --t_delivery_depth;
  if (batched_) {
    vorn::keep_host_hold(&release_kept_gil, reinterpret_cast<void*>(static_cast<std::intptr_t>(state_)));
    return;
  }
  PyGILState_Release(state_);
}

KeptGil::KeptGil() : scope_(&KeptGil::let_go, this) {}

KeptGil::~KeptGil() {
  if (saved_) PyEval_RestoreThread(saved_);
}

void KeptGil::let_go(void* self) { static_cast<KeptGil*>(self)->saved_ = PyEval_SaveThread(); }

// ---- Python objects owned by the engine ----

std::shared_ptr<PyOwned> PyOwned::make(PyObject* object, Py_buffer* view) {
  auto* owned = new PyOwned();
  Py_XINCREF(object);
  owned->object_ = object;
  if (view != nullptr) {
    owned->view_ = *view;
    owned->has_view_ = true;
    *view = Py_buffer{};
  }
  return std::shared_ptr<PyOwned>(owned, Release{});
}

const PyOwned* PyOwned::of(const std::shared_ptr<const void>& owner) noexcept {
  if (owner == nullptr || std::get_deleter<Release>(owner) == nullptr) return nullptr;
  return static_cast<const PyOwned*>(owner.get());
}

PyObject* PyOwned::keep(pyb::handle object) {
  PyObject* ref = object.inc_ref().ptr();
  if (kept_count_ < kInline) {
    kept_[kept_count_++] = ref;
  } else {
    try {
      more_.push_back(ref);
    } catch (...) {
      Py_DECREF(ref);
      throw;
    }
  }
  return ref;
}

PyObject* PyOwned::byte_string(const std::byte* data, std::size_t size) const noexcept {
  auto matches = [&](PyObject* object) {
    return PyBytes_Check(object) && reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(object)) == data &&
           static_cast<std::size_t>(PyBytes_GET_SIZE(object)) == size;
  };
  for (std::size_t i = 0; i < kept_count_; ++i)
    if (matches(kept_[i])) return kept_[i];
  for (PyObject* object : more_)
    if (matches(object)) return object;
  return nullptr;
}

PyOwned::~PyOwned() {
  if (has_view_) PyBuffer_Release(&view_);
  Py_XDECREF(object_);
  for (std::size_t i = 0; i < kept_count_; ++i) Py_DECREF(kept_[i]);
  for (PyObject* object : more_) Py_DECREF(object);
}

// Zenoh may let go of what it was lent on its own threads.
void PyOwned::Release::operator()(PyOwned* owned) const noexcept {
  release_with_gil([](void* state) { delete static_cast<PyOwned*>(state); }, owned);
}

}  // namespace vorn::py
