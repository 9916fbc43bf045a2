#include "transport/clipboard_relay.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "diagnostics/diagnostics.hpp"

namespace transport {
namespace {

// The most of an image's payload read (and its buffer grown by) in one go.
constexpr std::size_t IMAGE_READ_STEP = 256 * 1024;

void log(std::string_view message) { diagnostics::log_info("clipboard", message); }

// Runs blocking work on the pool and resumes the caller on its own executor; an exception of
// the work is rethrown in the caller.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(asio::any_io_executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                              void(std::exception_ptr, std::optional<R>)>(
      [&](auto handler) {
        auto back = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(pool, [f = std::move(f), handler = std::move(handler),
                          back = std::move(back)]() mutable {
          std::exception_ptr error;
          std::optional<R> out;
          try {
            out.emplace(f());
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(back, [handler = std::move(handler), error, out = std::move(out)]() mutable {
            std::move(handler)(error, std::move(out));
          });
        });
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> send_clipboard_image(
    quic::Connection connection, std::shared_ptr<const std::vector<std::uint8_t>> png,
    std::uint32_t width, std::uint32_t height) {
  using namespace asio::experimental::awaitable_operators;
  auto fail = [](std::string_view event, std::string error) -> std::expected<void, std::string> {
    if (!event.empty())
      log(fmt::format("event={} error={}", event, diagnostics::clip_remote(error)));
    log("event=clipboard_image_send_failed error=" + diagnostics::clip_remote(error));
    return std::unexpected(std::move(error));
  };
  if (png->size() > MAX_CLIPBOARD_IMAGE_BYTES) {
    log(fmt::format("event=clipboard_image_send_aborted reason=payload_exceeded png_len={}",
                    png->size()));
    co_return fail({}, "ERR_CLIPBOARD_IMAGE_TOO_LARGE");
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, CLIPBOARD_STREAM_OPEN_TIMEOUT);
  auto opened = co_await (connection.open_uni() || timer.async_wait(asio::use_awaitable));
  if (opened.index() == 1) {
    co_return fail("clipboard_image_open_stream_failed", "ERR_CLIPBOARD_IMAGE_STREAM_TIMEOUT");
  }
  auto& stream = std::get<0>(opened);
  if (!stream) {
    co_return fail("clipboard_image_open_stream_failed",
                   "ERR_CLIPBOARD_IMAGE_OPEN_STREAM: " + quic::describe(stream.error()));
  }
  ClipboardImageHeader header;
  header.width = width;
  header.height = height;
  header.data_len = std::uint32_t(png->size());
  const auto head = encode_clipboard_image_header(header);
  if (auto w = co_await stream->write_all(head); !w) {
    co_return fail("clipboard_image_send_header_failed",
                   "ERR_CLIPBOARD_IMAGE_HEADER: " + quic::describe(w.error()));
  }
  if (auto w = co_await stream->write_all(*png); !w) {
    co_return fail("clipboard_image_send_payload_failed",
                   "ERR_CLIPBOARD_IMAGE_PAYLOAD: " + quic::describe(w.error()));
  }
  if (auto f = co_await stream->finish(); !f) {
    co_return fail("clipboard_image_finish_stream_failed",
                   "ERR_CLIPBOARD_IMAGE_FINISH: " + quic::describe(f.error()));
  }
  log(fmt::format("event=clipboard_image_sent width={} height={} png_len={}", width, height,
                  png->size()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> run_clipboard_watch_loop(ClipboardWatchDeps deps) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Ticks missed while a tick was busy are made up at once, one after the other.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += deps.period;
    if (deps.shutting_down()) co_return;
    std::vector<ClipboardRelayPeer> peers;
    if (deps.neighbours->clipboard_sync_enabled()) peers = deps.sessions();
    if (peers.empty()) {
      // Switched off or nothing to send to: an idle program keeps no timer for the clipboard.
      if (!deps.woken) continue;  // no signal to wait for: keep ticking
      co_await deps.woken();
      next = std::chrono::steady_clock::now();
      continue;
    }
    // Most ticks find the change count where the last check left it; they need no pool thread.
    if (deps.neighbours->nothing_new()) {
      if (!deps.woken || !deps.woken_on_change) continue;
      // And no tick at all while nothing copies: the loop sleeps until a copy (or a reset of
      // the sync state, a new session, the switch) and looks at the next tick of its grid, as
      // a tick would have found that copy there.
      co_await deps.woken();
      const auto now = std::chrono::steady_clock::now();
      if (now > next)
        next +=
            (now - next + deps.period - std::chrono::nanoseconds(1)) / deps.period * deps.period;
      continue;
    }
    auto neighbours = deps.neighbours;
    // A check that throws counts as a failed task: the tick is skipped.
    auto check = [neighbours]() -> std::optional<ClipboardChange> {
      try {
        return neighbours->check_local_change();
      } catch (...) {
        return std::nullopt;
      }
    };
    std::optional<ClipboardChange> change = co_await on_pool(deps.blocking, std::move(check));
    if (!change) continue;
    if (auto* text = std::get_if<ClipboardChange::Text>(&change->value)) {
      for (auto& peer : peers) {
        if (!peer.control || peer.control->released()) continue;
        co_await peer.control->send_clipboard_text(text->text);
      }
      continue;
    }
    auto& image = std::get<ClipboardChange::Image>(change->value);
    for (auto& peer : peers) {
      // Each send is a task of its own: a slow peer delays neither the others nor the next tick.
      asio::co_spawn(
          asio::make_strand(executor),
          [connection = peer.connection, png = image.png, w = image.width,
           h = image.height]() -> asio::awaitable<void> {
            (void)co_await send_clipboard_image(connection, png, w, h);
          },
          asio::detached);
    }
  }
}

ClipboardImageInbox::ClipboardImageInbox(std::shared_ptr<ClipboardRelayNeighbours> neighbours,
                                         asio::any_io_executor blocking)
    : neighbours_(std::move(neighbours)), blocking_(std::move(blocking)) {}

std::uint64_t ClipboardImageInbox::stream_accepted() {
  std::lock_guard lock(mutex_);
  return ++accepted_;
}

void ClipboardImageInbox::text_received() {
  std::lock_guard lock(mutex_);
  text_mark_ = accepted_;
}

bool ClipboardImageInbox::superseded(std::uint64_t seq) const {
  return seq <= text_mark_ || seq < applied_;
}

asio::awaitable<void> ClipboardImageInbox::apply(std::vector<std::uint8_t> png) {
  enum class Outcome { applied, failed, task_failed };
  auto neighbours = neighbours_;
  auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(png));
  // The work catches its own exceptions, so the coroutine needs no try block.
  auto work = [neighbours, data]() -> std::pair<Outcome, std::string> {
    try {
      auto r = neighbours->write_remote_image(*data);
      if (r) return {Outcome::applied, {}};
      return {Outcome::failed, r.error()};
    } catch (const std::exception& e) {
      return {Outcome::task_failed, e.what()};
    } catch (...) {
      return {Outcome::task_failed, "unknown error"};
    }
  };
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice.
  auto [outcome, error] = co_await on_pool(blocking_, std::move(work));
  if (outcome == Outcome::failed) log("event=clipboard_image_apply_failed error=" + error);
  if (outcome == Outcome::task_failed) {
    log("event=clipboard_image_apply_task_failed error=" + error);
  }
}

bool ClipboardImageInbox::admit(std::uint64_t seq, std::vector<std::uint8_t>& png) {
  std::lock_guard lock(mutex_);
  if (superseded(seq)) {
    log_superseded();
    return false;
  }
  if (applying_) {
    // One decode at a time; only the newest waiting image is kept.
    if (waiting_ && waiting_->first > seq) {
      log_superseded();
    } else {
      if (waiting_) log_superseded();
      waiting_.emplace(seq, std::move(png));
    }
    return false;
  }
  applying_ = true;
  return true;
}

std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> ClipboardImageInbox::applied(
    std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  applied_ = std::max(applied_, seq);
  auto next = std::move(waiting_);
  waiting_.reset();
  if (next && superseded(next->first)) {
    log_superseded();
    next.reset();
  }
  if (!next) applying_ = false;
  return next;
}

void ClipboardImageInbox::log_superseded() {
  log("event=clipboard_image_ignored reason=superseded");
}

asio::awaitable<void> ClipboardImageInbox::deliver(std::uint64_t seq,
                                                   std::vector<std::uint8_t> png) {
  if (!admit(seq, png)) co_return;
  std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> next{std::in_place, seq,
                                                                          std::move(png)};
  while (next) {
    co_await apply(std::move(next->second));
    next = applied(next->first);
  }
}

asio::awaitable<void> receive_clipboard_image(quic::RecvStream stream,
                                              std::shared_ptr<ClipboardImageInbox> inbox,
                                              std::uint64_t seq) {
  std::array<std::uint8_t, CLIPBOARD_IMAGE_HEADER_SIZE> head{};
  if (auto r = co_await stream.read_exact(head); !r) {
    log("event=clipboard_image_header_read_failed error=" +
        diagnostics::clip_remote(quic::describe(r.error())));
    co_return;
  }
  const ClipboardImageHeader header = decode_clipboard_image_header(head);
  const auto check = check_clipboard_image_header(header);
  if (check == ClipboardHeaderCheck::invalid) {
    log(fmt::format("event=clipboard_image_header_invalid magic=[{}, {}, {}, {}] version={}",
                    header.magic[0], header.magic[1], header.magic[2], header.magic[3],
                    header.version));
    co_return;
  }
  log(fmt::format("event=clipboard_image_header_parsed width={} height={} data_len={}",
                  header.width, header.height, header.data_len));
  if (check == ClipboardHeaderCheck::over_limits) {
    log(fmt::format("event=clipboard_image_rejected_limits width={} height={} data_len={}",
                    header.width, header.height, header.data_len));
    co_return;
  }
  // Reserved at the announced size only now that the header passed the limits, and filled
  // step by step as the bytes come: zeroing 20 MiB of fresh pages at once held this worker
  // for tens of milliseconds (a page fault each), and with it the connection's packets and
  // the pointer; nor does an announced size that never arrives take its memory.
  std::vector<std::uint8_t> data;
  data.reserve(header.data_len);
  while (data.size() < header.data_len) {
    const std::size_t at = data.size();
    data.resize(at + std::min<std::size_t>(IMAGE_READ_STEP, header.data_len - at));
    if (auto r = co_await stream.read_exact(std::span(data).subspan(at)); !r) {
      log("event=clipboard_image_payload_read_failed error=" +
          diagnostics::clip_remote(quic::describe(r.error())));
      co_return;
    }
  }
  if (!inbox->sync_enabled()) {
    log("event=clipboard_image_ignored reason=clipboard_sync_disabled_on_receiver");
    co_return;
  }
  co_await inbox->deliver(seq, std::move(data));
}

asio::awaitable<void> accept_clipboard_image_streams(quic::Connection connection,
                                                     std::shared_ptr<ClipboardImageInbox> inbox) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_uni();
    if (!stream) {
      log("event=clipboard_image_accept_stream_closed reason=" +
          diagnostics::clip_remote(quic::describe(stream.error())));
      co_return;
    }
    log("event=clipboard_image_stream_accepted");
    const std::uint64_t seq = inbox->stream_accepted();
    asio::co_spawn(asio::make_strand(executor),
                   receive_clipboard_image(std::move(*stream), inbox, seq), asio::detached);
  }
}

}  // namespace transport
