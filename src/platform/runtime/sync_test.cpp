#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

// A log that several coroutines append to from different workers.
struct Log {
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return events;
  }
  std::size_t size() { return get().size(); }
  std::mutex m;
  std::vector<std::string> events;
};

TEST(AsyncMutex, EightContendersAcquireInTheOrderTheyAsked) {
  Runtime rt(4);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  std::vector<int> order;  // guarded by `mutex` itself
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(rt.spawn_joinable(
        [](AsyncMutex& m, std::vector<int>& order, int i) -> asio::awaitable<void> {
          auto guard = co_await m.lock();
          order.push_back(i);
          co_await yield_now();  // hold it across a suspension
        }(mutex, order, i)));
    // Each one asks only after the previous one is parked, which fixes the request order.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i) + 1; }));
  }
  held.reset();
  for (auto& t : tasks) t.wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, ExcludesUnderContentionFromManyWorkers) {
  Runtime rt(4);
  AsyncMutex mutex;
  int counter = 0;  // plain int: only the mutex keeps it consistent
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(rt.spawn_joinable([](AsyncMutex& m, int& counter, std::atomic<int>& inside,
                                         std::atomic<int>& most) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await m.lock();
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        int read = counter;
        if (i % 8 == 0) co_await yield_now();
        counter = read + 1;
        --inside;
      }
    }(mutex, counter, inside, most_inside)));
  }
  for (auto& t : tasks) t.wait();
  EXPECT_EQ(counter, 1600);
  EXPECT_EQ(most_inside.load(), 1);
}

TEST(AsyncMutex, ACancelledWaiterGivesUpItsPlace) {
  Runtime rt(2);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto gave_up = rt.spawn_joinable([](AsyncMutex& m) -> asio::awaitable<bool> {
    auto r = co_await with_timeout(m.lock(), 20ms);
    co_return !r.has_value();
  }(mutex));
  ASSERT_TRUE(gave_up.wait());
  EXPECT_EQ(mutex.waiting(), 0u);
  auto next = rt.spawn_joinable([](AsyncMutex& m) -> asio::awaitable<int> {
    auto guard = co_await m.lock();
    co_return 1;
  }(mutex));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  held.reset();
  EXPECT_EQ(next.wait(), 1);  // the lock went to the live waiter, not the cancelled one
  EXPECT_TRUE(mutex.try_lock());
}

// Holds a lock of the given kind, logs "<name>+" on entry and "<name>-" on leaving; leaves on
// `release`.
asio::awaitable<void> hold(AsyncRwLock& lock, bool writer, std::string name, Log& log,
                           Notify& release) {
  if (writer) {
    auto g = co_await lock.write();
    log.add(name + "+");
    co_await release.notified();
    log.add(name + "-");
  } else {
    auto g = co_await lock.read();
    log.add(name + "+");
    co_await release.notified();
    log.add(name + "-");
  }
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  Runtime rt(4);
  AsyncRwLock lock;
  Log log;
  Notify r1_go, r2_go, w_go, r3_go;
  auto r1 = rt.spawn_joinable(hold(lock, false, "r1", log, r1_go));
  auto r2 = rt.spawn_joinable(hold(lock, false, "r2", log, r2_go));
  ASSERT_TRUE(eventually([&] { return log.size() == 2; }));  // both readers inside at once
  auto w = rt.spawn_joinable(hold(lock, true, "w", log, w_go));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  auto r3 = rt.spawn_joinable(hold(lock, false, "r3", log, r3_go));
  // The lock is in read mode, yet r3 queues behind the writer.
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  r1_go.notify_one();
  ASSERT_TRUE(eventually([&] { return log.size() == 3; }));
  EXPECT_EQ(lock.waiting(), 2u);  // w still waits for r2
  r2_go.notify_one();
  ASSERT_TRUE(eventually([&] { return log.size() == 5; }));
  EXPECT_EQ(log.get().back(), "w+");
  w_go.notify_one();
  ASSERT_TRUE(eventually([&] { return log.size() == 7; }));
  r3_go.notify_one();
  r1.wait(), r2.wait(), w.wait(), r3.wait();
  auto events = log.get();
  EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end()),
            (std::vector<std::string>{"r1-", "r2-", "w+", "w-", "r3+", "r3-"}));
}

