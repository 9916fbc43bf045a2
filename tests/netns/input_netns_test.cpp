// A controller process killed while it holds keys down on its peer, each peer in a network
// namespace of its own: the peer lets go of everything once its grant runs out, and then
// accepts another controller.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "netns/lab.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string transcript(const netns::Process& p) {
  std::string out;
  for (const auto& l : p.transcript()) out += "  " + l + "\n";
  return out;
}

bool starts_with(const std::string& line, const std::string& prefix) {
  return line.rfind(prefix, 0) == 0;
}

/// A temporary folder removed again at the end of the test.
struct Folder {
  std::filesystem::path path;
  Folder() {
    char tmpl[] = "/tmp/marlune-input-peer-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

struct Peer {
  netns::Process process;
  std::string port;
  std::string key;
  std::unique_ptr<Folder> folder;
};

std::optional<Peer> start_peer(const netns::Lab& lab, int node, const char* role) {
  auto folder = std::make_unique<Folder>();
  auto p = lab.spawn(node, {INPUT_PEER_PATH, role, netns::Lab::address(node), folder->path});
  if (!p) {
    ADD_FAILURE() << p.error();
    return std::nullopt;
  }
  auto ready = p->wait_for([](const std::string& l) { return starts_with(l, "ready "); }, 10s);
  if (!ready) {
    ADD_FAILURE() << transcript(*p);
    return std::nullopt;
  }
  std::istringstream in(ready->substr(6));
  Peer peer{std::move(*p), {}, {}, std::move(folder)};
  in >> peer.port >> peer.key;
  return peer;
}

bool command(Peer& p, const std::string& line, std::chrono::milliseconds within = 20s) {
  const std::string cmd = line.substr(0, line.find(' '));
  p.process.send_line(line);
  auto answer = p.process.wait_for(
      [&](const std::string& l) {
        return starts_with(l, "ok " + cmd) || starts_with(l, "fail " + cmd);
      },
      within);
  return answer && starts_with(*answer, "ok ");
}

/// The instant of a "<prefix> <ns>" line.
Clock::time_point instant(const std::string& line) {
  return Clock::time_point(std::chrono::nanoseconds(std::stoll(line.substr(line.rfind(' ') + 1))));
}

/// Waits for "held <n> <ns>" from the controlled side; its instant.
std::optional<Clock::time_point> held(Peer& controlled, int n, std::chrono::milliseconds within) {
  auto line = controlled.process.wait_for(
      [&](const std::string& l) { return starts_with(l, "held " + std::to_string(n) + " "); },
      within);
  if (!line) return std::nullopt;
  return instant(*line);
}

long long millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

TEST(NetnsInput, AKilledControllerLeavesNothingHeldOnItsPeer) {
  if (auto why = netns::Lab::unavailable_reason()) GTEST_SKIP() << *why;
  auto lab = netns::Lab::create(2);
  ASSERT_TRUE(lab) << lab.error();
  auto controlled = start_peer(**lab, 1, "controlled");
  auto controller = start_peer(**lab, 0, "controller");
  ASSERT_TRUE(controlled && controller);
  const std::string target = netns::Lab::address(1) + ":" + controlled->port;

  ASSERT_TRUE(command(*controlled, "trust " + controller->key)) << transcript(controlled->process);
  ASSERT_TRUE(command(*controller, "trust " + controlled->key)) << transcript(controller->process);
  ASSERT_TRUE(command(*controller, "hold " + target)) << transcript(controller->process);
  ASSERT_TRUE(held(*controlled, 3, 10s)) << transcript(controlled->process);

  // Let a renewal or two go through, then kill the controller without a word.
  Clock::time_point renewed{};
  int renewals = 0;
  while (renewals < 2) {
    auto line = controller->process.wait_for(
        [](const std::string& l) { return starts_with(l, "renewed "); }, 5s);
    ASSERT_TRUE(line) << transcript(controller->process);
    renewed = instant(*line);
    ++renewals;
  }
  controller->process.kill();
  const auto killed = Clock::now();
  // A renewal line read along with the last one counts too.
  while (auto line = controller->process.read_line(0ms))
    if (starts_with(*line, "renewed ")) renewed = instant(*line);

  auto released = held(*controlled, 0, 8s);
  ASSERT_TRUE(released) << transcript(controlled->process);
  const auto after_renewal = millis(*released - renewed);
  std::printf("released %lld ms after the last confirmed renewal, %lld ms after the kill\n",
              after_renewal, millis(*released - killed));
  EXPECT_GE(after_renewal, 2'500) << "released before the grant ran out";
  EXPECT_LT(after_renewal, 4'000) << "3 s grant plus one pacer pass";

  // The input owner is free again: another controller takes over.
  auto next = start_peer(**lab, 0, "controller");
  ASSERT_TRUE(next);
  ASSERT_TRUE(command(*controlled, "trust " + next->key)) << transcript(controlled->process);
  ASSERT_TRUE(command(*next, "trust " + controlled->key)) << transcript(next->process);
  ASSERT_TRUE(command(*next, "hold " + target)) << transcript(next->process);
  EXPECT_TRUE(held(*controlled, 3, 10s)) << transcript(controlled->process);
  next->process.send_line("quit");
  controlled->process.send_line("quit");
  EXPECT_TRUE(next->process.wait_exit(10s));
  EXPECT_TRUE(controlled->process.wait_exit(10s));
}

}  // namespace
