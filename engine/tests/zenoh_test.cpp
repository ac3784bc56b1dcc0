/*
 * Exercises the Zenoh transport layer of the port library against a fake Zenoh library, going up
 * from text helpers and the shared-memory pool through wire forms, publishers and subscribers to
 * port bindings, query clients and dispatchers. A test publishes through a binding or puts a
 * hand-made sample into the fake session, then reads the outcome from the receiving side, the
 * fake's counters, the recorded threads or the captured log. The fixture replaces the process-wide
 * log sink, Zenoh library and thread factory for each of its tests and resets them afterwards.
 * Tests with threads mostly order their steps with promises: a receiver reports that it was
 * entered, then blocks until the test releases it.
 */
#include "vorn/zenoh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "vorn/codec.hpp"
#include "vorn/log.hpp"
#include "vorn/port.hpp"
#include "vorn/thread.hpp"
#include "zenoh_fake.hpp"
#include "support.hpp"

namespace {

using vorn::test::eventually;
using vorn::test::expect_error;

using namespace vorn;
using namespace std::chrono_literals;
namespace z = vorn::zenoh;
using vorn::fake::Bytes;
using vorn::fake::FakeSession;

// ---- fixtures ----

// Installs the fake library and a thread factory that records the names of the threads it starts and
// the errors that leave them.
class ZenohTest : public ::testing::Test {
 protected:
  // Wraps the native thread factory. The mutex guards the vectors because the starting thread and
  // the started threads both write to them; fail is atomic because it is read outside the lock.
  struct Recording final : ThreadFactory {
    std::shared_ptr<Thread> start(const ThreadOptions& options, std::function<void()> body) override {
      {
        std::lock_guard lock(mutex);
        names.push_back(options.name);
        daemons.push_back(options.daemon);
      }
      // A refused start has already left its name and daemon flag behind but adds nothing to
      // started, so an index into names matches the same index in started only while no start has
      // failed.
      if (fail) throw RuntimeError("can't start new thread");
      // The wrapper holds a plain pointer to this factory, so the factory has to outlive the
      // threads that it starts.
      auto recorded = [this, body = std::move(body)] {
        try {
          body();
        } catch (...) {
          // The error is noted and then thrown on, so the native thread still meets it as it would
          // without the recorder.
          std::lock_guard lock(mutex);
          escaped.push_back(std::current_exception());
          throw;
        }
      };
      auto thread = native_thread_factory()->start(options, std::move(recorded));
      // Taken only after the start, so the new thread may already be running, and may even have
      // recorded an escaped error, before it appears in started.
      std::lock_guard lock(mutex);
      started.push_back(thread);
      return thread;
    }
    std::shared_ptr<Thread> thread(std::size_t i) {
      std::lock_guard lock(mutex);
      return started.at(i);
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<Thread>> started;
    std::vector<std::string> names;
    std::vector<Daemon> daemons;
    std::vector<std::exception_ptr> escaped;
    std::atomic<bool> fail{false};
  };

