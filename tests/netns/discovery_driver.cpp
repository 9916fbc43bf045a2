// A headless marlune peer for multi-process tests: its identity in a fresh temporary folder
// and discovery on the real daemon, driven by line commands on standard input.
//
//   scan | rename <name> | flash <true|false> | refresh | quit
//
// Output: "ready <discovery id> <device id>", "scan <report json>",
// "event <report json>" for every "scan-report-changed", "ok <cmd>" or "fail <cmd> <error>".

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "discovery/discovery.hpp"
#include "identity/identity.hpp"

namespace {

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

class PrintingSink final : public util::EventSink {
 public:
  void emit(std::string_view name, const util::OrderedJson& payload) override {
    say("event " + std::string(name) + " " + payload.dump());
  }
};

}  // namespace

int main(int argc, char** argv) {
  char dir_template[] = "/tmp/marlune-peer-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    say("fail create temporary folder");
    return 1;
  }
  const std::filesystem::path dir = dir_template;
  auto identity = identity::DeviceIdentityService::load_or_create(dir);
  if (!identity) {
    say("fail identity " + identity.error().display());
    return 1;
  }
  if (argc > 1) (void)identity->rename(argv[1]);
  auto status = identity->status();
  if (!status) {
    say("fail identity " + status.error().display());
    return 1;
  }
  static PrintingSink sink;
  auto service = discovery::DiscoveryService::start(status->display_name, status->device_id,
                                                    status->device_code, true, &sink);
  say("ready " + service.state()->discovery_id + " " + status->device_id);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (cmd == "quit") break;
    std::expected<void, std::string> result;
    if (cmd == "scan") {
      say("scan " + service.scan_report().to_json().dump());
      continue;
    } else if (cmd == "rename") {
      auto renamed = identity->rename(rest);
      if (renamed)
        (void)service.update_device_name(renamed->display_name);
      else
        result = std::unexpected(renamed.error().display());
    } else if (cmd == "flash") {
      result = service.update_allow_flash(rest == "true");
    } else if (cmd == "refresh") {
      result = service.refresh(std::chrono::milliseconds(800));
    } else {
      result = std::unexpected("unknown command");
    }
    say(result ? "ok " + cmd : "fail " + cmd + " " + result.error());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
