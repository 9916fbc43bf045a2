#include "platform/gtk/page_outbox.hpp"

#include <limits>

namespace platform {

void PageOutbox::add_event(std::string envelope) { events_.push_back(std::move(envelope)); }

std::uint64_t PageOutbox::hold_reply() {
  places_.push_back(Place{next_place_, taken_ + events_.size(), nullptr});
  return next_place_++;
}

void PageOutbox::fill_reply(std::uint64_t place, Reply reply) {
  for (auto& held : places_)
    if (held.number == place) {
      held.reply = std::move(reply);
      return;
    }
}

std::uint64_t PageOutbox::limit() const {
  return places_.empty() ? std::numeric_limits<std::uint64_t>::max() : places_.front().after;
}

bool PageOutbox::has_script() const { return !events_.empty() && taken_ < limit(); }

std::optional<std::string> PageOutbox::take_script() {
  if (!has_script()) return std::nullopt;
  const std::uint64_t limit = this->limit();
  std::string js = "window.__MARLUNE_DELIVER__ && window.__MARLUNE_DELIVER__([";
  js += events_.front();
  events_.pop_front();
  ++taken_;
  while (!events_.empty() && taken_ < limit && js.size() + events_.front().size() < kMaxScript) {
    js += ',';
    js += events_.front();
    events_.pop_front();
    ++taken_;
  }
  js += "]);";
  return js;
}

bool PageOutbox::reply_waiting() const { return !places_.empty() && places_.front().reply; }

PageOutbox::Reply PageOutbox::take_reply() {
  if (!reply_waiting() || taken_ < places_.front().after) return nullptr;
  Reply reply = std::move(places_.front().reply);
  places_.pop_front();
  return reply;
}

}  // namespace platform
