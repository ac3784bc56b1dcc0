/*
 * Drives a NodeRuntime through its lifecycle with fake bindings and scripted callbacks, checking
 * states, sequence numbers, error texts and the order of side effects. Harness holds one node and
 * its runtime; its callbacks and the fakes write to the same Log, so a test can compare both in a
 * single event list. A typical test declares ports, configures, fills a callback slot, empties the
 * log and then runs the operation it is about. Ports that should take part in a start have to be
 * declared before configure, because a port added afterwards makes start refuse.
 */
#include "vorn/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn/error_info.hpp"
#include "support.hpp"

namespace {

using vorn::test::error_text;

using namespace vorn;
using State = LifecycleState;

// ---- fakes ----

struct Log {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard guard(mutex);
    events.push_back(std::move(event));
  }
  // Hands over the events so far and leaves the list empty, so a test can call it once to drop the
  // setup events and again to read what the operation itself did.
  std::vector<std::string> take() {
    std::lock_guard guard(mutex);
    return std::exchange(events, {});
  }
};

// Records start and close; fails either when told to.
struct Behaviour {
  // Not owned. The Log has to outlive the binding, because close may still write to it while ports
  // are being released.
  Log* log = nullptr;
  std::string tag;
  bool start_fails = false;
  bool close_fails = false;
  int closes = 0;

  // Logs before it throws, so a failed attempt still appears in the event list.
  // AFailedBindRollsBackInOrder relies on this to see "start b" ahead of the closes.
  void started() {
    log->add("start " + tag);
    if (start_fails) throw RuntimeError("start " + tag + " failed");
  }
  // The event and the count are both recorded before the throw, so closes counts attempts,
  // including failed ones.
  void closed() {
    log->add("close " + tag);
    ++closes;
    if (close_fails) throw RuntimeError("close " + tag + " failed");
  }
};

// Overrides no start, so start_fails has no effect here; a test that needs a failing bind uses an
// input fake instead.
struct FakeOutput final : StreamOutputBinding, Behaviour {
  void publish(const Message&) override {}
  void close() override { closed(); }
};

struct FakeCallbackInput final : CallbackStreamInputBinding, Behaviour {
  MessageReceiver receiver;
  // The receiver is kept only if started() returns; after a failing start it stays empty.
  void start(MessageReceiver r, const ReceiveBufferPolicy&) override {
    started();
    receiver = std::move(r);
  }
  std::uint64_t dropped_count() const override { return 0; }
  void close() override { closed(); }
};

struct FakePolledInput final : PolledStreamInputBinding, Behaviour {
  void start(const ReceiveBufferPolicy&) override { started(); }
  std::optional<Message> try_receive() override { return std::nullopt; }
  std::uint64_t dropped_count() const override { return 0; }
  void close() override { closed(); }
};

struct FakeClient final : RequestClientBinding, Behaviour {
  PayloadPtr request(const PayloadPtr& p, std::optional<double>) override { return p; }
  void close() override { closed(); }
};

// B must derive from Behaviour. The log is stored by address, so pass the log of a Harness that
// lives at least as long as the binding.
template <class B>
std::shared_ptr<B> fake(Log& log, std::string tag, bool start_fails = false, bool close_fails = false) {
  auto b = std::make_shared<B>();
  b->log = &log;
  b->tag = std::move(tag);
  b->start_fails = start_fails;
  b->close_fails = close_fails;
  return b;
}

// Accepts an object whose only key may be "gain"; refuses others as a configuration type does.
class GainSchema final : public ConfigSchema {
 public:
  // Keys are checked before the value is read. {"gain": 7} gives 7, an empty object gives 0, and
  // {"speed": 1.0} throws "extra key: speed" with a ValueError "speed" as its cause. The result is
  // a pointer to a const std::int64_t, and the Harness configure callback casts it back to exactly
  // that type, so both places must change together.
  ConfigValue validate(const RawConfig& raw) const override {
    const auto& object = std::get<JsonObject>(raw.value);
    for (const auto& [key, value] : object.members)
      if (key != "gain") throw NodeConfigurationError("extra key: " + key, std::make_exception_ptr(ValueError(key)));
    const JsonValue* gain = object.find("gain");
    return std::make_shared<const std::int64_t>(gain ? std::get<std::int64_t>(gain->value) : 0);
  }
  JsonObject json_schema() const override { return JsonObject{{{"type", std::string("object")}}}; }
};

// Has no base class, so a handler for std::exception does not catch it. InterruptionClassifier is
// what gives it a description.
struct Interruption {};

class InterruptionClassifier final : public ErrorClassifier {
 public:
  // Rethrowing is how the type behind the exception_ptr is recovered. The function is noexcept, so
  // the catch-all has to stay: without it, an error of another type would end the process instead
  // of yielding nullopt.
  std::optional<ErrorInfo> describe(const std::exception_ptr& error) const noexcept override {
    try {
      std::rethrow_exception(error);
    } catch (const Interruption&) {
      return ErrorInfo{false, "KeyboardInterrupt", ""};
    } catch (...) {
      return std::nullopt;
    }
  }
};

// A Node whose callbacks log and then run what the test put in their slot.
struct Harness {
  // Declared first, so destroyed last. The runtime and the node go before the slots and the log
  // that their callbacks point to.
  Log log;
  // Slots start empty, and an empty slot means the callback logs its name and returns. Tests may
  // fill, replace or clear one at any time between operations.
  std::function<void(std::int64_t)> on_configure;
  std::function<void()> on_start, on_stop, on_reset_fault, on_shutdown;
  std::function<Metrics()> metrics;
  NodePtr node;
  std::unique_ptr<NodeRuntime> runtime;