  // Keeps log lines as "logger: message" and drops the level, so tests compare the logger's name
  // and the finished text. The lock is needed because dispatch threads may log while the test
  // reads.
  struct Records final : LogSink {
    void write(const std::string& logger, LogLevel level, const std::string& message,
               const std::vector<LogArg>& args) noexcept override {
      std::lock_guard lock(mutex);
      lines.push_back(logger + ": " + format_log_message(message, args));
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // logging.
    std::vector<std::string> snapshot() {
      std::lock_guard lock(mutex);
      return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };

  // All three settings belong to the process, not to this object, so two tests of this fixture
  // cannot run at the same time in one process. Pools and bindings that are built without a
  // library of their own take the fake installed here.
  void SetUp() override {
    records = std::make_shared<Records>();
    set_log_sink(records);
    library = std::make_shared<fake::FakeLibrary>();
    z::set_library(library);
    threads = std::make_shared<Recording>();
    set_thread_factory(threads);
  }
  // Undoes SetUp in reverse order. The local objects of a test body are gone by now, so whatever
  // their destructors close still meets the fake library and the recorders; the session member
  // lives on until the fixture itself is destroyed.
  void TearDown() override {
    set_thread_factory(nullptr);
    z::set_library(nullptr);
    set_log_sink(nullptr);
  }

  // Tests reach the provider behind a pool through its providers list, which grows in order of
  // creation: the first pool of a test is at index 0, the second at index 1.
  std::shared_ptr<fake::FakeLibrary> library;
  std::shared_ptr<Recording> threads;
  std::shared_ptr<Records> records;
  // A new fixture object is built for each test, so counters, declared entities and injected
  // failures of one test do not reach the next.
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
};

MediaBufferPtr media(std::string bytes) { return MediaBuffer::over(own_bytes(std::move(bytes))); }

// Nothing here checks the bytes against the dimensions. Tests that decode the image give matching
// ones, such as "pixels" with 6 by 1; those that only encode it or expect a refusal may leave the
// default of 1 by 1.
Value image(std::string bytes, std::int64_t width = 1, std::int64_t height = 1) {
  return std::make_shared<const ImageValue>(ImageValue{"mono8", width, height, media(std::move(bytes))});
}

// The first field is the same for every message made here, so tests tell messages apart by their
// sequence, which is also what the gap counting works on.
Message message(std::uint64_t sequence, std::vector<Payload::Entry> entries = {{"x", std::int64_t{1}}}) {
  return Message{7, sequence, std::make_shared<const Payload>(Payload(std::move(entries)))};
}

// With shm set the fake reports the bytes as lying in shared memory, though the content is held
// the same way. That flag is what the receivers' checks on the place of a payload are tested with.
z::ZBytesPtr bytes(std::string data, bool shm = false) { return std::make_shared<Bytes>(std::move(data), shm); }

std::string text(const z::ZBytesPtr& b) { return std::string(b->to_bytes().chars()); }

// The result refers to one string per thread that the next call overwrites, so it has to be used
// before this is called again. Copying into that string lets callers pass a value from a temporary
// payload. A value that is not an image makes std::get throw.
const std::string& bytes_of(const Value& v) {
  static thread_local std::string out;
  out = std::get<ImagePtr>(v)->data->to_bytes();
  return out;
}

// ---- vocabulary ----

TEST(Utf8Replacement, ReplacesIllFormedSequencesAsPythonDoes) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // How many replacements come out depends on how far the bytes are still a possible start of a
  // character. E2 82 could begin one, so the pair becomes a single replacement. After ED only 80
  // to 9F may follow, so A0 breaks the sequence at once and ED A0 80 gives three. In the same way
  // E0 needs at least A0 next, and F4 allows at most 8F.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"\xE2\x82\xAC and \xF0\x9F\x98\x80", "\xE2\x82\xAC and \xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"a\xE2\x82", "a" + r},          // a truncated sequence is one replacement
      {"\xF0\x9F\x98!", r + "!"},
      {"\xED\xA0\x80", r + r + r},     // a surrogate: the lead byte alone, then each stray byte
      {"\xC0\xAF", r + r},             // an overlong form
      {"\xE0\x80\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_with_replacement(in), out) << in;
}

// The library's texts lose the places in its sources, nested ones too; nothing else of them goes.
TEST(ZError, DropsTheLibrarySourceLocations) {
  // What is cut runs from the space before "at" to the full stop after the line number. In the
  // nested case the inner location goes first, leaving "98)]", and then the outer one after the
  // bracket. The Windows path shows that a colon inside the path, as in "C:", does not end the
  // search.
  const std::pair<std::string, std::string> cases[] = {
      {"Unicast not supported for foo protocol at /root/.cargo/registry/src/x/zenoh-link-1.10.2/src/lib.rs:183.",
       "Unicast not supported for foo protocol"},
      {"Can not create a new TCP listener bound to tcp/127.0.0.1:7: [127.0.0.1:7: Address already in use (os error "
       "98) at /r/zenoh-link-commons/src/tcp.rs:61.] at /r/zenoh-link-tcp/src/unicast.rs:338.",
       "Can not create a new TCP listener bound to tcp/127.0.0.1:7: [127.0.0.1:7: Address already in use (os error "
       "98)]"},
      {"bad: x at C:\\build\\src\\endpoint.rs:615. then more", "bad: x then more"},
      {"session closed", "session closed"},
      {"", ""},
      // Not a source location: no line, no full stop, a space in the name, no file name, not Rust.
      {"look at file.rs:", "look at file.rs:"},
      {"look at file.rs:12", "look at file.rs:12"},
      {"look at my file.rs:12.", "look at my file.rs:12."},
      {"look at .rs:12.", "look at .rs:12."},
      {"look at main.cpp:12.", "look at main.cpp:12."},
      {" at a.rs:1.", ""},
  };
  // Both constructors have to cut the text in the same way, whether or not a cause is passed
  // along.
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(z::ZError(given).message(), expected) << given;
    EXPECT_EQ(z::ZError(given, nullptr).message(), expected) << given;
  }
}

// Traced for 5, 7, 6, 7, 10: the step from 5 to 7 skips 6 and counts 1, the late 6 and the
// repeated 7 are not above the highest value and change nothing, and 10 skips 8 and 9, which makes
// 3. A late arrival does not take back a gap already counted. From 0 to the largest 64-bit value
// the count is that value less one, so the sum must not overflow.
TEST(SequenceGapCounter, CountsOnlyValuesSkippedAboveTheHighestSeen) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::vector<std::uint64_t>, std::uint64_t> cases[] = {
      {{}, 0},
      {{1000}, 0},
      {{5, 7}, 1},
      {{5, 7, 6, 7}, 1},
      {{5, 7, 6, 7, 10}, 3},
      {{50, 0, 10, 50}, 0},  // a producer that starts again lower adds nothing
      {{50, 0, 52}, 1},
      {{0, top}, top - 1},
  };
  for (const auto& [seen, expected] : cases) {
    SequenceGapCounter counter;
    for (auto s : seen) counter.observe(s);
    EXPECT_EQ(counter.count(), expected);
  }
}

TEST(ZenohShmStreamProfile, RefusesSizesBelowOne) {
  EXPECT_EQ(ZenohShmStreamProfile(1).pool_size_bytes(), 1);
  // The braces matter: with parentheses, the statement in the lambda would declare a new variable
  // called size instead of constructing a profile from the captured one.
  for (std::int64_t size : {0, -1})
    expect_error<ValueError>([&] { ZenohShmStreamProfile{size}; }, "Zenoh SHM pool_size_bytes must be a positive integer");
}

TEST(DispatchFailure, TheDefaultReporterRaisesTheErrorItself) {
  auto error = std::make_exception_ptr(RuntimeError("boom"));
  try {
    raise_dispatch_failure(error);
  } catch (...) {
    // Two exception pointers compare equal when they refer to the same exception object, so an
    // error that was wrapped or rebuilt on the way would not match.
    EXPECT_EQ(std::current_exception(), error);
  }
}

// ---- shared-memory pool ----

TEST_F(ZenohTest, PoolRefusesBadSizesAndReportsTheProviderError) {
  expect_error<ValueError>([] { ZenohShmPool{0}; }, "Zenoh SHM pool_size_bytes must be a positive integer");
  try {
    // 2 to the power of 41 is the 2199023255552 of the message below. The shift starts from a
    // 64-bit one because an int cannot hold the result.
    ZenohShmPool pool(std::int64_t{1} << 41);
    ADD_FAILURE();
  } catch (const ZenohShmProviderError& e) {
    EXPECT_EQ(e.message(), "failed to create 2199023255552-byte Zenoh SHM pool: Unable to create SHM segment");
    // The provider's own error stays reachable as the cause, while the message already carries its
    // text.
    EXPECT_THROW(std::rethrow_exception(e.cause()), z::ZError);
  }
  // Neither the size refused by the pool itself nor the one refused by the library leaves a
  // provider behind.
  EXPECT_TRUE(library->providers.empty());
}

// Covers the two ways an allocation can fail for good. A message larger than the pool is refused
// without asking the provider; one that would fit gets a single collection, defragmentation and
// retry before it is given up. The two error texts differ because the remedies do.
TEST_F(ZenohTest, PoolReclaimsOnceBeforeItGivesUp) {
  ZenohShmPool pool(64);
  auto& provider = *library->providers.at(0);
  codec::EncodedSharedMemoryEnvelope small{"m", media("0123456789")};

  provider.fail_next_allocs = 1;  // fails once, succeeds on the retry, and nothing is reported
  auto allocation = pool.allocate(small);
  EXPECT_EQ(static_cast<fake::ShmBuffer&>(*allocation).content, "0123456789");
  // One refused attempt leads to exactly one collection and one defragmentation before the second
  // attempt.
  EXPECT_EQ(provider.gc_calls, 1);
  EXPECT_EQ(provider.defragment_calls, 1);

  // Zenoh's backend has a minimum size: a small pool is backed by more, and bounded by itself.
  EXPECT_EQ(provider.capacity(), 4096u);
  // 640 bytes would fit the 4096 that back the pool, yet the pool was created for 64, and that is
  // the limit that counts.
  codec::EncodedSharedMemoryEnvelope big{"m", media(std::string(640, 'x'))};
  expect_error<ZenohShmAllocationError>([&] { pool.allocate(big); },
                                        "failed to allocate 640 bytes from the bounded Zenoh SHM pool: the pool holds "
                                        "only 64 bytes, so this message never fits; bind the port with a "
                                        "shared_memory_pool_size_bytes of at least 640, and room for the messages in "
                                        "flight");
  // Both calls come from the small message, the refused one and its retry. The 640-byte request
  // was turned down before it reached the provider.
  EXPECT_EQ(provider.alloc_calls, 2);
  codec::EncodedSharedMemoryEnvelope bigger{"m", media(std::string(8192, 'x'))};
  ZenohShmPool large(8192);
  auto& backing = *library->providers.at(1);
  backing.fail_next_allocs = 2;  // the provider refuses twice: reclaimed once, then given up
  expect_error<ZenohShmAllocationError>([&] { large.allocate(bigger); },
                                        "failed to allocate 8192 bytes from the bounded Zenoh SHM pool: all 8192 bytes "
                                        "of the pool are taken by earlier messages and loans that are still held (a "
                                        "receiver holds a message while any image or audio value decoded from it "
                                        "lives); let go of them sooner, or bind the port with a larger "
                                        "shared_memory_pool_size_bytes");
  // The first attempt and one retry: a second refusal does not start another round of reclaiming.
  EXPECT_EQ(backing.alloc_calls, 2);
  EXPECT_EQ(backing.gc_calls, 1);

  // Closing twice is allowed. After it, allocate reports the closed provider, even for a message
  // that fitted before.
  pool.close();
  pool.close();
  expect_error<ZenohShmProviderError>([&] { pool.allocate(small); }, "Zenoh SHM provider is closed");
}

TEST_F(ZenohTest, PoolCopiesEveryPartOfAPackedBuffer) {
  ZenohShmPool pool(64);
  // The empty part in the middle checks that a part of length zero neither ends the copy nor
  // shifts what follows it.
  auto packed = codec::pack_buffers({media("ab"), media(""), media("cde")});
  auto allocation = pool.allocate({"m", packed});
  EXPECT_EQ(static_cast<fake::ShmBuffer&>(*allocation).content, packed->to_bytes());
}

// A loan gives the caller writable memory and a buffer over the same memory. When that buffer
// comes back to its own pool it is sent as it is; any other buffer, or a closed pool, takes the
// paths checked further down.
TEST_F(ZenohTest, PoolLendsBuffersThatItSendsAsTheyAre) {
  ZenohShmPool pool(64);
  auto& provider = *library->providers.at(0);
  LoanedBuffer loan = pool.loan(10);
  ASSERT_EQ(loan.memory.size(), 10u);
  std::memcpy(loan.memory.data(), "0123456789", 10);
  EXPECT_EQ(loan.buffer->to_bytes(), "0123456789");
  // The same address on both sides proves that the bytes just written through memory are the ones
  // that the buffer will send.
  EXPECT_EQ(loan.buffer->contiguous(), loan.memory.data());

  // Sent as the loaned memory itself, as often as it is published, with no allocation or copy.
  for (int round = 0; round < 2; ++round) {
    // The kind of payload tells which path was taken: library_bytes is set when the loaned memory
    // itself is sent, shm when the content was copied into a new allocation.
    z::IntoZBytes payload = pool.payload({"m", loan.buffer});
    ASSERT_NE(payload.library_bytes(), nullptr);
    const z::ZBytes& bytes = **payload.library_bytes();
    EXPECT_TRUE(bytes.is_shm());
    EXPECT_EQ(bytes.to_bytes().data, loan.memory.data());
  }
  EXPECT_EQ(pool.loan(0).buffer->byte_size(), 0u);  // nothing to allocate
  // The single allocation is that of the ten-byte loan. The two payloads made from it and the
  // empty loan added none.
  EXPECT_EQ(provider.alloc_calls, 1);

  // Any other buffer, and a loan of another pool, are copied into an allocation as before.
  ZenohShmPool other(64);
  // The loan belongs to the first pool, so the second has to treat it as foreign and copy its ten
  // bytes into its own 64.
  z::IntoZBytes copied = other.payload({"m", loan.buffer});
  ASSERT_NE(copied.shm(), nullptr);
  EXPECT_EQ(static_cast<fake::ShmBuffer&>(**copied.shm()).content, "0123456789");
  ASSERT_NE(pool.payload({"m", media("ab")}).shm(), nullptr);

  // The pool's bound holds for loans; a closed pool sends none of them.
  expect_error<ZenohShmAllocationError>([&] { pool.loan(65); },
                                        "failed to allocate 65 bytes from the bounded Zenoh SHM pool: the pool holds "
                                        "only 64 bytes, so this message never fits; bind the port with a "
                                        "shared_memory_pool_size_bytes of at least 65, and room for the messages in "
                                        "flight");
  // The loan is still held here. Sending it would need no allocation, but the closed pool refuses
  // it all the same.
  pool.close();
  expect_error<ZenohShmProviderError>([&] { pool.payload({"m", loan.buffer}); }, "Zenoh SHM provider is closed");
  expect_error<ZenohShmProviderError>([&] { pool.loan(1); }, "Zenoh SHM provider is closed");
}

TEST_F(ZenohTest, ALoanOfAnImplementationThatLendsNoMemoryIsOrdinary) {
  // Passes everything on to a fake provider but marks each buffer it hands out as unable to lend
  // its memory, which makes the pool take its fallback for loans.
  struct Unlending final : z::ShmProvider {
    explicit Unlending(std::shared_ptr<fake::Provider> inner) : inner(std::move(inner)) {}
    z::ShmMutPtr alloc(std::size_t size, z::AllocPolicy policy) override {
      auto buffer = inner->alloc(size, policy);
      static_cast<fake::ShmBuffer&>(*buffer).lends = false;
      return buffer;
    }
    void garbage_collect() override { inner->garbage_collect(); }
    void defragment() override { inner->defragment(); }
    std::shared_ptr<fake::Provider> inner;
  };
  struct UnlendingLibrary final : z::Library {
    z::ShmProviderPtr default_shm_provider(std::size_t size) override {
      return std::make_shared<Unlending>(std::make_shared<fake::Provider>(size));
    }
    // Returning null is enough here, since this test allocates memory and sends no query.
    z::CancellationTokenPtr cancellation_token() override { return nullptr; }
  };
  // The library is passed in, so this pool does not use the fake that SetUp installed.
  ZenohShmPool pool(64, std::make_shared<UnlendingLibrary>());
  // The caller sees no difference: the loan still offers three writable bytes. The difference
  // appears on sending, where the buffer is copied like one that was never loaned.
  LoanedBuffer loan = pool.loan(3);
  std::memcpy(loan.memory.data(), "abc", 3);
  z::IntoZBytes payload = pool.payload({"m", loan.buffer});
  ASSERT_NE(payload.shm(), nullptr);  // copied into an allocation
  EXPECT_EQ(static_cast<fake::ShmBuffer&>(**payload.shm()).content, "abc");
}

TEST_F(ZenohTest, PortsLendThroughTheirBinding) {
  auto port = std::make_shared<StreamOutputPort>("out", std::make_shared<PayloadContract>());
  expect_error<PortNotBoundError>([&] { port->loan_buffer(4); }, "output port 'out' is not bound");
  auto session = std::make_shared<FakeSession>();
  // Binding is what makes lending possible: the port has no memory of its own and passes the
  // request on to the shared-memory pool of its binding, here one of 64 bytes.
  port->bind(std::make_shared<ZenohStreamOutputBinding>(session, "k", TransportMode::zenoh_shared_memory, 64));
  LoanedBuffer loan = port->loan_buffer(4);
  EXPECT_EQ(library->providers.at(0)->alloc_calls, 1);  // from the binding's pool
  EXPECT_EQ(loan.buffer->byte_size(), 4u);
  port->unbind();
}

// ---- data wire forms ----

TEST_F(ZenohTest, CodecPicksTheFormByModeAndImages) {
  // In network mode the content decides the form. Without an image the whole message is a protobuf
  // body with no attachment; with one, the image bytes become the payload and the protobuf
  // metadata moves into the attachment.
  DataCodec network(TransportMode::zenoh_network, 0);  // the pool size is ignored in network mode
  EXPECT_EQ(network.pool(), nullptr);
  QueryPayload plain = network.encode_message(message(3));
  EXPECT_EQ(plain.encoding, z::Encoding::application_protobuf());
  EXPECT_FALSE(plain.attachment);
  ASSERT_NE(plain.payload.bytes(), nullptr);
  EXPECT_EQ(plain.payload.bytes()->chars(), codec::encode_message(message(3)));

  QueryPayload packed = network.encode_message(message(3, {{"img", image("pixel")}}));
  EXPECT_EQ(packed.encoding, z::Encoding::application_octet_stream());
  ASSERT_TRUE(packed.attachment);
  ASSERT_NE(packed.payload.media(), nullptr);  // ordinary bytes in network mode: the image's own buffer
  EXPECT_EQ((*packed.payload.media())->to_bytes(), "pixel");

  // Shared-memory mode uses the packed form even when there is no image. The payload is then a
  // single zero byte, so that there is still something to allocate and send.
  DataCodec shm(TransportMode::zenoh_shared_memory, 64);
  QueryPayload in_shm = shm.encode(Payload({{"x", 1.5}}));
  ASSERT_NE(in_shm.payload.shm(), nullptr);
  // Built with a count because the literal "\0" would turn into an empty string.
  EXPECT_EQ(static_cast<fake::ShmBuffer&>(**in_shm.payload.shm()).content, std::string(1, '\0'));

  shm.close();
  shm.close();
  expect_error<ZenohShmProviderError>([&] { shm.encode(Payload()); }, "Zenoh SHM provider is closed");
  // A network codec has no pool to release, so closing it changes nothing and it goes on encoding.
  // The refusal after close has to come from the binding that owns it, as the output binding test
  // shows.
  network.close();
  EXPECT_NO_THROW(network.encode(Payload()));

  expect_error<ValueError>([] { DataCodec{TransportMode::auto_}; }, "Data bindings require a concrete transport mode");
  expect_error<ValueError>([] { DataCodec{TransportMode::zenoh_shared_memory}; }, "SHM output requires a pool size");
}

struct Refusal {
  const char* name;
  // A function rather than a finished sample, so each sample is built when its case runs. The
  // lambdas refer to locals of the test and must not outlive it.
  std::function<std::shared_ptr<fake::FakeSample>()> sample;
  TransportMode mode;
  std::string text;
};

TEST_F(ZenohTest, StreamReceiversRefuseFormsThatDoNotFitTheirMode) {
  const auto octet = z::Encoding::application_octet_stream();
  const auto proto = z::Encoding::application_protobuf();
  const std::string plain = codec::encode_message(message(1));
  // A message with its image still inside the protobuf body. The codec under test does not produce
  // this form for images, so the receiver has to refuse it.
  const std::string inline_image = codec::encode_message(message(1, {{"img", image("p")}}));
  const auto net = TransportMode::zenoh_network;
  const auto shm = TransportMode::zenoh_shared_memory;
  // Three things decide each case: the encoding picks the plain or the packed branch, the
  // receiver's mode says whether plain is allowed at all, and the attachment has to agree with the
  // form. Where the payload lies is varied too, to show that it does not rescue a wrong form.
  const Refusal cases[] = {
      {"plain in shm mode", [&] { return fake::sample(proto, bytes(plain)); }, shm,
       "Unexpected protobuf message for the fixed transfer mode"},
      {"plain with attachment", [&] { return fake::sample(proto, bytes(plain), bytes("m")); }, net,
       "Unexpected protobuf message for the fixed transfer mode"},
      {"plain in shared memory, shm mode", [&] { return fake::sample(proto, bytes(plain, true)); }, shm,
       "Unexpected protobuf message for the fixed transfer mode"},
      {"plain in shared memory with attachment", [&] { return fake::sample(proto, bytes(plain, true), bytes("m")); },
       net, "Unexpected protobuf message for the fixed transfer mode"},
      {"plain in shared memory with an image", [&] { return fake::sample(proto, bytes(inline_image, true)); }, net,
       "Image bytes must be outside the protobuf body"},
      {"plain with an image", [&] { return fake::sample(proto, bytes(inline_image)); }, net,
       "Image bytes must be outside the protobuf body"},
      {"other encoding", [&] { return fake::sample(z::Encoding::text_plain(), bytes("x"), bytes("m")); }, net,
       "Packed data requires a payload and protobuf metadata attachment"},
      {"packed without attachment", [&] { return fake::sample(octet, bytes("x")); }, net,
       "Packed data requires a payload and protobuf metadata attachment"},
      {"metadata in shm", [&] { return fake::sample(octet, bytes("x", true), bytes("m", true)); }, shm,
       "Packed metadata must use ordinary bytes"},
      {"metadata in shm, payload in bytes", [&] { return fake::sample(octet, bytes("x"), bytes("m", true)); }, net,
       "Packed metadata must use ordinary bytes"},
  };
  for (const auto& c : cases) {
    expect_error<ZenohShmProtocolError>([&] { decode_data_message(*c.sample(), c.mode); }, c.text);
  }
  // The payload is a valid message, so it is the sample's kind alone that gets it refused.
  auto deleted = fake::sample(proto, bytes(plain), nullptr, z::SampleKind::del);
  expect_error<ZenohBindingError>([&] { decode_data_message(*deleted, net); }, "Data stream received a non-PUT sample");
  // These bytes meet every rule on form and fail only in the protobuf parser, hence the codec's
  // error and not a protocol error.
  EXPECT_THROW(decode_data_message(*fake::sample(proto, bytes("\xff\xff")), net), codec::MessageCodecError);
  // Metadata that lies about the buffer's size is the wire codec's refusal.
  auto envelope = codec::encode_shared_memory_message(message(1, {{"img", image("pixels")}}));
  // The metadata was made for "pixels", six bytes, while the payload that comes with it has five.
  EXPECT_THROW(decode_data_message(*fake::sample(octet, bytes("short"), bytes(envelope.metadata)), net),
               codec::MessageCodecError);
}

// A peer whose session has Zenoh's shared-memory transport optimisation on hands large plain payloads
// over in shared memory: network-mode receivers read them as the bytes they are.
TEST_F(ZenohTest, PlainFormsThatZenohMovedThroughSharedMemoryAreRead) {
  const auto proto = z::Encoding::application_protobuf();
  const auto net = TransportMode::zenoh_network;
  const std::string big(8192, 'b');
  EXPECT_EQ(decode_data_message(*fake::sample(proto, bytes(codec::encode_message(message(5, {{"t", big}})), true)), net)
                .sequence,
            5u);
  const std::string request = codec::encode_payload(Payload({{"x", std::int64_t{3}}}));
  // Takes for granted that "x" is present and holds an integer: find's result is dereferenced
  // unchecked, and std::get throws for another type.
  auto x_of = [](const Payload& p) { return std::get<std::int64_t>(*p.find("x")); };
  // The same bytes are read once as a reply sample and, further down, as the payload of a query,
  // so both overloads of the decoder are held to the same rule.
  EXPECT_EQ(x_of(decode_data_payload(*fake::sample(proto, bytes(request, true)), net)), 3);
  fake::FakeQuery query;
  query.enc = proto;
  query.query_payload = bytes(request, true);
  EXPECT_EQ(x_of(decode_data_payload(query, net)), 3);
  // The mode fixes the form, not the place. A plain body is refused by a shared-memory receiver
  // even though its bytes do lie in shared memory.
  expect_error<ZenohShmProtocolError>([&] { decode_data_payload(query, TransportMode::zenoh_shared_memory); },
                                      "Unexpected protobuf payload for the fixed transfer mode");
  // An attachment belongs to the packed form, so adding one makes the plain payload unacceptable
  // in network mode too.
  query.query_attachment = bytes("m");
  expect_error<ZenohShmProtocolError>([&] { decode_data_payload(query, net); },
                                      "Unexpected protobuf payload for the fixed transfer mode");

  // Through the input bindings and the observer.
  ZenohPolledInputBinding polled(session, "p/s");
  polled.start(ReceiveBufferPolicy(8, OverflowPolicy::drop_oldest));
  const ReceiveBufferPolicy policy(8, OverflowPolicy::drop_oldest);
  // A promise can be set once. A second delivery would throw inside the receiver and end in the
  // reporter, which fails the test.
  std::promise<std::uint64_t> called, observed;
  ZenohCallbackInputBinding callback(session, "p/s", [](const std::exception_ptr&) { ADD_FAILURE(); });
  callback.start([&](const Message& m) { called.set_value(m.sequence); }, policy);
  ZenohStreamObserver observer(session, "p/s", [](const std::exception_ptr&) { ADD_FAILURE(); });
  observer.start([&](const Message& m) { observed.set_value(m.sequence); }, policy);
  // One put reaches the polled binding, the callback binding and the observer, since all three
  // listen on the same key.
  session->put("p/s", fake::sample(proto, bytes(codec::encode_message(message(9, {{"t", big}})), true)));
  EXPECT_EQ(polled.try_receive()->sequence, 9u);
  // The polled binding could be read straight after the put, but this value and the next come from
  // dispatch threads, so the test has to wait for them.
  EXPECT_EQ(called.get_future().get(), 9u);
  EXPECT_EQ(observed.get_future().get(), 9u);
  callback.close();
  observer.close();
  polled.close();
}

// Zenoh moves large payloads into shared memory by itself, and back into ordinary bytes on a link
// without it: the packed form is read in either mode wherever its payload lies.
TEST_F(ZenohTest, PackedFormsAreReadWhereverZenohPutTheirBytes) {
  const auto octet = z::Encoding::application_octet_stream();
  const auto stream = codec::encode_shared_memory_message(message(4, {{"img", image("pixels", 6, 1)}}));
  const auto request = codec::encode_shared_memory_payload(Payload({{"img", image("query", 5, 1)}}));
  // Two modes times two places for the payload gives four rounds. Each decodes a stream message, a
  // request and a reply, and all of them have to give the same image bytes.
  for (const auto mode : {TransportMode::zenoh_network, TransportMode::zenoh_shared_memory}) {
    for (const bool in_shm : {false, true}) {
      SCOPED_TRACE(std::string(to_string(mode)) + (in_shm ? " in shared memory" : " in ordinary bytes"));
      // The metadata attachment stays in ordinary bytes in every valid case; only the place of the
      // payload changes.
      auto sample = fake::sample(octet, bytes(stream.buffer->to_bytes(), in_shm), bytes(stream.metadata));
      const Message m = decode_data_message(*sample, mode);
      EXPECT_EQ(m.sequence, 4u);
      EXPECT_EQ(bytes_of(*m.payload->find("img")), "pixels");
      fake::FakeQuery query;
      query.enc = octet;
      query.query_payload = bytes(request.buffer->to_bytes(), in_shm);
      query.query_attachment = bytes(request.metadata);
      EXPECT_EQ(bytes_of(*decode_data_payload(query, mode).find("img")), "query");
      auto reply = fake::sample(octet, bytes(request.buffer->to_bytes(), in_shm), bytes(request.metadata));
      EXPECT_EQ(bytes_of(*decode_data_payload(*reply, mode).find("img")), "query");
      // The form's other rules hold wherever the payload lies.
      expect_error<ZenohShmProtocolError>(
          [&] { decode_data_message(*fake::sample(octet, bytes("x", in_shm), bytes("m", true)), mode); },
          "Packed metadata must use ordinary bytes");
      EXPECT_THROW(decode_data_message(*fake::sample(octet, bytes("short", in_shm), bytes(stream.metadata)), mode),
                   codec::MessageCodecError);
    }
  }
}

TEST_F(ZenohTest, RequestReceiversRefuseMissingPayloads) {
  // The fake query starts without a payload or an attachment. Its encoding then decides which
  // branch refuses it, and so which text comes out.
  fake::FakeQuery query;
  query.enc = z::Encoding::application_protobuf();
  expect_error<ZenohShmProtocolError>([&] { decode_data_payload(query, TransportMode::zenoh_network); },
                                      "Unexpected protobuf payload for the fixed transfer mode");
  // Without any encoding the query is not taken for protobuf, so it falls into the packed branch
  // and lacks everything that form needs.
  query.enc.reset();
  expect_error<ZenohShmProtocolError>([&] { decode_data_payload(query, TransportMode::zenoh_network); },
                                      "Packed data requires a payload and protobuf metadata attachment");
}

TEST_F(ZenohTest, StrictReceiversCheckInOrder) {
  const auto octet = z::Encoding::application_octet_stream();
  // Each row breaks one rule and meets the others, so the text shows which check refused it: the
  // kind of sample, its encoding, the missing metadata, the place of the metadata or the place of
  // the payload. Unlike the mode-based decoder, this receiver does not accept a payload in
  // ordinary bytes.
  const std::pair<std::shared_ptr<fake::FakeSample>, std::string> shm_cases[] = {
      {fake::sample(octet, bytes("x", true), bytes("m"), z::SampleKind::del), "Zenoh SHM Stream received a non-PUT sample"},
      {fake::sample(z::Encoding::text_plain(), bytes("x", true), bytes("m")),
       "Zenoh SHM Stream expected application/octet-stream, received text/plain"},
      {fake::sample(octet, bytes("x", true)), "Zenoh SHM Stream sample is missing protobuf metadata attachment"},
      {fake::sample(octet, bytes("x", true), bytes("m", true)), "Zenoh SHM Stream metadata attachment must not be shared memory"},
      {fake::sample(octet, bytes("x"), bytes("m")), "Zenoh SHM Stream requires a shared-memory payload; bytes fallback is disabled"},
  };
  for (const auto& c : shm_cases) expect_error<ZenohShmProtocolError>([&] { shm_envelope(c.first); }, c.second);

  // The plain counterpart of the strict receiver: the same checks on kind and encoding, with its
  // own wording and its own error type.
  expect_error<ZenohBindingError>(
      [&] { wire_payload(*fake::sample(z::Encoding::application_protobuf(), bytes("x"), nullptr, z::SampleKind::del)); },
      "Zenoh Stream received a non-PUT sample");
  expect_error<ZenohBindingError>([&] { wire_payload(*fake::sample(octet, bytes("x"))); },
                                  "Zenoh Stream expected application/protobuf, received application/octet-stream");
}

TEST_F(ZenohTest, PackedValuesReferToTheReceivedBytesAndOutliveTheSample) {
  auto envelope = codec::encode_shared_memory_message(message(9, {{"img", image("pixels", 6, 1)}}));
  // The test keeps its own pointer to the payload, to watch the fake's read counter and to compare
  // owners once the sample is gone.
  auto payload = std::make_shared<Bytes>("pixels", true);
  Message decoded;
  {
    // The inner scope ends the sample's life before the image is looked at. If the decoded value
    // merely pointed into the sample, the reads below would touch freed memory.
    auto s = fake::sample(z::Encoding::application_octet_stream(), payload, bytes(envelope.metadata));
    decoded = decode_data_message(*s, TransportMode::zenoh_shared_memory);
  }
  EXPECT_EQ(payload->reads, 0);  // nothing is read until the value is
  const auto& img = std::get<ImagePtr>(*decoded.payload->find("img"));
  // The image holds the received payload object itself. That keeps the shared memory taken for as
  // long as the value lives, which is why the pool's error text speaks of messages that are still
  // held.
  EXPECT_EQ(img->data->owner(), payload);
  EXPECT_EQ(img->data->to_bytes(), "pixels");
  EXPECT_EQ(payload->reads, 1);
}

// ---- publishers and subscribers ----

TEST_F(ZenohTest, StreamPublisherPutsProtobufUntilClosed) {
  ZenohStreamPublisher publisher(session, "a/status", z::CongestionControl::drop);
  ZenohPolledSubscriber subscriber(session, "a/status");
  subscriber.start(4);
  publisher.publish(own_bytes("abc"));
  EXPECT_EQ(subscriber.try_receive()->chars(), "abc");
  EXPECT_EQ(session->publishers[0]->options().encoding, z::Encoding::application_protobuf());
  EXPECT_EQ(session->publishers[0]->options().congestion_control, z::CongestionControl::drop);

  // A failed undeclare is a warning, and the publisher counts as closed all the same.
  session->failures->undeclare.insert("publisher");
  // The first close writes the warning, the second finds the publisher closed and stays silent, so
  // exactly one line is expected below.
  EXPECT_NO_THROW(publisher.close());
  EXPECT_NO_THROW(publisher.close());
  EXPECT_EQ(records->snapshot(), std::vector<std::string>{"vorn_node.zenoh: Zenoh failed while closing the publisher "
                                                          "on 'a/status'; everything else was released: undeclare failed"});
  expect_error<ZenohBindingError>([&] { publisher.publish(own_bytes("x")); }, "Zenoh Stream publisher is closed");
  // The refused publish must not have sent anything before it threw.
  EXPECT_FALSE(subscriber.try_receive());
}

TEST_F(ZenohTest, ShmStreamPublisherStaysOpenWhenAnEnvelopeDoesNotFit) {
  // The pool has 16 bytes: 64 can never fit, and the five bytes of "small" do. One refused
  // envelope must not make the publisher unusable for the next.
  ZenohShmStreamPublisher publisher(session, "a/shm", ZenohShmStreamProfile(16));
  ZenohShmPolledSubscriber subscriber(session, "a/shm");
  subscriber.start(4);
  EXPECT_THROW(publisher.publish({"meta", media(std::string(64, 'x'))}), ZenohShmAllocationError);
  publisher.publish({"meta", media("small")});
  auto envelope = subscriber.try_receive();
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->metadata, "meta");
  EXPECT_EQ(envelope->buffer->to_bytes(), "small");

