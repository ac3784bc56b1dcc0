// What the native implementation's units share: handle ownership, error texts, bytes in both
// directions, the kit's own channels, samples, and the session's list of declared entities.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/zenoh_native.hpp"
#include "vorn_zenoh.h"

namespace vorn::zenoh::native::detail {

// ---- handles and errors ----

template <auto Drop>
struct Dropper {
  template <class T>
  void operator()(T* handle) const noexcept {
    Drop(handle);
  }
};
template <class T, auto Drop>
using Owned = std::unique_ptr<T, Dropper<Drop>>;

using BytesHandle = Owned<vz_bytes, vz_bytes_drop>;
using SampleHandle = Owned<vz_sample, vz_sample_drop>;
using ReplyHandle = Owned<vz_reply, vz_reply_drop>;
using QueryHandle = Owned<vz_query, vz_query_drop>;

// The library's text of the failure just reported on this thread.
std::string last_error();
// ZError with the library's text unless `rc` is VZ_OK.
inline void check(int rc) {
  if (rc != VZ_OK) throw ZError(last_error());
}

inline vz_text text_of(std::string_view text) noexcept { return vz_text{text.data(), text.size()}; }
inline vz_text absent_text() noexcept { return vz_text{nullptr, 0}; }
inline vz_text text_of(const std::optional<Encoding>& encoding) noexcept {
  return encoding ? text_of(encoding->to_string()) : absent_text();
}
inline std::string string_of(vz_text text) {
  return text.data == nullptr ? std::string() : std::string(text.data, text.len);
}

// Runs a callback on Zenoh's thread: nothing may unwind into the library.
template <class F>
void guarded(F&& call) noexcept {
  try {
    call();
  } catch (...) {
  }
}

// ---- received bytes ----

// Bytes the library holds; to_bytes lends their storage (a view whose owner is this object).
class NativeBytes final : public ZBytes, public std::enable_shared_from_this<NativeBytes> {
 public:
  explicit NativeBytes(BytesHandle handle) noexcept : handle_(std::move(handle)) {}
  // Null for a null handle.
  static ZBytesPtr wrap(vz_bytes* handle);

  std::size_t size() const override { return vz_bytes_len(handle_.get()); }
  bool is_shm() const override { return vz_bytes_is_shm(handle_.get()); }
  ByteView to_bytes() const override;
  const vz_bytes* handle() const noexcept { return handle_.get(); }

 private:
  BytesHandle handle_;
};

// Where the library gives no bytes but the interface promises some.
ZBytesPtr empty_bytes();

// ---- bytes to send ----

// One payload on its way into the library. The library consumes what it is handed (lent storage,
// shared-memory buffers) whether the call succeeds or not; a payload that never reaches it is
// released here the same way.
class Outgoing {
 public:
  Outgoing() noexcept;
  explicit Outgoing(const IntoZBytes& value);
  explicit Outgoing(const std::optional<IntoZBytes>& value);
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  ~Outgoing();

  // The payload for one call into the library, which owns it from now on.
  vz_payload hand_over() noexcept;

 private:
  void from(const IntoZBytes& value);
  template <class Keep>
  void lend(const std::byte* data, std::size_t size, Keep keep);
  void copy(const std::byte* data, std::size_t size) noexcept;

