#include "vorn/message.hpp"

#include <cstring>

#include "vorn/error.hpp"

namespace vorn {

ByteView own_bytes(std::string bytes) {
  auto holder = std::make_shared<const std::string>(std::move(bytes));
  return ByteView{reinterpret_cast<const std::byte*>(holder->data()), holder->size(), holder};
}

ByteView copy_bytes(std::span<const std::byte> bytes) {
  return own_bytes(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

MediaBuffer::MediaBuffer(std::size_t byte_size, CopyInto copy_into, Owner owner,
                         const std::byte* contiguous)
    : byte_size_(byte_size), copy_into_(std::move(copy_into)), owner_(std::move(owner)),
      contiguous_(contiguous) {}

MediaBufferPtr MediaBuffer::over(ByteView view) {
  const std::byte* data = view.data;
  const std::size_t size = view.size;
  auto copy = [data, size](std::span<std::byte> destination) {
    if (size != 0) std::memcpy(destination.data(), data, size);
  };
  return std::make_shared<const MediaBuffer>(size, std::move(copy), std::move(view.owner), data);
}

MediaBufferPtr MediaBuffer::from_storage(std::size_t byte_size, CopyInto copy_into, Owner owner,
                                         const std::byte* contiguous) {
  return std::make_shared<const MediaBuffer>(byte_size, std::move(copy_into), std::move(owner),
                                             contiguous);
}

std::string MediaBuffer::to_bytes() const {
  if (contiguous_ != nullptr) return std::string(reinterpret_cast<const char*>(contiguous_), byte_size_);
  std::string out(byte_size_, '\0');
  copy_into_(std::span<std::byte>(reinterpret_cast<std::byte*>(out.data()), out.size()));
  return out;
}

void MediaBuffer::copy_into(std::span<std::byte> destination) const {
  // The destination is checked before anything is written: a buffer never writes past it.
  if (destination.size() != byte_size_) {
    throw ValueError("media buffer destination size " + std::to_string(destination.size()) +
                     " does not match byte_size " + std::to_string(byte_size_));
  }
  copy_into_(destination);
}

const Value* Payload::find(std::string_view name) const noexcept {
  for (const auto& [key, value] : entries_)
    if (key == name) return &value;
  return nullptr;
}

void Payload::set(std::string name, Value value) {
  for (auto& [key, existing] : entries_) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

}  // namespace vorn
