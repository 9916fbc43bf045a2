#include "util/changed_view.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "util/event_sink.hpp"

namespace util {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view NAME = "thing-status-changed";

// The state a service keeps, and its view as emitter and answers see it.
struct Thing {
  ChangedViewEmitter emitter;
  RecordingEventSink sink;
  int value = 0;

  OrderedJson view() const { return OrderedJson{{"value", value}}; }
  bool emit() {
    return emitter.emit(sink, NAME, [&] { return view(); });
  }
  OrderedJson answer() {
    return emitter.answer(NAME, [&] { return view(); });
  }
  std::vector<int> sent() const {
    std::vector<int> values;
    for (const auto& v : sink.named(NAME)) values.push_back(v["value"].get<int>());
    return values;
  }
};

// A command's answer is taken between a change and its event. Each row starts with 0 emitted
// and runs `steps`: a number sets the value, 'e' emits, 'a' takes an answer. The page keeps
// the last event unless an answer came after it, so the events must end on the value it
// would otherwise be left at.
TEST(ChangedViewEmitter, AnAnswerTheEventsNeverSentIsFollowedByTheCurrentView) {
  struct Case {
    const char* name;
    std::string steps;
    std::vector<int> sent;  // after the first 0
  };
  const Case cases[] = {
      {"changed, answered, changed back, then both emits", "1a0ee", {0}},
      {"answered while the change was still to be emitted", "1aee", {1}},
      {"an answer equal to the last event costs nothing", "aee", {}},
      {"an answer of the emitted change costs nothing", "1eae", {1}},
      {"the forgotten view is sent once, not on every emit", "1a0eee1e", {0, 1}},
  };
  for (const auto& c : cases) {
    Thing t;
    ASSERT_TRUE(t.emit());
    for (char step : c.steps) {
      if (step == 'e') {
        t.emit();
      } else if (step == 'a') {
        EXPECT_EQ(t.answer(), t.view()) << c.name << ": the answer is the view as it is";
      } else {
        t.value = step - '0';
      }
    }
    std::vector<int> expected{0};
    expected.insert(expected.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(t.sent(), expected) << c.name;
  }
}

TEST(ChangedViewEmitter, AnAnswerForgetsOnlyItsOwnName) {
  Thing t;
  ChangedViewEmitter& e = t.emitter;
  const auto other = [&](int v) {
    return e.emit(t.sink, "other-status-changed", [&] { return OrderedJson{{"value", v}}; });
  };
  ASSERT_TRUE(t.emit());
  ASSERT_TRUE(other(0));
  t.value = 1;
  t.answer();
  t.value = 0;
  EXPECT_FALSE(other(0));
  EXPECT_TRUE(t.emit());
}

// The answer is taken and compared under the lock that orders the emits: an emit that comes
// while the answer is being built waits for it, and then finds its view forgotten. Were the
// view taken outside the lock, the change back to 0 would be emitted (as unchanged, so not at
// all) before the answer forgot, and nothing would follow the answer.
TEST(ChangedViewEmitter, AnEmitDuringAnAnswerWaitsForIt) {
  Thing t;
  ASSERT_TRUE(t.emit());
  std::promise<void> building;
  std::promise<void> release;
  std::thread answering([&] {
    t.emitter.answer(NAME, [&] {
      building.set_value();
      release.get_future().wait();
      return OrderedJson{{"value", 1}};
    });
  });
  building.get_future().wait();
  // The answer took 1; the state is back at 0, as the last event said.
  auto emitted = std::async(std::launch::async, [&] { return t.emit(); });
  // An emit that did not wait would end here; one that waits stays blocked until the release.
  (void)emitted.wait_for(50ms);
  release.set_value();
  answering.join();
  EXPECT_TRUE(emitted.get());
  EXPECT_EQ(t.sent(), (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace util
