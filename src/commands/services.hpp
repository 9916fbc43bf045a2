#pragma once
// Types under which services are registered with the shell's state registry.
//
// A command whose service is not built into this program yet names a stand-in type that is
// never registered, so the bridge answers "state not managed ..." exactly as it does before
// any service is registered; the issue that builds the service replaces the stand-in.

#include <functional>

#include "util/json.hpp"

namespace commands {

/// What the application layer above the commands supplies to their bodies (registered with
/// the state registry by the start-up code).
struct AppHooks {
  std::function<util::OrderedJson()> runtime_status;
};

}  // namespace commands
