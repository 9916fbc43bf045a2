#pragma once
// State views sent to the page only when they changed.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/event_sink.hpp"
#include "util/json.hpp"

namespace util {

/// Sends a state view only when it differs from the last one sent under the same name: an
/// operation that could have changed a view but did not tells the page nothing. The view is
/// built, compared and handed to the sink under one lock, so views reach the sink in the order
/// they were built and the newest always arrives last.
class ChangedViewEmitter {
 public:
  /// Builds the view and emits it unless it equals the last one emitted as `name`; true when
  /// it was emitted. `build` must not call back into this emitter.
  bool emit(EventSink& sink, std::string_view name, const std::function<OrderedJson()>& build);

  /// Builds the view a command answers with, under the same lock as `emit`. The page keeps an
  /// answer unless an event reached it after the command was sent, so an answer unlike the
  /// last view emitted as `name` makes the emitter forget that view: the next `emit` sends the
  /// view as it then is, even when it equals the one emitted before the answer. `build` must
  /// not call back into this emitter.
  OrderedJson answer(std::string_view name, const std::function<OrderedJson()>& build);

  /// `answer` for a view read as a value that has to_json(): the value the view was made of.
  template <typename View, typename Read>
  View answer_view(std::string_view name, Read read) {
    View view;
    answer(name, [&] {
      view = read();
      return view.to_json();
    });
    return view;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, OrderedJson, std::less<>> last_;
};

}  // namespace util