  // A failed undeclare still releases the publisher and its pool, and says so once, as a warning.
  session->failures->undeclare.insert("publisher");
  EXPECT_NO_THROW(publisher.close());
  EXPECT_NO_THROW(publisher.close());
  // Two closes, one line: the warning is tied to the failed undeclare and not to the calls.
  EXPECT_EQ(records->snapshot().size(), 1u);
  expect_error<ZenohBindingError>([&] { publisher.publish({"m", media("x")}); }, "Zenoh SHM Stream publisher is closed");
}

TEST_F(ZenohTest, PolledSubscriberKeepsTheNewestSamplesAndRefusesMisuse) {
  ZenohPolledSubscriber subscriber(session, "p/x");
  expect_error<ZenohBindingError>([&] { subscriber.try_receive(); }, "Zenoh polled subscriber is not started");
  expect_error<ValueError>([&] { subscriber.start(0); }, "Zenoh polled subscriber capacity must be at least 1");
  subscriber.close();  // before start: nothing, and start still works
  // With room for three, the samples 1 to 5 leave 3, 4 and 5. The badly encoded one that follows
  // pushes out 3, so 4 is the first that can be received.
  subscriber.start(3);
  auto proto = z::Encoding::application_protobuf();
  for (int i = 1; i <= 5; ++i) session->put("p/x", fake::sample(proto, bytes(std::to_string(i))));
  session->put("p/x", fake::sample(z::Encoding::application_octet_stream(), bytes("bad")));
  EXPECT_EQ(subscriber.try_receive()->chars(), "4");
  EXPECT_EQ(subscriber.try_receive()->chars(), "5");
  // The encoding is checked on receipt, not on arrival. The bad sample therefore takes up a place
  // in the queue, raises its error once and is gone, and the next call finds the queue empty.
  EXPECT_THROW(subscriber.try_receive(), ZenohBindingError);  // consumed
  EXPECT_FALSE(subscriber.try_receive());
  expect_error<ZenohBindingError>([&] { subscriber.start(3); }, "Zenoh polled subscriber is already started");
  subscriber.close();
  subscriber.close();
  // The second close must not undeclare again.
  EXPECT_EQ(session->subscribers[0]->undeclares, 1);
  expect_error<ZenohBindingError>([&] { subscriber.try_receive(); }, "Zenoh polled subscriber is not started");
  // A subscriber that has been started once cannot be started again, not even after close. The
  // close before the first start, further up, does not count as use.
  expect_error<ZenohBindingError>([&] { subscriber.start(3); }, "Zenoh polled subscriber is already started");
}

// Delivery order and drops of a callback subscriber with a receiver held inside its first entry.
TEST_F(ZenohTest, CallbackSubscriberDropsTheOldestWhileTheReceiverIsBusy) {
  ZenohCallbackSubscriber subscriber(session, "c/x");
  std::promise<void> entered, release;
  // Shared, so that the receiver can wait on it through a reference without using up the future.
  auto released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> seen;
  // Only the dispatch thread touches this flag once the subscriber runs, so it needs no lock.
  bool first = true;
  subscriber.start(
      [&](const ByteView& bytes) {
        {
          std::lock_guard lock(mutex);
          seen.emplace_back(bytes.chars());
        }
        // The first delivery reports that it has begun and then blocks, which holds the dispatch
        // thread while the test fills the queue. Later deliveries pass straight through.
        if (std::exchange(first, false)) {
          entered.set_value();
          released.wait();
        }
      },
      2);
  auto proto = z::Encoding::application_protobuf();
  session->put("c/x", fake::sample(proto, bytes("1")));
  // Waiting here makes sure that "1" has left the queue. Otherwise it would take one of the two
  // places and the result would depend on timing.
  entered.get_future().wait();
  // Two places for four samples: 4 pushes out 2, and 5 pushes out 3.
  for (int i = 2; i <= 5; ++i) session->put("c/x", fake::sample(proto, bytes(std::to_string(i))));
  // If this sample took a place in the queue, it would push out 4 and the expected list would no
  // longer hold.
  session->put("c/x", fake::sample(proto, bytes("deleted"), nullptr, z::SampleKind::del));  // discarded on arrival
  release.set_value();
  // Once close has returned the dispatch thread has ended, so seen can be read without the lock.
  subscriber.close();  // delivers what is queued before it returns
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "4", "5"}));
  EXPECT_EQ(threads->names, std::vector<std::string>{"zenoh-stream-callback:c/x"});
  EXPECT_EQ(threads->daemons, std::vector<Daemon>{Daemon::kYes});
  expect_error<ZenohBindingError>([&] { subscriber.start([](const ByteView&) {}, 2); },
                                  "Zenoh callback subscriber is already started");
}

