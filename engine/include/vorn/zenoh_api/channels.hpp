// Channels: the handlers that hold received items until the engine takes them.
//
// A declaration takes either a callback or a channel, never both. The channel's receiving end is a
// Handler, usable from any thread, and independent of the entity it was declared with: undeclaring
// the entity closes the channel, and a receiver blocked in recv then gets ZError.
#pragma once

#include <cstddef>
#include <memory>

namespace vorn::zenoh {

// Holds at most `capacity` items; a producer waits while it is full.
struct FifoChannel {
  std::size_t capacity = 1;
};

// Holds at most `capacity` items; a new item at a full channel drops the oldest one.
struct RingChannel {
  std::size_t capacity = 1;
};

template <class T>
class Handler {
 public:
  virtual ~Handler() = default;
  // The oldest item, waiting for one; ZError once the channel is closed and empty.
  virtual std::shared_ptr<T> recv() = 0;
  // The oldest item, or null at once when there is none.
  virtual std::shared_ptr<T> try_recv() = 0;
};

template <class T>
using HandlerPtr = std::shared_ptr<Handler<T>>;

}  // namespace vorn::zenoh
