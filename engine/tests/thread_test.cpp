#include "vorn/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(NativeThread, JoinsWithAndWithoutATimeLimit) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> current_inside{false};
  std::shared_ptr<vorn::Thread> thread;
  std::promise<void> published;
  auto ready = published.get_future().share();
  thread = vorn::thread_factory()->start({"worker", vorn::Daemon::kNo}, [&] {
    ready.wait();
    current_inside = thread->is_current();
    released.wait();
  });
  published.set_value();
  EXPECT_FALSE(thread->is_current());
  EXPECT_TRUE(thread->is_alive());
  EXPECT_FALSE(thread->join(1ms));
  // A limit as far as the clock goes must not overflow into an immediate return.
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    release.set_value();
  });
  EXPECT_TRUE(thread->join(std::chrono::nanoseconds::max()));
  releaser.join();
  EXPECT_TRUE(thread->join());
  EXPECT_FALSE(thread->is_alive());
  EXPECT_TRUE(current_inside.load());
  EXPECT_TRUE(thread->join(1ns));  // joining again is harmless
}

TEST(NativeThread, AnEscapedExceptionEndsOnlyTheThread) {
  auto thread = vorn::thread_factory()->start({"failing"}, [] { throw std::runtime_error("lost"); });
  EXPECT_TRUE(thread->join());
  EXPECT_FALSE(thread->is_alive());
}

TEST(NativeThread, ADroppedHandleLeavesTheThreadRunning) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  vorn::thread_factory()->start({"detached"}, [done, released] {
    released.wait();
    done->set_value();
  });
  release.set_value();
  finished.wait();
}

}  // namespace

// A hold kept inside a batch is let go once: at release_host_hold, or when the outermost batch ends.
TEST(DeliveryBatch, KeepsTheHostHoldUntilReleasedOrTheBatchEnds) {
  static int releases = 0;
  auto release = [](void*) { ++releases; };
  releases = 0;
  vorn::keep_host_hold(release, nullptr);  // outside a batch: nothing is kept
  EXPECT_FALSE(vorn::host_hold_kept());
  {
    vorn::DeliveryBatch outer;
    EXPECT_TRUE(vorn::in_delivery_batch());
    vorn::keep_host_hold(release, nullptr);
    vorn::keep_host_hold(release, nullptr);  // already kept: no second hold
    EXPECT_TRUE(vorn::host_hold_kept());
    vorn::release_host_hold();
    EXPECT_EQ(releases, 1);
    vorn::keep_host_hold(release, nullptr);
    {
      vorn::DeliveryBatch inner;
    }
    EXPECT_EQ(releases, 1);  // an inner batch keeps what the outer one holds
  }
  EXPECT_EQ(releases, 2);
  EXPECT_FALSE(vorn::in_delivery_batch());
  EXPECT_FALSE(vorn::host_hold_kept());
}

namespace {
std::atomic<int> g_hold_releases{0};
void count_release(void*) { ++g_hold_releases; }
}  // namespace

// The hold stays through a lock taken at once, and is let go before any wait: for a mutex that
// another thread holds (which may be waiting for the host's lock itself) and for a condition.
TEST(HoldFreeLock, LetsGoOfTheHoldBeforeItWaitsAndOnlyThen) {
  g_hold_releases = 0;
  std::mutex mutex;
  std::condition_variable condition;
  vorn::DeliveryBatch batch;
  vorn::keep_host_hold(count_release, nullptr);
  {
    vorn::HoldFreeLock lock(mutex);
    lock.unlock();
    lock.lock();
    EXPECT_TRUE(vorn::host_hold_kept());
    EXPECT_EQ(g_hold_releases, 0);
    lock.wait_until(condition, std::chrono::steady_clock::now() + 1ms);
    EXPECT_FALSE(vorn::host_hold_kept());
    EXPECT_EQ(g_hold_releases, 1);
  }

  // The other thread lets go of the mutex only once the hold is gone (or after a bounded wait,
  // which fails the test): a lock that waited keeping the hold would be seen here.
  vorn::keep_host_hold(count_release, nullptr);
  std::promise<void> taken;
  std::atomic<bool> released_first{false};
  std::thread holder([&] {
    std::unique_lock held(mutex);
    taken.set_value();
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (g_hold_releases < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    released_first = g_hold_releases == 2;
  });
  taken.get_future().wait();
  {
    vorn::HoldFreeLock lock(mutex);
    EXPECT_TRUE(lock.owns_lock());
  }
  holder.join();
  EXPECT_TRUE(released_first);
  EXPECT_FALSE(vorn::host_hold_kept());
}
