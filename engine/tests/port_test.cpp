/*
 * Checks the payload rules and the ports that apply them, using fake bindings in place of a real
 * transport. A port is built from a contract, bound to a binding, used, and unbound; binding an
 * input or server port also starts the binding, and a failed start has to leave the port free
 * again. Outgoing payloads are checked as produced, which forbids undeclared fields, and incoming
 * ones as consumed, which lets them through. The fakes record what the port hands them and offer
 * hooks that let a test throw, re-enter the port or unbind it in the middle of a call. The
 * threaded tests cover message numbering and the promise that a binding is not called after its
 * close.
 */
#include "vorn/port.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using vorn::test::error_text;

using namespace vorn;
using Dims = std::vector<std::optional<std::uint64_t>>;

// The defaults describe a required field without dtype or shape, which suits the non-tensor kinds.
FieldContract field(ValueKind kind, bool required = true, std::optional<std::string> dtype = std::nullopt,
                    std::optional<Dims> shape = std::nullopt) {
  return FieldContract{kind, required, std::move(dtype), std::move(shape)};
}

PayloadContractPtr contract_of(std::vector<std::pair<std::string, FieldContract>> fields) {
  return make_payload_contract(std::move(fields));
}

// A contract with no rules run, as a copy with a replaced field can be.
PayloadContractPtr unchecked(std::vector<std::pair<std::string, FieldContract>> fields) {
  // Filling the struct directly goes around make_payload_contract, so a tensor field can lack its
  // dtype or shape and the payload checks have to cope with that.
  auto c = std::make_shared<PayloadContract>();
  c->fields = std::move(fields);
  return c;
}

// Only dtype and shape are filled in and the last member stays empty. A {500, 3} tensor here
// carries no matching data, so these cases cannot depend on its contents.
Value tensor(std::string dtype, std::vector<std::uint64_t> shape) {
  return std::make_shared<const TensorValue>(TensorValue{std::move(dtype), std::move(shape), {}});
}

PayloadPtr payload_of(std::vector<Payload::Entry> entries) {
  return std::make_shared<const Payload>(std::move(entries));
}

// ---- payload checks ----

TEST(MatchesKind, ByTypeAlone) {
  // The value's type decides, not its content: NaN is still a scalar, and true is not one. A null
  // TensorPtr does not count as a tensor, and a foreign value matches only the kinds its own flags
  // or shape announce.
  struct Case {
    ValueKind kind;
    Value value;
    bool matches;
  } const cases[] = {
      {ValueKind::scalar, std::int64_t{3}, true},
      {ValueKind::scalar, 2.5, true},
      {ValueKind::scalar, std::numeric_limits<double>::quiet_NaN(), true},
      {ValueKind::scalar, true, false},
      {ValueKind::scalar, ForeignValue{nullptr, true}, true},
      {ValueKind::scalar, ForeignValue{nullptr, false}, false},
      {ValueKind::bool_, false, true},
      {ValueKind::bool_, std::int64_t{1}, false},
      {ValueKind::string, std::string("x"), true},
      {ValueKind::string, ForeignValue{}, false},
      {ValueKind::tensor, tensor("float32", {1}), true},
      {ValueKind::tensor, TensorPtr{}, false},
      {ValueKind::tensor, ForeignValue{nullptr, false, false, std::make_shared<const SignedTensorShape>()}, true},
      {ValueKind::tensor, ForeignValue{nullptr, false, true}, false},
      {ValueKind::audio, ForeignValue{nullptr, false, true}, true},
      {ValueKind::audio, ForeignValue{nullptr, false, false, std::make_shared<const SignedTensorShape>()}, false},
      {ValueKind::image, std::make_shared<const ImageValue>(), true},
      {ValueKind::image, std::make_shared<const AudioValue>(), false},
      {ValueKind::audio, std::make_shared<const AudioValue>(), true},
  };
  // The index is printed on failure because the rows have no names.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(matches_kind(cases[i].kind, cases[i].value), cases[i].matches) << i;
}

// One payload checked against one contract from both sides. The two expected texts differ only
// where the payload has undeclared fields and nothing else is wrong.
struct CheckCase {
  const char* name;
  PayloadContractPtr contract;
  PayloadPtr payload;
  const char* produced;  // "" when the check passes
  const char* consumed;
};