  vz_payload payload_;
  Owner keep_;  // what a copy or a resent vz_bytes reads from, until the call has returned
};

// ---- channels ----

class Closable {
 public:
  virtual ~Closable() = default;
  virtual void close() noexcept = 0;
};

// Guards the few instructions of a queue operation. Zenoh's thread and the taking thread meet there
// for every item: a mutex they contend for puts both to sleep in the kernel, a spin does not.
class SpinLock {
 public:
  void lock() noexcept {
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire);) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();  // the holder may have lost its core
        }
      }
    }
  }
  void unlock() noexcept { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

// The kit's own queue behind a Handler: Zenoh's callbacks push (never waiting), the engine takes.
template <class T>
class Queue final : public Closable {
 public:
  enum class Full { drop_oldest, refuse };
  enum class Pushed { accepted, full, closed };

  // capacity 0: unbounded.
  Queue(std::size_t capacity, Full full) : capacity_(capacity), full_(full) {}

  Pushed push(std::shared_ptr<T> item) {
    std::shared_ptr<T> dropped;  // released after the lock
    bool wake = false;
    {
      std::lock_guard lock(items_lock_);
      if (closed_) return Pushed::closed;
      if (capacity_ != 0 && count_ >= capacity_) {
        if (full_ == Full::refuse) return Pushed::full;
        dropped = take();
      }
      put(std::move(item));
      wake = waiting_.load(std::memory_order_relaxed) != 0;
    }
    // A receiver that is awake takes this with the items before it: no hand-over per item.
    if (wake) wake_up(false);
    return Pushed::accepted;
  }

  void close() noexcept override {
    {
      std::lock_guard lock(items_lock_);
      closed_ = true;
    }
    wake_up(true);
  }

  std::shared_ptr<T> recv() {
    for (;;) {
      {
        std::lock_guard lock(items_lock_);
        if (count_ != 0) return take();
        if (closed_) break;
      }
      // Counted as asleep before looking again: a push after that look sees the count and wakes it.
      std::unique_lock sleep(sleep_mutex_);
      waiting_.fetch_add(1);
      bool idle = false;
      {
        std::lock_guard lock(items_lock_);
        idle = count_ == 0 && !closed_;
      }
      if (idle) ready_.wait(sleep);
      waiting_.fetch_sub(1);
    }
    throw ZError("receiving on a closed channel");
  }

  std::shared_ptr<T> try_recv() {
    std::lock_guard lock(items_lock_);
    return count_ == 0 ? nullptr : take();
  }

 private:
  // A sleeper holds sleep_mutex_ from its count until it waits: taking it here means it waits already.
  void wake_up(bool all) noexcept {
    { std::lock_guard sleep(sleep_mutex_); }
    if (all) {
      ready_.notify_all();
    } else {
      ready_.notify_one();
    }
  }

  // A ring of slots that doubles when full: no allocation per item.
  void put(std::shared_ptr<T> item) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(item);
    ++count_;
  }
  std::shared_ptr<T> take() noexcept {
    std::shared_ptr<T> item = std::move(slots_[head_]);
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
    return item;
  }
  void grow() {
    std::vector<std::shared_ptr<T>> bigger(slots_.empty() ? 16 : 2 * slots_.size());
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }

  SpinLock items_lock_;
  std::vector<std::shared_ptr<T>> slots_;  // a power of two of them
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  const std::size_t capacity_;
  const Full full_;
  bool closed_ = false;
  std::mutex sleep_mutex_;
  std::condition_variable ready_;
  std::atomic<int> waiting_{0};  // receivers asleep, or about to be, in recv
};

template <class T>
class QueueHandler final : public Handler<T> {
 public:
  explicit QueueHandler(std::shared_ptr<Queue<T>> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<T> recv() override { return queue_->recv(); }
  std::shared_ptr<T> try_recv() override { return queue_->try_recv(); }

 private:
  std::shared_ptr<Queue<T>> queue_;
};

// ---- received items ----

class NativeSample;

// A payload or attachment of a received sample. Its bytes lie in the sample itself (small ones,
// copied out at once) or in the sample's handle (shared memory and large ones, read in place); every
// view keeps the whole sample.
class SampleBytes final : public ZBytes {
 public:
  std::size_t size() const override { return len_; }
  bool is_shm() const override { return shm_; }
  ByteView to_bytes() const override;
  // The library's own bytes, for sending them on as they are; null once they were copied out.
  vz_bytes* library_bytes() const;

 private:
  friend class NativeSample;
  const NativeSample* sample_ = nullptr;
  const std::byte* data_ = nullptr;  // null: more than one slice, contiguous only through the handle
  std::size_t len_ = 0;
  bool shm_ = false;
  bool attachment_ = false;
};

// A received sample in one allocation, read out of its handle in one call on Zenoh's thread. When
// all its bytes fit in the sample, the handle goes at once: Zenoh's sample, and the receive buffer
// its bytes lie in, are released there and then rather than by whichever thread drops the sample.
class NativeSample final : public Sample, public std::enable_shared_from_this<NativeSample> {
 public:
  explicit NativeSample(SampleHandle handle);
  NativeSample(const NativeSample&) = delete;
  NativeSample& operator=(const NativeSample&) = delete;
  std::string key_expr() const override { return std::string(key_); }
  SampleKind kind() const override { return kind_; }
  Encoding encoding() const override { return Encoding(std::string(encoding_)); }
  bool has_encoding(const Encoding& expected) const override { return encoding_ == expected.to_string(); }
  ZBytesPtr payload() const override { return ZBytesPtr(shared_from_this(), &payload_); }
  ZBytesPtr attachment() const override {
    return has_attachment_ ? ZBytesPtr(shared_from_this(), &attachment_) : nullptr;
  }