  Harness() {
    Node::Options options;
    options.config_schema = std::make_shared<GainSchema>();
    options.callbacks.on_configure = [this](const ConfigValue& config) {
      log.add("on_configure");
      if (on_configure) on_configure(*static_cast<const std::int64_t*>(config.get()));
    };
    // Captures the slot by reference, not by value, which is why a test can assign on_start after
    // the node has been built. The callbacks also hold this, so a Harness must stay where it was
    // constructed; the mutex in its Log already prevents copying and moving.
    auto slot = [this](const char* name, std::function<void()>& fn) {
      return [this, name, &fn] {
        log.add(name);
        if (fn) fn();
      };
    };
    options.callbacks.on_start = slot("on_start", on_start);
    options.callbacks.on_stop = slot("on_stop", on_stop);
    options.callbacks.on_reset_fault = slot("on_reset_fault", on_reset_fault);
    options.callbacks.on_shutdown = slot("on_shutdown", on_shutdown);
    // Looks at the metrics slot on each call, so it too can be set after construction.
    options.status_metrics = [this] { return metrics ? metrics() : Metrics{}; };
    node = Node::create(std::move(options));
    runtime = std::make_unique<NodeRuntime>(node);
  }

  NodeDescription configure(JsonObject config = {}) { return runtime->configure(RawConfig{std::move(config)}); }

  // Brings the runtime to `state` the ordinary way.
  void reach(State state) {
    // Expects a fresh harness, which is already idle. FAULT and FINALIZED are entered straight
    // from idle, so no contracts are configured and no ports are bound there. ACTIVE goes through
    // configure and an empty binding map, which works only while the node has no consumer ports: a
    // polled input, for example, would be reported as a missing binding.
    if (state == State::idle) return;
    if (state == State::fault) return runtime->report_fault("boom", "it broke");
    if (state == State::finalized) return runtime->shutdown();
    configure();
    if (state == State::active) runtime->start({});
  }

  std::uint64_t sequence() const { return runtime->status().status_sequence; }
  State state() const { return runtime->status().lifecycle; }
  // Gives "code: message", or an empty string when there is no fault.
  std::string fault_text() const {
    auto fault = runtime->status().fault;
    return fault ? fault->code + ": " + fault->message : "";
  }
};

// Builds a new contract object on each call, with one scalar field per name. Two calls with the
// same names give different pointers, so compare the contracts themselves, as
// ConfigureValidatesAndFixesContracts does by dereferencing.
PayloadContractPtr payload(std::vector<std::string> names = {"x"}) {
  std::vector<std::pair<std::string, FieldContract>> fields;
  for (auto& n : names) fields.emplace_back(std::move(n), FieldContract{ValueKind::scalar, true, std::nullopt, std::nullopt});
  return make_payload_contract(std::move(fields));
}

// The cause is an exception_ptr, so it has to be rethrown to read its text. Returns an empty
// string without a cause; a cause not derived from std::exception would escape to the caller.
std::string cause_text(const Error& e) {
  try {
    if (e.cause()) std::rethrow_exception(e.cause());
  } catch (const std::exception& inner) {
    return inner.what();
  }
  return "";
}

// ---- construction and status ----

TEST(Runtime, NewRuntimeIsIdleAndOwnsTheNodesFaults) {
  Harness h;
  h.metrics = [] { return Metrics{{"fps", std::int64_t{30}}}; };
  NodeStatus status = h.runtime->status();
  EXPECT_EQ(status.lifecycle, State::idle);
  EXPECT_EQ(status.status_sequence, 0u);
  EXPECT_FALSE(status.fault);
  EXPECT_EQ(status.metrics, (Metrics{{"fps", std::int64_t{30}}}));

  EXPECT_EQ(error_text<RuntimeError>([&] { NodeRuntime second(h.node); }), "Node is already attached to a Node Runtime");
  // Reported through the node, yet read back from the first runtime: the refused second runtime
  // has not taken over the node's fault reports.
  h.node->report_fault("from_node", "still the first runtime");
  EXPECT_EQ(h.fault_text(), "from_node: still the first runtime");
}

TEST(Runtime, FaultReportsCheckTextsFirstAndAreRefusedWhenFinalized) {
  Harness h;
  // A finalized runtime refuses fault reports, so the ValueErrors for empty texts below prove that
  // the texts are checked before the state.
  h.reach(State::finalized);
  EXPECT_EQ(error_text<ValueError>([&] { h.runtime->report_fault("", "m"); }), "Node fault code must not be empty");
  EXPECT_EQ(error_text<ValueError>([&] { h.runtime->report_fault("c", ""); }), "Node fault message must not be empty");
  EXPECT_EQ(error_text<InvalidLifecycleTransitionError>([&] { h.runtime->report_fault("c", "m"); }),
            "cannot report fault while node is finalized");

  Harness twice;
  twice.runtime->report_fault("a", "first");
  twice.runtime->report_fault("b", "second");
  EXPECT_EQ(twice.fault_text(), "b: second");
  // A report made while already in fault replaces the old one and still counts: 0 when new, 1
  // after "a", 2 after "b".
  EXPECT_EQ(twice.sequence(), 2u);
}

// ---- the transition matrix ----

enum class Op { configure, start, stop, reset_fault, shutdown, report_fault };

// Maps an Op to its call so that one test body can serve a whole table. start gets an empty map,
// so the node under test may have provider ports but no consumer ports.
void run(Harness& h, Op op) {
  switch (op) {
    case Op::configure: h.configure(); break;
    case Op::start: h.runtime->start({}); break;
    case Op::stop: h.runtime->stop(); break;
    case Op::reset_fault: h.runtime->reset_fault(); break;
    case Op::shutdown: h.runtime->shutdown(); break;
    case Op::report_fault: h.runtime->report_fault("c", "m"); break;
  }
}

