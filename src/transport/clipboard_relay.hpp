#pragma once
// The clipboard relay: the watcher that sends local clipboard changes to every live session
// (text as one control message, an image on a one-way stream of its own), and the receiving
// side of clipboard-image streams. What counts as a change and how content reaches the local
// clipboard is the clipboard service's business, reached through ClipboardRelayNeighbours.

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/quic/quic.hpp"
#include "transport/clipboard_image_header.hpp"

namespace transport {

inline constexpr std::chrono::milliseconds CLIPBOARD_WATCH_PERIOD{450};
inline constexpr std::chrono::seconds CLIPBOARD_STREAM_OPEN_TIMEOUT{5};

/// What the clipboard service reported to send.
struct ClipboardChange {
  struct Text {
    std::string text;
  };
  struct Image {
    std::shared_ptr<const std::vector<std::uint8_t>> png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::variant<Text, Image> value;
};

/// What the relay asks of the clipboard service, which sits above the transport.
class ClipboardRelayNeighbours {
 public:
  virtual ~ClipboardRelayNeighbours() = default;
  /// The process-wide clipboard-sync switch.
  virtual bool clipboard_sync_enabled() = 0;
  /// Blocking: the local clipboard content to send, or nothing.
  virtual std::optional<ClipboardChange> check_local_change() = 0;
  /// True when check_local_change would surely report nothing; reads no content and never
  /// blocks, so the watcher asks it before taking a check to the blocking pool.
  virtual bool nothing_new() = 0;
  /// Calls `changed` whenever what nothing_new() reads moves (a copy on this machine), on any
  /// thread; false when no such notice comes, and nothing_new() must then be asked every tick.
  virtual bool on_local_change(std::function<void()> changed) = 0;
  /// Calls `wake` each time the switch is turned on, until `wake` answers false.
  virtual void on_sync_enabled(std::function<bool()> wake) = 0;
  /// Blocking: decodes a peer's PNG and writes it to the local clipboard.
  virtual std::expected<void, std::string> write_remote_image(
      std::span<const std::uint8_t> png) = 0;
};

/// The control channel of a session as the watcher uses it.
class ClipboardTextSender {
 public:
  virtual ~ClipboardTextSender() = default;
  /// True once the session's control channel was released (disconnect or revocation notice).
  virtual bool released() const = 0;
  /// Sends one ClipboardText message and waits until it was written or failed.
  virtual asio::awaitable<void> send_clipboard_text(std::string text) = 0;
};

/// One live session as the watcher's snapshot holds it.
struct ClipboardRelayPeer {
  quic::Connection connection;
  std::shared_ptr<ClipboardTextSender> control;
};

/// Where the watcher gets its work done and its sessions from.
struct ClipboardWatchDeps {
  std::shared_ptr<ClipboardRelayNeighbours> neighbours;
  /// The live sessions now; empty when there are none (or their table is unusable).
  std::function<std::vector<ClipboardRelayPeer>()> sessions;
  std::function<bool()> shutting_down;
  /// Returns once there may be something to watch again: a session became live, the switch
  /// was turned on, or the transport shuts down. A signal raised before the wait began must
  /// end the wait at once, or what happened meanwhile is missed. None: the loop keeps ticking
  /// while it has nothing to watch.
  std::function<asio::awaitable<void>()> woken;
  /// True when woken() also returns after every local copy and every reset of the sync state
  /// (the neighbours' on_local_change is wired to it): a tick that finds nothing new may then
  /// sleep until one of those instead of ticking on.
  bool woken_on_change = false;
  asio::any_io_executor blocking;  // the pool for blocking work
  std::chrono::milliseconds period = CLIPBOARD_WATCH_PERIOD;
};

/// Ticks every period (the first at once) until shutting_down() says so. A tick with the switch
/// on and at least one session runs one check on the blocking pool, unless nothing_new()
/// tells that it would find nothing, and sends what it reports: text to each session in turn,
/// each send awaited; an image as one send task per session, never awaited. While the switch
/// is off or there is no session the loop sleeps in woken() instead of ticking, and ticks at
/// once when it returns.
asio::awaitable<void> run_clipboard_watch_loop(ClipboardWatchDeps deps);

/// Sends one image on a new one-way stream (opened within 5 s); every failure is logged and
/// returned as its error text.
asio::awaitable<std::expected<void, std::string>> send_clipboard_image(
    quic::Connection connection, std::shared_ptr<const std::vector<std::uint8_t>> png,
    std::uint32_t width, std::uint32_t height);

/// The images a session receives. The newest copy wins: an image is dropped once the session
/// has applied an image of a later stream, or received a text after its stream was accepted.
/// Images are applied one at a time; a newer waiting image replaces an older one.
class ClipboardImageInbox {
 public:
  ClipboardImageInbox(std::shared_ptr<ClipboardRelayNeighbours> neighbours,
                      asio::any_io_executor blocking);
  /// Numbers a newly accepted stream.
  std::uint64_t stream_accepted();
  /// A ClipboardText arrived on the session's control stream.
  void text_received();
  /// Applies a fully read image of stream `seq`, or drops it when a newer copy won.
  asio::awaitable<void> deliver(std::uint64_t seq, std::vector<std::uint8_t> png);
  bool sync_enabled() { return neighbours_->clipboard_sync_enabled(); }
  /// How many streams were accepted so far.
  std::uint64_t streams_accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  bool superseded(std::uint64_t seq) const;
  // Under the lock: false when the image is dropped or left waiting; true when it is to be
  // applied now.
  bool admit(std::uint64_t seq, std::vector<std::uint8_t>& png);
  // Under the lock: records an applied image and hands out the waiting one, if it still counts.
  std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> applied(std::uint64_t seq);
  static void log_superseded();
  asio::awaitable<void> apply(std::vector<std::uint8_t> png);

  std::shared_ptr<ClipboardRelayNeighbours> neighbours_;
  asio::any_io_executor blocking_;
  std::mutex mutex_;
  std::uint64_t accepted_ = 0;
  std::uint64_t text_mark_ = 0;  // streams up to this one were accepted before the last text
  std::uint64_t applied_ = 0;    // the newest stream applied
  bool applying_ = false;
  std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> waiting_;
};

/// Reads one clipboard-image stream: header, limits, data, then the switch, then the inbox.
asio::awaitable<void> receive_clipboard_image(quic::RecvStream stream,
                                              std::shared_ptr<ClipboardImageInbox> inbox,
                                              std::uint64_t seq);

/// Accepts the peer's one-way streams until the connection ends, each read as one image by a
/// task of its own.
asio::awaitable<void> accept_clipboard_image_streams(quic::Connection connection,
                                                     std::shared_ptr<ClipboardImageInbox> inbox);

}  // namespace transport
