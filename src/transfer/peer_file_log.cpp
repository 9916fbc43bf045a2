#include "transfer/peer_file_log.hpp"

#include <vector>

#include <fmt/format.h>

#include "diagnostics/diagnostics.hpp"

namespace transfer {
namespace {

constexpr std::array<std::string_view, 3> KIND_NAMES = {"offer", "delete", "local_delete"};

}  // namespace

PeerFileLog::PeerFileLog(const util::Clock& clock, Writer write)
    : clock_(clock), write_(std::move(write)) {
  if (!write_) write_ = [](std::string_view line) { diagnostics::log_info("transfer", line); };
}

void PeerFileLog::write(Kind kind, const std::function<std::string()>& make) {
  const auto now = clock_.now();
  std::vector<std::string> summaries;
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < windows_.size(); ++k) {
      auto& w = windows_[k];
      if (!w.opened || now - *w.opened < WINDOW) continue;
      if (w.suppressed > 0)
        summaries.push_back(
            fmt::format("event=peer_file_log_suppressed kind={} count={} window_ms={}",
                        KIND_NAMES[k], w.suppressed, WINDOW.count()));
      w = {};
    }
    auto& w = windows_[static_cast<std::size_t>(kind)];
    if (!w.opened) w.opened = now;
    admitted = w.written < LINES_PER_WINDOW;
    if (admitted)
      ++w.written;
    else
      ++w.suppressed;
  }
  // Written outside the lock: the log may wait on the disk.
  for (const auto& line : summaries) write_(line);
  if (admitted) write_(make());
}

PeerFileLog& installed_peer_file_log() {
  static PeerFileLog log(util::SystemClock::instance());
  return log;
}

}  // namespace transfer
