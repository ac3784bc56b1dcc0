/*
 * Remembers, per thread, which Python object each engine payload or message came from, so that
 * converting back can return that same object. The noting functions append to one thread-local
 * list, and the conversions search it before building anything new. An OriginScope must be open
 * for entries to be recorded; closing it drops those added since it opened.
 */
#include "origins.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "convert.hpp"

namespace vorn::py {
namespace {

namespace pyb = pybind11;

struct Origin {
  const void* key;
  int tag;
  std::shared_ptr<const void> keep;  // keeps the key's address from being reused
  pyb::object object;
};

// A message is keyed by its payload's address, so the tag tells its entry from the payload's own.
enum : int { kPayload = 0, kMessage = 1 };

thread_local std::vector<Origin> t_origins;
thread_local int t_scopes = 0;

void note(const void* key, int tag, std::shared_ptr<const void> keep, pyb::handle object) {
  if (t_scopes == 0 || key == nullptr) return;  // nobody would read it, and nobody would clear it
  t_origins.push_back({key, tag, std::move(keep), pyb::reinterpret_borrow<pyb::object>(object)});
}

pyb::object find(const void* key, int tag) {
  // Newest first, so a later note for the same key wins; entries of enclosing scopes are found
  // too.
  for (auto it = t_origins.rbegin(); it != t_origins.rend(); ++it)
    if (it->key == key && it->tag == tag) return it->object;
  return pyb::object();
}

void note_message(const vorn::Message& message, pyb::handle object) {
  note(message.payload.get(), kMessage, message.payload, object);
}

}  // namespace

OriginScope::OriginScope() noexcept : mark_(t_origins.size()) { ++t_scopes; }

// Scopes must close in reverse order of opening: with a mark of 2 and five entries, the last three
// go.
OriginScope::~OriginScope() {
  --t_scopes;
  while (t_origins.size() > mark_) t_origins.pop_back();
}

vorn::PayloadPtr payload_from_python_noted(pyb::handle object) {
  vorn::PayloadPtr payload = payload_from_python(object);
  note(payload.get(), kPayload, payload, object);
  return payload;
}

void note_payload(const vorn::PayloadPtr& payload, pyb::handle object) {
  note(payload.get(), kPayload, payload, object);
}

pyb::object payload_to_python_noted(const vorn::PayloadPtr& payload) {
  if (pyb::object origin = find(payload.get(), kPayload)) return origin;
  return payload_to_python(payload);
}

pyb::object message_to_python_noted(const vorn::Message& message) {
  if (pyb::object origin = find(message.payload.get(), kMessage)) return origin;
  pyb::object object;
  if (pyb::object payload = find(message.payload.get(), kPayload)) {
    // The map the payload was made from: the record takes it as it is, no second conversion.
    object = message_over_map(message, payload);
  } else {
    object = message_to_python(message);
  }
  note_message(message, object);
  return object;
}

}  // namespace vorn::py