// The sample subscriber keeps its samples in Zenoh's own ring while it delivers: together with its
// queue it drops the oldest, and close still delivers everything either holds.
TEST_F(ZenohTest, SampleSubscriberDropsTheOldestAndDrainsOnClose) {
  // The room is two samples for Zenoh's ring and the subscriber's own queue together. If each had
  // room for two, more than 4 and 5 would survive.
  ZenohShmCallbackSubscriber subscriber(session, "c/s");
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> seen;
  bool first = true;
  subscriber.start_samples(
      [&](const z::SamplePtr& sample) {
        {
          std::lock_guard lock(mutex);
          seen.push_back(text(sample->payload()));
        }
        if (std::exchange(first, false)) {
          entered.set_value();
          released.wait();
        }
      },
      2, [](const std::exception_ptr&) {});
  // The samples carry a default encoding on purpose: start_samples hands them on as they are and
  // leaves any check of their form to the receiver.
  auto put = [&](const std::string& payload) { session->put("c/s", fake::sample(z::Encoding(), bytes(payload))); };
  put("1");
  entered.get_future().wait();
  for (const char* n : {"2", "3", "4", "5"}) put(n);
  // Close has to be called while the first delivery is blocked, and it waits for that delivery, so
  // the release must come from another thread.
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);  // close starts while the receiver is still inside "1"
    release.set_value();
  });
  subscriber.close();
  releaser.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "4", "5"}));
}

