// The engine's Zenoh interface over the kit's own Zenoh, between two real sessions on loopback:
// one listens on a free port of 127.0.0.1, the other connects; no scouting, shared memory on.
#include "vorn/zenoh_native.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "vorn/zenoh.hpp"

namespace {

using namespace std::chrono_literals;
namespace z = vorn::zenoh;
namespace native = vorn::zenoh::native;
using vorn::ByteView;
using vorn::MediaBuffer;
using vorn::test::free_port;

// ---- sessions ----

std::string config(int port, bool listens) {
  const std::string endpoint = "['tcp/127.0.0.1:" + std::to_string(port) + "']";
  // Both ends are peers and differ only in who listens. The connecting end sets an empty listen
  // list, so it opens no port of its own, and with scouting off the one endpoint is all that joins
  // the two.
  return std::string("{mode: 'peer', ") +
         (listens ? "listen: {endpoints: " + endpoint + "}, "
                  : "listen: {endpoints: []}, connect: {endpoints: " + endpoint + "}, ") +
         "scouting: {multicast: {enabled: false}, gossip: {enabled: false}}, "
         // Only what is sent in shared memory arrives there: no implicit copy of large payloads.
         "transport: {shared_memory: {enabled: true, transport_optimization: {enabled: false}}}}";
}

// Members are destroyed in reverse order, so dropping a Pair lets go of the connector before the
// listener.
struct Pair {
  native::NativeSessionPtr listener;   // "b": declares what is served and subscribed
  native::NativeSessionPtr connector;  // "a": sends
};

// The listener has to open first: the connector's only endpoint is the port that the listener
// binds.
Pair open_pair() {
  const int port = free_port();
  Pair pair;
  pair.listener = native::open_session(config(port, true));
  pair.connector = native::open_session(config(port, false));
  return pair;
}

// ---- waiting, bounded ----

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 3s) {
  // The limit is checked only after a failed attempt, so done runs at least once, and the wait can
  // overrun by one call of done and one pause. The steady clock keeps changes of the system time
  // out of it.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// An item leaves both flags false. A null item comes with the flag that says why, so a test can
// tell a channel that ended from one that is merely silent.
template <class T>
struct Received {
  std::shared_ptr<T> item;
  bool closed = false;     // recv failed with ZError
  bool timed_out = false;  // recv still waits (its thread is left behind)
};

// recv on a thread of its own, waited for at most `limit`.
template <class T>
Received<T> recv_within(const z::HandlerPtr<T>& handler, std::chrono::milliseconds limit = 3s) {
  // The promise is shared with the thread because that thread may outlive this call: after a
  // time-out it still needs somewhere to put its result. A future taken from a promise does not
  // block when destroyed, as one from std::async would.
  auto promise = std::make_shared<std::promise<Received<T>>>();
  auto future = promise->get_future();
  // The handler is captured by value, which keeps it alive for a thread left behind. Only ZError
  // is turned into a result; any other exception would leave the thread's function and end the
  // process.
  std::thread([handler, promise] {
    try {
      promise->set_value(Received<T>{handler->recv()});
    } catch (const z::ZError&) {
      promise->set_value(Received<T>{nullptr, true});
    }
  }).detach();
  // After a time-out the thread is still inside recv and can take the next item to arrive, so a
  // test that goes on receiving from the same handler competes with it.
  if (future.wait_for(limit) != std::future_status::ready) return Received<T>{nullptr, false, true};
  return future.get();
}

// Null gets a text of its own, so the tests can tell an absent attachment from an empty one.
std::string text(const z::ZBytesPtr& bytes) { return bytes ? std::string(bytes->to_bytes().chars()) : "<null>"; }

// next_sample skips whatever has this text, so no test may use it as a payload it wants to see.
const std::string kProbe = "probe";

// Puts probes until the subscriber behind `ring` receives one (declarations travel on their own).
void await_route(const z::PublisherPtr& publisher, const z::HandlerPtr<const z::Sample>& ring) {
  // Each round empties the ring, but a probe still on its way can arrive after this returns, which
  // is why the tests read on with next_sample. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  ASSERT_TRUE(eventually([&] {
    publisher->put(std::string(kProbe));
    std::this_thread::sleep_for(5ms);
    bool seen = false;
    while (auto sample = ring->try_recv()) seen = true;
    return seen;
  }));
}

// The next sample that is no probe.
z::SamplePtr next_sample(const z::HandlerPtr<const z::Sample>& ring) {
  // The limit of recv_within applies to each receive anew, so skipped probes prolong the wait.
  // Null means the ring closed or stayed silent for one whole limit.
  for (;;) {
    auto got = recv_within(ring);
    if (!got.item) return nullptr;
    if (text(got.item->payload()) != kProbe) return got.item;
  }
}

// A get sent before the session knows of the queryable would end without replies. The temporary
// querier shows when that knowledge has arrived, and is gone again before the test sends its own
// queries.
void await_matching(const z::SessionPtr& session, const std::string& key) {
  auto querier = session->declare_querier(key);
  ASSERT_TRUE(eventually([&] { return querier->matching_status().matching; }));
  querier->undeclare();
}

// One pair of sessions serves every test of the suite, so a test must neither close them nor use a
// key outside its own: what is left declared on a shared key would reach the next test.
class NativeZenoh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pair_ = new Pair(open_pair()); }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }

  // A key of this test's own.
  static std::string key(const std::string& name) {
    // In the test FullRingDropsItsOldest, key("k") is "vorn/test/FullRingDropsItsOldest/k". It
    // works only while a test runs, since current_test_info() is null in the suite's set-up and
    // tear-down.
    return std::string("vorn/test/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/" + name;
  }

  const native::NativeSessionPtr& a() { return pair_->connector; }
  const native::NativeSessionPtr& b() { return pair_->listener; }

  static Pair* pair_;
};
Pair* NativeZenoh::pair_ = nullptr;

// ---- sessions ----

