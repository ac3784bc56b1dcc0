// The packed form: values described in the metadata, the bytes of every binary value back to back in
// one buffer, encoded without a copy and decoded in place.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec_internal.hpp"

namespace vorn::codec::detail {
namespace {

// One copy of a received buffer whose bytes are not contiguous in memory, taken by the first read
// that needs it and shared by every value of the envelope.
class Snapshot {
 public:
  explicit Snapshot(MediaBufferPtr received) : received_(std::move(received)) {}

  std::shared_ptr<const std::string> bytes() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!bytes_) {
      auto copy = std::make_shared<const std::string>(received_->to_bytes());
      // Ranges were checked against byte_size(); a copy of another size would put them outside.
      if (copy->size() != received_->byte_size())
        throw MessageCodecError("shared-memory buffer byte_size mismatch");
      bytes_ = std::move(copy);
    }
    return bytes_;
  }

 private:
  MediaBufferPtr received_;
  std::mutex lock_;
  std::shared_ptr<const std::string> bytes_;
};

// The received buffer of one envelope, handing out the ranges its descriptors name. Ranges are
// checked by the caller to lie inside it.
class ReceivedBuffer {
 public:
  explicit ReceivedBuffer(MediaBufferPtr received)
      : received_(std::move(received)), contiguous_(received_->contiguous()) {}

  const MediaBufferPtr& whole() const noexcept { return received_; }

  // Tensor bytes: a view into the received storage, or into the envelope's one snapshot.
  ByteView view(std::size_t offset, std::size_t size) {
    if (size == 0) return {};
    if (contiguous_ != nullptr) return ByteView{contiguous_ + offset, size, Owner(received_)};
    std::shared_ptr<const std::string> bytes = snapshot()->bytes();
    const auto* data = reinterpret_cast<const std::byte*>(bytes->data()) + offset;
    return ByteView{data, size, Owner(std::move(bytes))};
  }

  // An image or audio buffer over part of the received buffer; it holds the received buffer's owner.
  MediaBufferPtr range(std::size_t offset, std::size_t size) {
    if (contiguous_ != nullptr) {
      const std::byte* data = contiguous_ + offset;
      auto copy = [received = received_, data](std::span<std::byte> destination) {
        if (!destination.empty()) std::memcpy(destination.data(), data, destination.size());
      };
      return MediaBuffer::from_storage(size, std::move(copy), received_->owner(), size ? data : nullptr);
    }
    auto copy = [snapshot = snapshot(), offset](std::span<std::byte> destination) {
      if (destination.empty()) return;
      std::shared_ptr<const std::string> bytes = snapshot->bytes();
      std::memcpy(destination.data(), bytes->data() + offset, destination.size());
    };
    return MediaBuffer::from_storage(size, std::move(copy), received_->owner(), nullptr);
  }

 private:
  const std::shared_ptr<Snapshot>& snapshot() {
    if (!snapshot_) snapshot_ = std::make_shared<Snapshot>(received_);
    return snapshot_;
  }

  MediaBufferPtr received_;
  const std::byte* contiguous_;
  std::shared_ptr<Snapshot> snapshot_;
};

bool is_binary(const wire::PortValue& value) {
  const auto kind = value.value_case();
  return kind == wire::PortValue::kTensorValue || kind == wire::PortValue::kImageValue ||
         kind == wire::PortValue::kAudioValue;
}

}  // namespace

MediaBufferPtr encode_packed_values(const Payload& payload, WireMap* values, WireBuffers* descriptors) {
  std::vector<const Payload::Entry*> order;
  order.reserve(payload.size());
  for (const auto& entry : payload) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });

  std::vector<MediaBufferPtr> parts;
  Wide offset = 0;
  for (const auto* entry : order) {
    MediaBufferPtr media = encode_described(entry->second, &(*values)[entry->first]);
    if (!media) continue;
    if (offset > std::numeric_limits<std::uint64_t>::max()) throw WireRangeError(decimal(offset));
    wire::SharedMemoryBuffer* descriptor = descriptors->Add();
    descriptor->set_field_name(entry->first);
    descriptor->set_offset(static_cast<std::uint64_t>(offset));
    descriptor->set_byte_size(media->byte_size());
    offset += media->byte_size();
    parts.push_back(std::move(media));
  }
  return pack_buffers(std::move(parts));
}