// Both callback subscribers at their first failed delivery: the reporter is called once, the thread
// ends, what was queued is let go of at once (not at close) and the subscriber is undeclared, so
// later samples are not even looked at; a reporter that returns leaves the log quiet.
TEST_F(ZenohTest, CallbackSubscribersTakeNothingMoreAfterTheFirstFailedDelivery) {
  for (bool sample_subscriber : {false, true}) {
    SCOPED_TRACE(sample_subscriber ? "sample subscriber" : "protobuf subscriber");
    // Each round gets a session of its own, hiding the fixture's, so that subscribers[0] is the
    // subscriber of this round.
    auto session = std::make_shared<FakeSession>();
    std::promise<void> entered, release, reported_once;
    auto released = release.get_future().share();
    std::atomic<int> delivered{0};
    std::vector<std::exception_ptr> reported;
    // Only the first delivery waits and throws. The counter goes on counting, so any later
    // delivery would show in the final check.
    auto fail_first = [&] {
      if (++delivered == 1) {
        entered.set_value();
        released.wait();
        throw RuntimeError("first fails");
      }
    };
    // Runs on the dispatch thread. The vector is read only after close has joined that thread.
    auto reporter = [&](const std::exception_ptr& e) {
      reported.push_back(e);
      reported_once.set_value();
    };
    std::shared_ptr<ZenohCallbackSubscriber> wire;
    std::shared_ptr<ZenohShmCallbackSubscriber> samples;
    if (sample_subscriber) {
      samples = std::make_shared<ZenohShmCallbackSubscriber>(session, "c/y");
      samples->start_samples([&](const z::SamplePtr&) { fail_first(); }, 8, reporter);
    } else {
      wire = std::make_shared<ZenohCallbackSubscriber>(session, "c/y");
      wire->start([&](const ByteView&) { fail_first(); }, 8, reporter);
    }
    auto put = [&] {
      // The payload is returned so that the test can follow what happens to it: whether it was
      // read, and who still holds it.
      auto payload = std::make_shared<Bytes>("x");
      session->put("c/y", fake::sample(z::Encoding::application_protobuf(), payload));
      return payload;
    };
    put();
    entered.get_future().wait();
    // Weak pointers to the contents do not keep them alive, so they expire as soon as the
    // subscriber drops its queued samples.
    std::vector<std::weak_ptr<const std::string>> queued;
    for (int i = 0; i < 3; ++i) queued.push_back(put()->data);
    release.set_value();
    reported_once.get_future().wait();
    // The reporter is called before the subscriber is undeclared, so the signal from the reporter
    // is not enough and the counter has to be polled.
    EXPECT_TRUE(eventually([&] { return session->subscribers[0]->undeclares == 1; }));
    // Checked before close is called, so it was the failure that let go of the queued samples.
    for (const auto& bytes : queued) EXPECT_TRUE(bytes.expired());
    // Put after the undeclare. No reads, and no holder but the test's own pointer, mean that the
    // subscriber neither looked at the sample nor kept it.
    auto late = put();
    EXPECT_EQ(late->reads, 0);
    EXPECT_EQ(late.use_count(), 1);
    if (samples) samples->close();
    if (wire) wire->close();
    // Close still has to succeed here, but it finds the subscriber undeclared and does not do so a
    // second time.
    EXPECT_EQ(session->subscribers[0]->undeclares, 1);
    EXPECT_EQ(delivered, 1);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_THROW(std::rethrow_exception(reported[0]), RuntimeError);
  }
  EXPECT_EQ(records->snapshot(), std::vector<std::string>{});
}

