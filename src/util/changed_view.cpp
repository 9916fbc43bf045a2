#include "util/changed_view.hpp"

#include <utility>

namespace util {

bool ChangedViewEmitter::emit(EventSink& sink, std::string_view name,
                              const std::function<OrderedJson()>& build) {
  std::lock_guard lock(mutex_);
  OrderedJson view = build();
  auto last = last_.find(name);
  if (last != last_.end() && last->second == view) return false;
  sink.emit(name, view);
  if (last == last_.end())
    last_.emplace(std::string(name), std::move(view));
  else
    last->second = std::move(view);
  return true;
}

OrderedJson ChangedViewEmitter::answer(std::string_view name,
                                       const std::function<OrderedJson()>& build) {
  std::lock_guard lock(mutex_);
  OrderedJson view = build();
  // Under the lock, so that no change can be emitted between taking the view and forgetting.
  if (auto last = last_.find(name); last != last_.end() && last->second != view) last_.erase(last);
  return view;
}

}  // namespace util