Payload decode_packed_values(WireMap& values, const WireBuffers& descriptors, const MediaBufferPtr& received) {
  if (!received) throw TypeError("shared-memory envelope buffer must be a MediaBuffer");

  std::unordered_map<std::string_view, const wire::SharedMemoryBuffer*> by_name;
  by_name.reserve(static_cast<std::size_t>(descriptors.size()));
  for (const auto& descriptor : descriptors) by_name.emplace(descriptor.field_name(), &descriptor);
  if (by_name.size() < static_cast<std::size_t>(descriptors.size()))
    throw MessageCodecError("duplicate shared-memory buffer field");

  std::size_t binary_fields = 0;
  bool described = true;
  for (const auto& [name, value] : values) {
    if (!is_binary(value)) continue;
    ++binary_fields;
    if (by_name.find(name) == by_name.end()) {
      described = false;
      break;
    }
  }
  if (!described || binary_fields != by_name.size())
    throw MessageCodecError("shared-memory buffers must match the binary payload fields");

  Wide running = 0;
  for (const auto& descriptor : descriptors) {
    if (descriptor.offset() != running)
      throw MessageCodecError("shared-memory buffers must be contiguous and non-overlapping");
    running += descriptor.byte_size();
  }
  if (received->byte_size() != std::max<Wide>(running, 1))
    throw MessageCodecError("shared-memory buffer byte_size mismatch");

  // Every descriptor now lies inside the received buffer, so its offset and size fit size_t.
  ReceivedBuffer source(received);
  std::vector<Payload::Entry> entries;
  entries.reserve(values.size());
  for (auto* entry : sorted_entries(values)) {
    auto found = by_name.find(entry->first);
    if (found == by_name.end()) {
      entries.emplace_back(entry->first, decode_value(entry->second));
      continue;
    }
    const auto offset = static_cast<std::size_t>(found->second->offset());
    const auto size = static_cast<std::size_t>(found->second->byte_size());
    wire::PortValue& value = entry->second;
    if (value.value_case() == wire::PortValue::kTensorValue) {
      const wire::Tensor& tensor = value.tensor_value();
      if (!tensor.data().empty()) throw MessageCodecError("shared-memory tensor must not contain inline data");
      std::vector<std::uint64_t> shape = decode_shape(tensor);
      entries.emplace_back(entry->first, std::make_shared<const TensorValue>(TensorValue{
                                             tensor.dtype(), std::move(shape), source.view(offset, size)}));
      continue;
    }
    MediaBufferPtr media =
        offset == 0 && size == received->byte_size() ? source.whole() : source.range(offset, size);
    if (value.value_case() == wire::PortValue::kImageValue) {
      if (!value.image_value().data().empty())
        throw MessageCodecError("shared-memory image must not contain inline data");
      entries.emplace_back(entry->first, decode_image_value(value.image_value(), std::move(media)));
    } else {
      if (!value.audio_value().data().empty())
        throw MessageCodecError("shared-memory audio must not contain inline data");
      entries.emplace_back(entry->first, decode_audio_value(value.audio_value(), std::move(media)));
    }
  }
  return Payload(std::move(entries));
}

}  // namespace vorn::codec::detail

namespace vorn::codec {

using namespace detail;

MediaBufferPtr pack_buffers(std::vector<MediaBufferPtr> parts) {
  Wide total = 0;
  for (const auto& part : parts) total += media_of(part, "packed part").byte_size();
  if (total == 0) return MediaBuffer::over(own_bytes(std::string(1, '\0')));
  if (parts.size() == 1) return std::move(parts.front());
  if (total > std::numeric_limits<std::size_t>::max()) throw WireRangeError(decimal(total));

  auto shared = std::make_shared<const std::vector<MediaBufferPtr>>(std::move(parts));
  auto copy = [shared](std::span<std::byte> destination) {
    std::size_t offset = 0;
    for (const auto& part : *shared) {
      const std::size_t size = part->byte_size();
      // Each part writes only its own window of exactly its size.
      if (size != 0) part->copy_into(destination.subspan(offset, size));
      offset += size;
    }
  };
  return MediaBuffer::from_storage(static_cast<std::size_t>(total), std::move(copy), shared);
}

}  // namespace vorn::codec
