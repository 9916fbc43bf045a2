#pragma once
// The log lines of the offers and deletes that peers send, bounded under a flood: a peer that
// sends control frames as fast as it can must not rotate the user's earlier logs away.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace transfer {

/// Writes each line of one kind unless that kind has written LINES_PER_WINDOW lines in the
/// window of WINDOW that its first line opened; the rest are counted, and once the window has
/// ended the next line of any kind is preceded by one line with their number. A kind that
/// stays quiet for a window writes in full again.
class PeerFileLog {
 public:
  enum class Kind : std::size_t { offer, remote_delete, local_delete };
  /// Far above what one connect brings (each of the peer's files offered twice: its push and
  /// its answer to our query), far below a flood.
  static constexpr std::size_t LINES_PER_WINDOW = 500;
  static constexpr std::chrono::milliseconds WINDOW{60'000};

  using Writer = std::function<void(std::string_view)>;
  /// `write` receives every line; empty means the application log under "transfer".
  explicit PeerFileLog(const util::Clock& clock, Writer write = {});

  /// Writes the line that `make` formats, unless its kind is over the limit.
  void write(Kind kind, const std::function<std::string()>& make);

 private:
  struct Window {
    std::optional<std::chrono::steady_clock::time_point> opened;
    std::size_t written = 0;
    std::uint64_t suppressed = 0;
  };
  const util::Clock& clock_;
  Writer write_;
  std::mutex mutex_;
  std::array<Window, 3> windows_;
};

/// The instance the handlers of peers' messages write through, on the system clock.
PeerFileLog& installed_peer_file_log();

}  // namespace transfer
