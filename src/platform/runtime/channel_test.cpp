#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_support.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run;

TEST(Oneshot, ReceiverTellsAnsweredFromSenderDropped) {
  struct Case {
    const char* name;
    bool receiver_waits_first;  // the receive is parked before the sender acts
    bool answer;                // send a value, or destroy the sender unsent
    bool blocking;              // receive_blocking on a plain thread instead of a coroutine
  };
  Runtime rt(2);
  for (bool blocking : {false, true}) {
    for (const Case& c :
         {Case{"answered", false, true, blocking}, Case{"dropped", false, false, blocking},
          Case{"answered while waiting", true, true, blocking},
          Case{"dropped while waiting", true, false, blocking}}) {
      SCOPED_TRACE(std::string(c.name) + (c.blocking ? " (blocking)" : " (async)"));
      auto [tx, rx] = oneshot<std::unique_ptr<int>>();
      auto sender = std::make_unique<OneshotSender<std::unique_ptr<int>>>(std::move(tx));
      std::optional<JoinHandle<std::expected<std::unique_ptr<int>, SenderDropped>>> async_rx;
      std::future<std::expected<std::unique_ptr<int>, SenderDropped>> blocking_rx;
      auto start_receive = [&] {
        if (c.blocking) {
          blocking_rx = std::async(std::launch::async, [&] { return rx.receive_blocking(); });
        } else {
          async_rx.emplace(rt.spawn_joinable(rx.receive()));
        }
      };
      if (c.receiver_waits_first) start_receive();
      if (c.answer) {
        EXPECT_TRUE(sender->send(std::make_unique<int>(9)));
        EXPECT_FALSE(sender->send(std::make_unique<int>(10)));  // one shot only
      }
      sender.reset();
      if (!c.receiver_waits_first) start_receive();
      auto got = c.blocking ? blocking_rx.get() : async_rx->wait();
      ASSERT_EQ(got.has_value(), c.answer);
      if (c.answer) {
        EXPECT_EQ(**got, 9);
      }
    }
  }
}

TEST(Oneshot, SendingToAGoneReceiverFails) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(tx.is_open());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.is_open());
  EXPECT_FALSE(tx.send(1));
}

TEST(BoundedQueue, RefusesWhenFullOrClosedAndKeepsTheRefusedValue) {
  Runtime rt(2);
  BoundedQueue<std::string> q(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(q.try_send(std::move(a)), 1u);
  EXPECT_EQ(q.try_send(std::move(b)), 2u);
  EXPECT_EQ(q.try_send(std::move(c)), std::unexpected(SendError::full));
  EXPECT_EQ(c, "c");  // still the caller's
  EXPECT_EQ(q.depth(), 2u);
  EXPECT_EQ(run(rt, q.receive()), "a");
  EXPECT_EQ(q.try_send(std::move(c)), 2u);
  q.close();
  std::string d = "d";
  EXPECT_EQ(q.try_send(d), std::unexpected(SendError::closed));
  // What was queued before the close is still delivered, in order, then the end.
  EXPECT_EQ(run(rt, q.receive()), "b");
  EXPECT_EQ(run(rt, q.receive()), "c");
  EXPECT_EQ(run(rt, q.receive()), std::nullopt);
}

TEST(BoundedQueue, AParkedReceiverGetsTheNextValueOrTheClose) {
  Runtime rt(2);
  BoundedQueue<int> q(4);
  auto first = rt.spawn_joinable(q.receive());
  ASSERT_TRUE(eventually([&] { return q.waiting_receivers() == 1; }));
  EXPECT_EQ(q.try_send(5), 0u);  // handed straight to the receiver
  EXPECT_EQ(first.wait(), 5);
  auto second = rt.spawn_joinable(q.receive());
  ASSERT_TRUE(eventually([&] { return q.waiting_receivers() == 1; }));
  q.close();
  EXPECT_EQ(second.wait(), std::nullopt);
}

TEST(BoundedQueue, ManyProducersKeepTheirOwnOrder) {
  Runtime rt(4);
  constexpr int producers = 4, each = 250;
  BoundedQueue<std::pair<int, int>> q(producers * each);
  auto consumer =
      rt.spawn_joinable([](BoundedQueue<std::pair<int, int>>& q) -> asio::awaitable<bool> {
        std::vector<int> next(producers, 0);
        for (int got = 0; got < producers * each; ++got) {
          auto v = co_await q.receive();
          if (!v || v->second != next[v->first]++) co_return false;
        }
        co_return true;
      }(q));
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&q, p] {
      for (int i = 0; i < each; ++i) ASSERT_TRUE(q.try_send({p, i}).has_value());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(consumer.wait());
}

TEST(BlockingQueue, PopsWaitTimeOutAndEndOnClose) {
  BlockingQueue<int> q;
  EXPECT_EQ(q.pop_for(20ms), std::unexpected(PopError::timed_out));
  EXPECT_EQ(q.try_pop(), std::nullopt);
  std::thread producer([&] { q.push(3); });
  EXPECT_EQ(q.pop_for(10s), 3);  // wakes on the push, well before the limit
  producer.join();
  q.push(4);
  q.close();
  EXPECT_FALSE(q.push(5));
  EXPECT_EQ(q.pop(), 4);
  EXPECT_EQ(q.pop(), std::unexpected(PopError::closed));
  EXPECT_EQ(q.pop_for(10s), std::unexpected(PopError::closed));
}

TEST(BlockingQueue, TryPushRefusesWhenFullOrClosed) {
  BlockingQueue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_EQ(q.try_push(3), std::unexpected(PushError::full));
  EXPECT_EQ(q.pop(), 1);
  EXPECT_TRUE(q.try_push(3));  // room again
  q.close();
  EXPECT_EQ(q.try_push(4), std::unexpected(PushError::closed));
  EXPECT_EQ(q.pop(), 2);  // what was queued before the close still arrives
  EXPECT_EQ(q.pop(), 3);
}

}  // namespace
}  // namespace runtime
