// Helpers shared by the units of the Zenoh data plane (zenoh*.cpp); private to the engine.
#pragma once

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "vorn/error_info.hpp"
#include "vorn/log.hpp"
#include "vorn/zenoh.hpp"

namespace vorn::detail {

// Runs `step` and hands back what it threw, if anything; a thread the host ends still unwinds.
template <class Step>
std::exception_ptr attempt(Step&& step) {
  try {
    step();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

using zenoh::Encoding;
using zenoh::IntoZBytes;
using zenoh::SamplePtr;
using zenoh::ZBytesPtr;

// The logger of the Zenoh data plane ("vorn_node.zenoh").
const Logger& logger();

// A put that Zenoh refused (`error`, being handled): ZenohBindingError `closed_text` when its owner
// (`closed`) or its session was closed under the put, else ZenohBindingError with Zenoh's text; no
// error of the library itself reaches the caller.
[[noreturn]] void refuse_put(const zenoh::ZError& error, bool closed, const std::weak_ptr<zenoh::Session>& session,
                             const char* closed_text);

inline bool is(const std::optional<Encoding>& encoding, const Encoding& expected) {
  return encoding && *encoding == expected;
}

inline std::optional<IntoZBytes> into(const std::optional<ByteView>& bytes) {
  if (!bytes) return std::nullopt;
  return IntoZBytes(*bytes);
}

// Runs an engine thread's body: no exception leaves it; one that ends it is logged.
template <class Body>
void run_thread(const std::string& name, Body&& body) {
  try {
    body();
  } catch (const HostShutdown&) {
    // the host is going away: end without a word
  } catch (abi::__forced_unwind&) {
    throw;  // a thread the host ends unwinds through here
  } catch (...) {
    logger().error("Zenoh thread %s stopped on an unexpected error: %s", name, std::current_exception());
  }
}

// Threads that wait inside the library (for a sample or a query) must be out of it before the host
// goes away: a host that ends such a thread while it waits there can take the process down with it.
class ExitStop {
 public:
  virtual ~ExitStop() = default;
  // Undeclares what the thread waits on and waits up to `limit` for the thread to end.
  virtual void stop_at_exit(std::chrono::nanoseconds limit) noexcept = 0;
};

// Adds `stop` to what stop_zenoh_threads stops.
void register_exit_stop(std::weak_ptr<ExitStop> stop);

}  // namespace vorn::detail
