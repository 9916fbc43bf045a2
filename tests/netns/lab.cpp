#include "netns/lab.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "util/io.hpp"

namespace netns {
namespace {

// Namespace names carry the creating process id, so parallel runs never collide and a later
// run can tell which leftovers belong to a process that no longer exists.
constexpr const char* PREFIX = "mln";
std::atomic<int> g_counter{0};

bool ip_available() { return run({"ip", "-V"}).has_value(); }

std::vector<std::string> list_namespaces() {
  std::vector<std::string> out;
  FILE* f = popen("ip netns list 2>/dev/null", "r");
  if (f == nullptr) return out;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string s(line);
    const auto end = s.find_first_of(" \n");
    out.push_back(s.substr(0, end));
  }
  pclose(f);
  return out;
}

void remove_stale() {
  for (const auto& name : list_namespaces()) {
    if (name.rfind(PREFIX, 0) != 0) continue;
    const auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    const std::string pid_text = name.substr(std::strlen(PREFIX), dash - std::strlen(PREFIX));
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid == getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)run({"ip", "netns", "del", name});
  }
}

}  // namespace

std::optional<std::string> Lab::unavailable_reason() {
  if (geteuid() != 0) return "network namespaces need root";
  if (!ip_available()) return "ip (iproute2) is not installed";
  // Root in a container may still be refused new namespaces; try one in a child.
  const pid_t pid = fork();
  if (pid < 0) return fmt::format("cannot fork: {}", util::io_error_text(errno));
  if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : errno);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fmt::format("cannot create network namespaces: {}",
                       util::io_error_text(WIFEXITED(status) ? WEXITSTATUS(status) : EPERM));
  return std::nullopt;
}

std::string Lab::address(int i) { return fmt::format("169.254.77.{}", 10 + i); }

std::expected<std::unique_ptr<Lab>, std::string> Lab::create(int nodes) {
  if (nodes < 1 || nodes > 200) return std::unexpected(std::string("between 1 and 200 nodes"));
  if (auto why = unavailable_reason()) return std::unexpected(*why);
  remove_stale();
  std::unique_ptr<Lab> lab(new Lab());
  if (auto ok = lab->build(nodes); !ok) return std::unexpected(ok.error());  // ~Lab cleans up
  return lab;
}

std::expected<void, std::string> Lab::build(int nodes) {
  const std::string base = fmt::format("{}{}-{}", PREFIX, getpid(), g_counter++);
  hub_ = fmt::format("{}-hub", base);
  auto step = [&](std::vector<std::string> argv) { return run(argv); };
  auto add_ns = [&](const std::string& name) -> std::expected<void, std::string> {
    auto ok = step({"ip", "netns", "add", name});
    if (ok) made_.push_back(name);
    return ok;
  };
  if (auto ok = add_ns(hub_); !ok) return ok;
  for (auto argv : std::vector<std::vector<std::string>>{
           {"ip", "-n", hub_, "link", "add", "br0", "type", "bridge"},
           {"ip", "-n", hub_, "link", "set", "br0", "up"},
           {"ip", "-n", hub_, "link", "set", "lo", "up"}})
    if (auto ok = step(argv); !ok) return ok;
  for (int i = 0; i < nodes; ++i) {
    const std::string ns = fmt::format("{}-{}", base, i);
    if (auto ok = add_ns(ns); !ok) return ok;
    nodes_.push_back(ns);
    const std::string port = fmt::format("p{}", i);
    for (auto argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "eth0", "netns", ns, "type", "veth", "peer", "name", port,
              "netns", hub_},
             {"ip", "-n", hub_, "link", "set", port, "master", "br0"},
             {"ip", "-n", hub_, "link", "set", port, "up"},
             {"ip", "-n", ns, "link", "set", "lo", "up"},
             {"ip", "-n", ns, "addr", "add", fmt::format("{}/24", address(i)), "dev", "eth0"},
             {"ip", "-n", ns, "link", "set", "eth0", "up"},
             {"ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0"}})
      if (auto ok = step(argv); !ok) return ok;
  }
  return {};
}

void Lab::remove_all() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)run({"ip", "netns", "del", *it});
  made_.clear();
}

Lab::~Lab() { remove_all(); }

std::expected<Process, std::string> Lab::spawn(int i, const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", node(i)};
  full.insert(full.end(), argv.begin(), argv.end());
  return Process::spawn(full);
}

std::expected<void, std::string> Lab::exec(int i, const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", node(i)};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full);
}

}  // namespace netns