TEST(NativeSession, OpensClosesAndRefusesWhatIsNoConfiguration) {
  auto session = native::open_session("{mode: 'peer', listen: {endpoints: []}, scouting: {multicast: {enabled: false}}}");
  EXPECT_TRUE(native::is_native(*session));
  EXPECT_FALSE(session->zid().empty());
  EXPECT_FALSE(session->is_closed());
  EXPECT_EQ(session->library(), native::library());
  session->close();
  // The second close must pass without an error: closing is idempotent.
  session->close();
  EXPECT_TRUE(session->is_closed());
  // Written out instead of EXPECT_THROW because the message is compared too.
  try {
    session->declare_publisher("k");
    ADD_FAILURE() << "declared on a closed session";
  } catch (const z::ZError& e) {
    EXPECT_EQ(e.message(), "session closed");
  }
  // The closing brace is missing, so the text does not even parse as JSON5.
  EXPECT_THROW(native::open_session("{mode: 'no such mode'"), z::ZError);
}

// What the library refuses reads without the places in its sources, whichever call refused it.
TEST(NativeSession, LibraryErrorsNameNoSourceFiles) {
  // This session keeps the port occupied for the "already in use" case and is also the one on
  // which the bad keys are declared. The lambdas below hold it by reference, so it has to stay
  // until the loop is done.
  const int port = vorn::test::free_port();
  auto listening = native::open_session(config(port, true));
  const std::string busy = "tcp/127.0.0.1:" + std::to_string(port);
  auto listen_on = [](const std::string& endpoint) {
    return "{mode: 'peer', listen: {endpoints: ['" + endpoint + "']}, scouting: {multicast: {enabled: false}}}";
  };
  // Each call is paired with the exact message expected. An empty text means the wording is left
  // open and only the two general checks apply: not empty, and no source place. Error number 98 is
  // Linux's for an address in use.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { native::open_session(listen_on(busy)); },
       "Can not create a new TCP listener bound to " + busy + ": [127.0.0.1:" + std::to_string(port) +
           ": Address already in use (os error 98)]"},
      {[&] { native::open_session(listen_on("nowhere/127.0.0.1:1")); }, "Unicast not supported for nowhere protocol"},
      {[&] { native::open_session(listen_on("not an endpoint")); }, ""},
      {[&] { listening->declare_publisher("a//b", {}); }, ""},
      {[&] { listening->declare_subscriber("/a", [](const z::SamplePtr&) {}); }, ""},
  };
  for (const auto& [call, expected] : cases) {
    try {
      call();
      ADD_FAILURE() << "not refused: " << expected;
    } catch (const z::ZError& e) {
      // A place in a Rust source reads like "name.rs:120", so the extension with its colon is
      // enough to find one.
      EXPECT_EQ(e.message().find(".rs:"), std::string::npos) << e.message();
      EXPECT_FALSE(e.message().empty());
      if (!expected.empty()) {
        EXPECT_EQ(e.message(), expected);
      }
    }
  }
  listening->close();
}

// ---- publishers and subscribers ----

TEST_F(NativeZenoh, RingSubscriberReceivesPayloadEncodingAndAttachment) {
  auto ring = b()->declare_subscriber(key("k"), z::RingChannel{8});
  // The encoding given here is the default for puts that name none. With block, a put waits under
  // congestion where it could otherwise be dropped.
  auto publisher = a()->declare_publisher(key("k"), {z::Encoding("text/plain;charset=utf-8"), z::CongestionControl::block});
  await_route(publisher, ring->handler());

  // Three cases in a row: "one" takes the publisher's encoding and brings an attachment, "two"
  // overrides the encoding and has no attachment, and the last is empty yet must still arrive as a
  // sample.
  publisher->put(std::string("one"), {std::nullopt, z::IntoZBytes(std::string("meta"))});
  publisher->put(std::string("two"), {z::Encoding::application_protobuf(), std::nullopt});
  publisher->put(std::string());

  auto one = next_sample(ring->handler());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->key_expr(), key("k"));
  EXPECT_EQ(one->kind(), z::SampleKind::put);
  EXPECT_EQ(one->encoding().to_string(), "text/plain;charset=utf-8");
  EXPECT_EQ(text(one->payload()), "one");
  EXPECT_FALSE(one->payload()->is_shm());
  EXPECT_EQ(text(one->attachment()), "meta");
  auto two = next_sample(ring->handler());
  ASSERT_TRUE(two);
  EXPECT_EQ(two->encoding(), z::Encoding::application_protobuf());
  EXPECT_EQ(text(two->payload()), "two");
  EXPECT_EQ(two->attachment(), nullptr);
  auto empty = next_sample(ring->handler());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload()->size(), 0u);
  // Nothing may follow the three samples, which rules out duplicates.
  EXPECT_EQ(ring->handler()->try_recv(), nullptr);
  ring->undeclare();
  publisher->undeclare();
}

TEST_F(NativeZenoh, CallbackSubscriberRunsOnZenohsThreadAndAThrowGoesNowhere) {
  // The callback runs on another thread, so seen is touched only under the mutex. Both are
  // declared before the subscriber and so are destroyed after it.
  std::mutex mutex;
  std::vector<std::string> seen;
  auto subscriber = b()->declare_subscriber(key("k"), [&](const z::SamplePtr& sample) {
    std::lock_guard lock(mutex);
    seen.push_back(text(sample->payload()) + "|" + text(sample->attachment()));
    // Thrown after the sample is recorded: the later entries then prove that samples keep arriving
    // although each call before them failed. Unwinding releases the lock.
    throw std::runtime_error("the engine's callback failed");
  });
  EXPECT_EQ(subscriber->handler(), nullptr);
  auto publisher = a()->declare_publisher(key("k"));
  // Takes the lock itself, and std::mutex is not recursive, so it must not be called with the
  // mutex held.
  const auto count = [&](const std::string& entry) {
    std::lock_guard lock(mutex);
    return std::count(seen.begin(), seen.end(), entry);
  };
  // There is no ring for await_route to read, so the probing is done here against the recorded
  // entries; a probe without attachment is stored as "probe|<null>".
  ASSERT_TRUE(eventually([&] {
    publisher->put(std::string(kProbe));
    std::this_thread::sleep_for(5ms);
    return count(kProbe + "|<null>") > 0;
  }));
  publisher->put(std::string("x"), {std::nullopt, z::IntoZBytes(std::string("a1"))});
  publisher->put(std::string("y"), {std::nullopt, z::IntoZBytes(std::string("a2"))});
  // Exactly one of each: a callback that throws must not have its sample delivered again.
  EXPECT_TRUE(eventually([&] { return count("x|a1") == 1 && count("y|a2") == 1; }));
  subscriber->undeclare();
  // Counted only after undeclare has returned. From then on the number may not change, and the put
  // and pause below give a stray delivery the chance to show.
  const std::size_t before = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  }();
  publisher->put(std::string("after"));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), before);
}