TEST(PayloadChecks, FirstFailureInOrder) {
  auto speed = contract_of({{"speed", field(ValueKind::scalar)}, {"flag", field(ValueKind::bool_, false)}});
  auto depth = contract_of({{"depth", field(ValueKind::tensor, true, "float32", Dims{std::nullopt, 3})}});
  auto scalar_tensor = contract_of({{"t", field(ValueKind::tensor, true, "float32", Dims{})}});
  // Missing required fields are reported first, as one sorted list in which "Z" precedes "a". Next
  // comes the first bad field in declaration order, where kind is tested before dtype and dtype
  // before shape. Undeclared fields come last, for produced payloads only. So {"flag": 1, "x":
  // 1.0} against the speed contract reports the missing speed, although flag has the wrong kind
  // and x is undeclared.
  const CheckCase cases[] = {
      {"empty both", contract_of({}), payload_of({}), "", ""},
      {"undeclared only", contract_of({}), payload_of({{"b", 1.0}, {"a", 1.0}}),
       "payload contains undeclared fields: a, b", ""},
      {"missing sorted by code point",
       contract_of({{"b", field(ValueKind::scalar)}, {"a", field(ValueKind::scalar)},
                    {"Z", field(ValueKind::scalar)}, {"opt", field(ValueKind::scalar, false)}}),
       payload_of({}), "missing required payload fields: Z, a, b", "missing required payload fields: Z, a, b"},
      {"missing beats wrong kind and undeclared", speed, payload_of({{"flag", std::int64_t{1}}, {"x", 1.0}}),
       "missing required payload fields: speed", "missing required payload fields: speed"},
      {"wrong kind beats undeclared", speed, payload_of({{"speed", true}, {"x", 1.0}}),
       "payload field 'speed' does not match scalar", "payload field 'speed' does not match scalar"},
      {"optional absent", speed, payload_of({{"speed", 3.0}}), "", ""},
      {"optional present as foreign none", speed, payload_of({{"speed", 3.0}, {"flag", ForeignValue{}}}),
       "payload field 'flag' does not match bool", "payload field 'flag' does not match bool"},
      {"first declared wrong field", contract_of({{"b", field(ValueKind::string)}, {"a", field(ValueKind::string)}}),
       payload_of({{"a", 1.0}, {"b", 1.0}}), "payload field 'b' does not match string",
       "payload field 'b' does not match string"},
      {"quote in name", contract_of({{"it's", field(ValueKind::string)}}), payload_of({{"it's", 1.0}}),
       "payload field \"it's\" does not match string", "payload field \"it's\" does not match string"},
      {"tensor fits", depth, payload_of({{"depth", tensor("float32", {500, 3})}}), "", ""},
      {"tensor rank", depth, payload_of({{"depth", tensor("float32", {3})}}),
       "payload tensor 'depth' has shape (3,), expected (None, 3)",
       "payload tensor 'depth' has shape (3,), expected (None, 3)"},
      {"tensor fixed dim", depth, payload_of({{"depth", tensor("float32", {2, 4})}}),
       "payload tensor 'depth' has shape (2, 4), expected (None, 3)",
       "payload tensor 'depth' has shape (2, 4), expected (None, 3)"},
      {"dtype before shape", depth, payload_of({{"depth", tensor("Float32", {2, 3, 1})}}),
       "payload tensor 'depth' has dtype Float32, expected float32",
       "payload tensor 'depth' has dtype Float32, expected float32"},
      {"empty shape only fits empty", scalar_tensor, payload_of({{"t", tensor("float32", {1})}}),
       "payload tensor 't' has shape (1,), expected ()", "payload tensor 't' has shape (1,), expected ()"},
      {"no shape in contract", unchecked({{"t", field(ValueKind::tensor, true, "float32")}}),
       payload_of({{"t", tensor("float32", {1})}}), "payload tensor 't' contract is missing a shape",
       "payload tensor 't' contract is missing a shape"},
      {"no dtype in contract", unchecked({{"t", field(ValueKind::tensor, true, std::nullopt, Dims{1})}}),
       payload_of({{"t", tensor("float32", {1})}}), "payload tensor 't' has dtype float32, expected None",
       "payload tensor 't' has dtype float32, expected None"},
  };
  for (const auto& c : cases) {
    // The same payload goes through both checks, so a change to a rule they share shows up in both
    // columns.
    EXPECT_EQ(error_text<PayloadValidationError>([&] { validate_produced_payload(*c.contract, *c.payload); }), c.produced) << c.name;
    EXPECT_EQ(error_text<PayloadValidationError>([&] { validate_consumed_payload(*c.contract, *c.payload); }), c.consumed) << c.name;
  }
}