TEST(AsyncRwLock, ReadersQueuedBehindAWriterEnterTogether) {
  Runtime rt(4);
  AsyncRwLock lock;
  Log log;
  Notify w_go, r_go, w2_go;
  auto w = rt.spawn_joinable(hold(lock, true, "w", log, w_go));
  ASSERT_TRUE(eventually([&] { return log.size() == 1; }));
  auto ra = rt.spawn_joinable(hold(lock, false, "ra", log, r_go));
  auto rb = rt.spawn_joinable(hold(lock, false, "rb", log, r_go));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  auto w2 = rt.spawn_joinable(hold(lock, true, "w2", log, w2_go));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 3; }));
  w_go.notify_one();
  // Both readers get in; the second writer keeps waiting.
  ASSERT_TRUE(eventually([&] { return log.size() == 4; }));
  EXPECT_EQ(lock.waiting(), 1u);
  ASSERT_TRUE(eventually([&] { return r_go.waiting() == 2; }));
  r_go.notify_all();
  ASSERT_TRUE(eventually([&] { return log.size() == 7; }));
  EXPECT_EQ(log.get().back(), "w2+");
  w2_go.notify_one();
  w.wait(), ra.wait(), rb.wait(), w2.wait();
}

TEST(AsyncRwLock, ACancelledWriterLetsTheReadersBehindItIn) {
  Runtime rt(2);
  AsyncRwLock lock;
  Log log;
  Notify r1_go, r2_go;
  auto r1 = rt.spawn_joinable(hold(lock, false, "r1", log, r1_go));
  ASSERT_TRUE(eventually([&] { return log.size() == 1; }));
  TaskGroup writer(rt.executor());
  writer.spawn([](AsyncRwLock& l) -> asio::awaitable<void> { auto g = co_await l.write(); }(lock));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  auto r2 = rt.spawn_joinable(hold(lock, false, "r2", log, r2_go));
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  writer.abort();
  writer.wait_blocking();
  // r1 still reads, and r2 no longer queues behind a writer that gave up.
  ASSERT_TRUE(eventually([&] { return log.size() == 2; }));
  EXPECT_EQ(log.get().back(), "r2+");
  EXPECT_EQ(lock.waiting(), 0u);
  r1_go.notify_one();
  r2_go.notify_one();
  r1.wait(), r2.wait();
}

TEST(Notify, APermitIsStoredOnceAndNotifyAllWakesOnlyCurrentWaiters) {
  Runtime rt(4);
  Notify n;
  n.notify_one();
  n.notify_one();         // permits do not add up
  run(rt, n.notified());  // returns at once on the stored permit
  auto second = rt.spawn_joinable(n.notified());
  ASSERT_TRUE(eventually([&] { return n.waiting() == 1; }));
  n.notify_one();
  second.wait();

  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(rt.spawn_joinable(n.notified()));
  }
  ASSERT_TRUE(eventually([&] { return n.waiting() == 3; }));
  n.notify_all();
  for (auto& w : waiters) w.wait();
  // notify_all left no permit behind: a new waiter parks.
  auto late = rt.spawn_joinable(n.notified());
  ASSERT_TRUE(eventually([&] { return n.waiting() == 1; }));
  n.notify_one();
  late.wait();
}

