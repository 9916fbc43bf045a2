#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "platform/gtk/page_outbox.hpp"

namespace {

// Runs steps against an outbox as the shell does and returns what reached the page, in order:
// "[1,2]" for a script with events 1 and 2, a letter for that reply.
//   e    an event is emitted (numbered from 1)
//   hA   reply A's value is taken: its place is held
//   fA   reply A is written out and ready
//   d    one turn of the usual drain: one script, if one may go out
//   s    the replies are sent as the shell sends them once one is ready
std::string run(const std::string& steps) {
  platform::PageOutbox outbox;
  std::map<char, std::uint64_t> places;
  std::string sent;
  int events = 0;
  auto out = [&sent](std::string_view what) {
    if (!sent.empty()) sent += ' ';
    sent += what;
  };
  // The events of a script, as the array it hands the page.
  auto script = [&out](std::string_view js) {
    const auto from = js.find('[');
    out(js.substr(from, js.rfind(']') + 1 - from));
  };
  std::istringstream in(steps);
  for (std::string step; in >> step;) {
    if (step == "e") {
      outbox.add_event(std::to_string(++events));
    } else if (step[0] == 'h') {
      places[step[1]] = outbox.hold_reply();
    } else if (step[0] == 'f') {
      outbox.fill_reply(places.at(step[1]), [&out, name = step.substr(1)] { out(name); });
    } else if (step == "d") {
      if (auto js = outbox.take_script()) script(*js);
    } else if (step == "s") {
      while (outbox.reply_waiting()) {
        if (auto js = outbox.take_script())
          script(*js);
        else if (auto reply = outbox.take_reply())
          reply();
        else
          return sent + " (stuck)";
      }
    }
  }
  // Whatever is left then goes out by the usual drain.
  while (auto js = outbox.take_script()) script(*js);
  if (outbox.reply_waiting() || outbox.take_reply()) out("(a reply left)");
  return sent;
}

TEST(PageOutbox, AReplyGoesOutAfterExactlyTheEventsEmittedBeforeItsValueWasTaken) {
  struct Case {
    const char* what;
    const char* steps;
    const char* sent;
  };
  const Case cases[] = {
      {"events alone go out together", "e e e d", "[1,2,3]"},
      {"an event after the value waits for the reply", "e hA e fA s", "[1] A [2]"},
      {"the drain stops at a reply being written out", "e hA e d d fA s", "[1] A [2]"},
      {"events before a reply go out with it, not spaced", "e e hA fA s e d", "[1,2] A [3]"},
      {"a reply before any event", "hA e e fA s", "A [1,2]"},
      {"a later reply ready first waits for the earlier", "e hA e hB e fB s fA s",
       "[1] A [2] B [3]"},
      {"two replies with no event between", "e hA hB fB fA s e", "[1] A B [2]"},
      {"a reply waits only for its own place", "hA e fA s hB e fB s", "A [1] B [2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.steps), c.sent) << c.what;
}

TEST(PageOutbox, AScriptHoldsEventsUpToItsSizeAndAtLeastOne) {
  platform::PageOutbox outbox;
  const std::string third(platform::PageOutbox::kMaxScript / 3, 'x');
  const std::string whole(platform::PageOutbox::kMaxScript * 2, 'y');
  for (int i = 0; i < 4; ++i) outbox.add_event(third);
  outbox.add_event(whole);
  std::vector<std::size_t> sizes;
  while (auto js = outbox.take_script()) {
    EXPECT_TRUE(js->size() < platform::PageOutbox::kMaxScript || js->find(whole) != js->npos);
    sizes.push_back(js->size() / third.size());
  }
  // Two of a third each (a third would pass the bound with the script's own text), two, then
  // the one beyond the bound alone.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 6}));
}

}  // namespace
