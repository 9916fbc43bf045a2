#pragma once
// The CLIPBOARD selection as one event-driven state machine on one display connection: a read
// (TARGETS, then the data, INCR when the owner sends it in parts) and any number of serves to
// other programs (INCR above the server's request size) proceed side by side, so neither waits
// for the other. Runs on the pasteboard thread only.

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard.hpp"

namespace platform {

class SelectionLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using ReadResult = std::expected<std::optional<std::vector<std::uint8_t>>, std::string>;

  /// Told when a read has ended.
  class Host {
   public:
    virtual ~Host() = default;
    /// The text as UTF-8 or the PNG file; nothing when the clipboard holds no such data.
    virtual void read_finished(ReadResult result) = 0;
  };
  enum class ReadKind { text, png };
  /// What we offer while we own the selection.
  struct Owned {
    std::optional<std::string> text;
    std::optional<PasteboardImage> image;
  };

  SelectionLoop(Display* display, Host& host, std::chrono::milliseconds step,
                std::chrono::milliseconds read);
  SelectionLoop(const SelectionLoop&) = delete;
  SelectionLoop& operator=(const SelectionLoop&) = delete;
  ~SelectionLoop();

  Window window() const { return window_; }
  Atom clipboard_atom() const { return atoms_.clipboard; }

  /// Takes the selection with this content; fails when the server gave it to another client.
  std::expected<void, std::string> take_ownership(Owned owned);
  bool reading() const { return read_.has_value(); }
  /// Starts a read; the host hears the result from handle(), tick() or at once.
  void start_read(ReadKind kind, TimePoint now);
  void handle(XEvent& event, TimePoint now);
  /// Ends what ran out of time.
  void tick(TimePoint now);
  std::optional<TimePoint> next_deadline() const;
  /// Destroys the window; call before the display is closed.
  void close();

 private:
  struct Atoms {
    Atom clipboard, targets, timestamp, utf8, text_plain_utf8, png, incr, property, time_probe;
  };
  struct Read {
    ReadKind kind;
    enum class Stage { targets, data, incr } stage = Stage::targets;
    std::vector<Atom> candidates;
    std::size_t next = 0;
    Atom target = None;
    std::vector<std::uint8_t> data;
    std::size_t limit = 0;
    TimePoint step_deadline;
    TimePoint total_deadline;
  };
  struct Serve {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    std::size_t offset = 0;
    TimePoint deadline;
  };
  struct Property {
    Atom type = None;
    int format = 0;
    std::vector<std::uint8_t> bytes;   // format 8 and 16
    std::vector<unsigned long> longs;  // format 32, as Xlib returns it
  };

  void request(Atom target, TimePoint now);
  void try_next_candidate(TimePoint now);
  void finish_read(ReadResult result);
  void on_selection_notify(const XSelectionEvent& event, TimePoint now);
  void on_property_notify(const XPropertyEvent& event, TimePoint now);
  void on_selection_request(const XSelectionRequestEvent& event, TimePoint now);
  std::expected<Property, std::string> take_property(std::size_t limit);
  std::shared_ptr<const std::vector<std::uint8_t>> data_for(Atom target);
  void send_data(const XSelectionRequestEvent& event, Atom property, Atom type,
                 std::shared_ptr<const std::vector<std::uint8_t>> data, TimePoint now);
  void drop_serve(std::size_t index);
  Time server_time();

  Display* display_;
  Host& host_;
  std::chrono::milliseconds step_;
  std::chrono::milliseconds read_limit_;
  Window window_ = None;
  Atoms atoms_{};
  std::size_t max_chunk_ = 0;  // bytes in one property change

  struct OwnedState {
    Owned content;
    Time acquired = CurrentTime;
    std::shared_ptr<const std::vector<std::uint8_t>> text_bytes;
    std::shared_ptr<const std::vector<std::uint8_t>> png;  // encoded when first asked
  };
  std::optional<OwnedState> owned_;
  std::optional<Read> read_;
  std::vector<Serve> serves_;
};

}  // namespace platform
