// Bytes in both directions: received bytes lent in place, payloads to send lent without a copy
// wherever their storage allows; samples and replies as Zenoh hands them over.
#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "native.hpp"

namespace vorn::zenoh::native::detail {

std::string last_error() {
  const char* text = nullptr;
  std::size_t len = 0;
  vz_last_error(&text, &len);
  if (text == nullptr || len == 0) return "Zenoh call failed";
  return std::string(text, len);  // ZError drops the source locations
}

// ---- received bytes ----

ZBytesPtr NativeBytes::wrap(vz_bytes* handle) {
  BytesHandle owned(handle);
  if (!owned) return nullptr;
  return std::make_shared<const NativeBytes>(std::move(owned));
}

ByteView NativeBytes::to_bytes() const {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  vz_bytes_data(handle_.get(), &data, &len);
  // The view keeps this object, and with it the handle and its storage (shared memory included).
  return ByteView{reinterpret_cast<const std::byte*>(data), len, shared_from_this()};
}

namespace {

class EmptyBytes final : public ZBytes {
 public:
  std::size_t size() const override { return 0; }
  bool is_shm() const override { return false; }
  ByteView to_bytes() const override { return ByteView{}; }
};

// Lent and copied ranges are never null, even when empty: the library takes them as slices.
const std::byte kNothing{};

}  // namespace

ZBytesPtr empty_bytes() {
  static const ZBytesPtr empty = std::make_shared<const EmptyBytes>();
  return empty;
}

// ---- bytes to send ----

Outgoing::Outgoing() noexcept : payload_{} { payload_.kind = VZ_PAYLOAD_NONE; }

Outgoing::Outgoing(const IntoZBytes& value) : Outgoing() { from(value); }

Outgoing::Outgoing(const std::optional<IntoZBytes>& value) : Outgoing() {
  if (value) from(*value);
}

Outgoing::~Outgoing() {
  // Never handed over: release it as the library would have.
  if (payload_.kind == VZ_PAYLOAD_LEND && payload_.drop != nullptr) payload_.drop(payload_.context);
  if (payload_.kind == VZ_PAYLOAD_SHM) vz_shm_mut_drop(payload_.shm);
}

vz_payload Outgoing::hand_over() noexcept {
  vz_payload payload = payload_;
  payload_ = vz_payload{};
  payload_.kind = VZ_PAYLOAD_NONE;
  return payload;
}

template <class Keep>
void Outgoing::lend(const std::byte* data, std::size_t size, Keep keep) {
  if (size == 0) return copy(data, size);
  auto* context = new Keep(std::move(keep));
  payload_.kind = VZ_PAYLOAD_LEND;
  payload_.data = reinterpret_cast<const std::uint8_t*>(data);
  payload_.len = size;
  payload_.context = context;
  payload_.drop = [](void* kept) { delete static_cast<Keep*>(kept); };
}

void Outgoing::copy(const std::byte* data, std::size_t size) noexcept {
  payload_.kind = VZ_PAYLOAD_COPY;
  payload_.data = reinterpret_cast<const std::uint8_t*>(size == 0 ? &kNothing : data);
  payload_.len = size;
}

void Outgoing::from(const IntoZBytes& value) {
  if (const ByteView* bytes = value.bytes()) {
    // Without an owner nothing says how long the storage lives: the library copies it at the call.
    if (bytes->owner) return lend(bytes->data, bytes->size, bytes->owner);
    return copy(bytes->data, bytes->size);
  }
  if (const MediaBufferPtr* media = value.media()) {
    const MediaBufferPtr& buffer = *media;
    if (!buffer) throw ZError("a payload must not be a null media buffer");
    if (const std::byte* contiguous = buffer->contiguous()) return lend(contiguous, buffer->byte_size(), buffer);
    // Storage that can only copy itself out: the one copy, lent from here on.
    const std::size_t size = buffer->byte_size();
    std::unique_ptr<std::byte[]> storage(new std::byte[size == 0 ? 1 : size]);
    buffer->copy_into(std::span<std::byte>(storage.get(), size));
    const std::byte* data = storage.get();
    return lend(data, size, std::move(storage));
  }
  if (const ShmMutPtr* shm = value.shm()) {
    const ShmMutPtr& buffer = *shm;
    if (!buffer) throw ZError("a payload must not be a null shared-memory buffer");
    if (auto* native = dynamic_cast<NativeShmMut*>(buffer.get())) {
      vz_shm_mut* handle = native->take();
      if (handle == nullptr) throw ZError("the shared-memory buffer has already been sent");
      payload_.kind = VZ_PAYLOAD_SHM;
      payload_.shm = handle;
      return;
    }
    // A buffer of another library cannot travel as shared memory here: its content is copied.
    const std::uint8_t* data = buffer->data();
    if (data == nullptr) throw ZError("a shared-memory buffer of another Zenoh library cannot be sent");
    keep_ = buffer;
    return copy(reinterpret_cast<const std::byte*>(data), buffer->len());
  }
  const ZBytesPtr& bytes = *value.library_bytes();
  if (!bytes) throw ZError("a payload must not be null bytes");
  if (const auto* native = dynamic_cast<const NativeBytes*>(bytes.get())) {
    keep_ = bytes;
    payload_.kind = VZ_PAYLOAD_BYTES;
    payload_.bytes = native->handle();
    return;
  }
  if (const auto* received = dynamic_cast<const SampleBytes*>(bytes.get())) {
    // Still the library's own (shared memory stays shared memory); copied out ones are plain bytes.
    if (ZBytesPtr own = NativeBytes::wrap(received->library_bytes())) {
      payload_.kind = VZ_PAYLOAD_BYTES;
      payload_.bytes = static_cast<const NativeBytes&>(*own).handle();
      keep_ = std::move(own);
      return;
    }
  }
  ByteView view = bytes->to_bytes();
  keep_ = view.owner;
  copy(view.data, view.size);
}

// ---- samples and replies ----

NativeSample::NativeSample(SampleHandle handle) : handle_(std::move(handle)) {
  vz_sample_info info;
  check(vz_sample_read(handle_.get(), &info));
  kind_ = info.kind == VZ_SAMPLE_DELETE ? SampleKind::del : SampleKind::put;
  const auto bytes = [this](SampleBytes& into, const std::uint8_t* data, std::size_t len, bool shm, bool attachment) {
    into.sample_ = this;
    into.data_ = reinterpret_cast<const std::byte*>(data);
    into.len_ = len;
    into.shm_ = shm;
    into.attachment_ = attachment;
  };
  bytes(payload_, info.payload_data, info.payload_len, info.payload_is_shm, false);
  has_attachment_ = info.has_attachment;
  if (has_attachment_) bytes(attachment_, info.attachment_data, info.attachment_len, info.attachment_is_shm, true);
  const bool copied = copy_in(payload_) && (!has_attachment_ || copy_in(attachment_));
  key_ = keep(info.key_expr, spilled_key_);
  encoding_ = keep(info.encoding, spilled_encoding_);
  if (copied) handle_.reset();
}

bool NativeSample::copy_in(SampleBytes& bytes) noexcept {
  if (bytes.shm_ || bytes.data_ == nullptr || bytes.len_ > kInline - used_) return false;
  std::byte* into = inline_ + used_;
  if (bytes.len_ != 0) std::memcpy(into, bytes.data_, bytes.len_);
  bytes.data_ = into;
  used_ += bytes.len_;
  return true;
}

std::string_view NativeSample::keep(vz_text text, std::string& spilled) {
  if (text.data == nullptr || text.len == 0) return {};
  if (text.len <= kInline - used_) {
    char* into = reinterpret_cast<char*>(inline_ + used_);
    std::memcpy(into, text.data, text.len);
    used_ += text.len;
    return {into, text.len};
  }
  spilled.assign(text.data, text.len);
  return spilled;
}

ByteView SampleBytes::to_bytes() const {
  const std::byte* data = data_;
  std::size_t len = len_;
  if (data == nullptr) {
    const std::uint8_t* joined = nullptr;
    (attachment_ ? vz_sample_attachment_data : vz_sample_payload_data)(sample_->handle_.get(), &joined, &len);
    data = reinterpret_cast<const std::byte*>(joined);
  }
  // The view keeps the sample, and with it the bytes (shared memory included).
  return ByteView{data, len, sample_->shared_from_this()};
}

vz_bytes* SampleBytes::library_bytes() const {
  const vz_sample* handle = sample_->handle_.get();
  if (handle == nullptr) return nullptr;
  return attachment_ ? vz_sample_attachment(handle) : vz_sample_payload(handle);
}

namespace {

// Samples are made on Zenoh's thread and dropped on the engine's: through malloc every one of them
// takes the lock of an arena the other thread uses too. Their blocks come back here instead, onto a
// stack any thread pushes to and a making thread empties at once (so no block is ever popped while
// another thread reads it), up to a bound beyond which they go back to the heap.
template <std::size_t Size>
class BlockPool {
 public:
  static BlockPool& instance() {
    static BlockPool* const pool = new BlockPool;  // never destroyed: samples may outlive statics
    return *pool;
  }