TEST_F(NativeZenoh, FullRingDropsItsOldest) {
  // Puts to a subscriber of the same session are delivered before put returns.
  auto ring = b()->declare_subscriber(key("k"), z::RingChannel{3});
  auto publisher = b()->declare_publisher(key("k"));
  // 1, 2 and 3 fill the ring; 4 pushes out 1, 5 pushes out 2 and 6 pushes out 3. What stays is 4,
  // 5, 6, read oldest first.
  for (int i = 1; i <= 6; ++i) publisher->put(std::to_string(i));
  std::vector<std::string> got;
  while (auto sample = ring->handler()->try_recv()) got.push_back(text(sample->payload()));
  EXPECT_EQ(got, (std::vector<std::string>{"4", "5", "6"}));
  ring->undeclare();
  publisher->undeclare();
}

// What each kind of payload becomes on the way out, and that lent storage is let go of.
TEST_F(NativeZenoh, EveryKindOfPayloadArrivesAndLentStorageIsReleased) {
  // An implementation of the interface that is not the library's own, so put can get at its
  // content only through these virtual calls. The size 7 is the length of "foreign".
  struct ForeignBytes final : z::ZBytes {
    std::size_t size() const override { return 7; }
    bool is_shm() const override { return false; }
    ByteView to_bytes() const override { return vorn::own_bytes("foreign"); }
  };
  // With lends set to false, data() returns null, which is also how a native buffer looks once it
  // has been sent.
  struct ForeignShm final : z::ShmMut {
    std::string content = "foreign shm";
    bool lends = true;
    std::size_t len() const override { return content.size(); }
    void write(const vorn::MediaBufferPtr&) override {}
    std::uint8_t* data() noexcept override { return lends ? reinterpret_cast<std::uint8_t*>(content.data()) : nullptr; }
  };

  auto ring = b()->declare_subscriber(key("k"), z::RingChannel{16});
  auto publisher = a()->declare_publisher(key("k"));
  await_route(publisher, ring->handler());

  // The flag is shared, not a local taken by reference, because the deleter may run on another
  // thread and later than this scope.
  auto released = std::make_shared<std::atomic<bool>>(false);
  {
    auto* storage = new std::string("lent view");
    vorn::Owner owner(storage, [released](const std::string* s) {
      delete s;
      released->store(true);
    });
    // The temporary view and then owner go out of scope right after this, so any reference that
    // still delays the deleter is one taken by put.
    publisher->put(ByteView{reinterpret_cast<const std::byte*>(storage->data()), storage->size(), owner});
  }
  // A null owner promises nothing about how long the storage lives. The subtraction leaves out the
  // terminating zero: 12 bytes of array, 11 of text.
  static const char kStatic[] = "copied view";
  publisher->put(ByteView{reinterpret_cast<const std::byte*>(kStatic), sizeof kStatic - 1, nullptr});
  publisher->put(MediaBuffer::over(vorn::own_bytes("contiguous media")));
  // Storage of 11 bytes filled in two pieces, 5 for "parts" and 6 for " media"; the receiver must
  // see them joined.
  publisher->put(MediaBuffer::from_storage(
      11,
      [](std::span<std::byte> out) {
        std::memcpy(out.data(), "parts", 5);
        std::memcpy(out.data() + 5, " media", 6);
      },
      nullptr));
  publisher->put(z::ZBytesPtr(std::make_shared<ForeignBytes>()));
  auto foreign_shm = std::make_shared<ForeignShm>();
  publisher->put(z::ShmMutPtr(foreign_shm));
  // The same buffer now has no memory to give, so put must throw and send nothing. Six samples are
  // therefore expected from seven puts.
  foreign_shm->lends = false;
  EXPECT_THROW(publisher->put(z::ShmMutPtr(foreign_shm)), z::ZError);

  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) {
    auto sample = next_sample(ring->handler());
    ASSERT_TRUE(sample);
    got.push_back(text(sample->payload()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"lent view", "copied view", "contiguous media", "parts media", "foreign",
                                           "foreign shm"}));
  // Polled because the release need not have happened by the time the sample arrives.
  EXPECT_TRUE(eventually([&] { return released->load(); }));
  ring->undeclare();
  publisher->undeclare();
}

