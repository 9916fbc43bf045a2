// The transfer endpoint: its settings and creation, the accept loop, incoming connections, and
// the download driver with its connection cache and running downloads.

#include <fmt/format.h>

#include <mutex>
#include <sstream>

#include "diagnostics/diagnostics.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/runtime.hpp"
#include "transfer/quic_endpoint.hpp"
#include "transfer/transfer.hpp"
#include "util/io.hpp"

namespace transfer {
namespace stream {
namespace {

void log(std::string_view message) { diagnostics::log_info(LOG_TARGET, message); }

std::string endpoint_text(const asio::ip::udp::endpoint& e) {
  std::ostringstream s;
  s << e;
  return s.str();
}

class QuicSink final : public ByteSink {
 public:
  explicit QuicSink(quic::SendStream s) : s_(std::move(s)) {}
  asio::awaitable<std::expected<void, std::string>> write_all(
      std::span<const std::uint8_t> data) override {
    auto r = co_await s_.write_all(data);
    if (!r) co_return std::unexpected(quic::describe(r.error()));
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> finish() override {
    auto r = co_await s_.finish();
    if (!r) co_return std::unexpected(quic::describe(r.error()));
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<std::uint64_t, std::string>> writable(
      std::uint64_t ahead) override {
    auto r = co_await s_.writable(ahead);
    if (!r) co_return std::unexpected(quic::describe(r.error()));
    co_return *r;
  }

 private:
  quic::SendStream s_;
};

class QuicSource final : public ByteSource {
 public:
  explicit QuicSource(quic::RecvStream r) : r_(std::move(r)) {}
  asio::awaitable<std::expected<std::size_t, std::string>> read_some(
      std::span<std::uint8_t> buffer) override {
    auto r = co_await r_.read_some(buffer);
    if (!r) co_return std::unexpected(quic::describe(r.error()));
    co_return *r;
  }
  asio::awaitable<std::expected<void, std::string>> read_exact(
      std::span<std::uint8_t> buffer) override {
    auto r = co_await r_.read_exact(buffer);
    if (!r) co_return std::unexpected(quic::describe(r.error()));
    co_return std::expected<void, std::string>{};
  }
  void stop(std::uint64_t code) override { r_.stop(code); }

 private:
  quic::RecvStream r_;
};

}  // namespace

ByteStream quic_byte_stream(quic::BidiStream stream) {
  return {std::make_unique<QuicSink>(std::move(stream.send)),
          std::make_unique<QuicSource>(std::move(stream.recv))};
}

quic::Settings transfer_settings() {
  quic::Settings s;
  s.alpn = {std::string(TRANSFER_ALPN)};
  s.idle_timeout = std::chrono::milliseconds(60'000);
  s.keep_alive = std::chrono::seconds(5);
  s.initial_rtt = std::chrono::milliseconds(5);
  s.max_streams_bidi = 16;
  s.max_streams_uni = 4;
  s.stream_receive_window = 2'097'152;
  s.connection_receive_window = 4'194'304;
  s.send_window = 4'194'304;
  s.datagrams = false;
  s.socket_receive_buffer = 8 * 1024 * 1024;
  s.socket_send_buffer = 8 * 1024 * 1024;
  // Connections are counted per source address (below), so an address must be shown to be the
  // sender's before its attempt reaches the accept loop: a host that forges a peer's address
  // could otherwise use up that peer's share with handshakes it never finishes.
  s.validate_address = true;
  return s;
}

std::expected<quic::Endpoint, std::string> create_transfer_endpoint(
    asio::any_io_executor executor, const asio::ip::udp::endpoint& bind,
    const quic::Binder& binder) {
  auto certificate = quic::generate_self_signed(TRANSFER_SERVER_NAME);
  if (!certificate) {
    return std::unexpected("ERR_TRANSFER_CERT_GENERATE: " + quic::describe(certificate.error()));
  }
  auto endpoint = binder(std::move(executor), bind, transfer_settings(), std::move(*certificate));
  if (endpoint) return std::move(*endpoint);
  const quic::Error& e = endpoint.error();
  switch (e.step) {
    case quic::SetupStep::server_tls:
      return std::unexpected("ERR_TRANSFER_TLS_SERVER: " + quic::describe(e));
    case quic::SetupStep::server_crypto:
      return std::unexpected("ERR_TRANSFER_TLS_SERVER_CONFIG: " + quic::describe(e));
    case quic::SetupStep::client_crypto:
      return std::unexpected("ERR_TRANSFER_TLS_CLIENT_CONFIG: " + quic::describe(e));
    case quic::SetupStep::socket:
      return std::unexpected("ERR_TRANSFER_UDP_SOCKET: " + util::io_error_text(e.system.value()));
    case quic::SetupStep::bind:
      return std::unexpected(fmt::format("ERR_TRANSFER_BIND {}: {}", endpoint_text(bind),
                                         e.system ? e.system.message() : quic::describe(e)));
    case quic::SetupStep::none:
      break;
  }
  return std::unexpected("ERR_TRANSFER_ENDPOINT_INIT: " + quic::describe(e));
}

asio::awaitable<void> handle_incoming_connection(quic::Incoming incoming, ServeContext context) {
  auto connection = incoming.accept();
  if (!connection) {
    log(fmt::format("传输连接握手失败: {}",
                    diagnostics::clip_remote(quic::describe(connection.error()))));
    co_return;
  }
  if (auto done = co_await connection->handshake(); !done) {
    log(fmt::format("传输连接握手失败: {}",
                    diagnostics::clip_remote(quic::describe(done.error()))));
    co_return;
  }
  const auto remote = connection->remote_endpoint();
  log(fmt::format("event=incoming_transfer_conn remote={}", endpoint_text(remote)));
  for (;;) {
    auto bidi = co_await connection->accept_bidi();
    if (!bidi) co_return;
    auto halves = quic_byte_stream(std::move(*bidi));
    context.runtime->spawn(serve_file_request(std::move(halves.send), std::move(halves.recv),
                                              remote.address(), context));
  }
}

}  // namespace stream

namespace {
struct Running {
  std::uint64_t token = 0;
  stream::CancelSender cancel;
};
}  // namespace

struct TransferEndpointService::Shared {
  runtime::Runtime* rt = nullptr;
  stream::ServeContext serve;
  std::uint16_t port = TRANSFER_UDP_PORT;
  asio::ip::address bind;
  runtime::AsyncRwLock endpoint_lock;
  std::optional<quic::Endpoint> endpoint;
  std::atomic<bool> bound{false};
  // Held from the lookup through a new connection's handshake, so downloads racing to one
  // peer share the first one's connection.
  runtime::AsyncMutex connections_lock;
  std::map<asio::ip::address, quic::Connection> connections;
  runtime::AsyncMutex downloads_lock;
  std::map<std::string, Running> downloads;
  std::uint64_t next_token = 1;
  // Incoming connections open per source address: counted by the accept loop, given back as
  // each connection's task ends.
  std::mutex sources_lock;
  std::map<asio::ip::address, std::size_t> sources;
};

namespace {

asio::awaitable<std::expected<quic::Connection, std::string>> connection_to(
    TransferEndpointService::Shared& shared, const asio::ip::address& peer);

// Counts a connection from `source`; false when it has as many open as it may.
bool take_source(TransferEndpointService::Shared& shared, const asio::ip::address& source) {
  std::lock_guard guard(shared.sources_lock);
  auto& open = shared.sources[source];
  if (open >= stream::MAX_CONNECTIONS_PER_SOURCE) return false;
  ++open;
  return true;
}

// One incoming connection, counted against its source address until its task ends.
asio::awaitable<void> serve_counted(std::shared_ptr<TransferEndpointService::Shared> shared,
                                    quic::Incoming incoming) {
  struct GiveBack {
    TransferEndpointService::Shared* shared;
    asio::ip::address source;
    ~GiveBack() {
      std::lock_guard guard(shared->sources_lock);
      auto it = shared->sources.find(source);
      if (it != shared->sources.end() && --it->second == 0) shared->sources.erase(it);
    }
  } give_back{shared.get(), incoming.remote_endpoint().address()};
  co_await stream::handle_incoming_connection(std::move(incoming), shared->serve);
}

}  // namespace

std::uint16_t TransferEndpointService::port() const { return shared_->port; }

TransferEndpointService TransferEndpointService::create(runtime::Runtime& rt,
                                                        stream::ServeContext serve,
                                                        std::uint16_t port,
                                                        std::optional<asio::ip::address> bind) {
  auto shared = std::make_shared<Shared>();
  shared->rt = &rt;
  if (!serve.runtime) serve.runtime = &rt;
  shared->serve = std::move(serve);
  shared->port = port;
  shared->bind = bind.value_or(asio::ip::address_v4::any());
  return TransferEndpointService(std::move(shared));
}

void TransferEndpointService::start() const { shared_->rt->spawn(run_accept_loop(shared_)); }

bool TransferEndpointService::ready() const { return shared_->bound.load(); }

asio::awaitable<void> TransferEndpointService::run_accept_loop(std::shared_ptr<Shared> shared) {
  auto created = stream::create_transfer_endpoint(
      shared->rt->executor(), asio::ip::udp::endpoint(shared->bind, shared->port));
  if (!created) {
    stream::log(fmt::format("event=transfer_endpoint_bind_failed port={} error={}", shared->port,
                            created.error()));
    co_return;
  }
  stream::log(fmt::format("event=transfer_endpoint_ready port={}", shared->port));
  quic::Endpoint endpoint = *created;
  {
    auto guard = co_await shared->endpoint_lock.write();
    shared->endpoint = endpoint;
    shared->bound = true;
  }
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) co_return;
    // A host gets a few connections, not as many as it opens: each holds up to 16 requests.
    // The address is the sender's own: the endpoint took the attempt only after its Retry.
    const auto remote = incoming->remote_endpoint();
    if (!take_source(*shared, remote.address())) {
      stream::log(fmt::format("event=incoming_transfer_conn_refused remote={} open={}",
                              stream::endpoint_text(remote), stream::MAX_CONNECTIONS_PER_SOURCE));
      incoming->refuse();
      continue;
    }
    shared->rt->spawn(serve_counted(shared, std::move(*incoming)));
  }
}

namespace {

asio::awaitable<std::expected<quic::Connection, std::string>> connection_to(
    TransferEndpointService::Shared& shared, const asio::ip::address& peer) {
  auto* shared_ = &shared;
  auto guard = co_await shared_->connections_lock.lock();
  auto found = shared_->connections.find(peer);
  if (found != shared_->connections.end() && !found->second.close_error()) co_return found->second;
  std::optional<quic::Endpoint> endpoint;
  {
    auto read = co_await shared_->endpoint_lock.read();
    endpoint = shared_->endpoint;
  }
  if (!endpoint) co_return std::unexpected(std::string("ERR_TRANSFER_ENDPOINT_NOT_READY"));
  asio::ip::udp::endpoint remote(peer, shared_->port);
  stream::log(
      fmt::format("event=initiating_transfer_conn remote={}", stream::endpoint_text(remote)));
  auto connection = endpoint->connect(remote, TRANSFER_SERVER_NAME);
  if (!connection) {
    co_return std::unexpected("ERR_TRANSFER_CONNECT: " + quic::describe(connection.error()));
  }
  if (auto done = co_await connection->handshake(); !done) {
    co_return std::unexpected("ERR_TRANSFER_PEER_NOT_READY: " + quic::describe(done.error()));
  }
  shared_->connections[peer] = *connection;
  co_return *connection;
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> TransferEndpointService::download_file(
    util::EventSink* events, std::string file_id, std::filesystem::path target,
    asio::ip::address peer, DownloadOptions options) const {
  if (!stream::is_file_id(file_id)) co_return std::unexpected("ERR_FILE_NOT_SHARED: " + file_id);
  auto [cancel_tx, cancel_rx] = stream::cancel_signal();
  std::uint64_t token = 0;
  {
    auto guard = co_await shared_->downloads_lock.lock();
    if (shared_->downloads.contains(file_id)) {
      co_return std::unexpected("ERR_TRANSFER_ALREADY_RUNNING: " + file_id);
    }
    token = shared_->next_token++;
    shared_->downloads.emplace(file_id, Running{token, std::move(cancel_tx)});
  }
  auto unregister = [this, &file_id, token]() -> asio::awaitable<void> {
    std::optional<Running> gone;
    {
      auto guard = co_await shared_->downloads_lock.lock();
      auto it = shared_->downloads.find(file_id);
      if (it != shared_->downloads.end() && it->second.token == token) {
        gone.emplace(std::move(it->second));
        shared_->downloads.erase(it);
      }
    }
    // Dropped outside the lock: the sender's end fires the receiver nobody listens to any more.
  };

  auto connection = co_await connection_to(*shared_, peer);
  if (!connection) {
    co_await unregister();
    co_return std::unexpected(connection.error());
  }
  stream::ReceiveRequest request;
  request.open_stream =
      [conn = *connection]() -> asio::awaitable<std::expected<stream::ByteStream, std::string>> {
    auto bidi = co_await conn.open_bidi();
    if (!bidi) co_return std::unexpected(quic::describe(bidi.error()));
    co_return stream::quic_byte_stream(std::move(*bidi));
  };
  request.file_id = file_id;
  request.target = std::move(target);
  request.replace_existing = options.replace_existing;
  request.expected = std::move(options.expected);
  request.events = events;
  request.runtime = shared_->rt;
  auto result = co_await stream::receive_file(std::move(request), std::move(cancel_rx));
  co_await unregister();
  if (result) co_return result;

  const std::string& error = result.error();
  auto close = connection->close_error();
  std::string detail =
      close ? fmt::format("close_reason={}", quic::describe(*close)) : std::string("close_reason=");
  if (error.find("ERR_USER_CANCELLED") == std::string::npos) {
    auto guard = co_await shared_->connections_lock.lock();
    shared_->connections.erase(peer);
  }
  // The error and the close reason may hold the peer's own text.
  stream::log(fmt::format("下载失败: {} {}", diagnostics::clip_remote(error),
                          close ? diagnostics::clip_remote(detail) : std::string()));
  co_return result;
}

asio::awaitable<bool> TransferEndpointService::cancel_download(std::string file_id) const {
  std::optional<Running> found;
  {
    auto guard = co_await shared_->downloads_lock.lock();
    auto it = shared_->downloads.find(file_id);
    if (it != shared_->downloads.end()) {
      found.emplace(std::move(it->second));
      shared_->downloads.erase(it);
    }
  }
  if (!found) co_return false;
  found->cancel.send();
  stream::log(fmt::format("event=download_cancel_requested file_id={}", file_id));
  co_return true;
}

}  // namespace transfer
