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

// Holds the stops weakly, so registering does not keep them alive. Expired entries are cleared on
// each call, which keeps the list from growing as sessions come and go.
void register_exit_stop(std::weak_ptr<ExitStop> stop) {
  std::lock_guard lock(exit_stops_mutex());
  auto& list = exit_stops();
  std::erase_if(list, [](const std::weak_ptr<ExitStop>& w) { return w.expired(); });
  list.push_back(std::move(stop));
}

// Must be called from within a catch block, since std::current_exception() supplies the cause. A
// put that failed because the binding or session is closed or gone gets closed_text; other
// failures keep Zenoh's own message.
void refuse_put(const zenoh::ZError& error, bool closed, const std::weak_ptr<zenoh::Session>& session,
                const char* closed_text) {
  const auto open = session.lock();
  if (closed || !open || open->is_closed()) throw ZenohBindingError(closed_text, std::current_exception());
  throw ZenohBindingError(error.message(), std::current_exception());
}

}  // namespace detail

// ---- letting go ----

struct LettingGo::Noted {
  std::string what;
  const Logger* logger;
  std::vector<std::string> failures;
};

namespace {
// The outermost LettingGo on this thread, or null; let_go() finds its collector here without being
// passed one.
thread_local LettingGo::Noted* t_letting_go = nullptr;

void warn(const Logger& logger, const std::string& what, const std::string& failures) {
  logger.warning("Zenoh failed while closing %s; everything else was released: %s", what, failures);
}
}  // namespace

LettingGo::LettingGo(std::string what, const Logger* logger) {
  // An inner scope leaves noted_ empty, so its failures are gathered by the outer one and logged
  // in a single warning.
  if (t_letting_go != nullptr) return;
  noted_ = std::make_unique<Noted>(Noted{std::move(what), logger ? logger : &detail::logger(), {}});
  t_letting_go = noted_.get();
}

LettingGo::~LettingGo() {
  if (!noted_) return;
  t_letting_go = nullptr;
  if (noted_->failures.empty()) return;
  std::string joined;
  // Two failures read as "first step: reason; second step: reason".
  for (const std::string& failure : noted_->failures) joined += (joined.empty() ? "" : "; ") + failure;
  warn(*noted_->logger, noted_->what, joined);
}

// Catches only ZError and returns false, so a caller can go on to its next release step; other
// exceptions pass through. Outside a LettingGo scope the warning is logged at once.
bool let_go(std::string_view step, const std::function<void()>& release) {
  try {
    release();
    return true;
  } catch (const zenoh::ZError& error) {
    if (t_letting_go == nullptr) {
      warn(detail::logger(), std::string(step), error.what());
    } else {
      t_letting_go->failures.push_back(std::string(step) + ": " + error.what());
    }
    return false;
  }
}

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
  // Called without the lock, so a stop may itself use the list without a deadlock. Each stop gets
  // the full limit in turn: three stops with 2 s each may take 6 s. The list is already empty, so
  // a second call does nothing to these.
  for (auto& stop : live) stop->stop_at_exit(limit);
}

}  // namespace vorn