// to and steps are read only when refusal is nullptr; a refused case expects the state and the
// sequence to stay as they were. steps is the growth of status_sequence, not its final value.
struct TransitionCase {
  State from;
  Op op;
  const char* refusal;  // nullptr: allowed
  State to = State::idle;
  std::uint64_t steps = 0;
};

class Transitions : public ::testing::TestWithParam<TransitionCase> {};

// The sequence is measured from after reach, since reaching a state takes steps of its own. For
// shutdown from ACTIVE, configure brings it to 2 and start to 3, so before is 3; shutdown adds 2
// and the test expects 5.
TEST_P(Transitions, AllowOrRefuseWithoutChange) {
  const TransitionCase& c = GetParam();
  Harness h;
  h.node->declare_stream_output("out", payload());
  h.reach(c.from);
  const std::uint64_t before = h.sequence();
  if (c.refusal) {
    EXPECT_EQ(error_text<InvalidLifecycleTransitionError>([&] { run(h, c.op); }), c.refusal);
    EXPECT_EQ(h.state(), c.from);
    EXPECT_EQ(h.sequence(), before);
  } else {
    run(h, c.op);
    EXPECT_EQ(h.state(), c.to);
    EXPECT_EQ(h.sequence(), before + c.steps);
  }
}

// The step counts show operations made of smaller ones. Shutdown takes one step from idle or
// configured but two from ACTIVE, where it stops first, and two from FAULT, where it resets first.
// Configure takes two because it passes through IDLE: a refused configuration ends there after one
// step, and success adds the second. Shutdown when already finalized is allowed and changes
// nothing, hence zero.
INSTANTIATE_TEST_SUITE_P(
    Matrix, Transitions,
    ::testing::Values(
        TransitionCase{State::idle, Op::configure, nullptr, State::configured, 2},
        TransitionCase{State::idle, Op::start, "cannot start while node is idle"},
        TransitionCase{State::idle, Op::stop, "cannot stop while node is idle"},
        TransitionCase{State::idle, Op::reset_fault, "cannot reset fault while node is idle"},
        TransitionCase{State::idle, Op::shutdown, nullptr, State::finalized, 1},
        TransitionCase{State::idle, Op::report_fault, nullptr, State::fault, 1},
        TransitionCase{State::configured, Op::configure, nullptr, State::configured, 2},
        TransitionCase{State::configured, Op::start, nullptr, State::active, 1},
        TransitionCase{State::configured, Op::stop, nullptr, State::idle, 1},
        TransitionCase{State::configured, Op::reset_fault, "cannot reset fault while node is configured"},
        TransitionCase{State::configured, Op::shutdown, nullptr, State::finalized, 1},
        TransitionCase{State::active, Op::configure, "cannot configure while node is active"},
        TransitionCase{State::active, Op::start, "cannot start while node is active"},
        TransitionCase{State::active, Op::stop, nullptr, State::idle, 1},
        TransitionCase{State::active, Op::reset_fault, "cannot reset fault while node is active"},
        TransitionCase{State::active, Op::shutdown, nullptr, State::finalized, 2},
        TransitionCase{State::active, Op::report_fault, nullptr, State::fault, 1},
        TransitionCase{State::fault, Op::configure, "cannot configure while node is fault"},
        TransitionCase{State::fault, Op::start, "cannot start while node is fault"},
        TransitionCase{State::fault, Op::stop, "cannot stop while node is fault"},
        TransitionCase{State::fault, Op::reset_fault, nullptr, State::idle, 1},
        TransitionCase{State::fault, Op::shutdown, nullptr, State::finalized, 2},
        TransitionCase{State::fault, Op::report_fault, nullptr, State::fault, 1},
        TransitionCase{State::finalized, Op::configure, "cannot configure while node is finalized"},
        TransitionCase{State::finalized, Op::start, "cannot start while node is finalized"},
        TransitionCase{State::finalized, Op::stop, "cannot stop while node is finalized"},
        TransitionCase{State::finalized, Op::reset_fault, "cannot reset fault while node is finalized"},
        TransitionCase{State::finalized, Op::shutdown, nullptr, State::finalized, 0},
        TransitionCase{State::finalized, Op::report_fault, "cannot report fault while node is finalized"}));

// ---- callbacks that fail, and faults reported while an operation runs ----

struct CallbackCase {
  const char* name;
  State from;
  Op op;
  // A pointer to member lets the table name a slot before any Harness exists; the test applies it
  // to its own instance with h.*c.slot.
  std::function<void()> Harness::*slot;
  const char* error;  // the NodeOperationError's text
  State after;
};

class FailingCallbacks : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(FailingCallbacks, RaiseWrappedWithTheErrorAsCause) {
  const CallbackCase& c = GetParam();
  Harness h;
  h.node->declare_stream_output("out", payload());
  h.reach(c.from);
  // Filled after reach, so the setup operations run with empty slots and only the operation under
  // test can fail.
  h.*c.slot = [] { throw ValueError("bad gain"); };
  try {
    run(h, c.op);
    FAIL() << "no error";
  } catch (const NodeOperationError& e) {
    EXPECT_EQ(std::string(e.what()), c.error);
    EXPECT_EQ(cause_text(e), "bad gain");
  }
  EXPECT_EQ(h.state(), c.after);
}