// ---- fakes ----

struct FakeOutput : StreamOutputBinding {
  // Guards the published list against concurrent publishers. The hook in publish() runs before the
  // lock is taken and before the message is stored: a hook that throws leaves no record, and one
  // that calls back into the port does not hold this mutex.
  std::mutex mutex;
  std::vector<Message> published;
  std::function<void(const Message&)> on_publish;
  std::atomic<int> closes{0};
  void publish(const Message& message) override {
    if (on_publish) on_publish(message);
    std::lock_guard lock(mutex);
    published.push_back(message);
  }
  void close() override { ++closes; }
};

// A polled binding fed by hand through its queue. The on_receive hook runs before the mutex is
// locked, so it may unbind the port from inside try_receive. on_start runs after the policy is
// stored and can throw to imitate a failed start.
struct FakePolled : PolledStreamInputBinding {
  std::mutex mutex;
  std::deque<Message> queue;
  std::optional<ReceiveBufferPolicy> policy;
  std::function<void()> on_start;
  std::function<void()> on_receive;
  std::atomic<int> closes{0};
  std::uint64_t dropped = 0;
  void start(const ReceiveBufferPolicy& p) override {
    policy = p;
    if (on_start) on_start();
  }
  std::optional<Message> try_receive() override {
    if (on_receive) on_receive();
    std::lock_guard lock(mutex);
    if (queue.empty()) return std::nullopt;
    Message m = queue.front();
    queue.pop_front();
    return m;
  }
  std::uint64_t dropped_count() const override { return dropped; }
  void close() override { ++closes; }
};

// Keeps the receiver the port passes to start(), so a test can play the transport and push
// messages. close() only counts and does not drop the receiver.
struct FakeCallback : CallbackStreamInputBinding {
  MessageReceiver receiver;
  std::optional<ReceiveBufferPolicy> policy;
  int closes = 0;
  void start(MessageReceiver r, const ReceiveBufferPolicy& p) override {
    receiver = std::move(r);
    policy = p;
  }
  std::uint64_t dropped_count() const override { return 4; }
  void close() override { ++closes; }
};

// Records the timeout and payload before answering, so an empty sent list proves that the port
// refused the request before reaching the binding. Without a respond hook it replies with an empty
// payload.
struct FakeClient : RequestClientBinding {
  std::function<PayloadPtr(const PayloadPtr&)> respond;
  std::vector<std::optional<double>> timeouts;
  std::vector<PayloadPtr> sent;
  PayloadPtr request(const PayloadPtr& payload, std::optional<double> timeout_s) override {
    timeouts.push_back(timeout_s);
    sent.push_back(payload);
    return respond ? respond(payload) : payload_of({});
  }
  void close() override {}
};

// Stores the receiver before the on_start hook runs. A test can call it like an incoming request,
// and an empty receiver shows that start() was never reached.
struct FakeServer : RequestServerBinding {
  RequestReceiver receiver;
  std::function<void()> on_start;
  int closes = 0;
  void start(RequestReceiver r) override {
    receiver = std::move(r);
    if (on_start) on_start();
  }
  void close() override { ++closes; }
};

// The timestamp is ten times the sequence, so the two cannot be mixed up: message(3, ...) carries
// timestamp 30.
Message message(std::uint64_t sequence, std::vector<Payload::Entry> entries) {
  return Message{static_cast<std::int64_t>(sequence) * 10, sequence, payload_of(std::move(entries))};
}

PayloadContractPtr scalar_x() { return contract_of({{"x", field(ValueKind::scalar)}}); }

std::shared_ptr<StreamOutputPort> output_port() { return std::make_shared<StreamOutputPort>("out", scalar_x()); }
std::shared_ptr<PolledInputPort> polled_port(std::int64_t capacity = 3) {
  return std::make_shared<PolledInputPort>("scan", scalar_x(), capacity, OverflowPolicy::drop_oldest);
}

// ---- port base ----