// Small bytes are copied into the sample and large ones stay in Zenoh's storage (a payload beyond one
// batch arrives in several slices): every size arrives whole, its view holds still, the bytes
// outlive the sample, and both kinds travel on as the library's own bytes.
TEST_F(NativeZenoh, BytesOfEverySizeArriveWholeOutliveTheSampleAndTravelOn) {
  // One chunk of 300 characters, so a long key expression has to survive the trip as well as long
  // payloads.
  const std::string long_key = key(std::string(300, 'k'));
  auto ring = b()->declare_subscriber(long_key, z::RingChannel{4});
  auto publisher = a()->declare_publisher(long_key, {std::nullopt, z::CongestionControl::block});
  auto again = b()->declare_subscriber(key("again"), z::RingChannel{4});
  auto forward = b()->declare_publisher(key("again"));
  await_route(publisher, ring->handler());
  await_route(forward, again->handler());
  // The pattern repeats every 251 bytes, since 7 and 251 share no factor. With salt 'p' (112) it
  // starts 112, 119, 126 and wraps at index 20 to 1. A piece displaced by 4096 bytes would be 80
  // places off in the pattern and so would not match. Different salts keep payload and attachment
  // apart.
  const auto pattern = [](std::size_t size, char salt) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + salt) % 251);
    return bytes;
  };
  // Payload size, then attachment size; 0 stands for no attachment at all.
  const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
      {1, 0}, {100, 100}, {200, 50}, {257, 1}, {4096, 300}, {300000, 70000}};
  for (const auto& [payload_size, attachment_size] : sizes) {
    SCOPED_TRACE(std::to_string(payload_size) + "+" + std::to_string(attachment_size));
    const std::string payload = pattern(payload_size, 'p');
    const std::string attachment = pattern(attachment_size, 'a');
    // Left empty for size 0, so that the receiver must report a null attachment and not one of
    // zero length.
    std::optional<z::IntoZBytes> extra;
    if (attachment_size) extra.emplace(attachment);
    publisher->put(payload, {z::Encoding("text/plain;" + std::string(40, 'e')), extra});
    // Declared outside the block so that the sample is gone when they are read: the bytes have to
    // keep their own storage alive.
    z::ZBytesPtr body, meta;
    {
      auto sample = next_sample(ring->handler());
      ASSERT_TRUE(sample);
      EXPECT_EQ(sample->key_expr(), long_key);
      EXPECT_EQ(sample->encoding().to_string(), "text/plain;" + std::string(40, 'e'));
      body = sample->payload();
      meta = sample->attachment();
    }
    ASSERT_EQ(meta != nullptr, attachment_size != 0);
    EXPECT_EQ(body->size(), payload_size);
    EXPECT_EQ(text(body), payload);
    // Two calls must give one address: the view is not built anew each time, even for a payload
    // that arrived in several slices.
    EXPECT_EQ(body->to_bytes().data, body->to_bytes().data);
    if (meta) {
      EXPECT_EQ(text(meta), attachment);
    }

    forward->put(body, {std::nullopt, meta ? std::optional<z::IntoZBytes>(meta) : std::nullopt});
    // No need to skip probes here: forward and again belong to the same session, where puts are
    // delivered before they return, so await_route has drained them all.
    auto resent = recv_within(again->handler());
    ASSERT_TRUE(resent.item);
    EXPECT_EQ(text(resent.item->payload()), payload);
    EXPECT_EQ(text(resent.item->attachment()), meta ? attachment : "<null>");
  }
  for (const auto& entity : {ring, again}) entity->undeclare();
  publisher->undeclare();
  forward->undeclare();
}

// ---- shared memory ----

TEST_F(NativeZenoh, SharedMemoryTravelsAndIsReadInPlace) {
  auto provider = a()->library()->default_shm_provider(1 << 20);
  auto buffer = provider->alloc(4096, z::AllocPolicy::garbage_collect);
  // The provider may hand out more than was asked for, so what follows goes by len() and not by
  // 4096.
  ASSERT_GE(buffer->len(), 4096u);
  std::uint8_t* data = buffer->data();
  ASSERT_NE(data, nullptr);
  // Filled before the put, while the buffer is still writable. The remainder of 251 is out of step
  // with powers of two: index 256 holds 5, not 0.
  for (std::size_t i = 0; i < buffer->len(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);

  auto ring = b()->declare_subscriber(key("k"), z::RingChannel{4});
  auto publisher = a()->declare_publisher(key("k"));
  await_route(publisher, ring->handler());
  publisher->put(buffer);
  EXPECT_EQ(buffer->data(), nullptr);  // sent: no longer writable
  // Sending spends the buffer, so a second put and a write are both refused.
  EXPECT_THROW(publisher->put(buffer), z::ZError);
  EXPECT_THROW(buffer->write(MediaBuffer::over(vorn::own_bytes("late"))), z::ZError);

  auto sample = next_sample(ring->handler());
  ASSERT_TRUE(sample);
  const z::ZBytesPtr payload = sample->payload();
  // The configuration turns off the implicit copy into shared memory, so a true here can only come
  // from the buffer itself having been sent in it.
  EXPECT_TRUE(payload->is_shm());
  const ByteView first = payload->to_bytes();
  const ByteView second = payload->to_bytes();
  EXPECT_EQ(first.data, second.data);  // lent, not copied
  ASSERT_EQ(first.size, buffer->len());
  // Collected in one flag so that damage gives one failure and not thousands.
  bool intact = true;
  for (std::size_t i = 0; i < first.size; ++i)
    intact = intact && std::to_integer<int>(first.data[i]) == static_cast<int>(i % 251);
  EXPECT_TRUE(intact);

  // Resent as the library's own bytes: the same segment, again without a copy.
  auto local = b()->declare_subscriber(key("again"), z::RingChannel{1});
  auto forward = b()->declare_publisher(key("again"));
  forward->put(payload);
  // try_recv needs no waiting: publisher and subscriber are on the same session, so the sample is
  // there when put returns.
  auto again = local->handler()->try_recv();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->payload()->is_shm());
  EXPECT_EQ(again->payload()->to_bytes().data, first.data);

  // Written through write: the one copy into shared memory; a longer source is refused.
  auto small = provider->alloc(8, z::AllocPolicy::just_alloc);
  // One byte more than len(), not 9 bytes, because the buffer may be larger than the 8 asked for.
  EXPECT_THROW(small->write(MediaBuffer::over(vorn::own_bytes(std::string(small->len() + 1, 'x')))), z::ZError);
  small->write(MediaBuffer::over(vorn::own_bytes("written")));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(small->data()), 7), "written");
  // 1 GiB from a provider of 1 MiB, 1024 times its size, so no amount of free memory in it could
  // satisfy the request.
  EXPECT_THROW(provider->alloc(std::size_t{1} << 30, z::AllocPolicy::just_alloc), z::ZError);
  provider->garbage_collect();
  provider->defragment();

  for (const auto& entity : {ring, local}) entity->undeclare();
  publisher->undeclare();
  forward->undeclare();
}

