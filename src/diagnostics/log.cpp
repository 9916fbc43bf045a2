#include <cstdio>
#include <string>

#include "diagnostics/diagnostics.hpp"

namespace diagnostics {

// Interim sink until the rotating application log lands: standard error only.
void log_info(std::string_view target, std::string_view message) {
  std::string line = "[INFO] [" + std::string(target) + "] " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace diagnostics
