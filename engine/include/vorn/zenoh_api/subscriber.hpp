// A subscriber on one key expression, declared with a callback or with a ring channel.
#pragma once

#include <functional>
#include <memory>

#include "vorn/zenoh_api/channels.hpp"
#include "vorn/zenoh_api/sample.hpp"

namespace vorn::zenoh {

// Runs on the library's threads, one sample at a time per subscriber; it must not throw.
using SampleCallback = std::function<void(const SamplePtr& sample)>;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The channel's receiving end; null for a subscriber declared with a callback.
  virtual HandlerPtr<const Sample> handler() const = 0;
  // Stops deliveries; ZError when it fails.
  virtual void undeclare() = 0;
};
using SubscriberPtr = std::shared_ptr<Subscriber>;

}  // namespace vorn::zenoh