TEST(Port, ConstructionChecksContractBeforeNameBeforePolicy) {
  // Each call breaks several rules at once to show which one is reported. A null payload contract
  // wins over the bad name "Bad", the bad name wins over capacity 0, and the capacity is reported
  // only once the name is good.
  EXPECT_EQ(error_text<ContractError>([] { StreamOutputPort("Bad", nullptr); }), "stream contract requires payload");
  EXPECT_EQ(error_text<ValueError>([] { StreamOutputPort("Bad", scalar_x()); }),
            "port_name must use lowercase snake case");
  EXPECT_EQ(error_text<ValueError>([] { PolledInputPort("Bad", scalar_x(), 0, std::nullopt); }),
            "port_name must use lowercase snake case");
  EXPECT_EQ(error_text<ValueError>([] { PolledInputPort("ok", scalar_x(), 0, std::nullopt); }),
            "input buffer capacity must be at least 1");
  EXPECT_EQ(error_text<ContractError>([] { RequestClientPort("Bad", scalar_x(), nullptr); }),
            "request/reply contract requires request and response");
}

TEST(Port, BindUnbindAndContractReplacement) {
  auto port = output_port();
  auto first = std::make_shared<FakeOutput>();
  auto second = std::make_shared<FakeOutput>();
  port->bind(first);
  // A refused bind leaves the first binding in place and does not close the second, which still
  // belongs to the caller.
  EXPECT_EQ(error_text<PortError>([&] { port->bind(second); }), "port 'out' is already bound");
  EXPECT_EQ(port->binding(), first);
  EXPECT_EQ(second->closes, 0);
  EXPECT_EQ(error_text<PortError>([&] { port->set_payload_contract(contract_of({})); }),
            "cannot change contract while port 'out' is bound");
  EXPECT_EQ(port->payload_contract(), port->contract()->payload);

  port->unbind();
  // Unbinding an unbound port does nothing, so the close count stays at 1.
  port->unbind();
  EXPECT_EQ(first->closes, 1);
  auto replaced = contract_of({});
  // Replacing the payload contract also rebuilds the port's full contract around it, with the
  // direction unchanged.
  port->set_payload_contract(replaced);
  EXPECT_EQ(port->contract()->payload, replaced);
  EXPECT_EQ(port->contract()->direction, PortDirection::output);

  // Another direction or pattern is accepted as given; the kind keeps its own payload contract.
  port->set_contract(request_contract(PortDirection::request_client, scalar_x(), scalar_x()));
  EXPECT_EQ(port->payload_contract(), replaced);
}

TEST(Port, UnbindWhoseCloseFailsStillUnbinds) {
  // Counts the call and then throws, so the error from close() has to pass through unbind().
  struct FailingClose : FakeOutput {
    void close() override {
      ++closes;
      throw RuntimeError("close failed");
    }
  };
  auto port = output_port();
  auto binding = std::make_shared<FailingClose>();
  port->bind(binding);
  EXPECT_EQ(error_text<RuntimeError>([&] { port->unbind(); }), "close failed");
  EXPECT_FALSE(port->is_bound());
  // The port must accept a new binding after the failed close, or one bad transport would block it
  // for good.
  port->bind(std::make_shared<FakeOutput>());
  EXPECT_TRUE(port->is_bound());
}

TEST(Port, RefusesABindingOfAnotherKind) {
  auto port = output_port();
  // The kind is checked when binding, so the mismatch is reported by name and the port stays
  // unbound.
  EXPECT_EQ(error_text<TypeError>([&] { port->bind(std::make_shared<FakePolled>()); }),
            "port 'out' needs a stream output binding, not a polled stream input binding");
  EXPECT_FALSE(port->is_bound());
  // A plain Port has no binding kind of its own and reports any.
  Port plain("plain", port->contract());
  EXPECT_EQ(plain.binding_kind(), BindingKind::any);
}

// A start that fails with anything at all (here not even a std::exception) is rolled back.
TEST(Port, FailedStartIsRolledBack) {
  struct Interrupt {};
  auto polled = polled_port();
  auto binding = std::make_shared<FakePolled>();
  binding->on_start = [] { throw Interrupt{}; };
  EXPECT_THROW(polled->bind(binding), Interrupt);
  EXPECT_FALSE(polled->is_bound());
  // The port closes the binding whose start failed, exactly once, and is then free for another.
  EXPECT_EQ(binding->closes, 1);
  polled->bind(std::make_shared<FakePolled>());
  EXPECT_TRUE(polled->is_bound());

  struct FailingClose : FakeServer {
    void close() override { throw RuntimeError("close failed"); }
  };
  auto server = std::make_shared<RequestServerPort>(
      "srv", scalar_x(), scalar_x(), [](const PayloadPtr& p) { return p; },
      [](const RequestHandler& h, const PayloadPtr& p) { return h(p); });
  auto failing = std::make_shared<FailingClose>();
  failing->on_start = [] { throw Interrupt{}; };
  // Here start throws Interrupt and the close during the rollback throws as well. The close error
  // is the one the caller sees, and the port still ends up unbound.
  EXPECT_EQ(error_text<RuntimeError>([&] { server->bind(failing); }), "close failed");
  EXPECT_FALSE(server->is_bound());
}