// A failed start drops to IDLE, so the node must be configured again. Failed stop, reset and
// shutdown callbacks leave the state they began in, so the same operation can be called again once
// the cause is gone.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailingCallbacks,
    ::testing::Values(
        CallbackCase{"start", State::configured, Op::start, &Harness::on_start, "start failed: bad gain", State::idle},
        CallbackCase{"stop", State::active, Op::stop, &Harness::on_stop, "stop failed: bad gain", State::active},
        CallbackCase{"reset", State::fault, Op::reset_fault, &Harness::on_reset_fault, "reset fault failed: bad gain",
                     State::fault},
        CallbackCase{"shutdown", State::configured, Op::shutdown, &Harness::on_shutdown,
                     "shutdown failed: bad gain", State::configured}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Runtime, AFailingConfigureCallbackLeavesIdle) {
  Harness h;
  h.configure();
  // The first configure succeeded, so there are stored contracts to lose. The failing one discards
  // them rather than falling back to the earlier configuration, and start is refused as from a new
  // runtime.
  h.on_configure = [](std::int64_t) { throw ValueError("bad gain"); };
  EXPECT_EQ(error_text<NodeOperationError>([&] { h.configure(); }), "configure failed: bad gain");
  EXPECT_EQ(h.state(), State::idle);
  EXPECT_FALSE(h.runtime->configured_contracts());
  EXPECT_EQ(error_text<InvalidLifecycleTransitionError>([&] { h.runtime->start({}); }), "cannot start while node is idle");
}

struct FaultCase {
  const char* name;
  State from;
  Op op;
  std::function<void()> Harness::*slot;
  const char* error;
};

class FaultsMeanwhile : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultsMeanwhile, FailTheOperationAndStay) {
  const FaultCase& c = GetParam();
  Harness h;
  auto out = h.node->declare_stream_output("out", payload());
  h.reach(c.from);
  // The callback returns normally here; the fault alone has to make the operation fail, with the
  // fault's message in the place of an exception text. The fault must also survive, so the
  // operation may not overwrite it with its usual target state.
  h.*c.slot = [&] { h.node->report_fault("late", "sensor lost"); };
  EXPECT_EQ(error_text<NodeOperationError>([&] { run(h, c.op); }), c.error);
  EXPECT_EQ(h.fault_text(), "late: sensor lost");
  // In the start and stop cases the port was bound when the callback ran, so this shows it being
  // released. The reset and shutdown cases begin from states reached without a start, where it was
  // never bound.
  EXPECT_FALSE(out->is_bound());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultsMeanwhile,
    ::testing::Values(FaultCase{"start", State::configured, Op::start, &Harness::on_start, "start failed: sensor lost"},
                      FaultCase{"stop", State::active, Op::stop, &Harness::on_stop, "stop failed: sensor lost"},
                      FaultCase{"reset", State::fault, Op::reset_fault, &Harness::on_reset_fault,
                                "reset fault failed: sensor lost"},
                      FaultCase{"shutdown", State::configured, Op::shutdown, &Harness::on_shutdown,
                                "shutdown failed: sensor lost"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Runtime, AFaultDuringConfigureFailsItAndStays) {
  Harness h;
  // Same rule as in FaultsMeanwhile, but on_configure takes an argument and so does not fit that
  // table's slot type.
  h.on_configure = [&](std::int64_t) { h.node->report_fault("late", "sensor lost"); };
  EXPECT_EQ(error_text<NodeOperationError>([&] { h.configure(); }), "configure failed: sensor lost");
  EXPECT_EQ(h.fault_text(), "late: sensor lost");
}

// A reported fault differs from a throwing on_start: the throw forgets the contracts and goes to
// IDLE, while here the runtime stays in FAULT and the contracts remain until a later operation
// drops them.
TEST(Runtime, AFaultDuringStartKeepsTheStoredContracts) {
  Harness h;
  h.node->declare_stream_output("out", payload());
  h.configure();
  h.on_start = [&] { h.node->report_fault("late", "sensor lost"); };
  EXPECT_THROW(h.runtime->start({}), NodeOperationError);
  EXPECT_TRUE(h.runtime->configured_contracts());
  // The next shutdown resets, then finalizes.
  h.on_start = nullptr;
  h.log.take();
  h.runtime->shutdown();
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"on_reset_fault", "on_shutdown"}));
  EXPECT_EQ(h.state(), State::finalized);
}

TEST(Runtime, AFaultDuringShutdownNeedsAnotherShutdown) {
  Harness h;
  h.configure();
  // The first shutdown runs its callback but ends in FAULT instead of FINALIZED. The second call
  // therefore starts from FAULT and has to reset before it runs on_shutdown again.
  h.on_shutdown = [&] { h.node->report_fault("late", "sensor lost"); };
  EXPECT_EQ(error_text<NodeOperationError>([&] { h.runtime->shutdown(); }), "shutdown failed: sensor lost");
  h.on_shutdown = nullptr;
  h.log.take();
  h.runtime->shutdown();
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"on_reset_fault", "on_shutdown"}));
  EXPECT_EQ(h.state(), State::finalized);
}

TEST(Runtime, AFaultFromAnotherThreadNeverWaitsForTheOperation) {
  Harness h;
  h.node->declare_stream_output("out", payload());
  h.configure();
  // Written by the other thread and read after join, so it needs no lock. It gets a value only if
  // both report_fault and status returned while start was still running.
  std::optional<NodeStatus> seen;
  h.on_start = [&] {
    // Would hang if report_fault or status waited for the operation lock held around this callback.
    std::thread([&] {
      h.node->report_fault("remote", "link down");
      seen = h.runtime->status();
    }).join();
  };
  EXPECT_EQ(error_text<NodeOperationError>([&] { h.runtime->start({}); }), "start failed: link down");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->lifecycle, State::fault);
}

// ---- configure ----

