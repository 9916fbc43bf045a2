#include "transfer/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <variant>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/runtime.hpp"
#include "transfer/cache.hpp"
#include "transfer/names.hpp"
#include "util/utf8.hpp"

namespace transfer::stream {
namespace {

using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

void log(std::string_view message) { diagnostics::log_info(LOG_TARGET, message); }

std::string errno_text(int e) { return std::system_category().message(e); }

// An open descriptor, closed on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  int close() {
    if (fd_ < 0) return 0;
    int r = ::close(std::exchange(fd_, -1));
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes all of `data`; errno of the failure, or 0.
int write_fully(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

std::uint64_t get_be(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[i];
  return v;
}

// Writes an error response; the text of the failure is the write error unless the write held.
asio::awaitable<std::string> reject(ByteSink& send, std::string text) {
  auto written = co_await write_error_response(send, text);
  co_return written ? text : written.error();
}

struct Served {
  std::string id;
  std::uint64_t size = 0;
};

asio::awaitable<std::expected<Served, std::string>> serve(ByteSink& send, ByteSource& recv,
                                                          const asio::ip::address& remote,
                                                          const ServeContext& ctx) {
  std::string line;
  while (line.size() < MAX_REQUEST_LINE) {
    std::uint8_t byte = 0;
    auto read = co_await recv.read_exact({&byte, 1});
    if (!read) co_return std::unexpected("ERR_TRANSFER_READ_HEADER: " + read.error());
    if (byte == '\n') break;
    line.push_back(static_cast<char>(byte));
  }
  if (!ctx.peer_trusted || !ctx.peer_trusted(remote)) {
    co_return std::unexpected(co_await reject(send, "ERR_TRANSPORT_UNTRUSTED_DEVICE"));
  }
  if (!util::is_valid_utf8(line))
    co_return std::unexpected(std::string("ERR_TRANSFER_HEADER_UTF8"));
  if (!line.starts_with("GET ")) {
    co_return std::unexpected(co_await reject(send, "ERR_TRANSFER_BAD_REQUEST"));
  }
  std::string id(util::trim_unicode_whitespace(std::string_view(line).substr(4)));
  auto cache = ctx.cache ? ctx.cache() : nullptr;
  if (!cache) co_return std::unexpected(co_await reject(send, "ERR_TRANSFER_SERVICE_NOT_READY"));

  auto& rt = *ctx.runtime;
  // Blocking jobs capture by reference only: everything they touch lives in this frame.
  std::expected<fs::path, std::string> path;
  co_await rt.spawn_blocking([&] { path = cache->get_local_file_path(id); });
  if (!path) {
    co_return std::unexpected(co_await reject(send, "ERR_TRANSFER_FILE_MISSING: " + path.error()));
  }
  struct Opened {
    int fd = -1;
    int error = 0;
    std::uint64_t size = 0;
    bool metadata_failed = false;
  };
  Opened opened;
  co_await rt.spawn_blocking([&] {
    const fs::path& p = *path;
    Opened& o = opened;
    o.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (o.fd < 0) {
      o.error = errno;
      return;
    }
    struct stat st {};
    if (::fstat(o.fd, &st) != 0) {
      o.error = errno;
      o.metadata_failed = true;
      return;
    }
    o.size = static_cast<std::uint64_t>(st.st_size);
  });
  Fd file(opened.fd);
  if (opened.fd < 0)
    co_return std::unexpected("ERR_TRANSFER_OPEN_CACHE: " + errno_text(opened.error));
  if (opened.metadata_failed) {
    co_return std::unexpected("ERR_TRANSFER_FILE_METADATA: " + errno_text(opened.error));
  }

  std::array<std::uint8_t, 9> header{0x01};
  put_be(header.data() + 1, opened.size, 8);
  if (auto w = co_await send.write_all(header); !w) co_return std::unexpected(w.error());

  // The file is read a megabyte at a time on the blocking pool and sent from that buffer in
  // chunks: one trip to the pool per four chunks. Only what the stream takes is read: what the
  // peer's flow control lets through and, on one stream of the connection, a buffer more, so
  // that the next bytes wait queued when the peer's credit comes. The buffer goes once the
  // stream has taken all it would: a request nobody reads holds no buffer. Past the announced
  // size the end of the file is looked for at once, to finish without waiting for the peer.
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t start = 0, end = 0;
  std::uint64_t read_so_far = 0;
  std::uint64_t credit = 0;  // what the peer still takes of its last answer
  for (;;) {
    if (start == end) {
      std::uint64_t room = READ_BUFFER;
      if (read_so_far < opened.size) {
        if (credit == 0) {
          auto writable = co_await send.writable(READ_BUFFER);
          if (!writable) co_return std::unexpected("ERR_TRANSFER_SEND_DATA: " + writable.error());
          credit = *writable;
        }
        room = credit;
      }
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(room, READ_BUFFER));
      if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(READ_BUFFER);
      ssize_t n = 0;
      co_await rt.spawn_blocking([&] {
        for (;;) {
          ssize_t r = ::read(file.get(), buffer.get(), want);
          if (r < 0 && errno == EINTR) continue;
          n = r < 0 ? -errno : r;
          return;
        }
      });
      if (n < 0)
        co_return std::unexpected("ERR_TRANSFER_READ_CACHE: " + errno_text(static_cast<int>(-n)));
      if (n == 0) break;
      start = 0;
      end = static_cast<std::size_t>(n);
      read_so_far += end;
      credit -= std::min<std::uint64_t>(credit, end);
    }
    const std::size_t n = std::min(SEND_CHUNK, end - start);
    auto w = co_await send.write_all({buffer.get() + start, n});
    if (!w) co_return std::unexpected("ERR_TRANSFER_SEND_DATA: " + w.error());
    start += n;
    if (start == end && credit == 0) buffer.reset();
    co_await runtime::yield_now();
  }
  if (auto f = co_await send.finish(); !f)
    co_return std::unexpected("ERR_TRANSFER_FINISH: " + f.error());
  co_return Served{id, opened.size};
}

void emit_progress(util::EventSink* events, const std::string& id, std::uint64_t received,
                   std::uint64_t total) {
  if (!events) return;
  util::OrderedJson payload = util::OrderedJson::object();
  payload["fileId"] = id;
  payload["received"] = received;
  payload["total"] = total;
  events->emit("transfer-progress", payload);
}

// Moves the partial file into place. Without replacing, an existing name is never overwritten:
// the next free name in the folder is taken instead.
std::expected<fs::path, std::string> place_file(const fs::path& partial, const fs::path& target,
                                                bool replace) {
  if (replace) {
    if (::rename(partial.c_str(), target.c_str()) != 0) {
      return std::unexpected("ERR_TRANSFER_RENAME: " + errno_text(errno));
    }
    return target;
  }
  fs::path candidate = target;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int r = ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
    int e = r == 0 ? 0 : errno;
    if (r != 0 && (e == EINVAL || e == ENOSYS || e == ENOTSUP)) {
      // The file system refuses the flag: a hard link fails on an existing name just the same.
      r = ::link(partial.c_str(), candidate.c_str());
      e = r == 0 ? 0 : errno;
      if (r == 0) ::unlink(partial.c_str());
    }
    if (r == 0) return candidate;
    if (e != EEXIST) return std::unexpected("ERR_TRANSFER_RENAME: " + errno_text(e));
    candidate = cache::generate_unique_filename(target.parent_path(), target.filename().string());
  }
  return std::unexpected("ERR_TRANSFER_RENAME: " + errno_text(EEXIST));
}

}  // namespace