// ---- stream input ----

TEST(PolledInputPort, PollsAndRemembers) {
  auto port = polled_port(5);
  EXPECT_EQ(error_text<PortNotBoundError>([&] { port->poll_next(); }), "input port 'scan' is not bound");
  // Polling an unbound port is an error, but asking for its drop count just gives 0.
  EXPECT_EQ(port->dropped_count(), 0u);
  auto binding = std::make_shared<FakePolled>();
  binding->dropped = 7;
  port->bind(binding);
  // The capacity and overflow policy given to the constructor reach the binding through start().
  EXPECT_EQ(binding->policy, ReceiveBufferPolicy(5, OverflowPolicy::drop_oldest));
  EXPECT_EQ(port->dropped_count(), 7u);
  // An empty queue gives null and not an error, and latest() stays null until a message has been
  // accepted.
  EXPECT_EQ(port->poll_next(), nullptr);
  EXPECT_EQ(port->latest(), nullptr);

  // poll_next takes message 0. poll_latest then drains messages 1 and 2 and returns 2. Message 1
  // has an undeclared field, which is allowed on the consuming side and does not stop the drain.
  binding->queue = {message(0, {{"x", 1.0}}), message(1, {{"x", 2.0}, {"extra", true}}), message(2, {{"x", 3.0}})};
  auto first = port->poll_next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->sequence, 0u);
  auto last = port->poll_latest();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->sequence, 2u);
  EXPECT_EQ(port->latest(), last);
  // With nothing new queued, poll_latest returns the remembered message, the very same object.
  EXPECT_EQ(port->poll_latest(), last);

  port->unbind();
  // The count belongs to the binding and falls back to 0 without one, while the remembered message
  // outlives both unbind and a new bind.
  EXPECT_EQ(port->dropped_count(), 0u);
  EXPECT_EQ(port->latest(), last);
  port->bind(std::make_shared<FakePolled>());
  EXPECT_EQ(port->poll_latest(), last);
  port->unbind();
  // A new contract clears the remembered message, since that one was checked against the old
  // rules.
  port->set_payload_contract(scalar_x());
  EXPECT_EQ(port->latest(), nullptr);
}

TEST(PolledInputPort, InvalidMessageIsLostAndEndsTheDrain) {
  auto port = polled_port();
  auto binding = std::make_shared<FakePolled>();
  port->bind(binding);
  auto shared = payload_of({{"x", 1.0}, {"extra", std::string("kept")}});
  // The drain accepts message 0 and remembers it, then takes message 1, which lacks x, and throws.
  // Message 1 is already off the queue and is lost; message 2 is still there for the next poll.
  binding->queue = {Message{5, 0, shared}, message(1, {}), message(2, {{"x", 3.0}})};
  EXPECT_EQ(error_text<PayloadValidationError>([&] { port->poll_latest(); }), "missing required payload fields: x");
  ASSERT_NE(port->latest(), nullptr);
  EXPECT_EQ(port->latest()->payload, shared);  // shared, not copied, extra field kept
  EXPECT_EQ(port->poll_next()->sequence, 2u);
}

TEST(CallbackInputPort, DeliversThroughTheDispatcher) {
  std::vector<std::string> log;
  // The last argument is the dispatcher: the port does not call the callback itself but hands it
  // over together with the message. The log shows that order.
  auto port = std::make_shared<CallbackInputPort>(
      "cam", scalar_x(), 2, OverflowPolicy::drop_oldest, TransportMode::auto_,
      [&](const ReceivedMessage& m) { log.push_back("callback " + std::to_string(m.sequence)); },
      [&](const InputCallback& cb, const ReceivedMessage& m) {
        log.push_back("dispatch");
        cb(m);
      });
  auto binding = std::make_shared<FakeCallback>();
  port->bind(binding);
  EXPECT_EQ(binding->policy, ReceiveBufferPolicy(2, OverflowPolicy::drop_oldest));
  EXPECT_EQ(port->dropped_count(), 4u);
  binding->receiver(message(3, {{"x", 1.0}}));
  EXPECT_EQ(log, (std::vector<std::string>{"dispatch", "callback 3"}));
  // The payload is checked before dispatch, so a bad message throws to whoever called the receiver
  // and the log gains neither a "dispatch" nor a "callback" entry.
  EXPECT_EQ(error_text<PayloadValidationError>([&] { binding->receiver(message(4, {})); }), "missing required payload fields: x");
  EXPECT_EQ(log.size(), 2u);

  // A receiver that outlives its port drops what it is given.
  MessageReceiver receiver = binding->receiver;
  port->unbind();
  // This releases the test's only shared pointer to the port, so the receiver called next has to
  // cope with a port that is gone.
  port.reset();
  receiver(message(5, {{"x", 1.0}}));
  EXPECT_EQ(log.size(), 2u);
}

