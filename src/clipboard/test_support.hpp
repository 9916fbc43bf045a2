#pragma once
// Test helpers: the test process's log and the clipboard lines written since a mark, with
// their record prefix removed.

#include "diagnostics/test_support.hpp"

namespace clipboard::testing {

using diagnostics::testing::read_app_log;

/// The messages of "clipboard" records written after construction (or the last take()).
struct LogTail : diagnostics::testing::LogTail {
  LogTail() : diagnostics::testing::LogTail("clipboard") {}
};

}  // namespace clipboard::testing