 private:
  friend class SampleBytes;
  static constexpr std::size_t kInline = 256;
  // Copies the bytes into the sample when they fit and lie outside shared memory.
  bool copy_in(SampleBytes& bytes) noexcept;
  std::string_view keep(vz_text text, std::string& spilled);

  SampleHandle handle_;  // null once every byte was copied out
  std::string_view key_;
  std::string_view encoding_;
  std::string spilled_key_;
  std::string spilled_encoding_;
  SampleBytes payload_;
  SampleBytes attachment_;
  SampleKind kind_ = SampleKind::put;
  bool has_attachment_ = false;
  std::size_t used_ = 0;
  std::byte inline_[kInline];
};

// A received sample in a recycled allocation (see bytes.cpp).
SamplePtr make_sample(SampleHandle handle);

// A reply read out of its handle at once, on the thread that received it.
ReplyPtr make_reply(ReplyHandle handle);

// A query as the queryable received it; owns the vz_query until dropped.
class NativeQuery final : public Query {
 public:
  // Takes the handle once it is made; until then (and when making it fails) `handle` keeps it.
  explicit NativeQuery(QueryHandle&& handle);
  ~NativeQuery() override;
  std::string key_expr() const override;
  std::optional<Encoding> encoding() const override;
  ZBytesPtr payload() const override;
  ZBytesPtr attachment() const override;
  void reply(const std::string& key_expr, const IntoZBytes& payload, const ReplyOptions& options) override;
  void reply_err(const IntoZBytes& payload, const ReplyErrOptions& options) override;
  void drop() override;

 private:
  // The handle, under a shared lock; ZError once dropped.
  std::shared_lock<std::shared_mutex> held() const;
  mutable std::shared_mutex mutex_;
  vz_query* handle_;
  ZBytesPtr payload_;
  ZBytesPtr attachment_;
};

// ---- shared memory and tokens ----

// A buffer of the native provider, handed to the library once.
class NativeShmMut final : public ShmMut {
 public:
  explicit NativeShmMut(vz_shm_mut* handle) noexcept;
  ~NativeShmMut() override;
  std::size_t len() const override { return len_; }
  void write(const MediaBufferPtr& source) override;
  std::uint8_t* data() noexcept override;
  ZBytesPtr share() override;
  // The handle for sending (null when it was sent already); the buffer is empty afterwards.
  vz_shm_mut* take() noexcept;

 private:
  std::mutex mutex_;
  vz_shm_mut* handle_;
  const std::size_t len_;
};

class NativeCancellationToken final : public CancellationToken {
 public:
  NativeCancellationToken();
  ~NativeCancellationToken() override { vz_cancellation_token_drop(handle_); }
  void cancel() override { check(vz_cancellation_token_cancel(handle_)); }
  bool is_cancelled() const override { return vz_cancellation_token_is_cancelled(handle_); }
  const vz_cancellation_token* handle() const noexcept { return handle_; }

 private:
  vz_cancellation_token* handle_;
};

// ---- sessions and what is declared on them ----

// One declared entity as the session keeps it: declared until undeclared or until the session
// closes, whether or not the engine still holds a handle.
class Entity {
 public:
  virtual ~Entity() = default;
  // Undeclares it as the session closes, whatever the outcome.
  virtual void undeclare_quietly() noexcept = 0;
};

class SessionCore {
 public:
  explicit SessionCore(vz_session* handle) noexcept : handle_(handle) {}
  ~SessionCore() { vz_session_drop(handle_); }

  // The handle for one call, valid while the Use lives; ZError "session closed" once closed. Close
  // waits for the calls under way, then lets go of the session, so that Zenoh frees all it holds
  // (its shared-memory segments included) even while handles of the engine live on.
  class Use {
   public:
    explicit Use(const SessionCore& core);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    const vz_session* handle() const noexcept { return handle_; }

   private:
    const SessionCore& core_;
    const vz_session* handle_;
  };
  void close();
  bool closed() const;

  // Keeps `entity` (and its channel, closed with the session) until forget or close.
  void keep(const std::shared_ptr<Entity>& entity, std::shared_ptr<Closable> channel);
  void forget(const Entity* entity) noexcept;

 private:
  struct Kept {
    std::shared_ptr<Entity> entity;
    std::shared_ptr<Closable> channel;
  };
  vz_session* handle_;
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  mutable int users_ = 0;
  bool closed_ = false;
  std::unordered_map<const Entity*, Kept> declared_;
};

}  // namespace vorn::zenoh::native::detail