TEST_F(NativeZenoh, ASharedBufferGoesOutAsItIsAsOftenAsItIsSent) {
  auto provider = a()->library()->default_shm_provider(1 << 20);
  auto buffer = provider->alloc(64, z::AllocPolicy::garbage_collect);
  std::uint8_t* data = buffer->data();
  ASSERT_NE(data, nullptr);
  // share moves the memory from the buffer, which can be sent once, into bytes, which can be sent
  // repeatedly.
  z::ZBytesPtr shared = buffer->share();
  ASSERT_TRUE(shared);
  EXPECT_EQ(buffer->data(), nullptr);  // spent: the bytes hold the memory now
  EXPECT_THROW(buffer->share(), z::ZError);
  EXPECT_TRUE(shared->is_shm());
  EXPECT_EQ(shared->to_bytes().data, reinterpret_cast<const std::byte*>(data));
  // The raw pointer taken before share stays usable because shared now holds the same memory. The
  // text is 21 bytes long.
  std::memcpy(data, "written after sharing", 21);  // still its holder's to fill before it is sent

  auto ring = b()->declare_subscriber(key("k"), z::RingChannel{4});
  auto publisher = a()->declare_publisher(key("k"));
  await_route(publisher, ring->handler());
  // The second round shows that a put does not spend shared bytes. Only the first 21 bytes are
  // compared, as the rest of the buffer was not filled.
  for (int round = 0; round < 2; ++round) {
    publisher->put(shared);
    auto sample = next_sample(ring->handler());
    ASSERT_TRUE(sample);
    const z::ZBytesPtr payload = sample->payload();
    EXPECT_TRUE(payload->is_shm());
    EXPECT_EQ(std::string(payload->to_bytes().chars().substr(0, 21)), "written after sharing");
  }
  ring->undeclare();
  publisher->undeclare();
}

// Any thread may send: one buffer goes out once, and puts racing an undeclare either go out or fail.
TEST_F(NativeZenoh, ConcurrentSendsAreSafe) {
  auto provider = a()->library()->default_shm_provider(1 << 16);
  auto buffer = provider->alloc(64, z::AllocPolicy::just_alloc);
  auto publisher = a()->declare_publisher(key("k"));
  // tried counts the threads that are through with the one buffer, however it ended for them.
  std::atomic<int> sent{0}, refused{0}, tried{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      try {
        // Four threads race for a buffer that can be sent once: one must win and the other three
        // must get ZError.
        publisher->put(buffer);
        ++sent;
      } catch (const z::ZError&) {
        ++refused;
      }
      // Counted on both outcomes and before the ordinary sends. The undeclare waits for all four,
      // since an earlier one could refuse the buffer to every thread and leave sent at 0.
      ++tried;
      // 4 times 200 sends give the undeclare something to race with. A refusal is as good as a
      // success here, so ZError is swallowed.
      for (int j = 0; j < 200; ++j) {
        try {
          publisher->put(std::string("x"));
        } catch (const z::ZError&) {
        }
      }
    });
  }
  // Undeclared while the ordinary sends go on, once every thread has tried the one buffer.
  while (tried.load() < 4) std::this_thread::sleep_for(1ms);
  publisher->undeclare();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_THROW(publisher->put(std::string("x")), z::ZError);
}

// ---- queries ----

