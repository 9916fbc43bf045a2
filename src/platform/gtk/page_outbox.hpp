#pragma once
// What the GTK shell sends its page, in the order it happened: events, and bridge replies among
// them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace platform {

/// The events on their way to the page, and the places of the replies among them. Each reply
/// goes out after exactly the events queued before its value was taken and before those queued
/// after: a status answer then never lands on top of a newer status event, nor an event on top
/// of a newer answer. Events go out as scripts of several; the events behind a reply whose text
/// is still being written wait for it. Not thread-safe: its owner locks, and sends what it
/// takes out in the order taken.
class PageOutbox {
 public:
  /// One script of events stays this small (but holds at least one event): the page runs it as
  /// one task, and a flood goes out as several.
  static constexpr std::size_t kMaxScript = 256 * 1024;
  using Reply = std::function<void()>;

  /// Queues an event's envelope (its JSON text).
  void add_event(std::string envelope);
  /// Holds a place for a reply whose value has just been taken: after every event queued so
  /// far, before any queued later. Returns the place's number, for fill_reply.
  std::uint64_t hold_reply();
  /// Puts the reply, ready to hand to the page, in the place held for it.
  void fill_reply(std::uint64_t place, Reply reply);

  /// True when an event may go out now: one is queued and no reply's place comes before it.
  bool has_script() const;
  /// The oldest events that may go out now, as one script for the page; nothing when none may.
  std::optional<std::string> take_script();
  /// The oldest reply, once it is filled in and every event before it has been taken out; else
  /// empty. While the oldest reply is filled in but events are still before it, those are to go
  /// out at once (reply_waiting).
  Reply take_reply();
  /// True when the oldest place holds its reply: what is before it, then it, may go out now.
  bool reply_waiting() const;

 private:
  struct Place {
    std::uint64_t number;
    std::uint64_t after;  // how many events were queued when it was held
    Reply reply;
  };
  /// The number of events that may be taken out before the oldest reply's place.
  std::uint64_t limit() const;

  std::deque<std::string> events_;
  std::uint64_t taken_ = 0;   // events taken out so far; the front of events_ is the next
  std::deque<Place> places_;  // oldest first
  std::uint64_t next_place_ = 0;
};

}  // namespace platform