// The default reporter's failure, and the error of a reporter that raises in turn, leave the dispatch
// thread unhandled for the host to show; a reporter that returns has taken the failure.
TEST_F(ZenohTest, AFailureThatItsReporterRaisesLeavesTheThread) {
  struct Case {
    const char* name;
    DispatchFailureReporter reporter;
    const char* escapes;  // null: nothing leaves the thread
  };
  const Case cases[] = {
      {"default", raise_dispatch_failure, "no good"},
      {"raising", [](const std::exception_ptr&) { throw ValueError("reporter broke"); }, "reporter broke"},
      {"returning", [](const std::exception_ptr&) {}, nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ZenohCallbackSubscriber subscriber(session, "c/d");
    subscriber.start([](const ByteView&) { throw RuntimeError("no good"); }, 2, c.reporter);
    session->put("c/d", fake::sample(z::Encoding::application_protobuf(), bytes("x")));
    // All cases share the fixture's session, so the subscriber of case i is the i-th that was
    // declared.
    EXPECT_TRUE(eventually([&] { return session->subscribers[i]->undeclares == 1; })) << c.name;
    subscriber.close();  // joins: the thread has ended and left its error behind
    std::vector<std::exception_ptr> escaped;
    {
      std::lock_guard lock(threads->mutex);
      // Swapping with an empty vector also clears the recorder, so that the next case counts its
      // own errors alone.
      escaped.swap(threads->escaped);
    }
    if (!c.escapes) {
      EXPECT_TRUE(escaped.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(escaped.size(), 1u) << c.name;
    try {
      std::rethrow_exception(escaped[0]);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.escapes) << c.name;
    }
  }
  EXPECT_EQ(records->snapshot(), std::vector<std::string>{});
}

// A thread that joined itself would wait for ever. Close therefore gives up the subscription first
// and then throws, and since that happens inside the receiver, the error takes the usual way to
// the failure reporter.
TEST_F(ZenohTest, CallbackSubscriberRefusesToJoinItselfButStillCloses) {
  auto subscriber = std::make_shared<ZenohCallbackSubscriber>(session, "c/z");
  std::promise<std::exception_ptr> failure;
  subscriber->start([&](const ByteView&) { subscriber->close(); },
                    4, [&](const std::exception_ptr& e) { failure.set_value(e); });
  session->put("c/z", fake::sample(z::Encoding::application_protobuf(), bytes("x")));
  // Blocks until the dispatch thread has reported, so the lines below run after the failed close.
  auto error = failure.get_future().get();
  try {
    std::rethrow_exception(error);
  } catch (const ZenohBindingError& e) {
    EXPECT_EQ(e.message(), "Zenoh callback subscriber cannot be closed from its own dispatch thread");
  }
  // Read without polling: the subscription was given up before the error was thrown, and so before
  // the reporter could pass it on.
  EXPECT_EQ(session->subscribers[0]->undeclares, 1);
  subscriber->close();  // from another thread: joins the ended thread at once
}

TEST_F(ZenohTest, CallbackSubscriberLeavesNothingDeclaredWhenItsThreadCannotStart) {
  ZenohCallbackSubscriber subscriber(session, "c/w");
  threads->fail = true;
  EXPECT_THROW(subscriber.start([](const ByteView&) {}, 1), RuntimeError);
  // The subscriber is declared before its thread is started. When the start fails, that
  // declaration has to be taken back, or samples would go on arriving with nobody to deliver them.
  EXPECT_EQ(session->subscribers[0]->undeclares, 1);
  threads->fail = false;
  subscriber.start([](const ByteView&) {}, 1);  // not started before, so it may start now
  subscriber.close();
}

// ---- stream port bindings ----

TEST_F(ZenohTest, StreamBindingsCarryMessagesInEachModeAndCountGaps) {
  for (TransportMode mode : {TransportMode::zenoh_network, TransportMode::zenoh_shared_memory}) {
    // One key for each mode, so that the bindings of the two rounds do not hear each other.
    const std::string key = "s/" + std::string(to_string(mode));
    // The pool of 65536 bytes matters in shared-memory mode only; the network codec takes the size
    // and ignores it.
    ZenohStreamOutputBinding output(session, key, mode, 1 << 16);
    ZenohPolledInputBinding polled(session, key, mode);
    ZenohCallbackInputBinding callback(session, key, [](const std::exception_ptr&) {}, mode);
    std::mutex mutex;
    std::vector<std::uint64_t> called;
    polled.start(ReceiveBufferPolicy(8, OverflowPolicy::drop_oldest));
    callback.start(
        [&](const Message& m) {
          std::lock_guard lock(mutex);
          called.push_back(m.sequence);
        },
        ReceiveBufferPolicy(8, OverflowPolicy::drop_oldest));
    EXPECT_EQ(polled.dropped_count(), 0u);
    // The sequences 3, 4 and 7 leave out 5 and 6, hence the two drops expected below. Starting at
    // 3 counts nothing, because a receiver cannot know what was sent before it joined.
    output.publish(message(3, {{"img", image("a")}}));
    output.publish(message(4));
    output.publish(message(7, {{"t", std::string("text")}}));
    auto first = polled.try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sequence, 3u);
    EXPECT_EQ(bytes_of(*first->payload->find("img")), "a");
    EXPECT_EQ(polled.try_receive()->sequence, 4u);
    EXPECT_EQ(polled.try_receive()->sequence, 7u);
    EXPECT_FALSE(polled.try_receive());
    EXPECT_EQ(polled.dropped_count(), 2u);
    // Close delivers what is still queued and ends the thread. Without it the list and the drop
    // count could be read too early.
    callback.close();
    EXPECT_EQ(called, (std::vector<std::uint64_t>{3, 4, 7}));
    EXPECT_EQ(callback.dropped_count(), 2u);
    output.close();
    polled.close();
  }
  // The thread's name says "shm" in network mode as well, since the callback binding runs on the
  // sample subscriber whichever mode it has.
  EXPECT_EQ(threads->names[0], "zenoh-shm-stream-callback:s/zenoh_network");
}

TEST_F(ZenohTest, PolledBindingSkipsASampleThatDoesNotDecode) {
  ZenohPolledInputBinding polled(session, "s/bad");
  // The error speaks of the polled subscriber because that is what the binding is built on, in
  // network mode too.
  expect_error<ZenohBindingError>([&] { polled.try_receive(); }, "Zenoh SHM polled subscriber is not started");
  polled.start(ReceiveBufferPolicy(8, OverflowPolicy::drop_oldest));
  auto proto = z::Encoding::application_protobuf();
  session->put("s/bad", fake::sample(proto, bytes(codec::encode_message(message(3)))));
  session->put("s/bad", fake::sample(proto, bytes("\xff\xff not protobuf")));  // sequence 4 never arrives
  session->put("s/bad", fake::sample(proto, bytes(codec::encode_message(message(5)))));
  EXPECT_EQ(polled.try_receive()->sequence, 3u);
  // The undecodable sample is consumed by the call that throws, so the next call goes on with the
  // message after it.
  EXPECT_THROW(polled.try_receive(), codec::MessageCodecError);
  EXPECT_EQ(polled.try_receive()->sequence, 5u);
  // The jump from 3 to 5 counts one. A message that arrived but could not be decoded therefore
  // shows up as dropped, just like one that was lost.
  EXPECT_EQ(polled.dropped_count(), 1u);
  polled.close();
  polled.close();
  expect_error<ZenohBindingError>([&] { polled.start(ReceiveBufferPolicy(1, OverflowPolicy::drop_oldest)); },
                                  "Zenoh SHM polled subscriber is already started");
}

TEST_F(ZenohTest, OutputBindingRefusalsAndClose) {
  expect_error<ValueError>([&] { ZenohStreamOutputBinding(session, "o", TransportMode::auto_); },
                           "Data bindings require a concrete transport mode");
  expect_error<ValueError>([&] { ZenohStreamOutputBinding(session, "o", TransportMode::zenoh_shared_memory); },
                           "SHM output requires a pool size");
  expect_error<ValueError>([&] { ZenohPolledInputBinding(session, "o", TransportMode::auto_); },
                           "Data bindings require a concrete transport mode");

  // A publisher that cannot be declared leaves no pool behind.
  session->failures->declare.insert("publisher");
  // The shared-memory codec, and with it the pool, exists before the publisher is declared, so the
  // constructor has to release it when the declaration throws.
  EXPECT_THROW(ZenohStreamOutputBinding(session, "o", TransportMode::zenoh_shared_memory, 64), z::ZError);
  session->failures->declare.clear();

  ZenohStreamOutputBinding network(session, "o");
  ZenohStreamOutputBinding shm(session, "o", TransportMode::zenoh_shared_memory, 64);
  session->failures->undeclare.insert("publisher");
  EXPECT_NO_THROW(shm.close());  // a warning, and the codec is closed all the same
  session->failures->undeclare.clear();
  network.close();
  network.close();
  // The two modes differ in what they report. A shared-memory binding first needs memory from its
  // closed pool, so the provider's error comes out; a network binding has no pool and reports its
  // own closed state.
  expect_error<ZenohShmProviderError>([&] { shm.publish(message(1)); }, "Zenoh SHM provider is closed");
  expect_error<ZenohBindingError>([&] { network.publish(message(1)); }, "Zenoh Stream output binding is closed");
  // Neither of the refused publishes reached Zenoh.
  for (const auto& p : session->publishers) EXPECT_EQ(p->puts, 0);
}

// Each binding lets go of its Zenoh entity on close; when Zenoh fails to, close still returns, says so
// once as a warning naming the entity, and a second close says nothing more.
TEST_F(ZenohTest, ABindingWhoseEntityZenohFailsToUndeclareStillCloses) {
  const ReceiveBufferPolicy policy(4, OverflowPolicy::drop_oldest);
  const auto ignore = [](const std::exception_ptr&) {};
  struct Case {
    std::string failing;  // the entity whose undeclare fails
    std::string named;    // how the warning names it
    // A function, so that the binding is created inside the loop while undeclaring still works.
    // The failure is switched on after that.
    std::function<std::shared_ptr<PortBinding>()> make;
  };
  const std::vector<Case> cases = {
      {"publisher", "the publisher on 'c/out'", [&] { return std::make_shared<ZenohStreamOutputBinding>(session, "c/out"); }},
      {"publisher", "the shared-memory publisher on 'c/shm'",
       [&] { return std::make_shared<ZenohShmStreamOutputBinding>(session, "c/shm", ZenohShmStreamProfile(64)); }},
      {"subscriber", "the subscriber on 'c/polled'",
       [&] {
         auto b = std::make_shared<ZenohPolledInputBinding>(session, "c/polled");
         b->start(policy);
         return b;
       }},
      {"subscriber", "the subscriber on 'c/callback'",
       [&] {
         auto b = std::make_shared<ZenohCallbackInputBinding>(session, "c/callback", ignore);
         b->start([](const Message&) {}, policy);
         return b;
       }},
      {"subscriber", "the subscriber on 'c/shm_callback'",
       [&] {
         auto b = std::make_shared<ZenohShmCallbackInputBinding>(session, "c/shm_callback", ignore);
         b->start([](const Message&) {}, policy);
         return b;
       }},
      {"queryable", "the queryable on 'c/srv/*'",
       [&] {
         // The dispatcher is a local of this lambda and gone when it returns, so the binding has
         // to keep alive whatever its later close needs.
         ZenohRequestServerDispatcher servers(session, "c/srv", 2);
         auto b = servers.binding("echo", TransportMode::zenoh_network, TransportMode::zenoh_network);
         b->start([](const PayloadPtr& p) { return p; });
         return b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    // Leaves no failure of the previous case behind while this binding is being declared and
    // started.
    session->failures->undeclare.clear();
    auto binding = c.make();
    // The log grows from case to case, so a case looks at how many lines it adds and not at the
    // total.
    const auto before = records->snapshot().size();
    session->failures->undeclare.insert(c.failing);
    EXPECT_NO_THROW(binding->close());
    EXPECT_NO_THROW(binding->close());
    const auto lines = records->snapshot();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "vorn_node.zenoh: Zenoh failed while closing " + c.named +
                                "; everything else was released: undeclare failed");
  }
  session->failures->undeclare.clear();
}

// A put that fails because the binding or its session was closed under it says so in the binding's
// words; any other failure of the put is the binding's error too, with Zenoh's text: no Zenoh error
// reaches the port's caller.
TEST_F(ZenohTest, APublishThatZenohRefusesRaisesTheBindingsOwnError) {
  ZenohStreamOutputBinding network(session, "r/out");
  ZenohShmStreamOutputBinding shm(session, "r/shm", ZenohShmStreamProfile(1024));
  // Makes the fake fail every put with "put failed", while publishers and session still count as
  // open.
  session->failures->put = true;
  expect_error<ZenohBindingError>([&] { network.publish(message(1)); }, "put failed");
  expect_error<ZenohBindingError>([&] { shm.publish(message(1)); }, "put failed");
  // The puts still fail as before. What changes is how the binding explains it: with the session
  // closed, the same failure is reported as the binding's closed state.
  session->closed = true;  // the Node's close closes the session under its bindings
  expect_error<ZenohBindingError>([&] { network.publish(message(2)); }, "Zenoh Stream output binding is closed");
  expect_error<ZenohBindingError>([&] { shm.publish(message(2)); }, "Zenoh SHM Stream publisher is closed");
  // Put back so that the bindings are destroyed against an open session.
  session->failures->put = false;
  session->closed = false;
}

// Threads publishing while another closes the binding see the binding's closed error and nothing
// else, whatever the interleaving (a put may find its publisher undeclared under it).
TEST_F(ZenohTest, PublishersRacingACloseSeeOnlyTheClosedError) {
  // The interesting moment is a put that has passed the binding's closed check when close
  // undeclares the publisher. Many short rounds with eight publishing threads make it likely that
  // this is hit.
  for (int round = 0; round < 20; ++round) {
    auto binding = std::make_shared<ZenohStreamOutputBinding>(session, "race/out");
    std::atomic<bool> go{false};
    std::mutex mutex;
    std::set<std::string> seen;
    std::vector<std::thread> publishers;
    for (int t = 0; t < 8; ++t) {
      publishers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        // Has no end of its own: a thread goes on until a publish gives an error text, which is
        // why the close below is needed before the joins. Empty text means that the publish
        // succeeded.
        for (std::uint64_t i = 1;; ++i) {
          const std::string text = vorn::test::error_text<ZenohBindingError>([&] { binding->publish(message(i)); });
          if (text.empty()) continue;
          std::lock_guard lock(mutex);
          seen.insert(text);
          return;
        }
      });
    }
    go = true;
    // The wait goes through 0, 200, 400, 600 and 800 microseconds, so that close falls at
    // different points of the publishing.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    binding->close();
    for (auto& thread : publishers) thread.join();
    // The set merges equal texts, so a single entry means that all eight threads saw the same
    // error.
    EXPECT_EQ(seen, std::set<std::string>{"Zenoh Stream output binding is closed"});
  }
}

