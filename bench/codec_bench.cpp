// Codec throughput next to memcpy of the same bytes, measured in the same run.
//
// Packed encode is the envelope plus the one copy into the transport's destination (what the data
// plane does per message); packed decode is the layout check and the values over the received
// buffer, which should cost the same whatever the payload size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vorn/codec.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

volatile std::size_t sink;

// Median time of one call, in seconds, over batches that each run for a few milliseconds.
double seconds_per_call(const std::function<void()>& call) {
  call();  // warm caches and allocator
  std::size_t batch = 1;
  for (;;) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) call();
    if (Clock::now() - start > std::chrono::milliseconds(5) || batch >= (1u << 20)) break;
    batch *= 2;
  }
  std::vector<double> samples;
  for (int s = 0; s < 25; ++s) {
    auto start = Clock::now();
    for (std::size_t i = 0; i < batch; ++i) call();
    samples.push_back(std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(batch));
  }
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

struct Case {
  const char* name;
  Message message;
  std::size_t bytes;
};

Case image_case() {
  const std::size_t size = 1920u * 1080u * 3u;
  std::string pixels(size, '\0');
  for (std::size_t i = 0; i < size; ++i) pixels[i] = static_cast<char>(i * 7);
  Payload payload;
  payload.set("frame", std::make_shared<const ImageValue>(
                           ImageValue{"rgb24", 1920, 1080, MediaBuffer::over(own_bytes(std::move(pixels)))}));
  payload.set("exposure_us", std::int64_t{8000});
  return {"image 1920x1080 rgb24", Message{1, 1, std::make_shared<const Payload>(std::move(payload))}, size};
}

Case tensor_case(std::size_t size, const char* name) {
  std::string elements(size, '\0');
  for (std::size_t i = 0; i < size; ++i) elements[i] = static_cast<char>(i * 13);
  Payload payload;
  payload.set("data", std::make_shared<const TensorValue>(TensorValue{
                          "float32", {static_cast<std::uint64_t>(size / 4)}, own_bytes(std::move(elements))}));
  return {name, Message{1, 1, std::make_shared<const Payload>(std::move(payload))}, size};
}

void row(const char* payload, const char* op, double seconds, std::size_t bytes, double memcpy_seconds) {
  std::printf("%-24s %-14s %12.1f %10.2f %10.2f\n", payload, op, seconds * 1e6,
              static_cast<double>(bytes) / seconds / 1e9, seconds / memcpy_seconds);
}

}  // namespace

int main() {
  std::printf("%-24s %-14s %12s %10s %10s\n", "payload", "operation", "us/op", "GB/s", "x memcpy");
  for (const Case& c : {image_case(), tensor_case(1u << 20, "tensor 1 MB float32"),
                        tensor_case(64u << 10, "tensor 64 KB float32")}) {
    const std::string source = codec::encode_shared_memory_message(c.message).buffer->to_bytes();
    std::string destination(c.bytes, '\1');  // touched, so no page faults land in a measurement

    const double copy = seconds_per_call([&] {
      std::memcpy(destination.data(), source.data(), c.bytes);
      sink = static_cast<unsigned char>(destination[c.bytes / 2]);
    });
    const std::string plain = codec::encode_message(c.message);
    const double plain_encode = seconds_per_call([&] { sink = codec::encode_message(c.message).size(); });
    const double plain_decode = seconds_per_call([&] { sink = codec::decode_message(plain).payload->size(); });

    const double packed_encode = seconds_per_call([&] {
      codec::EncodedSharedMemoryEnvelope envelope = codec::encode_shared_memory_message(c.message);
      envelope.buffer->copy_into(std::as_writable_bytes(std::span(destination)));
      sink = envelope.metadata.size();
    });
    // The receiver sees the packed bytes in its own (here: local) storage.
    const codec::EncodedSharedMemoryEnvelope sent = codec::encode_shared_memory_message(c.message);
    const codec::EncodedSharedMemoryEnvelope received{sent.metadata,
                                                      MediaBuffer::over(own_bytes(sent.buffer->to_bytes()))};
    const double packed_decode =
        seconds_per_call([&] { sink = codec::decode_shared_memory_message(received).payload->size(); });

    row(c.name, "memcpy", copy, c.bytes, copy);
    row(c.name, "plain encode", plain_encode, c.bytes, copy);
    row(c.name, "plain decode", plain_decode, c.bytes, copy);
    row(c.name, "packed encode", packed_encode, c.bytes, copy);
    row(c.name, "packed decode", packed_decode, c.bytes, copy);
  }
  return 0;
}
