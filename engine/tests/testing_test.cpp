/*
 * Exercises the in-memory stream and request bindings from both ends, with real threads. On the
 * stream side a test publishes numbered messages on an output; the stream hands them to the inputs
 * started by then, where a polled input is emptied by the test itself through drain and a callback
 * input calls its receiver on a thread of its own, which reports into Received. On the request
 * side a client passes a payload to the receiver of the channel's one bound server, run on a
 * worker thread, and gets a payload, an error or a time-out back. Gates park a receiver or handler
 * at a known point, so that buffer contents and counts can be checked exactly. The thread factory
 * is state shared by the whole process, so tests that replace it put it back through a local
 * Restore object.
 */
#include "vorn/testing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using vorn::test::error_text;
using vorn::test::Gate;

using namespace vorn;

// Eight places are more than the tests that check results with this policy publish to one input,
// so an overflow cannot blur what they check.
const ReceiveBufferPolicy kPolicy{8, OverflowPolicy::drop_oldest};

// The first field is ten times the sequence, so message(3) carries 30 and 3. A new payload object
// is made per call, which lets tests tell messages apart by payload pointer.
Message message(std::uint64_t sequence) {
  return Message{static_cast<std::int64_t>(sequence) * 10, sequence, std::make_shared<const Payload>()};
}

// Takes messages out until try_receive comes back empty, so the buffer is empty afterwards and a
// second call returns nothing new. It works on a closed input too, which keeps what it had
// buffered.
std::vector<std::uint64_t> drain(InMemoryPolledInputBinding& input) {
  std::vector<std::uint64_t> out;
  while (auto m = input.try_receive()) out.push_back(m->sequence);
  return out;
}

// Records what a receiver got, and lets a test wait for a count.
class Received {
 public:
  // The lock ends before the notify, so a woken waiter can take the mutex at once.
  void add(std::uint64_t sequence) {
    {
      std::lock_guard lock(mutex_);
      sequences_.push_back(sequence);
    }
    cv_.notify_all();
  }
  // The count is tested under the lock before sleeping, so messages that came earlier are not
  // missed. There is no time limit: ask for no more than will be delivered.
  void wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return sequences_.size() >= count; });
  }
  // Returns a copy made under the lock, so a test can compare it while the receiver thread may
  // still be adding.
  std::vector<std::uint64_t> all() {
    std::lock_guard lock(mutex_);
    return sequences_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> sequences_;
};

// ---- stream and output ----

