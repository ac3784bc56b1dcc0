// Engine owners of Python objects, and the links from engine forms back to the Python objects they
// were made of.
#include <memory>
#include <unordered_map>

#include "message/internal.hpp"

namespace vorn::py::message_binding {

PyObject* storage_object(const Owner& owner) {
  const PyOwned* owned = PyOwned::of(owner);
  return owned != nullptr ? owned->object() : nullptr;
}

int visit_owner(const Owner& owner, visitproc visit, void* arg) {
  const PyOwned* storage = owner.use_count() == 1 ? PyOwned::of(owner) : nullptr;
  if (storage == nullptr || storage->object() == nullptr) return 0;
  // An object that exported its buffer to us is never reported: the collector would otherwise clear
  // it (a memoryview drops its storage on clear even while exported) and leave the export dangling.
  if (const Py_buffer* view = storage->view()) {
    if (storage->object() != view->obj) Py_VISIT(storage->object());
    return 0;
  }
  Py_VISIT(storage->object());
  return 0;
}

int visit_media(const std::shared_ptr<const MediaBuffer>& media, visitproc visit, void* arg) {
  if (!media || media.use_count() != 1) return 0;
  return visit_owner(media->owner(), visit, arg);
}

std::unordered_map<const void*, PyObject*>& wrappers() {
  static auto* table = new std::unordered_map<const void*, PyObject*>();
  return *table;
}

const std::shared_ptr<Cell>& cell_of(Slot<std::shared_ptr<Cell>>& slot, PyObject* self) {
  if (!slot.get()) slot.get() = std::make_shared<Cell>(Cell{self});
  return slot.get();
}

void forget_links(Slot<std::shared_ptr<Cell>>& cell, bool& in_table, const void* engine) {
  if (cell.get()) cell.get()->object = nullptr;
  if (in_table) {
    wrappers().erase(engine);
    in_table = false;
  }
}

}  // namespace vorn::py::message_binding
