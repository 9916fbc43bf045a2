#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "identity/identity.hpp"
#include "util/utf8.hpp"

namespace identity {
namespace {

// The desktop keeps the user-chosen computer name in /etc/machine-info (PRETTY_HOSTNAME);
// the kernel host name stands for the network name.
class SystemNameSource final : public ComputerNameSource {
 public:
  std::optional<std::string> query(std::string_view key) const override {
    if (key == "ComputerName") return pretty_hostname();
    if (key == "LocalHostName") {
      char buf[HOST_NAME_MAX + 1] = {};
      if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
      return std::string(buf);
    }
    return std::nullopt;
  }

 private:
  static std::optional<std::string> pretty_hostname() {
    std::ifstream in("/etc/machine-info");
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view prefix = "PRETTY_HOSTNAME=";
      if (!line.starts_with(prefix)) continue;
      std::string value = line.substr(prefix.size());
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    return std::nullopt;
  }
};

std::optional<std::string> candidate(const ComputerNameSource& source, std::string_view key) {
  auto raw = source.query(key);
  if (!raw) return std::nullopt;
  std::string text(util::trim_unicode_whitespace(util::utf8_lossy(*raw)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

const ComputerNameSource& system_name_source() {
  static SystemNameSource source;
  return source;
}

std::string system_device_name(const ComputerNameSource& source) {
  auto name = candidate(source, "ComputerName");
  if (!name) name = candidate(source, "LocalHostName");
  if (name) {
    if (auto valid = validate_display_name(*name)) return *valid;
  }
  auto env = env_value("COMPUTERNAME");
  if (!env) env = env_value("HOSTNAME");
  if (env) {
    if (auto valid = validate_display_name(*env)) return *valid;
  }
  return "This device";
}

}  // namespace identity
