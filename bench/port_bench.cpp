// Cost of validate-and-publish of a 10-field payload through an unconnected output binding.
//
// Two paths: publishing a Payload (the port takes its own copy of the map, as a publication from
// an application does) and publishing an immutable PayloadPtr (shared, nothing copied).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "vorn/port.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

// A required field without dtype or shape. Tensor fields need both, so pose is written out in full
// below.
FieldContract field(ValueKind kind) { return FieldContract{kind, true, std::nullopt, std::nullopt}; }

// The body's own type is a template parameter, so the compiler can inline it and no std::function
// call is added to each iteration.
template <class F>
double ns_per_call(long iterations, F&& body) {
  // The index starts again at 0 for the timed loop, so the body sees the first tenth of the
  // indexes twice.
  for (long i = 0; i < iterations / 10; ++i) body(i);  // warm up
  const auto start = Clock::now();
  for (long i = 0; i < iterations; ++i) body(i);
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  // A mean over the whole run, so a pause anywhere in it raises the result.
  return elapsed / static_cast<double>(iterations);
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 2'000'000;

  // Nine fields are required and note is optional, but the payload below supplies all ten, so no
  // check is skipped for an absent field.
  auto contract = make_payload_contract({
      {"x", field(ValueKind::scalar)},
      {"y", field(ValueKind::scalar)},
      {"z", field(ValueKind::scalar)},
      {"count", field(ValueKind::scalar)},
      {"enabled", field(ValueKind::bool_)},
      {"stale", field(ValueKind::bool_)},
      {"frame", field(ValueKind::string)},
      {"label", field(ValueKind::string)},
      {"pose", FieldContract{ValueKind::tensor, true, "float32", std::vector<std::optional<std::uint64_t>>{7}}},
      {"note", FieldContract{ValueKind::string, false, std::nullopt, std::nullopt}},
  });
  // Its dtype and single dimension of 7 match what the contract declares for pose.
  auto tensor = std::make_shared<const TensorValue>(TensorValue{"float32", {7}, copy_bytes({})});
  Payload payload({
      {"x", 1.5},
      {"y", -2.0},
      {"z", 0.25},
      {"count", std::int64_t{42}},
      {"enabled", true},
      {"stale", false},
      {"frame", std::string("base_link")},
      {"label", std::string("gripper")},
      {"pose", tensor},
      {"note", std::string("ok")},
  });

  auto port = std::make_shared<StreamOutputPort>("pose_out", contract);
  port->bind(unconnected_provider_binding(PortDirection::output));

  const double copied = ns_per_call(iterations, [&](long i) { port->publish(i, payload); });
  // The one copy is made here, outside the timed body, which then passes only the pointer.
  auto shared = std::make_shared<const Payload>(payload);
  const double shared_ns = ns_per_call(iterations, [&](long i) { port->publish(i, shared); });
  // Subtract this from the shared figure to see roughly what publishing adds to the check.
  const double check_only =
      ns_per_call(iterations, [&](long) { validate_produced_payload(*contract, payload); });

  std::printf("validate + publish, payload copied: %8.1f ns/message\n", copied);
  std::printf("validate + publish, payload shared: %8.1f ns/message\n", shared_ns);
  std::printf("produced-payload check alone:       %8.1f ns/message\n", check_only);
  // At the default count the two publish runs make 4,400,000 calls, warm-ups included; the
  // check-only run makes none.
  std::printf("messages published: %llu\n", static_cast<unsigned long long>(port->next_sequence()));
  return 0;
}
