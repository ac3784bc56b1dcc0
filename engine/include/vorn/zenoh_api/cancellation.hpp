// A token that ends the queries sent with it.
#pragma once

#include <memory>

namespace vorn::zenoh {

// Safe to use from any thread.
class CancellationToken {
 public:
  virtual ~CancellationToken() = default;
  // Ends every query sent with the token that still waits for replies (their reply channels close),
  // and every later one at once.
  virtual void cancel() = 0;
  virtual bool is_cancelled() const = 0;
};
using CancellationTokenPtr = std::shared_ptr<CancellationToken>;

}  // namespace vorn::zenoh