TEST_F(NativeZenoh, GetCarriesItsPartsAndReceivesRepliesAndAnErrorReply) {
  std::mutex mutex;
  std::vector<std::string> served;
  std::atomic<int> ends{0};
  // The wildcard serves all four keys asked for below: x, y, t and z. A null query marks the
  // queryable's end.
  auto queryable = b()->declare_queryable(key("**"), [&](const z::QueryPtr& query) {
    if (!query) {
      ++ends;  // the queryable's end
      return;
    }
    {
      // The lock is held only for this entry: the callback takes the same mutex again further
      // down, and locking it twice in one thread would hang.
      std::lock_guard lock(mutex);
      served.push_back(query->key_expr() + "|" + (query->encoding() ? query->encoding()->to_string() : "none") + "|" +
                       text(query->payload()) + "|" + text(query->attachment()));
    }
    // Leaves before drop is reached, so only the unwinding lets go of the query. Its entry in
    // served has been made by then.
    if (text(query->payload()) == "throw") throw std::runtime_error("the engine's callback failed");
    if (text(query->payload()) == "fail") {
      query->reply_err(std::string("refused"), {z::Encoding::text_plain()});
    } else {
      // Replies go to keys that the query's key intersects.
      query->reply(query->key_expr(), std::string("r1"), {z::Encoding("text/x"), z::IntoZBytes(std::string("ra"))});
      // Sent without options, so it must arrive with the encoding "zenoh/bytes" and no attachment.
      query->reply(query->key_expr(), std::string("r2"));
    }
    query->drop();
    // A dropped query must refuse reads and replies. A callback cannot fail the test by throwing,
    // so a call that wrongly succeeds leaves an extra entry in served, and the count of 4 at the
    // end no longer holds.
    std::lock_guard lock(mutex);
    try {
      query->key_expr();
      served.push_back("read after drop");
    } catch (const z::ZError&) {
    }
    try {
      query->reply(key("x"), std::string("late"));
      served.push_back("replied after drop");
    } catch (const z::ZError&) {
    }
    query->drop();
  });
  EXPECT_EQ(queryable->handler(), nullptr);
  await_matching(a(), key("x"));

  z::GetOptions options;
  options.payload = z::IntoZBytes(std::string("ask"));
  options.encoding = z::Encoding::application_protobuf();
  options.attachment = z::IntoZBytes(std::string("qa"));
  // Both replies use the same key; without consolidation each of them is delivered.
  options.consolidation = z::ConsolidationMode::none;
  options.target = z::QueryTarget::all;
  options.timeout_s = 3.0;
  auto replies = a()->get(key("x"), z::FifoChannel{4}, options);
  std::vector<std::string> got;
  // The channel closes when the query ends, which is the way out of the loop. The check for a
  // time-out stops the test where it would otherwise wait again and again.
  for (;;) {
    auto reply = recv_within(replies);
    ASSERT_FALSE(reply.timed_out);
    if (reply.closed) break;
    ASSERT_TRUE(reply.item->ok());
    EXPECT_EQ(reply.item->err(), nullptr);
    const auto& sample = reply.item->ok();
    got.push_back(sample->key_expr() + "|" + sample->encoding().to_string() + "|" + text(sample->payload()) + "|" +
                  text(sample->attachment()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{key("x") + "|text/x|r1|ra", key("x") + "|zenoh/bytes|r2|<null>"}));

  z::GetOptions failing;
  failing.payload = z::IntoZBytes(std::string("fail"));
  failing.timeout_s = 3.0;
  auto refused = a()->get(key("y"), z::FifoChannel{1}, failing);
  auto reply = recv_within(refused);
  ASSERT_TRUE(reply.item);
  ASSERT_TRUE(reply.item->err());
  EXPECT_EQ(reply.item->ok(), nullptr);
  EXPECT_EQ(text(reply.item->err()->payload()), "refused");
  EXPECT_EQ(reply.item->err()->encoding(), z::Encoding::text_plain());
  // An error sent by the queryable names its replier, unlike the one that Zenoh makes itself when
  // a query times out.
  EXPECT_TRUE(reply.item->err()->has_replier());
  EXPECT_TRUE(recv_within(refused).closed);

  // A callback that throws lets go of its query: the query ends without a reply.
  z::GetOptions throwing;
  throwing.payload = z::IntoZBytes(std::string("throw"));
  throwing.timeout_s = 3.0;
  // The limit of 1 s is shorter than the query's 3 s, so the end seen here comes from the released
  // query and not from its time-out.
  EXPECT_TRUE(recv_within(a()->get(key("t"), z::FifoChannel{1}, throwing), 1s).closed);

  // Default options: no payload, encoding or attachment. The callback still replies twice on the
  // one key, but with no consolidation mode named a single answer is expected before the end.
  auto bare = a()->get(key("z"), z::FifoChannel{1}, {});
  auto answer = recv_within(bare);
  ASSERT_TRUE(answer.item);
  EXPECT_TRUE(recv_within(bare).closed);
  std::lock_guard lock(mutex);
  // One entry for each get, in order: "ask", "fail", "throw" and the bare one.
  ASSERT_EQ(served.size(), 4u);
  EXPECT_EQ(served[0], key("x") + "|application/protobuf|ask|qa");
  EXPECT_EQ(served[3], key("z") + "|none|<null>|<null>");
  // The mutex is still held here. The callback counts the end and returns before it takes that
  // lock, and that order has to stay.
  queryable->undeclare();
  EXPECT_EQ(ends.load(), 1);  // the callback learns of the end, once
}

TEST_F(NativeZenoh, FullQueryQueueAnswersAtOnceWithAnErrorReply) {
  auto queryable = b()->declare_queryable(key("k"), z::FifoChannel{1});
  await_matching(a(), key("k"));
  z::GetOptions options;
  options.timeout_s = 5.0;
  // Nobody reads the queue yet, so this query occupies its only place and the next one finds it
  // full.
  auto waiting = a()->get(key("k"), z::FifoChannel{1}, options);
  const auto sent = std::chrono::steady_clock::now();
  auto refused = a()->get(key("k"), z::FifoChannel{1}, options);
  auto reply = recv_within(refused);
  ASSERT_TRUE(reply.item);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);  // long before the time-out
  ASSERT_TRUE(reply.item->err());
  EXPECT_EQ(text(reply.item->err()->payload()), "query queue is full");
  EXPECT_EQ(reply.item->err()->encoding(), z::Encoding::text_plain());
  EXPECT_TRUE(reply.item->err()->has_replier());
  EXPECT_TRUE(recv_within(refused).closed);

  // The refused query never entered the queue, so the one found here is the first, still open and
  // answerable.
  auto query = queryable->handler()->try_recv();
  ASSERT_TRUE(query);
  query->reply(key("k"), std::string("ok"));
  query->drop();
  auto answer = recv_within(waiting);
  ASSERT_TRUE(answer.item && answer.item->ok());
  EXPECT_EQ(text(answer.item->ok()->payload()), "ok");
  EXPECT_TRUE(recv_within(waiting).closed);
  queryable->undeclare();
}

// Zenoh answers a query that outlives its time-out itself, with one error reply "Timeout" that
// names no replier, then the query ends. Two timers race to make it: the querier's session
// (zenoh/string) and the routing core of the queryable's node (zenoh/bytes, entity id 0, which no
// replier ever has).
TEST_F(NativeZenoh, TimeOutEndsTheQueryWithZenohsOwnReply) {
  auto queryable = b()->declare_queryable(key("k"), z::FifoChannel{4});
  await_matching(a(), key("k"));
  z::GetOptions options;
  options.timeout_s = 0.2;
  auto replies = a()->get(key("k"), z::FifoChannel{1}, options);
  // Holding the query keeps it open past its 0.2 s. Were it dropped, it would end without any
  // reply.
  auto held = recv_within(queryable->handler());  // received, never answered
  ASSERT_TRUE(held.item);
  auto reply = recv_within(replies);
  ASSERT_TRUE(reply.item);
  ASSERT_TRUE(reply.item->err());
  EXPECT_EQ(text(reply.item->err()->payload()), "Timeout");
  const std::string encoding = reply.item->err()->encoding().to_string();
  EXPECT_TRUE(encoding == "zenoh/string" || encoding == "zenoh/bytes") << encoding;
  EXPECT_FALSE(reply.item->err()->has_replier());
  EXPECT_TRUE(recv_within(replies).closed);
  held.item->drop();
  queryable->undeclare();
}