  void* take() {
    Cache& cache = cache_;
    if (cache.blocks == nullptr) cache.blocks = returned_.exchange(nullptr, std::memory_order_acquire);
    if (Block* block = cache.blocks) {
      cache.blocks = block->next;
      kept_.fetch_sub(1, std::memory_order_relaxed);
      return block;
    }
    return ::operator new(Size);
  }

  void give(void* memory) noexcept {
    if (kept_.fetch_add(1, std::memory_order_relaxed) >= kMaxKept) {
      kept_.fetch_sub(1, std::memory_order_relaxed);
      ::operator delete(memory);
      return;
    }
    push(static_cast<Block*>(memory));
  }

 private:
  struct Block {
    Block* next;
  };
  static_assert(Size >= sizeof(Block));
  static constexpr std::size_t kMaxKept = 1024;

  void push(Block* block) noexcept {
    block->next = returned_.load(std::memory_order_relaxed);
    while (!returned_.compare_exchange_weak(block->next, block, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
  }

  // What one making thread took and has not used yet; handed back when the thread ends.
  struct Cache {
    Block* blocks = nullptr;
    ~Cache() {
      while (Block* block = blocks) {
        blocks = block->next;
        instance().push(block);
      }
    }
  };

  std::atomic<Block*> returned_{nullptr};
  std::atomic<std::size_t> kept_{0};
  static thread_local Cache cache_;
};

template <std::size_t Size>
thread_local typename BlockPool<Size>::Cache BlockPool<Size>::cache_;

template <class T>
struct PooledAllocator {
  using value_type = T;
  PooledAllocator() = default;
  template <class U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}  // NOLINT: rebinding, as allocators do
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  T* allocate(std::size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(BlockPool<sizeof(T)>::instance().take());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    BlockPool<sizeof(T)>::instance().give(p);
  }
  template <class U>
  friend bool operator==(const PooledAllocator&, const PooledAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace

SamplePtr make_sample(SampleHandle handle) {
  return std::allocate_shared<NativeSample>(PooledAllocator<NativeSample>(), std::move(handle));
}

namespace {

class NativeReplyError final : public ReplyError {
 public:
  NativeReplyError(ZBytesPtr payload, Encoding encoding, bool has_replier)
      : payload_(std::move(payload)), encoding_(std::move(encoding)), has_replier_(has_replier) {}
  ZBytesPtr payload() const override { return payload_; }
  Encoding encoding() const override { return encoding_; }
  bool has_replier() const override { return has_replier_; }

 private:
  ZBytesPtr payload_;
  Encoding encoding_;
  bool has_replier_;
};

class NativeReply final : public Reply {
 public:
  NativeReply(SamplePtr ok, ReplyErrorPtr err) : ok_(std::move(ok)), err_(std::move(err)) {}
  SamplePtr ok() const override { return ok_; }
  ReplyErrorPtr err() const override { return err_; }

 private:
  SamplePtr ok_;
  ReplyErrorPtr err_;
};

}  // namespace

ReplyPtr make_reply(ReplyHandle handle) {
  const vz_reply* reply = handle.get();
  if (vz_reply_is_ok(reply)) {
    SampleHandle sample(vz_reply_sample(reply));
    SamplePtr ok = sample ? make_sample(std::move(sample)) : nullptr;
    return std::make_shared<const NativeReply>(std::move(ok), nullptr);
  }
  ZBytesPtr payload = NativeBytes::wrap(vz_reply_err_payload(reply));
  if (!payload) payload = empty_bytes();
  const vz_text encoding = vz_reply_err_encoding(reply);
  auto err = std::make_shared<const NativeReplyError>(
      std::move(payload), encoding.data == nullptr ? Encoding() : Encoding(string_of(encoding)),
      vz_reply_has_replier(reply));
  return std::make_shared<const NativeReply>(nullptr, std::move(err));
}

}  // namespace vorn::zenoh::native::detail