bool is_file_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

fs::path partial_file_path(const fs::path& target, std::string_view id) {
  auto split = names::split_stem(target.filename().string());
  std::string name = split.stem + ".part_" + std::string(id.substr(0, 8));
  return target.parent_path() / name;
}

asio::awaitable<std::expected<void, std::string>> write_error_response(ByteSink& send,
                                                                       std::string_view text) {
  std::array<std::uint8_t, 5> header{0x00};
  put_be(header.data() + 1, static_cast<std::uint32_t>(text.size()), 4);
  if (auto w = co_await send.write_all({header.data(), 1}); !w) co_return w;
  if (auto w = co_await send.write_all({header.data() + 1, 4}); !w) co_return w;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto w = co_await send.write_all(bytes); !w) co_return w;
  (void)co_await send.finish();
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> serve_file_request(std::unique_ptr<ByteSink> send,
                                         std::unique_ptr<ByteSource> recv, asio::ip::address remote,
                                         ServeContext context) {
  auto outcome = co_await serve(*send, *recv, remote, context);
  if (outcome) {
    log(fmt::format("文件 {} ({} 字节) 局域网极速推流完成", outcome->id, outcome->size));
  } else {
    // The failure may quote the request line or the peer's close reason.
    log(fmt::format("处理传输流失败: {}", diagnostics::clip_remote(outcome.error())));
  }
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    send();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool CancelSender::send() {
  if (!state_) return false;
  auto state = std::move(state_);
  // Read before firing: a listener that hears the signal may end, and drop its half, before
  // this call returns.
  const bool listening = state->listening.load();
  bool first = !state->fired.exchange(true);
  state->notify.notify_one();
  return first && listening;
}

CancelReceiver::~CancelReceiver() {
  if (state_) state_->listening = false;
}

bool CancelReceiver::fired() const { return state_->fired.load(); }

asio::awaitable<void> CancelReceiver::wait() const {
  auto state = state_;
  while (!state->fired.load()) co_await state->notify.notified();
}

std::pair<CancelSender, CancelReceiver> cancel_signal() {
  auto state = std::make_shared<CancelSender::State>();
  return {CancelSender(state), CancelReceiver(state)};
}

namespace {

struct Download {
  ReceiveRequest& req;
  CancelReceiver& cancel;
  runtime::Runtime& rt;

  asio::awaitable<void> remove(fs::path p) {
    co_await rt.spawn_blocking([&] { ::unlink(p.c_str()); });
  }

  asio::awaitable<std::expected<std::string, std::string>> run() {
    const std::string& id = req.file_id;
    if (!is_file_id(id)) co_return std::unexpected("ERR_FILE_NOT_SHARED: " + id);
    auto opened = co_await req.open_stream();
    if (!opened) co_return std::unexpected("ERR_TRANSFER_OPEN_CHANNEL: " + opened.error());
    ByteSink& send = *opened->send;
    ByteSource& recv = *opened->recv;

    std::string line = "GET " + id + "\n";
    auto w = co_await send.write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    if (!w) co_return std::unexpected("ERR_TRANSFER_SEND_REQUEST: " + w.error());
    if (auto f = co_await send.finish(); !f) {
      co_return std::unexpected("ERR_TRANSFER_FINISH_REQUEST: " + f.error());
    }

    std::array<std::uint8_t, 8> field{};
    if (auto r = co_await recv.read_exact({field.data(), 1}); !r) {
      co_return std::unexpected("ERR_TRANSFER_READ_RESPONSE: " + r.error());
    }
    if (field[0] != 0x01) {
      if (auto r = co_await recv.read_exact({field.data(), 4}); !r) {
        co_return std::unexpected("ERR_TRANSFER_READ_ERR_LEN: " + r.error());
      }
      auto length = std::min<std::uint64_t>(get_be(field.data(), 4), MAX_ERROR_TEXT);
      std::string text(length, '\0');
      auto r = co_await recv.read_exact(
          std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
      if (!r) co_return std::unexpected("ERR_TRANSFER_READ_ERR_DETAIL: " + r.error());
      if (!util::is_valid_utf8(text)) text = "ERR_TRANSFER_UNKNOWN";
      co_return std::unexpected("ERR_TRANSFER_PEER_REJECTED: " + text);
    }
    if (auto r = co_await recv.read_exact(field); !r) {
      co_return std::unexpected("ERR_TRANSFER_READ_FILESIZE: " + r.error());
    }
    const std::uint64_t size = get_be(field.data(), 8);
    if (size != req.expected.file_size) {
      co_return std::unexpected(
          fmt::format("ERR_TRANSFER_INTEGRITY: size {}, offered {}", size, req.expected.file_size));
    }
    emit_progress(req.events, id, 0, size);

    const fs::path partial = partial_file_path(req.target, id);
    // No file has a path with a NUL in it; the C calls would write the part before it instead.
    if (req.target.native().find('\0') != std::string::npos) {
      co_return std::unexpected("ERR_TRANSFER_CREATE_FILE: " + errno_text(EINVAL));
    }
    struct Created {
      int fd = -1;
      int error = 0;
    };
    Created created;
    co_await rt.spawn_blocking([&] {
      std::error_code ignored;
      if (req.target.has_parent_path()) fs::create_directories(req.target.parent_path(), ignored);
      Created& c = created;
      c.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (c.fd < 0) c.error = errno;
    });
    if (created.fd < 0) {
      co_return std::unexpected("ERR_TRANSFER_CREATE_FILE: " + errno_text(created.error));
    }
    Fd file(created.fd);

    const util::Clock& clock = req.clock ? *req.clock : util::SystemClock::instance();
    std::vector<std::uint8_t> pending;
    pending.reserve(WRITE_BUFFER);
    std::vector<std::uint8_t> buffer(RECV_CHUNK, 0);
    std::uint64_t received = 0;
    auto last_event = clock.now();

    auto write_out = [&]() -> asio::awaitable<int> {
      int e = 0;
      co_await rt.spawn_blocking(
          [&] { e = write_fully(file.get(), pending.data(), pending.size()); });
      pending.clear();
      co_return e;
    };

    for (;;) {
      bool cancelled = cancel.fired();
      std::size_t n = 0;
      if (!cancelled) {
        auto got = co_await (recv.read_some(buffer) || cancel.wait());
        if (got.index() == 1) {
          cancelled = true;
        } else {
          auto& r = std::get<0>(got);
          if (!r) co_return std::unexpected("ERR_TRANSFER_RECV_DATA: " + r.error());
          n = *r;
        }
      }
      if (cancelled) {
        log(fmt::format("event=download_stream_cancelled file_id={}", id));
        recv.stop(0);
        file.close();
        co_await remove(partial);
        co_return std::unexpected(std::string("ERR_USER_CANCELLED"));
      }
      if (n == 0) break;
      if (received + n > size) {
        // Bytes past the announced size: the sender is not sending the offered file.
        recv.stop(0);
        file.close();
        co_await remove(partial);
        co_return std::unexpected(
            fmt::format("ERR_TRANSFER_INCOMPLETE: expected {}, received {}", size, received + n));
      }
      pending.insert(pending.end(), buffer.begin(),
                     buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (pending.size() >= WRITE_BUFFER) {
        if (int e = co_await write_out(); e != 0) {
          co_return std::unexpected("ERR_TRANSFER_WRITE_DISK: " + errno_text(e));
        }
      }
      received += n;
      co_await runtime::yield_now();
      auto now = clock.now();
      if (now - last_event >= std::chrono::milliseconds(100)) {
        emit_progress(req.events, id, received, size);
        last_event = clock.now();
      }
    }

    if (int e = co_await write_out(); e != 0) {
      co_return std::unexpected("ERR_TRANSFER_FLUSH: " + errno_text(e));
    }
    if (int e = file.close(); e != 0)
      co_return std::unexpected("ERR_TRANSFER_FLUSH: " + errno_text(e));
    if (received != size) {
      co_await remove(partial);
      co_return std::unexpected(
          fmt::format("ERR_TRANSFER_INCOMPLETE: expected {}, received {}", size, received));
    }
    std::expected<std::string, std::string> hash;
    co_await rt.spawn_blocking([&] { hash = hash::compute_fast_hash(partial.string()); });
    if (!hash || *hash != req.expected.fast_hash) {
      co_await remove(partial);
      co_return std::unexpected(std::string("ERR_TRANSFER_INTEGRITY: fast hash mismatch"));
    }
    std::expected<fs::path, std::string> placed;
    co_await rt.spawn_blocking(
        [&] { placed = place_file(partial, req.target, req.replace_existing); });
    if (!placed) co_return std::unexpected(placed.error());
    emit_progress(req.events, id, size, size);
    std::string shown = util::utf8_lossy(placed->string());
    log(fmt::format("文件已成功极速下载落盘: {}", shown));
    co_return shown;
  }
};

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> receive_file(ReceiveRequest request,
                                                                      CancelReceiver cancel) {
  Download d{request, cancel, *request.runtime};
  co_return co_await d.run();
}

}  // namespace transfer::stream