TEST(Notify, NotifyOneWakesExactlyTheOldestWaiter) {
  Runtime rt(4);
  Notify n;
  Log log;
  auto waiter = [](Notify& n, Log& log, std::string name) -> asio::awaitable<void> {
    co_await n.notified();
    log.add(name);
  };
  auto a = rt.spawn_joinable(waiter(n, log, "a"));
  ASSERT_TRUE(eventually([&] { return n.waiting() == 1; }));
  auto b = rt.spawn_joinable(waiter(n, log, "b"));
  ASSERT_TRUE(eventually([&] { return n.waiting() == 2; }));
  n.notify_one();
  a.wait();
  EXPECT_EQ(n.waiting(), 1u);
  EXPECT_EQ(log.get(), std::vector<std::string>{"a"});
  n.notify_one();
  b.wait();
}

TEST(Notify, ATimedWaitEndsOnTheNotificationOrAtItsDeadlineAndLosesNoPermit) {
  Runtime rt(2);
  Notify n;
  const auto far = [] { return std::chrono::steady_clock::now() + 60s; };
  // A stored permit answers at once.
  n.notify_one();
  EXPECT_TRUE(run(rt, n.notified_until(far())));
  // Nobody notifies: false at the deadline, and the waiter has left the queue.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(rt, n.notified_until(start + 30ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(n.waiting(), 0u);
  // So a notification after the time-out is kept for the next waiter, not lost on the old one.
  n.notify_one();
  EXPECT_TRUE(run(rt, n.notified_until(std::chrono::steady_clock::now())));
  // A waiter notified long before its deadline returns true without waiting for it.
  auto woken = rt.spawn_joinable(n.notified_until(far()));
  ASSERT_TRUE(eventually([&] { return n.waiting() == 1; }));
  n.notify_one();
  EXPECT_TRUE(woken.wait());
  EXPECT_EQ(n.waiting(), 0u);
}

TEST(Notify, ATimedWaitIsCancelledOrEndedWithItsNotifyAsAPlainWaitIs) {
  Runtime rt(2);
  // Cancelled by a time limit around it: the limit answers and the waiter leaves the queue.
  Notify n;
  auto limited =
      run(rt, with_timeout(n.notified_until(std::chrono::steady_clock::now() + 60s), 20ms));
  EXPECT_FALSE(limited.has_value());
  EXPECT_EQ(n.waiting(), 0u);
  // The Notify destroyed under a timed waiter: the wait ends as cancelled, and the timer that is
  // still set touches nothing of the destroyed primitive when it fires.
  auto gone = std::make_unique<Notify>();
  std::atomic<bool> saw_abort{false};
  TaskGroup group(rt.executor());
  group.spawn([](Notify& n, std::atomic<bool>& saw) -> asio::awaitable<void> {
    try {
      (void)co_await n.notified_until(std::chrono::steady_clock::now() + 50ms);
    } catch (const asio::system_error& e) {
      saw = e.code() == asio::error::operation_aborted;
    }
  }(*gone, saw_abort));
  ASSERT_TRUE(eventually([&] { return gone->waiting() == 1; }));
  gone.reset();
  run(rt, group.wait());
  EXPECT_TRUE(saw_abort);
  run(rt, sleep_for(80ms));  // past the deadline of the timer the wait had set
}

TEST(Notify, DestroyingItEndsTheWaitsAsCancelled) {
  Runtime rt(2);
  auto n = std::make_unique<Notify>();
  TaskGroup group(rt.executor());
  std::atomic<bool> saw_abort{false};
  group.spawn([](Notify& n, std::atomic<bool>& saw) -> asio::awaitable<void> {
    try {
      co_await n.notified();
    } catch (const asio::system_error& e) {
      saw = e.code() == asio::error::operation_aborted;
    }
  }(*n, saw_abort));
  ASSERT_TRUE(eventually([&] { return n->waiting() == 1; }));
  n.reset();
  // The task unwinds through its own handlers and ends, so the group does not wait forever.
  run(rt, group.wait());
  EXPECT_TRUE(saw_abort);
}

}  // namespace
}  // namespace runtime
