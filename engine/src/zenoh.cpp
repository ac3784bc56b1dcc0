// The Zenoh data plane's shared pieces: the logger, dispatch failures, and the threads stopped at exit.
#include "vorn/zenoh.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "zenoh_internal.hpp"

namespace vorn {

namespace detail {

const Logger& logger() {
  static const Logger* log = new Logger("vorn_node.zenoh");  // outlives every static user
  return *log;
}

namespace {

std::mutex& exit_stops_mutex() {
  static auto* m = new std::mutex();  // outlives every static user
  return *m;
}

std::vector<std::weak_ptr<ExitStop>>& exit_stops() {
  static auto* list = new std::vector<std::weak_ptr<ExitStop>>();
  return *list;
}

}  // namespace

void register_exit_stop(std::weak_ptr<ExitStop> stop) {
  std::lock_guard lock(exit_stops_mutex());
  auto& list = exit_stops();
  std::erase_if(list, [](const std::weak_ptr<ExitStop>& w) { return w.expired(); });
  list.push_back(std::move(stop));
}

}  // namespace detail

using namespace detail;

void raise_dispatch_failure(const std::exception_ptr& error) { std::rethrow_exception(error); }

void stop_zenoh_threads(std::chrono::nanoseconds limit) noexcept {
  std::vector<std::shared_ptr<ExitStop>> live;
  {
    std::lock_guard lock(exit_stops_mutex());
    for (auto& weak : exit_stops())
      if (auto stop = weak.lock()) live.push_back(std::move(stop));
    exit_stops().clear();
  }
  for (auto& stop : live) stop->stop_at_exit(limit);
}

}  // namespace vorn