TEST(Runtime, ConfigureValidatesAndFixesContracts) {
  Harness h;
  auto in = h.node->declare_polled_input("in", payload(), 1, OverflowPolicy::drop_oldest);
  // Starts at a value that neither the given 7 nor the schema's default 0 would produce, so a
  // callback that never ran would show.
  std::int64_t gain = -1;
  h.on_configure = [&](std::int64_t g) {
    gain = g;
    // Changes the contract from {x} to {x, y} inside the callback. The description checked below
    // has to show both fields, which means contracts are recorded after on_configure has run, not
    // before.
    in->set_payload_contract(payload({"x", "y"}));
  };
  NodeDescription d = h.configure(JsonObject{{{"gain", std::int64_t{7}}}});
  EXPECT_EQ(gain, 7);
  EXPECT_EQ(*d.port_contracts.at(0).second->payload, *payload({"x", "y"}));
  EXPECT_EQ(d.config_schema, (JsonObject{{{"type", std::string("object")}}}));
  EXPECT_TRUE(same_contracts(*h.runtime->configured_contracts(), d.port_contracts));

  // A refused configuration leaves IDLE, one step on, no contracts.
  const std::uint64_t before = h.sequence();
  try {
    h.configure(JsonObject{{{"speed", 1.0}}});
    FAIL();
  } catch (const NodeConfigurationError& e) {
    EXPECT_EQ(std::string(e.what()), "extra key: speed");
    EXPECT_EQ(cause_text(e), "speed");
  }
  EXPECT_EQ(h.state(), State::idle);
  EXPECT_EQ(h.sequence(), before + 1);
  EXPECT_FALSE(h.runtime->configured_contracts());
}

TEST(Runtime, ConfigureMayNotChangePortNamesOrKinds) {
  Harness h;
  // The callback itself succeeds, so the error comes from comparing the ports afterwards and is a
  // NodeConfigurationError, not a wrapped NodeOperationError.
  h.on_configure = [&](std::int64_t) { h.node->declare_stream_output("late", payload()); };
  EXPECT_EQ(error_text<NodeConfigurationError>([&] { h.configure(); }),
            "Configure may change payload contracts, not Port names or kinds");
  EXPECT_EQ(h.state(), State::idle);
}

TEST(Runtime, StartRefusesContractsChangedAfterConfigure) {
  struct Change {
    const char* name;
    std::function<void(Harness&, const std::shared_ptr<StreamOutputPort>&)> apply;
  } const changes[] = {
      {"payload replaced", [](Harness&, const auto& out) { out->set_payload_contract(payload({"z"})); }},
      {"port declared", [](Harness& h, const auto&) { h.node->declare_stream_output("more", payload()); }},
  };
  for (const auto& change : changes) {
    Harness h;
    auto out = h.node->declare_stream_output("out", payload());
    h.configure();
    change.apply(h, out);
    // The contracts are compared before the factory runs, so a refused start creates no bindings
    // that would then need closing. The refusal also drops the stored contracts and returns to
    // IDLE, which forces a new configure.
    bool factory_called = false;
    EXPECT_EQ(error_text<NodeConfigurationError>([&] {
                h.runtime->start_with([&] {
                  factory_called = true;
                  return BindingMap{};
                });
              }),
              "Port contracts changed after Configure; configure and validate again")
        << change.name;
    EXPECT_FALSE(factory_called);
    EXPECT_EQ(h.state(), State::idle);
    EXPECT_FALSE(h.runtime->configured_contracts());
  }
}

// ---- binding ----

TEST(Binding, ARefusedStartLeavesTheBindingsAlone) {
  Harness h;
  h.node->declare_stream_output("out", payload());
  // The runtime is idle, so start is refused by state. The empty log at the end shows the binding
  // was not closed: it still belongs to the caller, unlike after a name mismatch, where start
  // closes what it was given.
  auto out = fake<FakeOutput>(h.log, "out");
  EXPECT_THROW(h.runtime->start({{"out", out}}), InvalidLifecycleTransitionError);
  bool called = false;
  EXPECT_THROW(h.runtime->start_with([&] {
    called = true;
    return BindingMap{};
  }),
               InvalidLifecycleTransitionError);
  EXPECT_FALSE(called);
  EXPECT_TRUE(h.log.take().empty());
}

struct MismatchCase {
  const char* name;
  std::vector<std::string> given;
  const char* text;
};

class Mismatch : public ::testing::TestWithParam<MismatchCase> {};

// Ports are declared out of alphabetical order, so the sorted names in the message cannot come
// from declaration order. "video" is an output and may be left out without being reported missing;
// the inputs and the request client may not.
TEST_P(Mismatch, ClosesEveryBindingAndNamesSortedLists) {
  Harness h;
  h.node->declare_stream_output("video", payload());
  h.node->declare_polled_input("zeta", payload(), 1, OverflowPolicy::drop_oldest);
  h.node->declare_request_client("alpha", payload(), payload());
  h.node->declare_polled_input("camera", payload(), 1, OverflowPolicy::drop_oldest);
  h.configure();
  h.log.take();
  BindingMap map;
  std::vector<std::string> closes;
  for (const auto& name : GetParam().given) {
    // The close of "video" fails on purpose: in the "both" case it is an extra error that must not
    // replace the mismatch text. The expected closes are collected in the order the names are
    // added, because start closes the map from front to back.
    map.emplace_back(name, fake<FakeOutput>(h.log, name, false, name == "video"));
    closes.push_back("close " + name);
  }
  EXPECT_EQ(error_text<NodeConfigurationError>([&] { h.runtime->start(map); }), GetParam().text);
  EXPECT_EQ(h.log.take(), closes);  // in map order, a failing close ignored
  EXPECT_EQ(h.state(), State::configured);
  for (const auto& port : h.node->ports()) EXPECT_FALSE(port->is_bound());
}

