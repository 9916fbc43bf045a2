#include "transport/endpoint.hpp"

#include <fmt/format.h>

#include "transport/session_table.hpp"
#include "util/io.hpp"

namespace transport {

quic::Settings transport_settings() {
  using namespace std::chrono_literals;
  quic::Settings s;
  s.alpn = {std::string(TRANSPORT_ALPN)};
  s.idle_timeout = 10'000ms;
  s.initial_rtt = 5ms;
  s.keep_alive = 1s;
  s.max_streams_bidi = 8;
  s.max_streams_uni = 16;
  s.stream_receive_window = 2 * 1024 * 1024;
  s.connection_receive_window = 4 * 1024 * 1024;
  s.send_window = 4 * 1024 * 1024;
  s.datagrams = true;
  s.datagram_recv_queue = 64 * 1024;
  s.datagram_send_queue = 64 * 1024;
  s.socket_receive_buffer = 8 * 1024 * 1024;
  s.socket_send_buffer = 8 * 1024 * 1024;
  return s;
}

std::expected<EndpointBundle, std::string> create_endpoint(asio::any_io_executor executor,
                                                           const asio::ip::udp::endpoint& bind,
                                                           const quic::Binder& binder) {
  auto certificate = quic::generate_self_signed(TRANSPORT_SERVER_NAME);
  if (!certificate)
    return std::unexpected(
        fmt::format("无法生成 QUIC 临时证书：{}", quic::describe(certificate.error())));
  auto endpoint = binder(std::move(executor), bind, transport_settings(), std::move(*certificate));
  if (!endpoint) {
    const auto& e = endpoint.error();
    switch (e.step) {
      case quic::SetupStep::server_tls:
        return std::unexpected(fmt::format("无法配置 QUIC TLS 服务端：{}", quic::describe(e)));
      case quic::SetupStep::server_crypto:
        return std::unexpected(fmt::format("QUIC TLS 服务端配置无效：{}", quic::describe(e)));
      case quic::SetupStep::client_crypto:
        return std::unexpected(fmt::format("QUIC TLS 客户端配置无效：{}", quic::describe(e)));
      case quic::SetupStep::socket:
        return std::unexpected(
            fmt::format("无法创建高吞吐 UDP Socket：{}", util::io_error_text(e.system.value())));
      case quic::SetupStep::bind:
        return std::unexpected(fmt::format("无法监听 UDP {}：{}", format_socket_address(bind),
                                           util::io_error_text(e.system.value())));
      case quic::SetupStep::none:
        break;
    }
    return std::unexpected(fmt::format("无法初始化 QUIC 极速端点：{}", quic::describe(e)));
  }
  EndpointBundle bundle{*endpoint, endpoint->local_endpoint().port()};
  return bundle;
}

}  // namespace transport
