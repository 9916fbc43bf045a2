#pragma once
// The application log: one entry point for every subsystem.

#include <string_view>

namespace diagnostics {

/// Writes one record "[time] [INFO] [target] (thread=name) message" to the application log.
/// Never fails towards its caller.
void log_info(std::string_view target, std::string_view message);

}  // namespace diagnostics