TEST_F(ZenohTest, ObserverTakesEachSampleInTheFormItArrivesIn) {
  // Two outputs in different modes publish on one key. The observer is given no mode, so it has to
  // go by each sample.
  ZenohStreamOutputBinding network(session, "obs", TransportMode::zenoh_network);
  ZenohStreamOutputBinding shm(session, "obs", TransportMode::zenoh_shared_memory, 64);
  ZenohStreamObserver observer(session, "obs", [](const std::exception_ptr&) {});
  // Needs no lock: the dispatch thread writes to it, and the test reads it after close has ended
  // that thread.
  std::vector<std::uint64_t> seen;
  observer.start([&](const Message& m) { seen.push_back(m.sequence); }, ReceiveBufferPolicy(8, OverflowPolicy::drop_oldest));
  network.publish(message(1));
  network.publish(message(2, {{"img", image("i")}}));
  // Carries no image, yet it arrives packed because of its output's mode. The observer therefore
  // cannot tell the form from the content of the message.
  shm.publish(message(3));
  observer.close();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(ZenohTest, StrictShmBindingsCarryOnlyTheSharedMemoryForm) {
  ZenohShmStreamOutputBinding output(session, "strict", ZenohShmStreamProfile(64));
  ZenohShmPolledInputBinding polled(session, "strict");
  ZenohShmCallbackInputBinding callback(session, "strict", [](const std::exception_ptr&) {});
  polled.start(ReceiveBufferPolicy(4, OverflowPolicy::drop_oldest));
  std::promise<std::exception_ptr> reported;
  std::vector<std::uint64_t> seen;
  // Takes the valid message first and then fails on the plain one, so both outcomes can be checked
  // on a single binding.
  ZenohShmCallbackInputBinding failing(session, "strict", [&](const std::exception_ptr& e) { reported.set_value(e); });
  failing.start([&](const Message& m) { seen.push_back(m.sequence); }, ReceiveBufferPolicy(4, OverflowPolicy::drop_oldest));
  output.publish(message(1, {{"img", image("i")}}));
  // Put straight into the session, since a strict output cannot produce the plain form.
  session->put("strict", fake::sample(z::Encoding::application_protobuf(), bytes(codec::encode_message(message(2)))));
  EXPECT_EQ(polled.try_receive()->sequence, 1u);
  EXPECT_THROW(polled.try_receive(), ZenohShmProtocolError);
  // Waiting for the report also makes the list safe to read: the first message was delivered
  // before the failure, and the thread takes nothing after it.
  auto error = reported.get_future().get();
  EXPECT_THROW(std::rethrow_exception(error), ZenohShmProtocolError);
  EXPECT_EQ(seen, std::vector<std::uint64_t>{1});
  output.close();
  expect_error<ZenohBindingError>([&] { output.publish(message(3)); }, "Zenoh SHM Stream publisher is closed");
  failing.close();
  polled.close();
}

// ---- query client ----

TEST_F(ZenohTest, QueryClientChecksItsStateAndTimeOutsFirst) {
  ZenohQueryClient client(session, "q/none");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A NaN fails every comparison and an infinite or huge value cannot be turned into a usable
  // deadline, so these are refused with the same text as zero and negative values.
  for (double t : {0.0, -1.0, nan, inf, 1e300})
    expect_error<ValueError>([&] { client.request(own_bytes("x"), t); }, "Zenoh Query timeout must be positive");
  for (double t : {0.0, nan, inf})
    expect_error<ValueError>([&] { client.wait_for_matching(t); }, "Zenoh Query matching timeout must be positive");
  // The time-outs are checked before anything is sent or declared: no query went out and no
  // querier exists yet.
  EXPECT_EQ(session->bus->gets, 0);
  EXPECT_TRUE(session->queriers.empty());

  expect_error<ZenohQueryError>([&] { client.request(own_bytes("x"), 1.0); },
                                "Zenoh Query completed without a response: no queryable on 'q/none' answered (none "
                                "is declared there, or it let the query go unanswered); start the server that serves "
                                "this key, or check that the request uses the server's endpoint");
  // A time-out that the caller gives is handed on to Zenoh, in contrast to the request without one
  // in the next test.
  EXPECT_FALSE(session->last_get->timeout_s == std::nullopt);
  EXPECT_EQ(session->last_get->target, z::QueryTarget::best_matching);
  EXPECT_EQ(session->last_get->consolidation, z::ConsolidationMode::none);
  EXPECT_FALSE(client.is_matching());
  expect_error<ZenohQueryError>([&] { client.wait_for_matching(0.01); }, "Zenoh Queryable did not become available: q/none");
  // Waiting listens for changes in matching. That listener has to go when the wait times out, or
  // each failed wait would leave one behind.
  EXPECT_TRUE(session->bus->listeners.empty());
  // is_matching and wait_for_matching share one querier, declared on first use.
  EXPECT_EQ(session->queriers.size(), 1u);  // kept for later checks

  client.close();
  client.close();
  EXPECT_TRUE(session->queriers[0]->undeclared);
  // The arguments 0.0 and -1 would be refused on an open client as well. That the closed error
  // comes out shows that the client's state is checked first.
  for (auto call : std::vector<std::function<void()>>{[&] { client.request(own_bytes("x"), 0.0); },
                                                       [&] { client.wait_for_matching(-1); },
                                                       [&] { client.is_matching(); }})
    expect_error<ZenohQueryError>(call, "Zenoh Query client is closed");
}

TEST_F(ZenohTest, QueryClientSeesAQueryableComeAndGo) {
  ZenohQueryClient client(session, "svc/one");
  auto dispatcher = ZenohQueryableDispatcher::make(session, "svc", 4);
  auto endpoint = dispatcher->binding("one");
  // The server comes up about 20 ms later from another thread, so the client is normally already
  // waiting and has to be told of the change.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    endpoint->start([](const ByteView& request) { return own_bytes("re:" + std::string(request.chars())); });
  });
  client.wait_for_matching(5.0);
  later.join();
  EXPECT_TRUE(client.is_matching());
  // Shows the whole way of a request: the client sends "ping", the dispatcher's worker calls the
  // handler, and its result returns as the reply.
  EXPECT_EQ(client.request(own_bytes("ping"), std::nullopt).chars(), "re:ping");
  EXPECT_FALSE(session->last_get->timeout_s);  // absent: the library's default
  endpoint->close();
  // This was the dispatcher's last endpoint, so its close also took the queryable away and the
  // client no longer finds a match.
  EXPECT_FALSE(client.is_matching());
  EXPECT_THROW(client.wait_for_matching(0.01), ZenohQueryError);
}

TEST_F(ZenohTest, QueryClientMapsRepliesAndCloseEndsWaitingRequests) {
  auto dispatcher = ZenohQueryableDispatcher::make(session, "r", 4);
  auto octet = dispatcher->binding("octet");
  // start_query lets the handler choose the encoding of its reply. With it the test can send back
  // something that is not protobuf, which the client has to refuse.
  octet->start_query([](const z::QueryPtr&) {
    return QueryPayload{z::IntoZBytes(std::string("x")), z::Encoding::application_octet_stream(), std::nullopt};
  });
  auto broken = dispatcher->binding("broken");
  // The byte FF cannot occur in UTF-8. Errors travel as text, so it reaches the client as the
  // replacement character.
  broken->start([](const ByteView&) -> ByteView { throw RuntimeError("bad \xff byte"); });
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // Blocks the one worker that all three endpoints share, so this endpoint has to be used after
  // the other two have answered.
  auto slow = dispatcher->binding("slow");
  slow->start([&](const ByteView& r) {
    entered.set_value();
    released.wait();
    return r;
  });

  ZenohQueryClient to_octet(session, "r/octet");
  expect_error<ZenohQueryError>([&] { to_octet.request(own_bytes("x"), 1.0); },
                                "Zenoh Query expected application/protobuf, received application/octet-stream");
  ZenohQueryClient to_broken(session, "r/broken");
  expect_error<ZenohRemoteQueryError>([&] { to_broken.request(own_bytes("x"), 1.0); }, "bad \xEF\xBF\xBD byte");

  ZenohQueryClient to_slow(session, "r/slow");
  std::promise<std::string> outcome;
  std::thread waiter([&] {
    try {
      // Without a time-out of its own, and with the handler blocked, this request is ended by the
      // close of the client.
      to_slow.request(own_bytes("x"), std::nullopt);
      outcome.set_value("replied");
    } catch (const ZenohQueryError& e) {
      outcome.set_value(e.message());
    }
  });
  entered.get_future().wait();
  to_slow.close();
  // Comes before the release on purpose: the waiting request has to end although the server is
  // still busy with it.
  EXPECT_EQ(outcome.get_future().get(),
            "Zenoh Query completed without a response: the query client was closed while the query waited");
  // The handler has to be let go before the endpoints are closed, because closing the last one
  // waits for the worker.
  release.set_value();
  waiter.join();
  for (auto& b : {octet, broken, slow}) b->close();
}

// ---- queryable dispatcher ----

TEST_F(ZenohTest, DispatcherValidatesItsArguments) {
  expect_error<ValueError>([&] { ZenohQueryableDispatcher::make(session, "", 1); }, "Queryable key prefix must not be empty");
  expect_error<ValueError>([&] { ZenohQueryableDispatcher::make(session, "x/", 1); },
                           "Queryable key prefix must not end with '/'");
  expect_error<ValueError>([&] { ZenohQueryableDispatcher::make(session, "x", 0); }, "Queryable capacity must be at least 1");
  // The rules on names keep an endpoint to one segment below the prefix, so that prefix, slash and
  // name form its key and no endpoint can lie deeper.
  auto dispatcher = ZenohQueryableDispatcher::make(session, "x", 1);
  for (const char* name : {"", "a/b"})
    expect_error<ValueError>([&] { dispatcher->binding(name); }, "Queryable endpoint name must be one non-empty key segment");
  EXPECT_EQ(dispatcher->binding("a")->key_expr(), "x/a");
}

// A session closed before the kit's objects ends the queryable's channel under a live endpoint.
TEST_F(ZenohTest, DispatcherSharesOneQueryableAndWorkerAmongItsEndpoints) {
  auto dispatcher = ZenohQueryableDispatcher::make(session, "node/control", 4);
  auto a = dispatcher->binding("a");
  auto b = dispatcher->binding("b");
  // Changed on the worker thread and read by the test, hence atomic.
  std::atomic<int> completed{0};
  a->start([](const ByteView&) { return own_bytes("A"); }, [&] { ++completed; });
  b->start([](const ByteView&) -> ByteView { throw ValueError("b refuses"); }, [&] { ++completed; });
  // Two endpoints are started but one queryable is declared. It covers every key one segment below
  // the prefix, and the dispatcher finds the endpoint by name.
  EXPECT_EQ(session->queryables_declared, 1);
  expect_error<ZenohBindingError>([&] { a->start([](const ByteView& r) { return r; }); },
                                  "Zenoh Queryable binding is already started");
  // A second binding for a name can be created at any time. The conflict shows only when it is
  // started while the first still serves.
  auto again = dispatcher->binding("a");
  expect_error<ZenohBindingError>([&] { again->start([](const ByteView& r) { return r; }); },
                                  "Zenoh Queryable endpoint is already bound: node/control/a");

  // Nothing serves "c", but its key is covered by the shared queryable. The client therefore gets
  // an error reply instead of the silence it would meet under a prefix that nobody serves.
  ZenohQueryClient to_a(session, "node/control/a"), to_b(session, "node/control/b"), to_c(session, "node/control/c");
  EXPECT_EQ(to_a.request(own_bytes("x"), 1.0).chars(), "A");
  expect_error<ZenohRemoteQueryError>([&] { to_b.request(own_bytes("x"), 1.0); }, "b refuses");
  expect_error<ZenohRemoteQueryError>([&] { to_c.request(own_bytes("x"), 1.0); },
                                      "no Queryable endpoint is bound for node/control/c");
  EXPECT_TRUE(eventually([&] { return completed == 1; }));  // only after the successful reply

  // Queries that are not protobuf, or carry no payload, are answered with errors.
  ZenohQueryClient raw(session, "node/control/a");
  expect_error<ZenohRemoteQueryError>(
      [&] { raw.request_sample({z::IntoZBytes(std::string("x")), z::Encoding::text_plain(), std::nullopt}, 1.0); },
      "Zenoh Query expected application/protobuf, received text/plain");

  z::GetOptions no_payload;
  no_payload.encoding = z::Encoding::application_protobuf();
  // Goes straight to the session, since the query client puts a payload into each request it
  // sends.
  auto reply = session->get("node/control/a", z::FifoChannel{1}, no_payload)->recv();
  ASSERT_TRUE(reply->err());
  EXPECT_EQ(text(reply->err()->payload()), "Zenoh Query does not contain a payload");
  EXPECT_EQ(reply->err()->encoding(), z::Encoding::text_plain());

  // Closing one of two endpoints leaves the queryable and the worker running for the other;
  // closing the last one ends both.
  a->close();
  EXPECT_TRUE(dispatcher->serving());
  EXPECT_EQ(to_b.is_matching(), true);
  b->close();
  EXPECT_FALSE(dispatcher->serving());
  // The name became free when the first binding was closed, so the second may serve it now. The
  // dispatcher declares a new queryable and starts a new worker for it.
  again->start([](const ByteView&) { return own_bytes("again"); });
  EXPECT_EQ(session->queryables_declared, 2);
  EXPECT_EQ(to_a.request(own_bytes("x"), 1.0).chars(), "again");
  again->close();
  a->close();  // not started: nothing
  // One worker for each time that the dispatcher went from no endpoints to one, both under the
  // same name.
  EXPECT_EQ(threads->names, (std::vector<std::string>{"zenoh-queryable:node/control", "zenoh-queryable:node/control"}));
}

