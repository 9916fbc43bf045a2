// A headless multicast DNS peer for multi-process tests: line commands on standard input,
// one line per event on standard output.
//
//   register <type> <instance> <host> <port> [key=value ...]
//   browse <type>
//   verify <full name> <timeout ms>
//   shutdown
//   quit
//
// Output: "ready", "ok <command>", "fail <command> <error>", "announced <name> <interface>",
// "daemon-error <text>", "started <type>", "found <name>", "removed <name>",
// "stopped <type>", and "resolved <name> port=<n> addr=<a> ... txt:<key>=<value> ...".

#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/mdns/mdns.hpp"

namespace {

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

std::string describe(const mdns::BrowseEvent& e) {
  using K = mdns::BrowseEvent::Kind;
  switch (e.kind) {
    case K::search_started:
      return "started " + e.service_type;
    case K::found:
      return "found " + e.full_name;
    case K::removed:
      return "removed " + e.full_name;
    case K::search_stopped:
      return "stopped " + e.service_type;
    case K::resolved: {
      std::string line = "resolved " + e.full_name + " port=" + std::to_string(e.service->port);
      for (const auto& a : e.service->addresses) {
        line += " addr=" + a.address.to_string();
        if (a.address.is_v6()) line += "%" + a.interface_name;
      }
      for (const auto& p : e.service->txt.entries())
        line += " txt:" + p.key + (p.value ? "=" + *p.value : "");
      return line;
    }
  }
  return "unknown";
}

}  // namespace

int main() {
  auto daemon = mdns::Daemon::create();
  if (!daemon) {
    say("fail create " + daemon.error());
    return 1;
  }
  std::vector<std::thread> readers;
  auto monitor = (*daemon)->monitor();
  if (monitor) {
    readers.emplace_back([rx = *monitor]() mutable {
      while (auto e = rx.recv()) {
        if (e->kind == mdns::DaemonEvent::Kind::announced)
          say("announced " + e->text + " " + e->interface_name);
        else if (e->kind == mdns::DaemonEvent::Kind::error)
          say("daemon-error " + e->text);
      }
    });
  }
  say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    std::expected<void, std::string> result;
    if (cmd == "register") {
      std::string type, instance, host;
      unsigned port = 0;
      in >> type >> instance >> host >> port;
      std::map<std::string, std::string> txt;
      for (std::string kv; in >> kv;) {
        const auto eq = kv.find('=');
        txt[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
      }
      auto info = mdns::ServiceInfo::create(type, instance, host, {},
                                            static_cast<std::uint16_t>(port), txt);
      if (info) {
        info->enable_automatic_addresses();
        result = (*daemon)->register_service(*info);
      } else {
        result = std::unexpected(info.error());
      }
    } else if (cmd == "browse") {
      std::string type;
      in >> type;
      auto rx = (*daemon)->browse(type);
      if (rx) {
        readers.emplace_back([rx = *rx]() mutable {
          while (auto e = rx.recv()) say(describe(*e));
        });
      } else {
        result = std::unexpected(rx.error());
      }
    } else if (cmd == "verify") {
      std::string name;
      long ms = 0;
      in >> name >> ms;
      result = (*daemon)->verify(name, std::chrono::milliseconds(ms));
    } else if (cmd == "shutdown") {
      result = (*daemon)->shutdown();
    } else {
      result = std::unexpected("unknown command");
    }
    say(result ? "ok " + cmd : "fail " + cmd + " " + result.error());
  }
  daemon->reset();
  for (auto& t : readers) t.join();
  return 0;
}
