#include "platform/runtime/task_group.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

// How a task of the group ended.
struct Endings {
  void add(std::string what, std::string how) {
    std::lock_guard lock(m);
    ended.emplace_back(std::move(what), std::move(how));
  }
  std::vector<std::pair<std::string, std::string>> get() {
    std::lock_guard lock(m);
    return ended;
  }
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> ended;
};

// Runs `body`, records whether it was aborted, finished or timed out, and rethrows.
asio::awaitable<void> recorded(std::string name, Endings& endings, std::latch& started,
                               asio::awaitable<void> body) {
  started.count_down();
  try {
    co_await std::move(body);
    endings.add(name, "finished");
  } catch (const asio::system_error& e) {
    endings.add(name, e.code() == asio::error::operation_aborted ? "aborted" : e.what());
    throw;
  }
}

TEST(TaskGroup, AbortEndsEveryTaskWhereverItWaits) {
  Runtime rt(4);
  BoundedQueue<int> queue(4);
  Notify notify;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  AsyncRwLock rwlock;
  Notify writer_go;
  auto writer = rt.spawn_joinable([](AsyncRwLock& l, Notify& go) -> asio::awaitable<void> {
    auto w = co_await l.write();
    co_await go.notified();
  }(rwlock, writer_go));
  ASSERT_TRUE(eventually([&] { return writer_go.waiting() == 1; }));
  auto [tx, rx] = oneshot<int>();
  TaskGroup group(rt.executor());
  Endings endings;

  struct Waiting {
    const char* name;
    asio::awaitable<void> body;
  };
  std::vector<Waiting> cases;
  cases.push_back({"timer", []() -> asio::awaitable<void> { co_await sleep_for(1h); }()});
  cases.push_back({"queue receive", [](BoundedQueue<int>& q) -> asio::awaitable<void> {
                     co_await q.receive();
                   }(queue)});
  cases.push_back({"notify", notify.notified()});
  cases.push_back(
      {"mutex", [](AsyncMutex& m) -> asio::awaitable<void> { auto g = co_await m.lock(); }(mutex)});
  cases.push_back({"mutex, second in line", [](AsyncMutex& m) -> asio::awaitable<void> {
                     auto g = co_await m.lock();
                   }(mutex)});
  cases.push_back({"rwlock read", [](AsyncRwLock& l) -> asio::awaitable<void> {
                     auto r = co_await l.read();
                   }(rwlock)});
  cases.push_back({"rwlock write", [](AsyncRwLock& l) -> asio::awaitable<void> {
                     auto w = co_await l.write();
                   }(rwlock)});
  cases.push_back({"oneshot", [](OneshotReceiver<int>& rx) -> asio::awaitable<void> {
                     co_await rx.receive();
                   }(rx)});
  cases.push_back({"with_timeout", [](Notify& n) -> asio::awaitable<void> {
                     // An outer abort is not a timeout.
                     auto r = co_await with_timeout(n.notified(), 1h);
                     if (!r) throw std::runtime_error("timed out");
                   }(notify)});
  cases.push_back({"busy loop", []() -> asio::awaitable<void> {
                     for (;;) co_await yield_now();
                   }()});
  std::latch started(static_cast<std::ptrdiff_t>(cases.size()));
  for (auto& c : cases) {
    ASSERT_TRUE(group.spawn(recorded(c.name, endings, started, std::move(c.body))));
  }
  started.wait();
  // Every task that parks somewhere observable is parked before the abort.
  ASSERT_TRUE(eventually([&] {
    return queue.waiting_receivers() == 1 && notify.waiting() == 2 && mutex.waiting() == 2 &&
           rwlock.waiting() == 2;
  }));
  EXPECT_EQ(group.running(), cases.size());
  group.abort();
  run(rt, group.wait());
  EXPECT_EQ(group.running(), 0u);

  auto ended = endings.get();
  ASSERT_EQ(ended.size(), cases.size());
  for (auto& [name, how] : ended) EXPECT_EQ(how, "aborted") << name;
  // The primitives are left clean: no parked waiter of a dead task remains.
  EXPECT_EQ(queue.waiting_receivers(), 0u);
  EXPECT_EQ(notify.waiting(), 0u);
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_EQ(rwlock.waiting(), 0u);
  EXPECT_TRUE(tx.is_open());
  held.reset();
  EXPECT_TRUE(mutex.try_lock());
  writer_go.notify_one();
  writer.wait();

  // An aborted group starts nothing new.
  EXPECT_FALSE(group.spawn([]() -> asio::awaitable<void> { co_return; }()));
}

TEST(TaskGroup, WaitReturnsOnceEveryTaskEndedEvenIfOneFailed) {
  Runtime rt(2);
  TaskGroup group(rt.executor());
  Notify go;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    group.spawn([](Notify& go, std::atomic<int>& finished) -> asio::awaitable<void> {
      co_await go.notified();
      ++finished;
    }(go, finished));
  }
  group.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("one task failed");  // logged; the others go on
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return go.waiting() == 3 && group.running() == 3; }));
  auto waiter = rt.spawn_joinable(group.wait());
  go.notify_all();
  waiter.wait();
  group.wait_blocking();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(group.running(), 0u);
  // A group that was never aborted takes new tasks.
  EXPECT_TRUE(group.spawn([]() -> asio::awaitable<void> { co_return; }()));
  group.wait_blocking();
}

TEST(TaskGroup, DestroyingTheGroupAbortsItsTasks) {
  Runtime rt(2);
  Notify never;
  Endings endings;
  std::latch started(1);
  {
    TaskGroup group(rt.executor());
    group.spawn(recorded("waiter", endings, started, never.notified()));
    ASSERT_TRUE(eventually([&] { return never.waiting() == 1; }));
  }
  ASSERT_TRUE(eventually([&] { return endings.get().size() == 1; }));
  EXPECT_EQ(endings.get()[0].second, "aborted");
}

}  // namespace
}  // namespace runtime