TEST_F(ZenohTest, DispatcherRollsBackAStartThatCannotServe) {
  auto dispatcher = ZenohQueryableDispatcher::make(session, "d", 1);
  auto endpoint = dispatcher->binding("e");
  // First failure: the queryable itself cannot be declared, so there is nothing to take back but
  // the endpoint's registration.
  session->failures->declare.insert("queryable");
  EXPECT_THROW(endpoint->start([](const ByteView& r) { return r; }), z::ZError);
  session->failures->declare.clear();
  // Second failure: the queryable is declared by now but its worker cannot start. If the
  // declaration stayed, clients would see a match that nobody answers.
  threads->fail = true;
  EXPECT_THROW(endpoint->start([](const ByteView& r) { return r; }), RuntimeError);
  EXPECT_FALSE(dispatcher->serving());
  EXPECT_FALSE(session->bus->matching("d/e"));
  threads->fail = false;
  // The same endpoint starts at last, so neither failed attempt left it marked as started or its
  // name as taken.
  endpoint->start([](const ByteView& r) { return r; });
  EXPECT_TRUE(endpoint->started());
  endpoint->close();
}

TEST_F(ZenohTest, DispatcherEndpointClosedFromItsOwnWorkerIsReleasedWithoutAJoin) {
  auto dispatcher = ZenohQueryableDispatcher::make(session, "self", 1);
  auto endpoint = dispatcher->binding("e");
  // The worker cannot join itself, so close releases the endpoint and throws. The error leaves the
  // handler like any other and reaches the client as the reply, in place of "unreached".
  endpoint->start([&](const ByteView&) -> ByteView {
    endpoint->close();
    return own_bytes("unreached");
  });
  ZenohQueryClient client(session, "self/e");
  expect_error<ZenohRemoteQueryError>([&] { client.request(own_bytes("x"), 1.0); },
                                      "Zenoh Queryable endpoint cannot be closed from its own worker thread");
  // Both had been released before the error went out, so they can be read as soon as the client
  // has its reply.
  EXPECT_FALSE(dispatcher->serving());
  EXPECT_FALSE(endpoint->started());
}

// Zenoh's thread only queues a query, or refuses it at once: the fake runs the queryable's callback on
// the sending thread, so a callback that waited would hold up get itself.
TEST_F(ZenohTest, DispatcherRefusesAtOnceWhatItsQueueCannotHoldAndReleasesWhatCloseFinds) {
  auto dispatcher = ZenohQueryableDispatcher::make(session, "q", 2);
  auto endpoint = dispatcher->binding("e");
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> served{0};
  // The first query holds the worker until the release; any later one would be answered at once.
  endpoint->start([&](const ByteView&) {
    if (served++ == 0) {
      entered.set_value();
      released.wait();
    }
    return own_bytes("ok");
  });
  z::GetOptions options;
  options.encoding = z::Encoding::application_protobuf();
  options.payload = z::IntoZBytes(std::string("x"));
  // The reply comes back through a channel of its own, which the test can read without blocking by
  // try_recv, or by waiting with recv.
  auto send = [&] { return session->get("q/e", z::FifoChannel{1}, options); };

  auto first = send();  // taken by the worker, which then waits
  // The first query has to be out of the queue before the next two are sent, because the queue
  // holds two and the refusals below count on it being exactly full.
  entered.get_future().wait();
  auto second = send();
  auto third = send();  // the queue is full now
  for (int i = 0; i < 3; ++i) {
    auto refused = send();  // answered before get returns
    auto reply = refused->try_recv();
    ASSERT_TRUE(reply && reply->err());
    EXPECT_EQ(text(reply->err()->payload()), "Zenoh Queryable queue is full: q/e");
    EXPECT_EQ(reply->err()->encoding(), z::Encoding::text_plain());
    EXPECT_THROW(refused->recv(), z::ZError);  // released: its reply channel is closed
  }
  // Null from try_recv means that there is no reply yet: the query is still queued, neither
  // refused nor answered.
  EXPECT_EQ(second->try_recv(), nullptr);

  // Close answers what waits in the queue at once, although the worker is still busy.
  std::thread closing([&] { endpoint->close(); });
  // These reads happen while the worker is still held. They return because close answers the
  // queued queries before it waits for the worker; in the other order the test would hang here.
  for (auto* waiting : {&second, &third}) {
    auto reply = (*waiting)->recv();
    ASSERT_TRUE(reply->err());
    EXPECT_EQ(text(reply->err()->payload()), "no Queryable endpoint is bound for q/e");
    EXPECT_THROW((*waiting)->recv(), z::ZError);
  }
  // Close is waiting for the worker by now, so the handler has to be released before the closing
  // thread can be joined.
  release.set_value();
  closing.join();
  auto reply = first->recv();  // the query in hand is answered as usual
  ASSERT_TRUE(reply->ok());
  EXPECT_EQ(text(reply->ok()->payload()), "ok");
  // The refused queries and the two answered by close did not reach the handler.
  EXPECT_EQ(served, 1);
  EXPECT_FALSE(dispatcher->serving());
  EXPECT_FALSE(session->bus->matching("q/e"));
}

// ---- request port bindings ----

TEST_F(ZenohTest, RequestBindingsAnswerInEachCombinationOfModes) {
  const auto net = TransportMode::zenoh_network;
  const auto shm = TransportMode::zenoh_shared_memory;
  ZenohRequestServerDispatcher servers(session, "node/requests", 4);
  int index = 0;
  // The request's mode and the response's mode are independent, so all four pairs are run. The
  // client encodes with the first and decodes with the second, and the server does the reverse.
  for (auto [request_mode, response_mode] : {std::pair{net, net}, {net, shm}, {shm, net}, {shm, shm}}) {
    const std::string port = "p" + std::to_string(index++);
    auto server = servers.binding(port, request_mode, response_mode, 1 << 16);
    server->start([](const PayloadPtr& request) {
      // The handler receives a pointer to a payload that it must not change, so it adds its field
      // to a copy.
      auto reply = std::make_shared<Payload>(*request);
      reply->set("echoed", true);
      return reply;
    });
    ZenohRequestClientBinding client(session, "node/requests/" + port, request_mode, response_mode, 1 << 16);
    // The image forces the packed form in network mode too, so the round trip covers the split
    // into payload and metadata in both directions.
    auto reply = client.request(std::make_shared<const Payload>(Payload({{"img", image("I")}, {"n", std::int64_t{2}}})), 2.0);
    EXPECT_EQ(bytes_of(*reply->find("img")), "I");
    EXPECT_EQ(std::get<bool>(*reply->find("echoed")), true);
    client.close();
    client.close();
    server->close();
  }
  // Each round closes the dispatcher's only endpoint, so the next round has to declare the
  // queryable again: four rounds, four declarations.
  EXPECT_EQ(session->queryables_declared, 4);
}

TEST_F(ZenohTest, RequestBindingsMapFailures) {
  const auto net = TransportMode::zenoh_network;
  const auto shm = TransportMode::zenoh_shared_memory;
  ZenohRequestServerDispatcher servers(session, "n", 4);
  auto failing = servers.binding("failing");
  failing->start([](const PayloadPtr&) -> PayloadPtr { throw ValueError("handler failed"); });
  // Takes requests in shared-memory mode and answers in network mode, so it needs no pool:
  // receiving allocates nothing.
  auto strict = servers.binding("strict", shm, net);
  strict->start([](const PayloadPtr& r) { return r; });

  ZenohRequestClientBinding to_failing(session, "n/failing");
  expect_error<ZenohRemoteRequestError>([&] { to_failing.request(std::make_shared<const Payload>(), 1.0); },
                                        "handler failed");
  // Its mode differs from the server's. An empty request goes out as plain protobuf, which the
  // server refuses, and the refusal comes back as a remote error.
  ZenohRequestClientBinding network_to_strict(session, "n/strict");
  expect_error<ZenohRemoteRequestError>(
      [&] { network_to_strict.request(std::make_shared<const Payload>(), 1.0); },
      "Unexpected protobuf payload for the fixed transfer mode");
  // The packed form is the shared-memory server's in ordinary bytes too.
  EXPECT_EQ(bytes_of(*network_to_strict.request(std::make_shared<const Payload>(Payload({{"img", image("I")}})), 1.0)
                         ->find("img")),
            "I");
  failing->close();
  auto plain = servers.binding("plain");
  plain->start([](const PayloadPtr& r) { return r; });
  // Expects packed replies from a server that answers in plain protobuf. This failure arises in
  // the client while it decodes, so it is not a remote error like the two above.
  ZenohRequestClientBinding shm_reply(session, "n/plain", net, shm);
  EXPECT_THROW(shm_reply.request(std::make_shared<const Payload>(), 1.0), ZenohShmProtocolError);  // not wrapped
  ZenohRequestClientBinding nobody(session, "n/nobody-here-x", net, net);
  // With the last endpoints closed nothing covers the prefix any more. Otherwise the request below
  // would get the dispatcher's reply about an unbound endpoint.
  strict->close();
  plain->close();
  try {
    nobody.request(std::make_shared<const Payload>(), 1.0);
  } catch (const ZenohRequestError& e) {
    // A search backwards from position 0 can match only at the very start, so this checks the
    // beginning of the text and leaves the part that names the key open.
    EXPECT_EQ(e.message().rfind("Zenoh Query completed without a response: ", 0), 0u);
  }
  nobody.close();
  expect_error<ZenohRequestError>([&] { nobody.request(std::make_shared<const Payload>(), 1.0); },
                                  "Zenoh Query client is closed");
  ZenohRequestClientBinding shm_closed(session, "n/x", shm, net, 64);
  shm_closed.close();
  // The request is encoded before it is sent, so the closed pool is noticed before the closed
  // query client that the network binding above reports.
  expect_error<ZenohShmProviderError>([&] { shm_closed.request(std::make_shared<const Payload>(), 1.0); },
                                      "Zenoh SHM provider is closed");
  expect_error<ValueError>([&] { ZenohRequestClientBinding(session, "x", TransportMode::auto_, TransportMode::auto_); },
                           "Data bindings require a concrete transport mode");
  // The server allocates memory for its responses, so the response mode decides whether a pool
  // size is needed. With the modes exchanged, as below, none is.
  expect_error<ValueError>([&] { servers.binding("y", net, shm); }, "SHM output requires a pool size");
  EXPECT_NO_THROW(servers.binding("z", shm, net));
}

}  // namespace