// ---- stream output ----

TEST(StreamOutputPort, NumbersOnlyAcceptedMessages) {
  auto port = output_port();
  // The payload is wrong as well, but the missing binding is reported first.
  EXPECT_EQ(error_text<PortNotBoundError>([&] { port->publish(0, payload_of({{"bad", 1.0}})); }),
            "output port 'out' is not bound");
  auto binding = std::make_shared<FakeOutput>();
  bool refuse = false;
  binding->on_publish = [&](const Message&) {
    if (refuse) throw RuntimeError("transport down");
  };
  port->bind(binding);
  // Numbering starts at 0, and a negative timestamp is passed on as it is.
  EXPECT_EQ(port->publish(-5, payload_of({{"x", 1.0}})).sequence, 0u);
  EXPECT_EQ(error_text<PayloadValidationError>([&] { port->publish(0, payload_of({{"x", 1.0}, {"y", 2.0}})); }),
            "payload contains undeclared fields: y");
  // A message refused by the check or by the transport must not use up a number. After 0 is
  // accepted and both refusals follow, the next accepted message gets 1 and not 3.
  refuse = true;
  EXPECT_EQ(error_text<RuntimeError>([&] { port->publish(0, payload_of({{"x", 1.0}})); }), "transport down");
  refuse = false;
  // Passing a Payload object instead of a shared pointer makes the port keep its own copy, so
  // setting x to 9.0 afterwards leaves the sent value at 2.0.
  Payload mine({{"x", 2.0}});
  Message sent = port->publish(std::numeric_limits<std::int64_t>::max(), mine);
  EXPECT_EQ(sent.sequence, 1u);
  EXPECT_EQ(sent.timestamp_ns, std::numeric_limits<std::int64_t>::max());
  mine.set("x", 9.0);
  EXPECT_EQ(std::get<double>(*sent.payload->find("x")), 2.0);

  port->unbind();
  port->set_payload_contract(contract_of({{"y", field(ValueKind::string)}}));
  port->bind(std::make_shared<FakeOutput>());
  // The sequence belongs to the port and not to the binding or the contract, so it goes on with 2
  // after both have been replaced.
  EXPECT_EQ(port->publish(0, payload_of({{"y", std::string("a")}})).sequence, 2u);
  EXPECT_EQ(port->next_sequence(), 3u);
  ASSERT_EQ(binding->published.size(), 2u);
  // The binding received the same payload object that publish() returned to the caller.
  EXPECT_EQ(binding->published[1].payload, sent.payload);
}

TEST(StreamOutputPort, BindingThatPublishesOnItsOwnPortIsRefused) {
  auto port = output_port();
  auto binding = std::make_shared<FakeOutput>();
  std::string inner;
  binding->on_publish = [&](const Message&) {
    // The binding publishes on the port that is calling it. error_text catches the refusal, so the
    // hook returns normally and the outer publish succeeds with number 0. The inner attempt takes
    // no number, so the next one is 1.
    if (inner.empty()) inner = error_text<RuntimeError>([&] { port->publish(0, payload_of({{"x", 1.0}})); });
  };
  port->bind(binding);
  EXPECT_EQ(port->publish(0, payload_of({{"x", 1.0}})).sequence, 0u);
  EXPECT_EQ(inner, "output port 'out' is already publishing on this thread");
  EXPECT_EQ(port->next_sequence(), 1u);
}

