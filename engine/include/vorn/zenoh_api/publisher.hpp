// A publisher of samples on one key expression.
#pragma once

#include <memory>
#include <optional>

#include "vorn/zenoh_api/bytes.hpp"
#include "vorn/zenoh_api/encoding.hpp"

namespace vorn::zenoh {

// What the network does with a message at a full transmission queue.
enum class CongestionControl { drop, block, block_first };

// The order in which waiting messages leave a link, highest first; the library's numbers.
enum class Priority { real_time = 1, interactive_high, interactive_low, data_high, data, data_low, background };

struct PublisherOptions {
  std::optional<Encoding> encoding;  // absent: the library's default
  std::optional<CongestionControl> congestion_control;
  std::optional<Priority> priority;  // absent: the library's default (data)
  bool express = false;              // sent at once, not batched with others
};

struct PutOptions {
  std::optional<Encoding> encoding;  // absent: the publisher's own
  std::optional<IntoZBytes> attachment;  // absent: no attachment at all
};

// Safe to use from any thread. Dropping the last handle does not undeclare it; undeclare does.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void put(const IntoZBytes& payload, const PutOptions& options = {}) = 0;
  // ZError when it fails; a second call is the library's to judge.
  virtual void undeclare() = 0;
};
using PublisherPtr = std::shared_ptr<Publisher>;

}  // namespace vorn::zenoh