// Names are quoted as Python would print them: single quotes by default, double quotes around a
// name holding an apostrophe, and backslashes doubled. In "unknown" the three consumers are
// present, so the rest is sorted to b\c, it's, lidar, and b\c is printed with two backslashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mismatch,
    ::testing::Values(
        MismatchCase{"missing", {"video"},
                     "port binding mismatch: missing_consumers=['alpha', 'camera', 'zeta'], unknown=[]"},
        MismatchCase{"unknown", {"zeta", "lidar", "camera", "alpha", "it's", "b\\c"},
                     "port binding mismatch: missing_consumers=[], unknown=['b\\\\c', \"it's\", 'lidar']"},
        MismatchCase{"both", {"lidar", "zeta", "video"},
                     "port binding mismatch: missing_consumers=['alpha', 'camera'], unknown=['lidar']"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Binding, ProvidersWithoutAnEntryGetUnconnectedBindings) {
  Harness h;
  auto out = h.node->declare_stream_output("out", payload());
  auto served = h.node->declare_request_server("served", payload(), payload(), [](const PayloadPtr& p) { return p; });
  auto other = h.node->declare_stream_output("other", payload());
  h.configure();
  auto given = fake<FakeOutput>(h.log, "other");
  // Only "other" gets an entry, and its port must hold that same object. The stream output and the
  // request server left out are providers, so start fills them with unconnected bindings instead
  // of refusing.
  h.runtime->start({{"other", given}});
  EXPECT_EQ(h.state(), State::active);
  EXPECT_EQ(other->binding(), given);
  EXPECT_NE(dynamic_cast<UnconnectedStreamOutputBinding*>(out->binding().get()), nullptr);
  EXPECT_NE(dynamic_cast<UnconnectedRequestServerBinding*>(served->binding().get()), nullptr);
}

TEST(Binding, AFailedBindRollsBackInOrder) {
  Harness h;
  auto a = h.node->declare_polled_input("a", payload(), 1, OverflowPolicy::drop_oldest);
  auto b = h.node->declare_polled_input("b", payload(), 1, OverflowPolicy::drop_oldest);
  auto c = h.node->declare_polled_input("c", payload(), 1, OverflowPolicy::drop_oldest);
  h.configure();
  h.log.take();
  // Map order differs from declaration order: bindings not taken close in map order.
  BindingMap map{{"c", fake<FakePolledInput>(h.log, "c")},
                 {"a", fake<FakePolledInput>(h.log, "a")},
                 {"b", fake<FakePolledInput>(h.log, "b", true)}};
  EXPECT_EQ(error_text<RuntimeError>([&] { h.runtime->start(map); }), "start b failed");
  // Ports bind in declaration order: a starts, then b starts and throws. Port b closes its own
  // binding, and the rollback closes a. The bindings no port took are then closed in map order, c
  // before b, so b is closed twice and a binding's close must tolerate a second call.
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"start a", "start b", "close b", "close a", "close c", "close b"}));
  // After a clean rollback the runtime stays configured with its contracts, and the original error
  // comes out unwrapped, so start can be tried again without a new configure.
  EXPECT_EQ(h.state(), State::configured);
  EXPECT_TRUE(h.runtime->configured_contracts());
  EXPECT_FALSE(a->is_bound() || b->is_bound() || c->is_bound());
}

TEST(Binding, ARollbackThatFailsFaultsWithEveryCleanupError) {
  Harness h;
  h.node->declare_polled_input("a", payload(), 1, OverflowPolicy::drop_oldest);
  h.node->declare_polled_input("b", payload(), 1, OverflowPolicy::drop_oldest);
  h.node->declare_polled_input("c", payload(), 1, OverflowPolicy::drop_oldest);
  h.configure();
  // b fails to start, while a and c fail to close. a is closed by the rollback and c as a binding
  // never taken, so their errors follow in that order after "start b failed". A rollback that
  // fails turns the plain error into a NodeOperationError and a fault, but the cause is still the
  // first error.
  BindingMap map{{"a", fake<FakePolledInput>(h.log, "a", false, true)},
                 {"b", fake<FakePolledInput>(h.log, "b", true)},
                 {"c", fake<FakePolledInput>(h.log, "c", false, true)}};
  const char* text = "port binding failed: start b failed; cleanup failed: close a failed; close c failed";
  try {
    h.runtime->start(map);
    FAIL();
  } catch (const NodeOperationError& e) {
    EXPECT_EQ(std::string(e.what()), text);
    EXPECT_EQ(cause_text(e), "start b failed");
  }
  EXPECT_EQ(h.fault_text(), std::string("port_binding_cleanup_failed: ") + text);
}

TEST(Binding, AFailedStartCallbackUnbindsAndForgets) {
  Harness h;
  auto in = h.node->declare_callback_input("in", payload(), 1, OverflowPolicy::drop_oldest, TransportMode::auto_,
                                           [](const ReceivedMessage&) {});
  h.configure();
  // The bind has already succeeded when this throws, so the port is released and its binding
  // closed exactly once. Unlike a failed bind, this also drops the contracts and ends in IDLE.
  h.on_start = [] { throw ValueError("no camera"); };
  auto binding = fake<FakeCallbackInput>(h.log, "in");
  EXPECT_EQ(error_text<NodeOperationError>([&] { h.runtime->start({{"in", binding}}); }), "start failed: no camera");
  EXPECT_FALSE(in->is_bound());
  EXPECT_EQ(binding->closes, 1);
  EXPECT_EQ(h.state(), State::idle);
  EXPECT_FALSE(h.runtime->configured_contracts());
}

// ---- unbinding ----

struct CleanupCase {
  const char* name;
  State from;
  Op op;
  const char* fault_message;
};

class CleanupFaults : public ::testing::TestWithParam<CleanupCase> {};

