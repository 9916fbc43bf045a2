#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <expected>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/test_support.hpp"
#include "util/thread.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

TEST(Runtime, WorkerCountHasAFloorOfTwoAndThreadsAreNamed) {
  struct Case {
    std::size_t asked;
    std::size_t expected;
  };
  for (const Case& c : {Case{1, 2}, Case{3, 3}, Case{0, 2}}) {
    Runtime rt(c.asked);
    EXPECT_EQ(rt.worker_count(), c.expected) << "asked " << c.asked;
    std::string name =
        run(rt, []() -> asio::awaitable<std::string> { co_return util::current_thread_name(); }());
    EXPECT_EQ(name.rfind("runtime-worker-", 0), 0u) << name;
  }
}

TEST(Runtime, SpawnRunsTasksOnSeveralWorkersAndSurvivesAThrowingTask) {
  Runtime rt(4);
  rt.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  // Four tasks that each wait until all four have started can only finish on four threads.
  std::mutex m;
  std::set<std::string> names;
  std::latch all_started(4);
  std::vector<std::promise<void>> done(4);
  for (auto& p : done) {
    rt.spawn([](std::latch& started, std::mutex& m, std::set<std::string>& names,
                std::promise<void>& p) -> asio::awaitable<int> {
      {
        std::lock_guard lock(m);
        names.insert(util::current_thread_name());
      }
      started.arrive_and_wait();
      p.set_value();
      co_return 1;
    }(all_started, m, names, p));
  }
  for (auto& p : done) {
    ASSERT_EQ(p.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(names.size(), 4u);
}

TEST(Runtime, JoinHandleGivesTheValueOrTheException) {
  Runtime rt(2);
  auto value = rt.spawn_joinable([]() -> asio::awaitable<int> { co_return 42; }());
  EXPECT_EQ(value.wait(), 42);

  auto failing = rt.spawn_joinable([]() -> asio::awaitable<int> {
    throw std::runtime_error("task failed");
    co_return 0;
  }());
  EXPECT_THROW(failing.wait(), std::runtime_error);

  // Awaited from another coroutine instead of a plain thread.
  auto inner = rt.spawn_joinable([]() -> asio::awaitable<std::string> { co_return "x"; }());
  std::string got = run(rt, [](JoinHandle<std::string> h) -> asio::awaitable<std::string> {
    co_return co_await h.join();
  }(std::move(inner)));
  EXPECT_EQ(got, "x");
}

TEST(Runtime, SpawnBlockingRunsOnThePoolAndReturnsResultsAndErrors) {
  Runtime rt(2, 2);
  struct Seen {
    std::string pool_thread;
    std::string resumed_on;
    int value = 0;
    std::expected<int, std::string> checked;
    bool threw = false;
    bool void_ran = false;
  };
  Seen s = run(rt, [](Runtime& rt) -> asio::awaitable<Seen> {
    Seen s;
    s.value = co_await rt.spawn_blocking([&s] {
      s.pool_thread = util::current_thread_name();
      return 7;
    });
    s.resumed_on = util::current_thread_name();
    s.checked = co_await rt.spawn_blocking(
        []() -> std::expected<int, std::string> { return std::unexpected("ERR_X"); });
    try {
      co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      s.threw = std::string(e.what()) == "disk on fire";
    }
    co_await rt.spawn_blocking([&s] { s.void_ran = true; });
    co_return s;
  }(rt));
  EXPECT_EQ(s.value, 7);
  EXPECT_EQ(s.pool_thread.rfind("runtime-blocking-", 0), 0u) << s.pool_thread;
  EXPECT_EQ(s.resumed_on.rfind("runtime-worker-", 0), 0u) << s.resumed_on;
  EXPECT_EQ(s.checked, std::unexpected(std::string("ERR_X")));
  EXPECT_TRUE(s.threw);
  EXPECT_TRUE(s.void_ran);
}

TEST(Runtime, WithTimeoutGivesTheValueOrCancelsTheLoser) {
  Runtime rt(2);
  Notify never;
  struct Seen {
    std::expected<int, TimedOut> fast;
    std::expected<int, TimedOut> slow;
    bool loser_cancelled = false;
    std::expected<void, TimedOut> void_fast;
    bool threw = false;
    std::expected<int, TimedOut> late;
  };
  Seen s = run(rt, [](Notify& never) -> asio::awaitable<Seen> {
    Seen s;
    s.fast = co_await with_timeout([]() -> asio::awaitable<int> { co_return 5; }(), 10s);
    s.slow = co_await with_timeout(
        [](Notify& n, bool& cancelled) -> asio::awaitable<int> {
          try {
            co_await n.notified();
          } catch (const asio::system_error& e) {
            cancelled = e.code() == asio::error::operation_aborted;
            throw;
          }
          co_return 1;
        }(never, s.loser_cancelled),
        20ms);
    s.void_fast = co_await with_timeout([]() -> asio::awaitable<void> { co_return; }(), 10s);
    try {
      co_await with_timeout(
          []() -> asio::awaitable<int> {
            throw std::logic_error("bad");
            co_return 0;
          }(),
          10s);
    } catch (const std::logic_error&) {
      s.threw = true;
    }
    // A value that still arrives after the limit (here: answering the cancellation) is kept.
    s.late = co_await with_timeout(
        [](Notify& n) -> asio::awaitable<int> {
          try {
            co_await n.notified();
          } catch (const asio::system_error&) {
          }
          co_return 3;
        }(never),
        20ms);
    co_return s;
  }(never));
  EXPECT_EQ(s.fast, 5);
  EXPECT_FALSE(s.slow.has_value());
  EXPECT_TRUE(s.loser_cancelled);
  EXPECT_EQ(never.waiting(), 0u);  // the cancelled wait left the queue
  EXPECT_TRUE(s.void_fast.has_value());
  EXPECT_TRUE(s.threw);
  EXPECT_EQ(s.late, 3);
}

TEST(Runtime, SleepWaitsAtLeastItsDuration) {
  Runtime rt(2);
  auto elapsed = run(rt, []() -> asio::awaitable<std::chrono::steady_clock::duration> {
    auto start = std::chrono::steady_clock::now();
    co_await sleep_for(20ms);
    co_await sleep_until(std::chrono::steady_clock::now() + 5ms);
    co_return std::chrono::steady_clock::now() - start;
  }());
  EXPECT_GE(elapsed, 25ms);
}

TEST(Runtime, YieldLetsQueuedWorkOnTheSameStrandRunFirst) {
  Runtime rt(2);
  bool ran_before_resume = run(rt, []() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    bool other_ran = false;
    asio::post(ex, [&] { other_ran = true; });
    co_await yield_now();
    co_return other_ran;
  }());
  EXPECT_TRUE(ran_before_resume);
}

TEST(Runtime, IdleWorkersUseNoCpu) {
  Runtime rt(4, 2);
  Notify never;
  rt.spawn(never.notified());  // parked tasks must not spin either
  rt.spawn(sleep_for(1h));
  ASSERT_TRUE(eventually([&] { return never.waiting() == 1; }));
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto before = cpu();
  std::this_thread::sleep_for(200ms);  // the idle time is what is measured
  EXPECT_LT(cpu() - before, 20ms);
}

// The wake-ups of this process's runtime workers so far.
std::uint64_t worker_wakeups() { return util::thread_wakeups("runtime-worker"); }

// What an event costs the workers: a hand-over to another task's strand wakes nobody (the
// worker that made it runs it next), and a timer wakes the one worker waiting for it, not a
// second one to take the socket wait over.
TEST(Runtime, AnEventWakesOneWorkerAndHandOversWakeNone) {
  constexpr int ROUNDS = 100;
  Runtime rt(2);
  auto partner = [](std::shared_ptr<Notify> ping,
                    std::shared_ptr<Notify> pong) -> asio::awaitable<void> {
    for (;;) {
      co_await ping->notified();
      pong->notify_one();
    }
  };
  auto ping = std::make_shared<Notify>();
  auto pong = std::make_shared<Notify>();
  rt.spawn(partner(ping, pong));
  struct Seen {
    std::uint64_t hand_overs;
    std::uint64_t timers;
  };
  Seen seen = run(
      rt, [](std::shared_ptr<Notify> ping, std::shared_ptr<Notify> pong) -> asio::awaitable<Seen> {
        ping->notify_one();  // the partner is running once it answers
        co_await pong->notified();
        Seen s{};
        auto before = worker_wakeups();
        for (int i = 0; i < ROUNDS; ++i) {
          ping->notify_one();
          co_await pong->notified();
        }
        s.hand_overs = worker_wakeups() - before;
        before = worker_wakeups();
        for (int i = 0; i < ROUNDS; ++i) co_await sleep_for(200us);
        s.timers = worker_wakeups() - before;
        co_return s;
      }(ping, pong));
  // With the default scheduling each timer woke two workers (160 to 200 wake-ups for these
  // 100): the second took the socket wait over while the first ran the handler.
  EXPECT_LT(seen.hand_overs, std::uint64_t(ROUNDS / 10));
  EXPECT_LT(seen.timers, std::uint64_t(ROUNDS * 3 / 2));
}

TEST(Runtime, DestroyingItDropsSuspendedTasks) {
  std::optional<JoinHandle<void>> pending;
  {
    Runtime rt(2);
    // Declared after the runtime, so destroyed before it, as in a program's own objects.
    Notify n;
    BoundedQueue<int> q(2);
    rt.spawn(sleep_for(1h));
    rt.spawn(n.notified());
    rt.spawn(q.receive());
    pending.emplace(rt.spawn_joinable(sleep_for(1h)));
    ASSERT_TRUE(eventually([&] { return n.waiting() == 1 && q.waiting_receivers() == 1; }));
    rt.shutdown();
    rt.spawn(sleep_for(1h));  // after shutdown: never runs, dropped with the runtime
  }
  EXPECT_THROW(pending->wait(), asio::system_error);
}

// A task parked on a primitive it owns itself is never woken once the runtime is gone: the
// runtime's end frees it, with what it holds.
TEST(Runtime, DestroyingItFreesTasksParkedOnWhatTheyOwn) {
  struct Locked {
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> held;
  };
  // Each case parks a task owning `sentinel` and its primitive; gives "it is parked now".
  using Park = std::function<std::function<bool()>(Runtime&, std::shared_ptr<int>)>;
  const std::vector<std::pair<std::string, Park>> cases = {
      {"notify",
       [](Runtime& rt, std::shared_ptr<int> sentinel) -> std::function<bool()> {
         auto n = std::make_shared<Notify>();
         rt.spawn([](std::shared_ptr<Notify> n, std::shared_ptr<int>) -> asio::awaitable<void> {
           co_await n->notified();
         }(n, std::move(sentinel)));
         return [w = std::weak_ptr(n)] { return w.lock()->waiting() == 1; };
       }},
      {"queue",
       [](Runtime& rt, std::shared_ptr<int> sentinel) -> std::function<bool()> {
         auto q = std::make_shared<BoundedQueue<int>>(1);
         rt.spawn([](std::shared_ptr<BoundedQueue<int>> q,
                     std::shared_ptr<int>) -> asio::awaitable<void> {
           (void)co_await q->receive();
         }(q, std::move(sentinel)));
         return [w = std::weak_ptr(q)] { return w.lock()->waiting_receivers() == 1; };
       }},
      {"mutex",
       [](Runtime& rt, std::shared_ptr<int> sentinel) -> std::function<bool()> {
         auto l = std::make_shared<Locked>();
         l->held = l->mutex.try_lock();
         rt.spawn([](std::shared_ptr<Locked> l, std::shared_ptr<int>) -> asio::awaitable<void> {
           (void)co_await l->mutex.lock();
         }(l, std::move(sentinel)));
         return [w = std::weak_ptr(l)] { return w.lock()->mutex.waiting() == 1; };
       }},
  };
  for (const auto& [name, park] : cases) {
    SCOPED_TRACE(name);
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watched = sentinel;
    {
      Runtime rt(2);
      auto parked = park(rt, std::move(sentinel));
      ASSERT_TRUE(eventually(parked));
    }
    EXPECT_TRUE(watched.expired());
  }
}

// A primitive shared between runtimes: the end of one drops only its own waiters, and the next
// wake-up goes to a waiter that can still take it.
TEST(Runtime, DestroyingItLeavesTheWaitersOfAnotherRuntimeInPlace) {
  Notify n;
  Runtime survivor(2);
  std::promise<void> woken;
  {
    Runtime ending(2);
    ending.spawn(n.notified());
    ASSERT_TRUE(eventually([&] { return n.waiting() == 1; }));
    survivor.spawn([](Notify& n, std::promise<void>& woken) -> asio::awaitable<void> {
      co_await n.notified();
      woken.set_value();
    }(n, woken));
    ASSERT_TRUE(eventually([&] { return n.waiting() == 2; }));
  }
  EXPECT_EQ(n.waiting(), 1u);
  n.notify_one();
  EXPECT_EQ(woken.get_future().wait_for(30s), std::future_status::ready);
}

TEST(Runtime, ShutdownFromAWorkerStopsThePoolsWithoutWaiting) {
  Runtime rt(2);
  std::promise<void> returned;
  rt.spawn([](Runtime& rt, std::promise<void>& returned) -> asio::awaitable<void> {
    rt.shutdown();  // cannot join the thread it runs on
    returned.set_value();
    co_return;
  }(rt, returned));
  ASSERT_EQ(returned.get_future().wait_for(30s), std::future_status::ready);
  // The pools are stopped: new work is never run.
  std::atomic<bool> ran{false};
  asio::post(rt.executor(), [&] { ran = true; });
  asio::post(rt.blocking_executor(), [&] { ran = true; });
  rt.shutdown();  // from outside: joins
  rt.shutdown();  // and once more from the destructor
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, LastReferenceDroppedOnItsOwnThreadEndsQuietly) {
  // Both pools: a task on a worker and a job on the blocking pool each drop the last owner.
  for (bool on_blocking : {false, true}) {
    SCOPED_TRACE(on_blocking ? "blocking pool" : "worker");
    auto rt = std::make_shared<Runtime>(2, 1);
    auto released = std::make_shared<std::promise<void>>();
    auto future = released->get_future();
    auto outside_dropped = std::make_shared<std::promise<void>>();
    std::weak_ptr<Runtime> watch = rt;
    auto drop = [owner = rt, released, outside = outside_dropped->get_future().share()]() mutable {
      outside.wait();
      owner.reset();  // ~Runtime on this thread
      released->set_value();
    };
    if (on_blocking) {
      asio::post(rt->blocking_executor(), std::move(drop));
    } else {
      asio::post(rt->executor(), std::move(drop));
    }
    rt.reset();
    outside_dropped->set_value();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace runtime
