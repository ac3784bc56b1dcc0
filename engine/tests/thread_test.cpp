#include "vorn/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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
