#include "pairing/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "util/io.hpp"

namespace pairing {

std::string PairingError::display() const {
  const char* prefix = "";
  switch (kind) {
    case Kind::io:
      prefix = "ERR_PAIRING_IO";
      break;
    case Kind::noise:
      prefix = "ERR_PAIRING_NOISE";
      break;
    case Kind::json:
      prefix = "ERR_PAIRING_JSON";
      break;
    case Kind::identity:
      prefix = "ERR_IDENTITY_UNAVAILABLE";
      break;
    case Kind::protocol:
      prefix = "ERR_PAIRING_PROTOCOL";
      break;
    case Kind::trusted_store:
      prefix = "ERR_TRUSTED_STORE";
      break;
    case Kind::unavailable:
      prefix = "ERR_PAIRING_UNAVAILABLE";
      break;
  }
  return fmt::format("{}: {}", prefix, detail);
}

std::string PairingError::user_friendly_message() const { return friendly_error_text(display()); }

std::string friendly_error_text(std::string_view text) {
  struct Row {
    std::initializer_list<std::string_view> markers;
    std::string_view code;
  };
  static const Row rows[] = {
      {{"不允许闪连"}, "ERR_PAIRING_FLASH_DISALLOWED"},
      {{"10048", "套接字", "端口", "listener", "监听", "尚未就绪", "只允许使用一次", "os error"},
       "ERR_PAIRING_SERVICE_UNAVAILABLE"},
      {{"10061", "积极拒绝", "Connection refused"}, "ERR_PAIRING_TARGET_UNREACHABLE"},
      {{"timed out", "超时", "10060", "No route to host", "没有可用的配对地址"},
       "ERR_PAIRING_TIMEOUT"},
      {{"ConnectionReset", "Broken pipe", "重置", "UnexpectedEof"}, "ERR_PAIRING_INTERRUPTED"},
      {{"配对码", "PIN", "verification"}, "ERR_PAIRING_CODE_MISMATCH"},
      {{"拒绝"}, "ERR_PAIRING_REJECTED"},
      {{"过多"}, "ERR_PAIRING_TOO_MANY"},
  };
  for (const auto& row : rows)
    for (auto m : row.markers)
      if (text.find(m) != std::string_view::npos) return std::string(row.code);
  return "ERR_PAIRING_FAILED";
}

PairingError PairingError::io_errno(int errno_value) {
  return {Kind::io, util::io_error_text(errno_value), errno_value};
}

PairingError PairingError::unexpected_eof() {
  return {Kind::io, "unexpected end of stream (UnexpectedEof)", kUnexpectedEof};
}

bool PairingError::is_timeout() const {
  return kind == Kind::io &&
         (os_error == ETIMEDOUT || os_error == EAGAIN || os_error == EWOULDBLOCK);
}

bool PairingError::is_closed() const {
  return kind == Kind::io &&
         (os_error == kUnexpectedEof || os_error == ECONNRESET || os_error == ECONNABORTED ||
          os_error == ENOTCONN || os_error == EPIPE);
}

}  // namespace pairing