// Two of the three closes fail, and the port declared first, a, is still closed last. The thrown
// text joins the errors in closing order, while the fault message puts the operation's name in
// front of the same text.
TEST_P(CleanupFaults, EveryPortIsStillUnboundInReverseOrder) {
  const CleanupCase& c = GetParam();
  Harness h;
  auto a = h.node->declare_stream_output("a", payload());
  auto b = h.node->declare_stream_output("b", payload());
  auto d = h.node->declare_stream_output("d", payload());
  h.configure();
  h.runtime->start({{"a", fake<FakeOutput>(h.log, "a")},
                    {"b", fake<FakeOutput>(h.log, "b", false, true)},
                    {"d", fake<FakeOutput>(h.log, "d", false, true)}});
  // The fault is raised after the start so that the ports are still bound when reset begins.
  // reach(State::fault) would enter it from idle, with nothing to unbind.
  if (c.from == State::fault) h.runtime->report_fault("boom", "it broke");
  h.log.take();
  EXPECT_EQ(error_text<NodeOperationError>([&] { run(h, c.op); }), "close d failed; close b failed");
  auto events = h.log.take();
  events.erase(events.begin());  // the callback
  EXPECT_EQ(events, (std::vector<std::string>{"close d", "close b", "close a"}));
  EXPECT_EQ(h.fault_text(), std::string("port_cleanup_failed: ") + c.fault_message);
  EXPECT_FALSE(a->is_bound() || b->is_bound() || d->is_bound());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanupFaults,
    ::testing::Values(CleanupCase{"stop", State::active, Op::stop, "stop: close d failed; close b failed"},
                      CleanupCase{"reset", State::fault, Op::reset_fault,
                                  "reset fault: close d failed; close b failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Unbinding, AFailedUnbindInAFailedStartEndsTheStart) {
  Harness h;
  h.node->declare_stream_output("out", payload());
  h.configure();
  // Two things go wrong here: this callback, then the close of "out" during the unbind. The
  // cleanup error is the one thrown and stored as a fault, and "no camera" does not appear in
  // either text.
  h.on_start = [] { throw ValueError("no camera"); };
  EXPECT_EQ(error_text<NodeOperationError>([&] { h.runtime->start({{"out", fake<FakeOutput>(h.log, "out", false, true)}}); }),
            "close out failed");
  EXPECT_EQ(h.fault_text(), "port_cleanup_failed: start: close out failed");
}

TEST(Stop, AFailedStopCallbackKeepsThePortsAndNeedsAnotherStop) {
  Harness h;
  auto out = h.node->declare_stream_output("out", payload());
  h.reach(State::active);
  // A throwing on_stop ends the stop before the ports are released, so the runtime stays ACTIVE
  // and stop can be repeated. A fault reported from on_stop behaves differently: FaultsMeanwhile
  // shows the ports released in that case.
  h.on_stop = [] { throw ValueError("motor busy"); };
  EXPECT_THROW(h.runtime->stop(), NodeOperationError);
  EXPECT_TRUE(out->is_bound());
  EXPECT_EQ(error_text<InvalidLifecycleTransitionError>([&] { h.runtime->start({}); }), "cannot start while node is active");
  h.on_stop = nullptr;
  h.runtime->stop();
  EXPECT_EQ(h.state(), State::idle);
  EXPECT_FALSE(out->is_bound());
}

TEST(Stop, FromConfiguredRunsNoCallback) {
  Harness h;
  h.configure();
  // Drops the on_configure event, so the empty list below speaks for stop alone.
  h.log.take();
  h.runtime->stop();
  EXPECT_TRUE(h.log.take().empty());
  EXPECT_EQ(h.state(), State::idle);
}

TEST(Reset, ASuccessfulResetClearsTheFaultAndForgets) {
  Harness h;
  auto out = h.node->declare_stream_output("out", payload());
  h.reach(State::active);
  h.runtime->report_fault("boom", "it broke");
  EXPECT_TRUE(out->is_bound());  // a fault alone leaves the ports bound
  // The reset, unlike the fault, releases the ports. It also forgets the contracts, so a new
  // configure has to come before the next start.
  h.runtime->reset_fault();
  EXPECT_EQ(h.state(), State::idle);
  EXPECT_FALSE(h.runtime->status().fault);
  EXPECT_FALSE(out->is_bound());
  EXPECT_FALSE(h.runtime->configured_contracts());
}

TEST(Shutdown, FromActiveStopsThenFinalizes) {
  Harness h;
  auto out = h.node->declare_stream_output("out", payload());
  h.reach(State::active);
  h.log.take();
  h.runtime->shutdown();
  EXPECT_EQ(h.log.take(), (std::vector<std::string>{"on_stop", "on_shutdown"}));
  EXPECT_FALSE(out->is_bound());
  // A failing stop ends the shutdown before its callback.
  Harness g;
  g.reach(State::active);
  g.on_stop = [] { throw ValueError("motor busy"); };
  g.log.take();
  EXPECT_EQ(error_text<NodeOperationError>([&] { g.runtime->shutdown(); }), "stop failed: motor busy");
  // The list ends at on_stop: on_shutdown was not called, so the runtime is not finalized behind a
  // node that failed to stop.
  EXPECT_EQ(g.log.take(), std::vector<std::string>{"on_stop"});
}

TEST(Runtime, AbsentCallbacksAreSkipped) {
  Node::Options options;
  options.config_schema = std::make_shared<GainSchema>();
  auto node = Node::create(std::move(options));
  // No callbacks and no status_metrics are set, so each operation has to check for an absent
  // callback before calling it. The reset leaves IDLE, from which shutdown goes directly to
  // FINALIZED, where describe still answers.
  NodeRuntime runtime(node);
  runtime.configure(RawConfig{JsonObject{}});
  runtime.start({});
  runtime.report_fault("c", "m");
  runtime.reset_fault();
  runtime.shutdown();
  EXPECT_EQ(runtime.lifecycle_state(), State::finalized);
  EXPECT_EQ(runtime.describe().config_schema, (JsonObject{{{"type", std::string("object")}}}));
}

// ---- interruptions ----

TEST(Interruptions, PassThroughWithoutRollback) {
  set_error_classifier(std::make_shared<InterruptionClassifier>());
  Harness h;
  auto out = h.node->declare_stream_output("out", payload());
  h.configure();
  // With the classifier set, this error leaves start as it is, not wrapped. An ordinary throw from
  // on_start would release the port and go to IDLE; here the port stays bound and the state stays
  // configured. The operation lock must still be released, or later operations would be stuck.
  h.on_start = [] { throw Interruption{}; };
  EXPECT_THROW(h.runtime->start({}), Interruption);
  EXPECT_TRUE(out->is_bound());
  EXPECT_EQ(h.state(), State::configured);
  EXPECT_FALSE(h.runtime->operation_lock().locked());

  Harness g;
  g.on_configure = [](std::int64_t) { throw Interruption{}; };
  EXPECT_THROW(g.configure(), Interruption);
  // The classifier is set through a free function and not through a Harness, so it outlives both
  // of them unless cleared. The EXPECT checks above do not return early, so this line is reached
  // even when one of them fails.
  set_error_classifier(nullptr);
}

// ---- calls back into the runtime ----

TEST(Reentry, AnOperationFromItsOwnCallbackIsRefused) {
  Harness h;
  h.configure();
  // describe is itself an operation, called on the thread that is already inside start. It throws
  // instead of waiting for the lock, and since the throw happens in the callback, it comes out
  // wrapped as a failed start.
  h.on_start = [&] { h.runtime->describe(); };
  EXPECT_EQ(error_text<NodeOperationError>([&] { h.runtime->start({}); }),
            "start failed: Node Runtime operation called from inside an operation of the same runtime");
  // A fault report and a status read from a callback are fine.
  h.configure();
  h.on_start = [&] {
    h.runtime->status();
    h.runtime->report_fault("c", "m");
  };
  // The text is the fault's own message, which shows that neither status nor report_fault was
  // refused; start fails only because of the fault.
  EXPECT_EQ(error_text<NodeOperationError>([&] { h.runtime->start({}); }), "start failed: m");
}

TEST(Reentry, StatusFromStatusMetricsIsRefusedAndFaultsAreFine) {
  Harness h;
  // status calls status_metrics, so reading the status from here would recurse without end. The
  // refusal leaves the outer status call as a plain RuntimeError.
  h.metrics = [&] {
    h.runtime->status();
    return Metrics{};
  };
  EXPECT_EQ(error_text<RuntimeError>([&] { h.runtime->status(); }),
            "Node status_metrics must not read the status of its Node Runtime");
  h.metrics = [&] {
    // lifecycle_state can be read here where status cannot. The check keeps the report to a single
    // one if the metrics are collected more than once. The status returned below already shows the
    // fault that its own metrics call raised.
    if (h.runtime->lifecycle_state() != State::fault) h.runtime->report_fault("c", "from metrics");
    return Metrics{};
  };
  EXPECT_EQ(h.runtime->status().lifecycle, State::fault);
}

// A callback binding whose delivery thread delivers one message after `go` and whose close joins it.
struct ThreadedInput final : CallbackStreamInputBinding {
  // Has to be joined before the binding is destroyed, since destroying a joinable std::thread ends
  // the process; close does this.
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;

  // The thread gets its own copy of the receiver but uses this for the lock and the flag, so the
  // binding must live until close has joined it.
  void start(MessageReceiver receiver, const ReceiveBufferPolicy&) override {
    thread = std::thread([this, receiver] {
      {
        std::unique_lock lock(mutex);
        // The predicate covers a release that came before the wait began, and spurious wake-ups.
        cv.wait(lock, [this] { return go; });
      }
      // Called outside the locked block: the receiver may take long, and close needs the same
      // mutex in release before it can join.
      receiver(Message{0, 0, std::make_shared<const Payload>(std::vector<Payload::Entry>{{"x", 1.0}})});
    });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      // Set under the mutex, so the waiting thread cannot miss it between testing the flag and
      // going to sleep.
      go = true;
    }
    cv.notify_all();
  }
  std::uint64_t dropped_count() const override { return 0; }
  void close() override {
    // Releases first, because a thread still waiting for go would make the join below wait
    // forever. joinable is false when start never ran or close already did, so calling close again
    // is harmless.
    release();
    if (thread.joinable()) thread.join();
  }
};

TEST(Reentry, ADeliveryThreadWaitingWhileThePortsAreReleasedIsRefused) {
  Harness h;
  // Written on the delivery thread and read after stop has joined it, so it needs no lock.
  std::string seen;
  h.node->declare_callback_input("in", payload(), 1, OverflowPolicy::drop_oldest, TransportMode::auto_,
                                 [&](const ReceivedMessage&) {
                                   // Here describe would wait for the lock that stop holds, while
                                   // stop waits in close for this very thread to end. Refusing the
                                   // call breaks that circle; the text is stored here because the
                                   // test thread cannot catch an exception thrown on this one.
                                   seen = error_text<RuntimeError>([&] { h.runtime->describe(); });
                                 });
  h.configure();
  auto input = std::make_shared<ThreadedInput>();
  h.runtime->start({{"in", input}});
  // The message arrives while stop holds the operation lock; stop's unbind joins the delivery thread.
  h.on_stop = [&] { input->release(); };
  h.runtime->stop();
  EXPECT_EQ(seen, "Node Runtime operation called from a port callback while the runtime releases the ports");
}

}  // namespace