// Publishers on several threads, with a binding that refuses some messages: every accepted message
// carries its own number, and the numbers are exactly 0..accepted-1.
TEST(StreamOutputPort, ConcurrentPublishersNeverShareANumber) {
  auto port = output_port();
  auto binding = std::make_shared<FakeOutput>();
  std::atomic<int> calls{0};
  binding->on_publish = [&](const Message&) {
    // The counter is atomic and passes through 1 to 3200, so exactly every fifth call throws
    // however the threads interleave: 640 refusals and 2560 accepted messages.
    if (++calls % 5 == 0) throw RuntimeError("refused");
  };
  port->bind(binding);
  constexpr int kThreads = 8, kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto payload = payload_of({{"x", 1.0}});
      for (int i = 0; i < kEach; ++i) {
        try {
          // A refusal is expected here. If it escaped the thread function, the whole program would
          // terminate.
          port->publish(i, payload);
        } catch (const RuntimeError&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> numbers;
  // The threads have been joined, so the list can be read without its mutex.
  for (const auto& m : binding->published) numbers.insert(m.sequence);
  const std::size_t accepted = binding->published.size();
  EXPECT_EQ(accepted, static_cast<std::size_t>(kThreads * kEach - kThreads * kEach / 5));
  EXPECT_EQ(numbers.size(), accepted);
  // As many distinct numbers as accepted messages, with the highest at 2559, leaves no room for a
  // gap or a duplicate.
  EXPECT_EQ(*numbers.rbegin(), accepted - 1);
  EXPECT_EQ(port->next_sequence(), accepted);
}

// A binding that notes every call made after its close.
template <class Base>
struct ClosedCallWatch : Base {
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};
  std::atomic<int> calls{0};
  // Looks at the closed flag twice with a yield between, to catch both a call that starts after
  // close and a close that arrives while the call is still running.
  void note() {
    ++calls;
    if (closed) ++after_close;
    std::this_thread::yield();
    if (closed) ++after_close;
  }
  void close() override { closed = true; }
};

struct WatchedOutput : ClosedCallWatch<StreamOutputBinding> {
  void publish(const Message&) override { note(); }
};

// Each try_receive returns a valid message, so the polling threads keep going until the port is
// unbound. Calls to dropped_count are not watched.
struct WatchedPolled : ClosedCallWatch<PolledStreamInputBinding> {
  void start(const ReceiveBufferPolicy&) override {}
  std::optional<Message> try_receive() override {
    note();
    return Message{0, 0, payload_of({{"x", 1.0}})};
  }
  std::uint64_t dropped_count() const override { return 0; }
};

// Binds, lets four threads hammer the port with the given call, and unbinds in the middle. Each
// thread loops until the port reports that it is not bound, so the call must throw
// PortNotBoundError after the unbind or the join below would hang.
template <class P, class B, class Call>
void unbind_under_load(std::shared_ptr<P> port, std::shared_ptr<B> binding, Call call) {
  port->bind(binding);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (;;) {
        try {
          call(*port);
        } catch (const PortNotBoundError&) {
          return;
        }
      }
    });
  }
  // Releases the threads together. The wait for 200 binding calls makes sure the unbind meets real
  // traffic and not threads that are still starting.
  go = true;
  while (binding->calls < 200) std::this_thread::yield();
  port->unbind();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(binding->closed);
  // unbind() may close the binding only when no call is inside it, and may let no later call
  // through; either breach would raise this count.
  EXPECT_EQ(binding->after_close, 0);
}

TEST(Port, UnbindWaitsForPublishesInFlight) {
  unbind_under_load(output_port(), std::make_shared<WatchedOutput>(),
                    [payload = payload_of({{"x", 1.0}})](StreamOutputPort& p) { p.publish(0, payload); });
}

TEST(Port, UnbindWaitsForPollsInFlight) {
  // poll_next is the call that ends the loop, because dropped_count gives 0 on an unbound port and
  // does not throw.
  unbind_under_load(polled_port(), std::make_shared<WatchedPolled>(), [](PolledInputPort& p) {
    p.poll_next();
    p.dropped_count();
  });
}

// An unbind from inside the binding's own call does not wait for itself.
TEST(Port, UnbindFromInsideABindingCall) {
  auto port = polled_port();
  auto binding = std::make_shared<FakePolled>();
  // The hook runs while poll_next is still inside try_receive. If unbind waited for all calls in
  // flight it would wait for its own caller and hang.
  binding->on_receive = [&] { port->unbind(); };
  port->bind(binding);
  // The interrupted poll finishes normally: the queue is empty, so it returns null, and the
  // binding has been closed once.
  EXPECT_EQ(port->poll_next(), nullptr);
  EXPECT_FALSE(port->is_bound());
  EXPECT_EQ(binding->closes, 1);
}

