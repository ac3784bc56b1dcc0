// Facts of the C ABI itself that the C++ side builds on: every drop hook runs exactly once, and at
// the latest when the call that ends its entity returns; lent buffers are read in place and are
// released on every path, failing calls included. One session, no network: Zenoh delivers locally.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn_zenoh.h"
#include "../../engine/tests/support.hpp"

namespace {

using vorn::test::eventually;

using namespace std::chrono_literals;

// The result borrows s, so the characters must outlive the call it is passed to; the tests pass
// string literals.
vz_text text(const char* s) { return vz_text{s, std::strlen(s)}; }
// The null pointer is what marks a text as absent, not the zero length.
constexpr vz_text absent{nullptr, 0};

// Copies the text at once, since the library keeps it valid only until this thread's next call
// into the ABI.
std::string last_error() {
  const char* data = nullptr;
  size_t len = 0;
  vz_last_error(&data, &len);
  return std::string(data, len);
}

// The context of one callback: what it was given and how often its drop hook ran.
struct Sink {
  // Atomic because callbacks and hooks may run on Zenoh's threads while the test reads the counts.
  // errors counts error replies, unnamed those that name no replier.
  std::atomic<int> calls{0}, errors{0}, unnamed{0}, drops{0};
  std::mutex mutex;
  std::vector<vz_sample*> samples;  // kept until the test lets go

  static void drop(void* context) { static_cast<Sink*>(context)->drops++; }
  // The callback owns the reply and must drop it. calls is raised last, so a test that sees a
  // reply counted also sees its share of errors and unnamed.
  static void reply(void* context, vz_reply* reply) {
    auto* self = static_cast<Sink*>(context);
    if (!vz_reply_is_ok(reply)) self->errors++;
    if (!vz_reply_has_replier(reply)) self->unnamed++;
    vz_reply_drop(reply);
    self->calls++;
  }
  // Stores the sample before counting it, so once calls is 1 there is a sample to take from the
  // vector.
  static void sample(void* context, vz_sample* sample) {
    auto* self = static_cast<Sink*>(context);
    std::lock_guard lock(self->mutex);
    self->samples.push_back(sample);
    self->calls++;
  }
  static void matching(void* context, bool) { static_cast<Sink*>(context)->calls++; }
  // Drops the query unanswered, so its querier is not left waiting for this queryable.
  static void ignore(void* context, vz_query* query) {
    vz_query_drop(query);
    static_cast<Sink*>(context)->calls++;
  }
  // Releases the samples still stored; a test that takes one out must clear it from the vector and
  // drop it itself.
  ~Sink() {
    for (vz_sample* s : samples) vz_sample_drop(s);
  }
};

// Serves vorn/abi/**: answers at once, except keys ending in "hold", whose queries it keeps (their
// gets run on until they time out, are cancelled or the session closes).
struct Server {
  std::atomic<int> drops{0};
  std::mutex mutex;
  // Guarded by mutex. A query stays here after its get has ended, so the size counts every held
  // query so far, not the gets still running.
  std::vector<vz_query*> held;
  static void drop(void* context) { static_cast<Server*>(context)->drops++; }
  static void query(void* context, vz_query* q) {
    auto* self = static_cast<Server*>(context);
    const vz_text key = vz_query_key_expr(q);
    // The key is copied out of the query's own text to test its ending: vorn/abi/t/hold is kept,
    // vorn/abi/q is answered with "ok".
    if (std::string(key.data, key.len).ends_with("hold")) {
      std::lock_guard lock(self->mutex);
      self->held.push_back(q);
      return;
    }
    vz_payload answer{};
    answer.kind = VZ_PAYLOAD_COPY;
    answer.data = reinterpret_cast<const uint8_t*>("ok");
    answer.len = 2;
    // A zeroed vz_payload has kind VZ_PAYLOAD_NONE (0), so the reply carries no attachment.
    vz_query_reply(q, absent, answer, absent, vz_payload{});
    // Letting go of the query ends this queryable's replies; without it the get would run on until
    // its time-out.
    vz_query_drop(q);
  }
  ~Server() {
    for (vz_query* q : held) vz_query_drop(q);
  }
};

// A caller's buffer lent to the library, with the hook that gives it back.
struct Lent {
  std::string content = "lent bytes";
  Sink hook;
  // The payload points into content and hook, so this object must stay in place until the hook has
  // run. Another kind can be passed to test how the library treats one it does not know.
  vz_payload payload(int kind = VZ_PAYLOAD_LEND) {
    vz_payload p{};
    p.kind = kind;
    p.data = reinterpret_cast<const uint8_t*>(content.data());
    p.len = content.size();
    p.context = &hook;
    p.drop = &Sink::drop;
    return p;
  }
};

class Abi : public ::testing::Test {
 protected:
  void SetUp() override {
    // No listening endpoints and no multicast scouting, so other sessions on the machine or
    // network do not disturb the counts.
    ASSERT_EQ(vz_open(text("{mode: 'peer', listen: {endpoints: []}, scouting: {multicast: {enabled: false}}}"),
                      &session),
              VZ_OK)
        << last_error();
    ASSERT_EQ(vz_declare_queryable(session, text("vorn/abi/**"), &Server::query, &server, &Server::drop, &queryable),
              VZ_OK)
        << last_error();
  }
  // server is a fixture member and outlives these calls, so its callback and hook can still use
  // it. Closing again is harmless when the test has already closed the session.
  void TearDown() override {
    vz_queryable_drop(queryable);
    vz_close(session);
    vz_session_drop(session);
  }
  // Zeroing leaves no payload, attachment or token. Target and consolidation need their defaults
  // set explicitly, as those are -1 while 0 selects a specific mode.
  static vz_get_options options(int64_t timeout_ms = 5000) {
    vz_get_options o{};
    o.target = VZ_TARGET_DEFAULT;
    o.consolidation = VZ_CONSOLIDATION_DEFAULT;
    o.timeout_ms = timeout_ms;
    return o;
  }
  size_t held() {
    std::lock_guard lock(server.mutex);
    return server.held.size();
  }