TEST_F(NativeZenoh, TimeOutsOfAnySizeAreTakenAndNaNIsRefused) {
  // Nobody serves the key: the query ends at once whatever its time-out.
  for (double timeout : {0.0, -1.0, 1e-9, 1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(timeout);
    z::GetOptions options;
    // The values cover zero, a negative, one nanosecond, a number far beyond what a 64-bit count
    // of nanoseconds can hold, and infinity; none of them may throw.
    options.timeout_s = timeout;
    auto replies = a()->get(key("nobody"), z::FifoChannel{1}, options);
    auto got = recv_within(replies);
    while (got.item) got = recv_within(replies);  // a zero time-out may answer "Timeout" first
    EXPECT_TRUE(got.closed);
  }
  z::GetOptions nan;
  nan.timeout_s = std::nan("");
  // NaN is refused by get itself, not through the replies.
  EXPECT_THROW(a()->get(key("nobody"), z::FifoChannel{1}, nan), z::ZError);
}

TEST_F(NativeZenoh, CancellationEndsTheQueriesOfItsToken) {
  auto queryable = b()->declare_queryable(key("k"), z::FifoChannel{4});
  await_matching(a(), key("k"));
  auto token = a()->library()->cancellation_token();
  z::GetOptions options;
  // Far longer than the 1 s waited below, and the queryable's side holds the query, so neither a
  // time-out nor a drop can be what ends it.
  options.timeout_s = 30.0;
  options.cancellation_token = token;
  auto replies = a()->get(key("k"), z::FifoChannel{1}, options);
  auto held = recv_within(queryable->handler());
  ASSERT_TRUE(held.item);
  EXPECT_FALSE(token->is_cancelled());
  token->cancel();
  EXPECT_TRUE(token->is_cancelled());
  EXPECT_TRUE(recv_within(replies, 1s).closed);  // ended without a reply
  // A token that is already cancelled ends a new query just as quickly, although the queryable is
  // still there.
  auto later = a()->get(key("k"), z::FifoChannel{1}, options);
  EXPECT_TRUE(recv_within(later, 1s).closed);

  // A token of another implementation cannot be tied to the library's queries, so get must refuse
  // it and not ignore it.
  struct Foreign final : z::CancellationToken {
    void cancel() override {}
    bool is_cancelled() const override { return false; }
  };
  options.cancellation_token = std::make_shared<Foreign>();
  EXPECT_THROW(a()->get(key("k"), z::FifoChannel{1}, options), z::ZError);
  held.item->drop();
  queryable->undeclare();
}

TEST_F(NativeZenoh, QuerierSeesQueryablesComeAndGo) {
  auto querier = a()->declare_querier(key("k"), {z::QueryTarget::all});
  EXPECT_FALSE(querier->matching_status().matching);
  std::mutex mutex;
  std::vector<bool> seen;
  // Records first and throws afterwards. The change to false further down must still arrive, so a
  // throw may not silence the listener.
  auto listener = querier->declare_matching_listener([&](const z::MatchingStatus& status) {
    std::lock_guard lock(mutex);
    seen.push_back(status.matching);
    throw std::runtime_error("thrown into Zenoh's thread");
  });
  // Empty until the listener is first called, and an empty optional equals neither true nor false,
  // so both waits need a real event.
  const auto last = [&]() -> std::optional<bool> {
    std::lock_guard lock(mutex);
    return seen.empty() ? std::nullopt : std::optional<bool>(seen.back());
  };
  auto queryable = b()->declare_queryable(key("k"), z::FifoChannel{1});
  // The status asked for and the status reported to the listener must both have changed.
  EXPECT_TRUE(eventually([&] { return querier->matching_status().matching && last() == true; }));
  queryable->undeclare();
  EXPECT_TRUE(eventually([&] { return !querier->matching_status().matching && last() == false; }));
  listener->undeclare();
  querier->undeclare();
  EXPECT_THROW(querier->matching_status(), z::ZError);
}

// ---- undeclaring and closing ----

TEST_F(NativeZenoh, UndeclaringWakesAReceiverAndLeavesHandlesUsable) {
  auto subscriber = b()->declare_subscriber(key("s"), z::RingChannel{1});
  auto queryable = b()->declare_queryable(key("q"), z::FifoChannel{1});
  auto publisher = b()->declare_publisher(key("s"));
  auto sample_wait = std::async(std::launch::async, [h = subscriber->handler()] { return recv_within(h); });
  auto query_wait = std::async(std::launch::async, [h = queryable->handler()] { return recv_within(h); });
  // Gives both receivers time to be blocked in recv, so that undeclare has someone to wake.
  std::this_thread::sleep_for(50ms);
  subscriber->undeclare();
  queryable->undeclare();
  publisher->undeclare();
  EXPECT_TRUE(sample_wait.get().closed);
  EXPECT_TRUE(query_wait.get().closed);
  // After the end try_recv answers null, where recv throws ZError.
  EXPECT_EQ(subscriber->handler()->try_recv(), nullptr);
  EXPECT_THROW(publisher->put(std::string("x")), z::ZError);
}

// Uses a pair of its own: closing the suite's shared sessions would break the tests that follow.
TEST(NativeSession, ClosingEndsWhatIsDeclaredOnIt) {
  Pair pair = open_pair();
  auto subscriber = pair.listener->declare_subscriber("vorn/test/close/s", z::RingChannel{1});
  auto publisher = pair.listener->declare_publisher("vorn/test/close/s");
  auto queryable = pair.listener->declare_queryable("vorn/test/close/q", z::FifoChannel{1});
  auto querier = pair.connector->declare_querier("vorn/test/close/q");
  ASSERT_TRUE(eventually([&] { return querier->matching_status().matching; }));
  auto waiting = std::async(std::launch::async, [h = subscriber->handler()] { return recv_within(h); });
  std::this_thread::sleep_for(50ms);
  pair.listener->close();
  EXPECT_TRUE(pair.listener->is_closed());
  EXPECT_TRUE(waiting.get().closed);
  // The queryable was not undeclared; closing the session alone must end its queue.
  EXPECT_TRUE(recv_within(queryable->handler()).closed);
  EXPECT_THROW(publisher->put(std::string("x")), z::ZError);
  EXPECT_THROW(pair.listener->get("vorn/test/close/q", z::FifoChannel{1}), z::ZError);
  // The other session learns of the close over the connection, hence the polling.
  EXPECT_TRUE(eventually([&] { return !querier->matching_status().matching; }));
  pair.listener->close();
}

TEST(NativeSession, DroppingTheLastHandleClosesIt) {
  Pair pair = open_pair();
  auto queryable = pair.listener->declare_queryable("vorn/test/drop/q", z::FifoChannel{1});
  auto querier = pair.connector->declare_querier("vorn/test/drop/q");
  ASSERT_TRUE(eventually([&] { return querier->matching_status().matching; }));
  pair.listener.reset();  // the queryable's handle does not keep the session open
  EXPECT_TRUE(eventually([&] { return !querier->matching_status().matching; }));
  EXPECT_TRUE(recv_within(queryable->handler()).closed);
  try {
    // The session is already gone, so undeclare may either pass or throw ZError; both are
    // accepted.
    queryable->undeclare();
  } catch (const z::ZError&) {
  }
}

// ---- the engine's own units over native sessions ----

vorn::Message image_message(std::uint64_t sequence, const std::string& pixels) {
  // The dimensions are the byte count by 1, so a text of any length makes a consistent mono8
  // image.
  auto image = std::make_shared<const vorn::ImageValue>(
      vorn::ImageValue{"mono8", static_cast<std::int64_t>(pixels.size()), 1, MediaBuffer::over(vorn::own_bytes(pixels))});
  // Sequence 3 gives a message with 30 and 3, and the payload repeats the 3 as "n", which ties the
  // content received to the message it came in.
  return vorn::Message{static_cast<std::int64_t>(sequence) * 10, sequence,
                       std::make_shared<const vorn::Payload>(vorn::Payload({{"img", image}, {"n", std::int64_t(sequence)}}))};
}

TEST_F(NativeZenoh, EngineStreamBindingsCarryImagesInEachMode) {
  // The mode's name is part of the key, so messages of one round cannot reach the other.
  for (auto mode : {vorn::TransportMode::zenoh_network, vorn::TransportMode::zenoh_shared_memory}) {
    const std::string k = key(std::string(vorn::to_string(mode)));
    SCOPED_TRACE(k);
    vorn::ZenohStreamOutputBinding output(a(), k, mode, 1 << 20);
    vorn::ZenohPolledInputBinding input(b(), k, mode);
    input.start(vorn::ReceiveBufferPolicy(8, vorn::OverflowPolicy::drop_oldest));
    std::uint64_t sequence = 0;
    std::optional<vorn::Message> got;
    // The engine's counterpart of await_route: small messages go out until one arrives. Each takes
    // a new sequence number, and the last one received stays in got.
    ASSERT_TRUE(eventually([&] {
      output.publish(image_message(++sequence, "warm"));
      std::this_thread::sleep_for(5ms);
      while (auto m = input.try_receive()) got = std::move(m);
      return got.has_value();
    }));
    const std::string pixels(64 * 1024, 'p');
    output.publish(image_message(++sequence, pixels));
    // Late warm-up messages may come first, so it reads on until the last sequence number appears.
    // got already holds a message from the warm-up, so it can be dereferenced even when nothing
    // new has arrived.
    ASSERT_TRUE(eventually([&] {
      auto m = input.try_receive();
      if (m) got = std::move(m);
      return got->sequence == sequence;
    }));
    const auto& image = std::get<vorn::ImagePtr>(*got->payload->find("img"));
    EXPECT_EQ(image->data->to_bytes(), pixels);
    EXPECT_EQ(std::get<std::int64_t>(*got->payload->find("n")), static_cast<std::int64_t>(sequence));
    output.close();
    input.close();
  }
}

TEST_F(NativeZenoh, EngineRequestBindingsAnswerAcrossSessions) {
  const auto net = vorn::TransportMode::zenoh_network;
  const auto shm = vorn::TransportMode::zenoh_shared_memory;
  vorn::ZenohRequestServerDispatcher servers(b(), key("node"), 4);
  auto server = servers.binding("echo", shm, shm, 1 << 20);
  // The request is const, so the reply is a copy of it with one more field. The image goes back
  // with it.
  server->start([](const vorn::PayloadPtr& request) {
    auto reply = std::make_shared<vorn::Payload>(*request);
    reply->set("echoed", true);
    return reply;
  });
  // The binding's name is appended to the dispatcher's key: "echo" under key("node") is served at
  // key("node/echo").
  await_matching(a(), key("node/echo"));
  vorn::ZenohRequestClientBinding client(a(), key("node/echo"), shm, shm, 1 << 20);
  // 4096 bytes for an image of 64 by 64, one byte to a pixel.
  const std::string pixels(4096, 'q');
  auto request = std::make_shared<const vorn::Payload>(vorn::Payload(
      {{"img", std::make_shared<const vorn::ImageValue>(vorn::ImageValue{"mono8", 64, 64, MediaBuffer::over(vorn::own_bytes(pixels))})}}));
  auto reply = client.request(request, 3.0);
  EXPECT_EQ(std::get<vorn::ImagePtr>(*reply->find("img"))->data->to_bytes(), pixels);
  EXPECT_TRUE(std::get<bool>(*reply->find("echoed")));
  vorn::ZenohRequestClientBinding plain(a(), key("node/echo"), net, net);
  // A packed request in ordinary bytes is the shared-memory server's too, and its reply in shared memory
  // the network client's; the plain form is not the server's.
  EXPECT_EQ(std::get<vorn::ImagePtr>(*plain.request(request, 3.0)->find("img"))->data->to_bytes(), pixels);
  // Without an image this client sends the request in its plain form. The server's refusal reaches
  // the caller as ZenohRemoteRequestError.
  auto scalar = std::make_shared<const vorn::Payload>(vorn::Payload({{"n", std::int64_t{1}}}));
  EXPECT_THROW(plain.request(scalar, 3.0), vorn::ZenohRemoteRequestError);
  plain.close();
  client.close();
  server->close();
}

}  // namespace