// ---- request ports ----

TEST(RequestClientPort, ChecksInOrderAndPassesThrough) {
  auto port = std::make_shared<RequestClientPort>("plan", scalar_x(), scalar_x());
  // This payload is wrong from the start and is used for the first three checks, which shows the
  // order: missing binding, then timeout, then payload.
  auto bad = payload_of({{"y", 1.0}});
  EXPECT_EQ(error_text<PortNotBoundError>([&] { port->request(bad, 0.0); }), "request client port 'plan' is not bound");
  auto binding = std::make_shared<FakeClient>();
  port->bind(binding);
  // Zero, negative and NaN are all refused. NaN needs care because a test for t <= 0 would let it
  // pass.
  for (double t : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(error_text<ValueError>([&] { port->request(bad, t); }), "request timeout must be positive") << t;
  EXPECT_EQ(error_text<PayloadValidationError>([&] { port->request(bad); }), "missing required payload fields: x");
  EXPECT_TRUE(binding->sent.empty());

  // The undeclared field in the reply is allowed, as the client consumes it. The caller gets the
  // binding's own reply object, not a copy.
  auto reply = payload_of({{"x", 1.0}, {"extra", true}});
  binding->respond = [&](const PayloadPtr&) { return reply; };
  auto request = payload_of({{"x", 2.0}});
  EXPECT_EQ(port->request(request), reply);
  EXPECT_EQ(port->request(request, 1e-9), reply);
  EXPECT_EQ(binding->sent.back(), request);
  // An omitted timeout reaches the binding as no value, and a tiny one is passed on without
  // rounding.
  EXPECT_EQ(binding->timeouts, (std::vector<std::optional<double>>{std::nullopt, 1e-9}));

  // The reply is checked after the binding answers, so a bad one becomes an error for the caller.
  binding->respond = [&](const PayloadPtr&) { return payload_of({}); };
  EXPECT_EQ(error_text<PayloadValidationError>([&] { port->request(request); }), "missing required payload fields: x");

  EXPECT_EQ(error_text<PortError>([&] { port->set_request_contract(contract_of({})); }),
            "cannot change contract while port 'plan' is bound");
  port->unbind();
  auto response = port->response_contract();
  // Only the request half changes: the response contract stays the same object, both on the port
  // and inside its full contract.
  port->set_request_contract(contract_of({}));
  EXPECT_EQ(port->response_contract(), response);
  EXPECT_EQ(port->contract()->response, response);
  EXPECT_TRUE(port->request_contract()->fields.empty());
}

TEST(RequestServerPort, ServesThroughTheDispatcher) {
  int handled = 0;
  PayloadPtr next_reply = payload_of({{"x", 1.0}});
  auto port = std::make_shared<RequestServerPort>(
      "srv", scalar_x(), scalar_x(),
      [&](const PayloadPtr&) {
        ++handled;
        return next_reply;
      },
      [](const RequestHandler& h, const PayloadPtr& p) { return h(p); });
  auto binding = std::make_shared<FakeServer>();
  port->bind(binding);
  auto request = payload_of({{"x", 1.0}, {"extra", true}});
  EXPECT_EQ(binding->receiver(request), next_reply);
  // A bad request is refused before the handler runs, so the handled count stays at 1.
  EXPECT_EQ(error_text<PayloadValidationError>([&] { binding->receiver(payload_of({})); }), "missing required payload fields: x");
  EXPECT_EQ(handled, 1);
  // The extra field y was fine in the request but is refused in the reply, because the server
  // produces replies. The handler has already run by then, so the count goes to 2.
  next_reply = payload_of({{"x", 1.0}, {"y", 2.0}});
  EXPECT_EQ(error_text<PayloadValidationError>([&] { binding->receiver(request); }), "payload contains undeclared fields: y");
  EXPECT_EQ(handled, 2);
  next_reply = payload_of({{"x", 1.0}});
  // Neither failure breaks the server, and the same receiver goes on serving.
  EXPECT_EQ(binding->receiver(request), next_reply);

  auto second = std::make_shared<FakeServer>();
  EXPECT_EQ(error_text<PortError>([&] { port->bind(second); }), "port 'srv' is already bound");
  // An empty receiver shows that the refused binding was never started, and it is not closed
  // either.
  EXPECT_FALSE(second->receiver);
  EXPECT_EQ(second->closes, 0);
}

}  // namespace
