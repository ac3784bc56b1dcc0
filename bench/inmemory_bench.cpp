// In-memory bindings without the interpreter: stream throughput from a publishing thread to a
// callback receiver (binding to binding, and port to port with the payload checks), and the round
// trip of one request through a channel (one worker thread per request).
//
// Usage: inmemory_bench [messages] [requests]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "vorn/port.hpp"
#include "vorn/testing.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

// Lets the publishing thread sleep until a number of callbacks have run on any thread. Call expect
// first, then wait with the same target, because add signals only at the value given to expect.
class Counter {
 public:
  void add() {
    // fetch_add returns the count before the increment, hence the + 1. With a target of 1,000,000,
    // only the call that finds 999,999 takes the mutex, so the rest stay cheap.
    if (count_.fetch_add(1, std::memory_order_relaxed) + 1 == target_) {
      // Without the lock, a notify could fall between the waiter's check of the count and its
      // sleep, and wait would hang.
      std::lock_guard lock(mutex_);
      cv_.notify_all();
    }
  }
  void wait(long target) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_.load() >= target; });
  }
  // target_ is not atomic, so set it before any thread can call add.
  void expect(long target) { target_ = target; }

 private:
  std::atomic<long> count_{0};
  long target_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

PayloadPtr sample_payload() {
  return std::make_shared<const Payload>(
      std::vector<Payload::Entry>{{"x", 1.5}, {"count", std::int64_t{42}}, {"frame", std::string("base_link")}});
}

void binding_to_binding(long messages) {
  auto stream = std::make_shared<InMemoryStream>();
  auto input = stream->callback_input_binding();
  Counter received;
  received.expect(messages);
  // Room for the whole run: a dropped message would never be counted, and wait would not return.
  input->start([&](const Message&) { received.add(); }, ReceiveBufferPolicy(messages, OverflowPolicy::drop_oldest));
  auto output = stream->output_binding();
  const PayloadPtr payload = sample_payload();
  const auto start = Clock::now();
  for (long i = 0; i < messages; ++i) output->publish(Message{i, static_cast<std::uint64_t>(i), payload});
  received.wait(messages);
  const double elapsed = seconds_since(start);
  // The callback refers to the counter, which is destroyed before input, so delivery is ended
  // first.
  input->close();
  std::printf("stream, binding to binding:   %10.0f messages/s (%ld messages)\n", messages / elapsed, messages);
}

void port_to_port(long messages) {
  auto contract = make_payload_contract({
      {"x", FieldContract{ValueKind::scalar, true, std::nullopt, std::nullopt}},
      {"count", FieldContract{ValueKind::scalar, true, std::nullopt, std::nullopt}},
      {"frame", FieldContract{ValueKind::string, true, std::nullopt, std::nullopt}},
  });
  Counter received;
  received.expect(messages);
  // The last function runs the callback in place, so no handoff to another thread is added to the
  // figure.
  auto input = std::make_shared<CallbackInputPort>(
      "poses", contract, messages, OverflowPolicy::drop_oldest, TransportMode::auto_,
      [&](const ReceivedMessage&) { received.add(); },
      [](const InputCallback& callback, const ReceivedMessage& message) { callback(message); });
  auto output = std::make_shared<StreamOutputPort>("poses_out", contract);
  auto stream = std::make_shared<InMemoryStream>();
  input->bind(stream->callback_input_binding());
  output->bind(stream->output_binding());
  const PayloadPtr payload = sample_payload();
  const auto start = Clock::now();
  // Only a timestamp and the payload are passed; unlike the Message above, no sequence is given.
  for (long i = 0; i < messages; ++i) output->publish(i, payload);
  received.wait(messages);
  const double elapsed = seconds_since(start);
  input->unbind();
  std::printf("stream, port to port:         %10.0f messages/s (%ld messages)\n", messages / elapsed, messages);
}

void request_round_trip(long requests) {
  auto channel = std::make_shared<InMemoryRequest>();
  auto server = channel->server_binding();
  // Echoes the request pointer, so the handler adds almost nothing to the round trip.
  server->start([](const PayloadPtr& request) { return request; });
  auto client = channel->client_binding();
  const PayloadPtr payload = sample_payload();
  // Untimed warm-up of a tenth of the run: 2,000 calls for 20,000 requests, none below 10.
  for (long i = 0; i < requests / 10; ++i) client->request(payload, 5.0);
  const auto start = Clock::now();
  for (long i = 0; i < requests; ++i) client->request(payload, 5.0);
  const double elapsed = seconds_since(start);
  server->close();
  // Mean time per request: 0.5 s over 20,000 requests prints 25.0 us.
  std::printf("request round trip:           %10.1f us (%ld requests)\n", elapsed / requests * 1e6, requests);
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const long requests = argc > 2 ? std::atol(argv[2]) : 20'000;
  binding_to_binding(messages);
  port_to_port(messages);
  request_round_trip(requests);
}