  Server server;
  vz_session* session = nullptr;
  vz_queryable* queryable = nullptr;
};

// Each case breaks one thing in an otherwise valid get, and the counts are read right after the
// return, without waiting: a hook that ran later would fail the test.
TEST_F(Abi, FailingGetHasRunItsHookAndReleasedItsPayloadsWhenItReturns) {
  vz_cancellation_token* cancelled = vz_cancellation_token_new();
  // Cancelled before any get uses it, so a get sent with it is refused at once instead of being
  // started and then ended.
  ASSERT_EQ(vz_cancellation_token_cancel(cancelled), VZ_OK);
  struct Case {
    const char* name;
    bool no_session;
    const char* key_expr;
    bool no_callback;
    int target;
    int attachment_kind;
    bool cancelled;
    int attachment_released;  // a kind the library does not know is left to the caller
  };
  // 7 is no vz_query_target and 9 no vz_payload_kind; "vorn//abi" is refused because a key
  // expression may not contain an empty chunk.
  const Case cases[] = {
      {"no session", true, "vorn/abi/q", false, VZ_TARGET_DEFAULT, VZ_PAYLOAD_LEND, false, 1},
      {"bad key expression", false, "vorn//abi", false, VZ_TARGET_DEFAULT, VZ_PAYLOAD_LEND, false, 1},
      {"no callback", false, "vorn/abi/q", true, VZ_TARGET_DEFAULT, VZ_PAYLOAD_LEND, false, 1},
      {"unknown target", false, "vorn/abi/q", false, 7, VZ_PAYLOAD_LEND, false, 1},
      {"unknown attachment kind", false, "vorn/abi/q", false, VZ_TARGET_DEFAULT, 9, false, 0},
      {"cancelled token", false, "vorn/abi/q", false, VZ_TARGET_DEFAULT, VZ_PAYLOAD_LEND, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so every count starts at zero.
    Lent payload, attachment;
    Sink sink;
    vz_get_options o = options();
    o.payload = payload.payload();
    o.attachment = attachment.payload(c.attachment_kind);
    o.target = c.target;
    o.cancellation_token = c.cancelled ? cancelled : nullptr;
    EXPECT_EQ(vz_get(c.no_session ? nullptr : session, text(c.key_expr), &o, c.no_callback ? nullptr : &Sink::reply,
                     &sink, &Sink::drop),
              VZ_ERR);
    EXPECT_FALSE(last_error().empty());
    EXPECT_EQ(sink.drops, 1);
    // A refused get reports through its return value and the hook, never through a reply.
    EXPECT_EQ(sink.calls, 0);
    EXPECT_EQ(payload.hook.drops, 1);
    EXPECT_EQ(attachment.hook.drops, c.attachment_released);
  }
  vz_cancellation_token_drop(cancelled);
}

// Four gets end in four ways: answered, timed out, cancelled, and cut off by closing the session.
TEST_F(Abi, GetHookRunsOnceWhenTheQueryEndsHoweverItEnds) {
  Sink answered, timed_out, cancelled, closed;
  vz_get_options o = options();
  ASSERT_EQ(vz_get(session, text("vorn/abi/q"), &o, &Sink::reply, &answered, &Sink::drop), VZ_OK) << last_error();
  // Waits for the hook rather than the reply: the hook runs after the last callback, so the counts
  // read next are final.
  EXPECT_TRUE(eventually([&] { return answered.drops == 1; }));
  EXPECT_EQ(answered.calls, 1);
  EXPECT_EQ(answered.errors, 0);

  // Zenoh's own time-out reply comes first and names no replier
  o = options(100);
  // The server keeps this query without replying, so the 100 ms pass and the one reply is the
  // library's own error.
  ASSERT_EQ(vz_get(session, text("vorn/abi/t/hold"), &o, &Sink::reply, &timed_out, &Sink::drop), VZ_OK);
  EXPECT_TRUE(eventually([&] { return timed_out.drops == 1; }));
  EXPECT_EQ(timed_out.calls, 1);
  EXPECT_EQ(timed_out.errors, 1);
  EXPECT_EQ(timed_out.unnamed, 1);

  vz_cancellation_token* token = vz_cancellation_token_new();
  o = options();
  o.cancellation_token = token;
  ASSERT_EQ(vz_get(session, text("vorn/abi/c/hold"), &o, &Sink::reply, &cancelled, &Sink::drop), VZ_OK);
  // Two, because the timed-out query is still held by the server. Waiting makes sure the new query
  // has arrived and is running when it is cancelled.
  ASSERT_TRUE(eventually([&] { return held() == 2; }));
  EXPECT_EQ(cancelled.drops, 0);
  ASSERT_EQ(vz_cancellation_token_cancel(token), VZ_OK);
  // No waiting here: the hook must have run by the time cancel returns. Unlike a time-out,
  // cancelling delivers no error reply, so calls stays 0.
  EXPECT_EQ(cancelled.drops, 1);
  EXPECT_EQ(cancelled.calls, 0);
  vz_cancellation_token_drop(token);

  o = options();
  ASSERT_EQ(vz_get(session, text("vorn/abi/s/hold"), &o, &Sink::reply, &closed, &Sink::drop), VZ_OK);
  ASSERT_TRUE(eventually([&] { return held() == 3; }));
  // The third held query is still open, so close itself has to end its get and run the hook before
  // returning.
  ASSERT_EQ(vz_close(session), VZ_OK);
  EXPECT_EQ(closed.drops, 1);
  ASSERT_EQ(vz_close(session), VZ_OK);  // a second close does nothing

  // and no hook runs twice when the rest is let go
  for (Sink* s : {&answered, &timed_out, &cancelled, &closed}) EXPECT_EQ(s->drops, 1);
}

// Covers a subscriber, a queryable and a matching listener let go in turn, then a declaration that
// is refused.
TEST_F(Abi, DeclaredCallbacksAreLetGoOnceWhenUndeclaredDroppedOrRefused) {
  Sink undeclared, dropped, listened, refused;
  vz_subscriber* subscriber = nullptr;
  ASSERT_EQ(vz_declare_subscriber(session, text("vorn/abi/u"), &Sink::sample, &undeclared, &Sink::drop, &subscriber),
            VZ_OK);
  ASSERT_EQ(vz_subscriber_undeclare(subscriber), VZ_OK);
  EXPECT_EQ(undeclared.drops, 1);  // undeclare waits for callbacks that still run
  // Undeclaring again succeeds and does nothing, and the handle itself still has to be dropped.
  EXPECT_EQ(vz_subscriber_undeclare(subscriber), VZ_OK);
  vz_subscriber_drop(subscriber);

  vz_queryable* other = nullptr;
  ASSERT_EQ(vz_declare_queryable(session, text("vorn/abi/d"), &Sink::ignore, &dropped, &Sink::drop, &other), VZ_OK);
  vz_queryable_drop(other);
  // Dropping without undeclaring is given time to run the hook, whereas after undeclare the count
  // is checked at once.
  EXPECT_TRUE(eventually([&] { return dropped.drops == 1; }));

  vz_querier* querier = nullptr;
  ASSERT_EQ(vz_declare_querier(session, text("vorn/abi/m"), VZ_TARGET_DEFAULT, &querier), VZ_OK);
  vz_matching_listener* listener = nullptr;
  ASSERT_EQ(vz_querier_declare_matching_listener(querier, &Sink::matching, &listened, &Sink::drop, &listener), VZ_OK);
  bool matching = false;
  ASSERT_EQ(vz_querier_matching_status(querier, &matching), VZ_OK);
  EXPECT_TRUE(matching);  // the fixture's queryable serves vorn/abi/**
  ASSERT_EQ(vz_matching_listener_undeclare(listener), VZ_OK);
  EXPECT_EQ(listened.drops, 1);
  vz_matching_listener_drop(listener);
  vz_querier_drop(querier);

  vz_subscriber* never = nullptr;
  // A refused declaration still runs its hook before returning and leaves the out-parameter null,
  // so there is no handle to drop.
  EXPECT_EQ(vz_declare_subscriber(session, text("vorn//abi"), &Sink::sample, &refused, &Sink::drop, &never), VZ_ERR);
  EXPECT_EQ(refused.drops, 1);
  EXPECT_EQ(never, nullptr);

  // Closing while the sinks are still in scope shows that ending the session does not run a hook a
  // second time.
  vz_close(session);
  for (Sink* s : {&undeclared, &dropped, &listened, &refused}) EXPECT_EQ(s->drops, 1);
}

// Follows one lent payload and attachment from put to release, then checks a put that fails.
TEST_F(Abi, LentPayloadIsReadInPlaceAndGivenBackOnceTheLastHolderLetsGo) {
  Sink received;
  vz_subscriber* subscriber = nullptr;
  ASSERT_EQ(vz_declare_subscriber(session, text("vorn/abi/p"), &Sink::sample, &received, &Sink::drop, &subscriber),
            VZ_OK);
  vz_publisher* publisher = nullptr;
  ASSERT_EQ(vz_declare_publisher(session, text("vorn/abi/p"), absent, VZ_CONGESTION_DEFAULT, -1, 0, &publisher), VZ_OK);

  Lent payload, attachment;
  ASSERT_EQ(vz_publisher_put(publisher, payload.payload(), text("text/plain"), attachment.payload()), VZ_OK)
      << last_error();
  ASSERT_TRUE(eventually([&] { return received.calls == 1; }));
  vz_sample* sample = nullptr;
  {
    // Moves ownership of the sample to the test; left in the vector, it would be dropped a second
    // time by the sink's destructor.
    std::lock_guard lock(received.mutex);
    sample = received.samples.front();
    received.samples.clear();
  }
  // One read gives all of it, the payload and attachment still where they were lent.
  vz_sample_info info{};
  ASSERT_EQ(vz_sample_read(sample, &info), VZ_OK);
  EXPECT_EQ(std::string(info.key_expr.data, info.key_expr.len), "vorn/abi/p");
  EXPECT_EQ(std::string(info.encoding.data, info.encoding.len), "text/plain");
  EXPECT_EQ(info.kind, VZ_SAMPLE_PUT);
  // Compares addresses, not text: equal content could be a copy, the same address cannot.
  EXPECT_EQ(static_cast<const void*>(info.payload_data), static_cast<const void*>(payload.content.data()));
  EXPECT_EQ(info.payload_len, payload.content.size());
  EXPECT_FALSE(info.payload_is_shm);
  EXPECT_TRUE(info.has_attachment);
  EXPECT_FALSE(info.attachment_is_shm);
  EXPECT_EQ(static_cast<const void*>(info.attachment_data), static_cast<const void*>(attachment.content.data()));
  EXPECT_EQ(info.attachment_len, attachment.content.size());
  EXPECT_EQ(vz_sample_read(nullptr, &info), VZ_ERR);
  EXPECT_EQ(last_error(), "null sample");
  // A handle of its own on the payload, independent of the sample, so the two can be dropped in
  // either order.
  vz_bytes* bytes = vz_sample_payload(sample);
  const uint8_t* data = nullptr;
  size_t len = 0;
  vz_bytes_data(bytes, &data, &len);
  EXPECT_EQ(static_cast<const void*>(data), static_cast<const void*>(payload.content.data()));
  EXPECT_EQ(len, payload.content.size());
  EXPECT_FALSE(vz_bytes_is_shm(bytes));
  vz_sample_drop(sample);
  // The sample is gone but bytes still holds the payload, so the hook must wait: 0 now, 1 after
  // the next drop. The attachment had no second holder.
  EXPECT_EQ(payload.hook.drops, 0);  // the bytes handle still reads it
  vz_bytes_drop(bytes);
  EXPECT_EQ(payload.hook.drops, 1);
  EXPECT_EQ(attachment.hook.drops, 1);

  // a put that fails still gives both back
  Lent refused_payload, refused_attachment;
  // Undeclaring keeps the handle usable for calls, so the put below reaches the library and fails
  // there.
  EXPECT_EQ(vz_publisher_undeclare(publisher), VZ_OK);
  EXPECT_EQ(vz_publisher_put(publisher, refused_payload.payload(), absent, refused_attachment.payload()), VZ_ERR);
  EXPECT_EQ(refused_payload.hook.drops, 1);
  EXPECT_EQ(refused_attachment.hook.drops, 1);
  vz_publisher_drop(publisher);
  vz_subscriber_drop(subscriber);
}

}  // namespace