TEST(InMemoryStream, DeliversOnlyToInputsStartedAtPublishTime) {
  auto stream = std::make_shared<InMemoryStream>();
  auto output = stream->output_binding();
  output->publish(message(0));  // nobody listens: lost without error

  auto polled = stream->polled_input_binding();
  auto callback = stream->callback_input_binding();
  std::vector<PayloadPtr> seen;
  Received got;
  polled->start(kPolicy);
  // The vector seen has no lock of its own. It is filled before got.add, so the mutex inside got
  // orders that write before the test's read once wait_for(1) has returned.
  callback->start([&](const Message& m) { seen.push_back(m.payload); got.add(m.sequence); }, kPolicy);

  Message m1 = message(1);
  output->publish(m1);
  got.wait_for(1);
  auto polled_one = polled->try_receive();
  // Stops the test here if nothing came, because the next line dereferences the result.
  ASSERT_TRUE(polled_one);
  EXPECT_EQ(polled_one->payload, m1.payload);  // the same payload object, nothing copied
  EXPECT_EQ(seen.at(0), m1.payload);

  polled->close();
  output->publish(message(2));
  // Once the callback has message 2, its fan-out has got past the closed polled input's place or
  // skipped it, so the checks below look at a message that was really sent.
  got.wait_for(2);
  EXPECT_FALSE(polled->try_receive());
  EXPECT_EQ(polled->dropped_count(), 0u);
  // Close waits for the delivery thread, so the list read next is final.
  callback->close();
  EXPECT_EQ(got.all(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(stream->polled_inputs().empty());
  EXPECT_TRUE(stream->callback_inputs().empty());
}

// Both outputs feed the same input in publish order. Closing the first twice is harmless and
// leaves the second working; message 3 is refused with an error, so the input ends up with 1, 2
// and 4.
TEST(InMemoryStream, OutputsShareInputsAndCloseAlone) {
  auto stream = std::make_shared<InMemoryStream>();
  auto first = stream->output_binding();
  auto second = stream->output_binding();
  auto input = stream->polled_input_binding();
  input->start(kPolicy);

  first->publish(message(1));
  second->publish(message(2));
  first->close();
  first->close();
  EXPECT_EQ(error_text([&] { first->publish(message(3)); }), "in-memory output binding is closed");
  second->publish(message(4));
  EXPECT_EQ(drain(*input), (std::vector<std::uint64_t>{1, 2, 4}));
}

// Polled and callback inputs sit in two separate lists, each in registration order. The callback
// input starts first here yet does not show up among the polled ones, and closing p1 moves p2 to
// the front.
TEST(InMemoryStream, FanOutOrderIsPolledThenCallbackByRegistration) {
  auto stream = std::make_shared<InMemoryStream>();
  auto c1 = stream->callback_input_binding();
  auto p1 = stream->polled_input_binding();
  auto p2 = stream->polled_input_binding();
  c1->start([](const Message&) {}, kPolicy);
  p1->start(kPolicy);
  p2->start(kPolicy);
  EXPECT_EQ(stream->polled_inputs(), (std::vector<std::shared_ptr<InMemoryPolledInputBinding>>{p1, p2}));
  EXPECT_EQ(stream->callback_inputs(), (std::vector<std::shared_ptr<InMemoryCallbackInputBinding>>{c1}));
  p1->close();
  EXPECT_EQ(stream->polled_inputs(), (std::vector<std::shared_ptr<InMemoryPolledInputBinding>>{p2}));
  c1->close();
  p2->close();
}

TEST(InMemoryStream, ConcurrentPublishersAndRegistrationsLoseNothingCounted) {
  auto stream = std::make_shared<InMemoryStream>();
  auto input = stream->polled_input_binding();
  // The capacity is far above the 4 * 5000 = 20000 messages published, so nothing is dropped for
  // lack of room and a smaller total at the end means a lost message.
  input->start(ReceiveBufferPolicy(1'000'000, OverflowPolicy::drop_oldest));
  constexpr int kThreads = 4, kEach = 5000;
  std::atomic<bool> stop{false};
  std::thread churn([&] {  // inputs come and go while publishers run
    while (!stop) {
      auto other = stream->polled_input_binding();
      other->start(kPolicy);
      other->close();
    }
  });
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t)
    publishers.emplace_back([&, t] {
      auto output = stream->output_binding();
      // Sequences do not overlap between threads: thread 2 at i = 3 publishes 2 * 5000 + 3 =
      // 10003.
      for (int i = 0; i < kEach; ++i) output->publish(message(static_cast<std::uint64_t>(t * kEach + i)));
    });
  for (auto& p : publishers) p.join();
  // Set after the publishers are joined, so that inputs keep registering and closing for as long
  // as messages are being published.
  stop = true;
  churn.join();
  // Checks the number and not the order, since the four publishers interleave differently on every
  // run.
  EXPECT_EQ(drain(*input).size(), static_cast<std::size_t>(kThreads * kEach));
  input->close();
}

// ---- drop-oldest buffers ----

struct DropCase {
  std::int64_t capacity;
  int published;
  // Sequences expected in the buffer, oldest first.
  std::vector<std::uint64_t> kept;
  // What did not fit: published minus capacity, or 0 when all fit. Five messages into three places
  // lose 2.
  std::uint64_t dropped;
};

class PolledDropOldest : public ::testing::TestWithParam<DropCase> {};

// Publishing starts at sequence 1, so with capacity 3 and five messages, 1 and 2 give way to 4 and
// 5 and the buffer holds 3, 4, 5.
TEST_P(PolledDropOldest, KeepsTheNewestAndCountsEachLoss) {
  const DropCase& c = GetParam();
  auto stream = std::make_shared<InMemoryStream>();
  auto input = stream->polled_input_binding();
  input->start(ReceiveBufferPolicy(c.capacity, OverflowPolicy::drop_oldest));
  auto output = stream->output_binding();
  for (int i = 1; i <= c.published; ++i) output->publish(message(static_cast<std::uint64_t>(i)));
  EXPECT_EQ(input->dropped_count(), c.dropped);
  EXPECT_EQ(drain(*input), c.kept);
  EXPECT_FALSE(input->try_receive());
}

// In order: two too many, a single place overwritten three times, not full, exactly full, and
// nothing published. The exactly full case guards against dropping one message too early.
INSTANTIATE_TEST_SUITE_P(Cases, PolledDropOldest,
                         ::testing::Values(DropCase{3, 5, {3, 4, 5}, 2}, DropCase{1, 4, {4}, 3},
                                           DropCase{3, 2, {1, 2}, 0}, DropCase{3, 3, {1, 2, 3}, 0},
                                           DropCase{3, 0, {}, 0}));

// With two places, message 3 pushes out 1, so the count is 1 and 2, 3 remain. Messages 4 to 6 come
// after the close and change neither the buffer nor the count.
TEST(InMemoryPolledInput, CloseKeepsBufferAndCountAndIgnoresLaterMessages) {
  auto stream = std::make_shared<InMemoryStream>();
  auto input = stream->polled_input_binding();
  auto output = stream->output_binding();
  input->start(ReceiveBufferPolicy(2, OverflowPolicy::drop_oldest));
  for (std::uint64_t i = 1; i <= 3; ++i) output->publish(message(i));
  input->close();
  for (std::uint64_t i = 4; i <= 6; ++i) output->publish(message(i));
  input->enqueue(message(7));  // a publish whose snapshot predates the close
  EXPECT_EQ(input->dropped_count(), 1u);
  EXPECT_EQ(drain(*input), (std::vector<std::uint64_t>{2, 3}));
  input->close();
}

TEST(InMemoryPolledInput, StartStates) {
  auto stream = std::make_shared<InMemoryStream>();

  auto fresh = stream->polled_input_binding();
  EXPECT_FALSE(fresh->try_receive());
  EXPECT_EQ(fresh->dropped_count(), 0u);
  // Before the start enqueue is an error, while after a close it is quietly ignored, as a
  // publisher may still hold an input that has just closed.
  EXPECT_EQ(error_text([&] { fresh->enqueue(message(1)); }), "in-memory input binding is not started");
  EXPECT_EQ(error_text([&] { fresh->require_policy(); }), "in-memory input binding is not started");

  fresh->start(kPolicy);
  EXPECT_EQ(fresh->require_policy(), kPolicy);
  EXPECT_EQ(error_text([&] { fresh->start(kPolicy); }), "in-memory input binding is already started");
  fresh->close();
  // A close does not make the binding startable again: an input can be started once in its life.
  EXPECT_EQ(error_text([&] { fresh->start(kPolicy); }), "in-memory input binding is already started");

  // Closed before it was ever started: it registers, ignores everything, and close unregisters.
  auto early = stream->polled_input_binding();
  early->close();
  early->start(kPolicy);
  EXPECT_EQ(stream->polled_inputs().size(), 1u);
  stream->output_binding()->publish(message(1));
  EXPECT_FALSE(early->try_receive());
  EXPECT_EQ(early->dropped_count(), 0u);
  early->close();
  EXPECT_TRUE(stream->polled_inputs().empty());
}

// ---- callback input ----

TEST(InMemoryCallbackInput, DropsOldestWhileTheReceiverIsBusy) {
  auto stream = std::make_shared<InMemoryStream>();
  auto input = stream->callback_input_binding();
  auto output = stream->output_binding();
  // The receiver opens busy when it holds message 0 and then stays in release until the test has
  // filled the buffer behind it.
  Gate busy, release;
  Received got;
  input->start(
      [&](const Message& m) {
        if (m.sequence == 0) {
          busy.open();
          release.wait();
        }
        got.add(m.sequence);
      },
      ReceiveBufferPolicy(3, OverflowPolicy::drop_oldest));
  output->publish(message(0));
  // Message 0 must have left the buffer before the next ones are published. Otherwise it would
  // take one of the three places, and the drop count would depend on timing.
  busy.wait();
  for (std::uint64_t i = 1; i <= 5; ++i) output->publish(message(i));
  // Messages 1 to 5 compete for three places, so 1 and 2 are dropped and 3, 4, 5 stay. With
  // message 0, already in the receiver, that makes the four deliveries awaited below.
  EXPECT_EQ(input->dropped_count(), 2u);
  release.open();
  got.wait_for(4);
  EXPECT_EQ(got.all(), (std::vector<std::uint64_t>{0, 3, 4, 5}));
  input->close();
}

TEST(InMemoryCallbackInput, CloseDeliversWhatIsBufferedThenIgnores) {
  auto stream = std::make_shared<InMemoryStream>();
  auto input = stream->callback_input_binding();
  auto output = stream->output_binding();
  Gate busy, release;
  Received got;
  input->start(
      [&](const Message& m) {
        if (m.sequence == 0) {
          busy.open();
          release.wait();
        }
        got.add(m.sequence);
      },
      kPolicy);
  output->publish(message(0));
  busy.wait();
  for (std::uint64_t i = 1; i <= 3; ++i) output->publish(message(i));
  // Close waits for the receiver, which is parked until release opens, so it has to run on another
  // thread. The loop below waits until the input counts as closed, which happens before that wait
  // is over.
  auto closing = std::async(std::launch::async, [&] { input->close(); });
  while (!input->closed()) std::this_thread::yield();
  output->publish(message(4));  // after the close: neither delivered nor counted
  release.open();
  // Once close has returned, the buffered messages 1 to 3 have been delivered, so the list can be
  // read without waiting for a count.
  closing.get();
  EXPECT_EQ(got.all(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(input->dropped_count(), 0u);
}

TEST(InMemoryCallbackInput, ReceiverErrorEndsDeliveryAndIsReported) {
  auto stream = std::make_shared<InMemoryStream>();
  auto input = stream->callback_input_binding();
  auto output = stream->output_binding();
  Received got;
  Gate failed;
  // Capture begins before the delivery thread exists, so its error report cannot slip past.
  testing::internal::CaptureStderr();
  input->start(
      [&](const Message& m) {
        got.add(m.sequence);
        if (m.sequence == 1) {
          // Opened just before the throw, so passing this gate does not yet mean that the thread
          // has ended or that the report is written. The close that follows covers the rest.
          failed.open();
          throw ValueError("bad message");
        }
      },
      ReceiveBufferPolicy(2, OverflowPolicy::drop_oldest));
  output->publish(message(1));
  failed.wait();
  // Wait for the thread to end: close returns at once then, and nothing more is delivered.
  input->close();
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("in-memory-input-callback"), std::string::npos) << report;
  EXPECT_NE(report.find("bad message"), std::string::npos) << report;
  EXPECT_EQ(got.all(), (std::vector<std::uint64_t>{1}));
}

// Threads of the fallback factory that say when their body has ended and let go of what it owned,
// however it ended.
class EndSignallingFactory final : public ThreadFactory {
 public:
  std::shared_ptr<Thread> start(const ThreadOptions& options, std::function<void()> body) override {
    // The lambda is mutable because it moves the body out of itself. It keeps a plain pointer to
    // the factory, so the factory must outlive the running body.
    return native_thread_factory()->start(options, [this, body = std::move(body)]() mutable {
      struct Signal {
        std::promise<void>& ended;
        ~Signal() { ended.set_value(); }
      } signal{ended_};
      // Locals are destroyed in reverse order, so run and all it captured are gone before signal
      // fulfils the promise. Left inside the lambda, the captures could outlive the signal.
      // Unwinding after a throw keeps the same order.
      std::function<void()> run = std::move(body);
      run();
    });
  }
  // May be called once per factory, because a promise hands out its future a single time.
  void wait() { ended_.get_future().wait(); }

 private:
  // A second thread would set the promise again, which throws, and from a destructor that ends the
  // program. Use a fresh factory per thread.
  std::promise<void> ended_;  // one thread only
};

TEST(InMemoryCallbackInput, AfterAReceiverErrorNothingIsKept) {
  auto factory = std::make_shared<EndSignallingFactory>();
  // Has to come before the input starts, since that is when its thread is made.
  set_thread_factory(factory);
  struct Restore {
    // Runs on every way out of the test, so later tests get the default factory back.
    ~Restore() { set_thread_factory(nullptr); }
  } restore;
  auto stream = std::make_shared<InMemoryStream>();
  auto input = stream->callback_input_binding();
  auto output = stream->output_binding();
  Gate busy, fail;
  testing::internal::CaptureStderr();
  input->start(
      [&](const Message&) {
        busy.open();
        fail.wait();
        throw std::runtime_error("stop");
      },
      ReceiveBufferPolicy(4, OverflowPolicy::drop_oldest));
  output->publish(message(0));
  busy.wait();
  // Weak pointers show when a payload is freed without keeping it alive.
  std::vector<std::weak_ptr<const Payload>> payloads;
  for (std::uint64_t i = 1; i <= 2; ++i) {
    // The local message dies at the end of each round, which leaves the input's buffer as the last
    // owner of the payload.
    Message m = message(i);
    payloads.push_back(m.payload);
    output->publish(m);
  }
  EXPECT_EQ(input->buffered(), 2u);
  fail.open();
  // Returns after the thread body has let go of its captures, so the expiry checks below do not
  // race with the thread's clean-up.
  factory->wait();
  // What was buffered is let go of, and nothing published later is kept or counted.
  for (const auto& payload : payloads) EXPECT_TRUE(payload.expired());
  // Six messages for four places: an input still accepting them would show 4 buffered and 2
  // dropped, so two zeros prove that they are ignored.
  for (std::uint64_t i = 3; i <= 8; ++i) output->publish(message(i));
  EXPECT_EQ(input->buffered(), 0u);
  EXPECT_EQ(input->dropped_count(), 0u);
  EXPECT_EQ(stream->callback_inputs().size(), 1u);  // registered until its close
  input->close();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("stop"), std::string::npos);
  EXPECT_TRUE(stream->callback_inputs().empty());
}

// Close normally waits for the delivery thread, and here it is called on that very thread. The
// error is caught inside the receiver and its text sent out through the promise. The input is
// closed and unregistered all the same, so a later close from outside can finish the job.
TEST(InMemoryCallbackInput, CloseFromWithinTheReceiverRaisesInsteadOfWaiting) {
  auto stream = std::make_shared<InMemoryStream>();
  auto input = stream->callback_input_binding();
  std::promise<std::string> outcome;
  input->start(
      [&](const Message&) { outcome.set_value(error_text([&] { input->close(); })); }, kPolicy);
  stream->output_binding()->publish(message(1));
  EXPECT_EQ(outcome.get_future().get(), "cannot join current thread");
  EXPECT_TRUE(input->closed());
  EXPECT_TRUE(stream->callback_inputs().empty());
  input->close();  // from outside: the thread has ended or ends now
}

TEST(InMemoryCallbackInput, StartStates) {
  auto stream = std::make_shared<InMemoryStream>();
  auto input = stream->callback_input_binding();
  input->close();  // never started: returns at once
  std::atomic<int> calls{0};
  input->start([&](const Message&) { ++calls; }, kPolicy);  // registers; its thread ends at once
  stream->output_binding()->publish(message(1));
  input->close();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(stream->callback_inputs().empty());

  auto second = stream->callback_input_binding();
  // An empty receiver is refused before the binding counts as started, which is why the next start
  // succeeds.
  EXPECT_EQ(error_text([&] { second->start(MessageReceiver{}, kPolicy); }), "receiver must be callable");
  second->start([](const Message&) {}, kPolicy);
  EXPECT_EQ(error_text([&] { second->start([](const Message&) {}, kPolicy); }),
            "in-memory input binding is already started");
  second->close();
  EXPECT_EQ(error_text([&] { second->start([](const Message&) {}, kPolicy); }),
            "in-memory input binding is already started");
}

// The receiver publishes from the delivery thread: 0 leads to 1, 1 to 2 and 2 to 3, where the
// chain stops. Delivery must therefore not hold a lock that publish needs while it calls the
// receiver.
TEST(InMemoryCallbackInput, ReceiverMayPublishIntoItsOwnStream) {
  auto stream = std::make_shared<InMemoryStream>();
  auto input = stream->callback_input_binding();
  auto output = stream->output_binding();
  Received got;
  input->start(
      [&](const Message& m) {
        got.add(m.sequence);
        if (m.sequence < 3) output->publish(message(m.sequence + 1));
      },
      kPolicy);
  output->publish(message(0));
  // Wait for all four before closing: a closed input ignores new messages, so an early close would
  // cut the chain short.
  got.wait_for(4);
  input->close();
  EXPECT_EQ(got.all(), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// ---- request channel ----

PayloadPtr payload_of(std::int64_t value) {
  // Builds a payload with the single entry "x".
  return std::make_shared<const Payload>(std::vector<Payload::Entry>{{"x", value}});
}

// Expects a payload like those of payload_of: "x" must be present and hold a std::int64_t.
std::int64_t x_of(const PayloadPtr& payload) { return std::get<std::int64_t>(*payload->find("x")); }

// Hands back the very pointer it was given, not a copy of the payload.
RequestReceiver echo() {
  return [](const PayloadPtr& p) { return p; };
}

TEST(InMemoryRequest, ServerRegistration) {
  auto channel = std::make_shared<InMemoryRequest>();
  auto client = channel->client_binding();
  EXPECT_EQ(error_text([&] { client->request(payload_of(1), 1.0); }), "in-memory request server is not bound");

  auto first = channel->server_binding();
  first->start(echo());
  EXPECT_EQ(error_text([&] { first->start(echo()); }), "in-memory request server is already started");

  auto refused = channel->server_binding();
  // This receiver would answer -1, so getting 2 back on the next request shows that the first
  // server still serves.
  EXPECT_EQ(error_text([&] { refused->start([](const PayloadPtr&) { return payload_of(-1); }); }),
            "in-memory request server is already bound");
  EXPECT_EQ(x_of(client->request(payload_of(2), std::nullopt)), 2);
  refused->close();  // leaves the first registered
  EXPECT_EQ(channel->server(), first);
  EXPECT_EQ(x_of(client->request(payload_of(3), std::nullopt)), 3);

  first->close();
  EXPECT_EQ(error_text([&] { client->request(payload_of(4), std::nullopt); }),
            "in-memory request server is not bound");

  // Closed and started again: serves with its new receiver.
  first->start([](const PayloadPtr& p) { return payload_of(x_of(p) * 10); });
  EXPECT_EQ(x_of(client->request(payload_of(5), std::nullopt)), 50);
  first->close();
  // Asked directly, the closed server binding says "not started"; through a client the same state
  // reads "not bound".
  EXPECT_EQ(error_text([&] { first->request(payload_of(1)); }), "in-memory request server is not started");
}

TEST(InMemoryRequest, PayloadsCrossByReference) {
  auto channel = std::make_shared<InMemoryRequest>();
  auto server = channel->server_binding();
  PayloadPtr seen;
  PayloadPtr reply = payload_of(9);
  server->start([&](const PayloadPtr& p) {
    seen = p;
    return reply;
  });
  PayloadPtr request = payload_of(1);
  // Comparing shared pointers compares addresses, so equality here and below means the same object
  // went across and came back.
  EXPECT_EQ(channel->client_binding()->request(request, 5.0), reply);
  EXPECT_EQ(seen, request);
  server->close();
}

TEST(InMemoryRequest, ClosedClientRefusesButRequestsInFlightComplete) {
  auto channel = std::make_shared<InMemoryRequest>();
  auto server = channel->server_binding();
  Gate entered, release;
  server->start([&](const PayloadPtr& p) {
    entered.open();
    release.wait();
    return p;
  });
  auto client = channel->client_binding();
  // The request blocks until the handler returns, so it runs on its own thread while the test
  // closes the client.
  auto pending = std::async(std::launch::async, [&] { return x_of(client->request(payload_of(7), std::nullopt)); });
  // The request must be inside the handler before the close. If the close came first, the request
  // would be refused instead of completing.
  entered.wait();
  client->close();
  client->close();
  EXPECT_EQ(error_text([&] { client->request(payload_of(1), 1.0); }), "in-memory request client is closed");
  release.open();
  EXPECT_EQ(pending.get(), 7);
  server->close();
}

TEST(InMemoryRequest, TimeOutLeavesTheHandlerRunningAndTheNextRequestWorks) {
  auto channel = std::make_shared<InMemoryRequest>();
  auto server = channel->server_binding();
  Gate release;
  std::atomic<int> finished{0};
  server->start([&](const PayloadPtr& p) {
    // Holds back the request with x = 1 alone. The one with x = 2 can finish meanwhile, which
    // needs a second worker beside the stuck one.
    if (x_of(p) == 1) release.wait();
    ++finished;
    return p;
  });
  auto client = channel->client_binding();
  try {
    client->request(payload_of(1), 0.02);
    ADD_FAILURE() << "no time-out";
  } catch (const InMemoryRequestTimeoutError& e) {
    EXPECT_STREQ(e.what(), "in-memory request timed out");
  }
  EXPECT_EQ(x_of(client->request(payload_of(2), std::nullopt)), 2);
  // Let the stuck handler go and wait until no worker runs. Then both handlers have counted, the
  // timed-out one included, and none still uses the locals of this test.
  release.open();
  while (channel->running_workers() != 0) std::this_thread::yield();
  EXPECT_EQ(finished.load(), 2);
  server->close();
}

TEST(InMemoryRequest, NonPositiveTimeOutOnlyTakesWhatHasFinished) {
  auto channel = std::make_shared<InMemoryRequest>();
  auto server = channel->server_binding();
  Gate release;
  server->start([&](const PayloadPtr& p) {
    release.wait();
    return p;
  });
  auto client = channel->client_binding();
  // The handlers are parked, so no result can be ready. Zero, a negative value and NaN all time
  // out instead of waiting.
  for (double timeout : {0.0, -1.0, std::nan("")})
    EXPECT_EQ(error_text([&] { client->request(payload_of(1), timeout); }), "in-memory request timed out");
  release.open();
  // Infinity is accepted as a time-out, and the gate stays open from here on, so this request gets
  // its reply.
  EXPECT_EQ(x_of(client->request(payload_of(3), std::numeric_limits<double>::infinity())), 3);
  server->close();
}

TEST(InMemoryRequest, HandlerErrorReachesTheCallerAsItself) {
  auto channel = std::make_shared<InMemoryRequest>();
  auto server = channel->server_binding();
  // The pointer keeps one exception object alive, so the test can later compare it with what the
  // caller caught.
  auto error = std::make_exception_ptr(ValueError("no such pose"));
  server->start([&](const PayloadPtr&) -> PayloadPtr { std::rethrow_exception(error); });
  try {
    channel->client_binding()->request(payload_of(1), std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    try {
      std::rethrow_exception(error);
    } catch (const ValueError& original) {
      // Equal addresses mean that the caller got the stored exception object itself, not a copy or
      // a new error with the same text.
      EXPECT_EQ(&e, &original);
    }
  }
  server->close();
}

TEST(InMemoryRequest, ConcurrentRequestsRunOnTheirOwnThreads) {
  auto channel = std::make_shared<InMemoryRequest>();
  auto server = channel->server_binding();
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  std::vector<std::thread::id> threads;
  server->start([&](const PayloadPtr& p) {
    std::unique_lock lock(mutex);
    threads.push_back(std::this_thread::get_id());
    ++inside;
    cv.notify_all();
    // Requests run one after the other would stop here for good, as the first handler does not
    // return until the second has come in. The wait gives up the mutex, which lets that second one
    // enter.
    cv.wait(lock, [&] { return inside >= 2; });  // both are inside at once
    return p;
  });
  auto client = channel->client_binding();
  auto a = std::async(std::launch::async, [&] { return x_of(client->request(payload_of(1), std::nullopt)); });
  auto b = std::async(std::launch::async, [&] { return x_of(client->request(payload_of(2), std::nullopt)); });
  EXPECT_EQ(a.get(), 1);
  EXPECT_EQ(b.get(), 2);
  // Both replies are in, so the vector is no longer written and can be read without the mutex. The
  // size must hold before the indexing below.
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[0], threads[1]);
  server->close();
}

TEST(InMemoryRequest, TimedOutRequestsDoNotPileUpThreads) {
  auto channel = std::make_shared<InMemoryRequest>();
  auto server = channel->server_binding();
  Gate release;
  server->start([&](const PayloadPtr& p) {
    release.wait();
    return p;
  });
  auto client = channel->client_binding();
  // Sixteen more than the worker limit. The handlers stay parked, so the first requests use up the
  // workers and the rest must time out without adding a thread.
  const std::size_t attempts = InMemoryRequest::kMaxWorkers + 16;
  for (std::size_t i = 0; i < attempts; ++i)
    EXPECT_EQ(error_text([&] { client->request(payload_of(1), 0.001); }), "in-memory request timed out");
  EXPECT_EQ(channel->running_workers(), InMemoryRequest::kMaxWorkers);
  release.open();
  while (channel->running_workers() != 0) std::this_thread::yield();
  // After the stuck workers have gone, the channel takes new requests again.
  EXPECT_EQ(x_of(client->request(payload_of(5), std::nullopt)), 5);
  server->close();
}

// Makes every thread start fail, to show what the bindings leave behind then.
class RefusingFactory final : public ThreadFactory {
 public:
  std::shared_ptr<Thread> start(const ThreadOptions&, std::function<void()>) override {
    throw RuntimeError("can't start new thread");
  }
};

TEST(InMemoryBindings, AThreadThatCannotStartLeavesNothingBehind) {
  set_thread_factory(std::make_shared<RefusingFactory>());
  struct Restore {
    ~Restore() { set_thread_factory(nullptr); }
  } restore;

  auto stream = std::make_shared<InMemoryStream>();
  auto input = stream->callback_input_binding();
  EXPECT_EQ(error_text([&] { input->start([](const Message&) {}, kPolicy); }), "can't start new thread");
  EXPECT_EQ(stream->callback_inputs().size(), 1u);  // registered until the port's roll-back closes it
  input->close();  // no thread to wait for
  EXPECT_TRUE(stream->callback_inputs().empty());

  auto channel = std::make_shared<InMemoryRequest>();
  channel->server_binding()->start(echo());
  auto client = channel->client_binding();
  // One try more than the worker limit. If a failed start kept its place, the last request would
  // meet a full channel instead of the same error.
  for (std::size_t i = 0; i <= InMemoryRequest::kMaxWorkers; ++i)
    EXPECT_EQ(error_text([&] { client->request(payload_of(1), std::nullopt); }), "can't start new thread");
  EXPECT_EQ(channel->running_workers(), 0u);
}

TEST(InMemoryBindings, UnclosedBindingsGoWithTheirStreamOrChannel) {
  std::weak_ptr<InMemoryStream> stream_left;
  std::weak_ptr<InMemoryPolledInputBinding> input_left;
  std::weak_ptr<InMemoryRequest> channel_left;
  std::weak_ptr<InMemoryRequestServerBinding> server_left;
  {
    auto stream = std::make_shared<InMemoryStream>();
    auto output = stream->output_binding();
    auto input = stream->polled_input_binding();
    input->start(kPolicy);
    stream_left = stream;
    input_left = input;
    // From here the test keeps only weak pointers to the stream and its input. That the publish
    // below still arrives proves the chain of ownership from output to stream to input.
    stream.reset();  // the output holds it, and it holds its registered input
    input.reset();
    output->publish(message(1));
    EXPECT_EQ(drain(*stream_left.lock()->polled_inputs().at(0)), (std::vector<std::uint64_t>{1}));

    auto channel = std::make_shared<InMemoryRequest>();
    channel->server_binding()->start(echo());  // the channel holds its started server
    auto client = channel->client_binding();
    channel_left = channel;
    server_left = channel->server();
    // The client is now what keeps the channel alive, and the channel in turn its started server.
    channel.reset();
    auto factory = std::make_shared<EndSignallingFactory>();
    // Installed just before the one request made here, so the worker is the single thread this
    // factory has to signal for.
    set_thread_factory(factory);
    struct Restore {
      ~Restore() { set_thread_factory(nullptr); }
    } restore;
    EXPECT_EQ(x_of(client->request(payload_of(7), std::nullopt)), 7);
    factory->wait();  // the request's worker holds the channel until it has ended
  }
  EXPECT_TRUE(stream_left.expired());
  EXPECT_TRUE(input_left.expired());
  EXPECT_TRUE(channel_left.expired());
  EXPECT_TRUE(server_left.expired());

  // Bindings whose stream or channel is gone start and close, and reach nobody.
  auto input = std::make_shared<InMemoryStream>()->polled_input_binding();
  // The temporary stream is already gone, so a binding does not keep its stream alive before it is
  // published to or started.
  EXPECT_EQ(input->stream(), nullptr);
  input->start(kPolicy);
  input->close();
  auto server = std::make_shared<InMemoryRequest>()->server_binding();
  server->start(echo());
  EXPECT_TRUE(server->started());
  server->close();
}

// The check is in the constructors, so a binding without a parent cannot come into being.
TEST(InMemoryBindings, RefuseNullParents) {
  EXPECT_EQ(error_text([] { InMemoryStreamOutputBinding b(nullptr); }), "expected an InMemoryStream");
  EXPECT_EQ(error_text([] { InMemoryRequestClientBinding b(nullptr); }), "expected an InMemoryRequest");
}

}  // namespace
