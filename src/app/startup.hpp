#pragma once
// Start-up: the entry point's steps, the shell's construction and the start-up hook that
// creates, starts and registers every service in a fixed order.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "discovery/discovery.hpp"
#include "pairing/service.hpp"
#include "platform/pasteboard.hpp"
#include "platform/shell.hpp"
#include "transfer/transfer.hpp"
#include "transport/transport.hpp"

namespace app {

/// The program's entry: marks the launch instant, opens the logs, prints the first timing
/// line, then runs the application. Returns the exit status.
int main_entry(int argc, char** argv);

/// Builds the shell and runs it until the application exits; returns the exit status
/// (101 when the start failed).
int run(const std::vector<std::string>& argv);

/// The stack of the thread that builds the application context (the asset table is big).
inline constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;
/// Builds the application context on a thread of its own with `stack_bytes` of stack and
/// waits for it. The error is the line for standard error: "unable to create thread with 8MiB
/// stack: " and the system's text when the thread cannot be created, else the builder's failure.
std::expected<std::shared_ptr<const platform::AppContext>, std::string> build_context_on_thread(
    std::size_t stack_bytes = CONTEXT_STACK_BYTES);

/// What the start-up hook keeps: the services it made, in creation order, released newest
/// first (the task runtime outlives the services built on it).
struct StartupState {
  StartupState() = default;
  StartupState(StartupState&&) = default;
  StartupState& operator=(StartupState&&) = default;
  ~StartupState() {
    while (!created.empty()) created.pop_back();
  }

  std::vector<std::shared_ptr<void>> created;
  std::shared_ptr<std::atomic<bool>> page_loaded;
  /// How long the page may take before the watchdog logs it.
  std::chrono::milliseconds page_load_timeout{20'000};
  /// Discovery's surroundings; tests replace the daemon so nothing is sent on a network.
  discovery::Environment discovery_env;
  /// Where pairing listens and the transport and the transfer endpoint bind: the protocol's ports
  /// on every interface; tests move them to loopback and free ports.
  std::string pairing_bind_address = "0.0.0.0";
  std::uint16_t pairing_port = pairing::kPairingPort;
  asio::ip::udp::endpoint transport_bind = transport::DEFAULT_TRANSPORT_BIND;
  asio::ip::udp::endpoint transfer_bind{asio::ip::address_v4::any(), transfer::TRANSFER_UDP_PORT};
  /// The display the shell's main window opens on, named when the window cannot be built
  /// there; empty for a shell without a display.
  std::string window_display;
  /// Where command bodies run off the main thread; setup attaches the runtime to it.
  std::shared_ptr<commands::CommandPool> command_pool;
};

/// The start-up hook. On a step that stops the start it releases what it made, newest first,
/// and returns the step's error text.
std::expected<void, std::string> setup_app(platform::AppHandle& app, StartupState& state);

/// The main window's page-load hook.
void handle_page_load(std::atomic<bool>& page_loaded, const platform::PageLoadEvent& event);

/// Waits `delay`, then logs once when the page has still not loaded.
void page_load_watchdog(std::shared_ptr<std::atomic<bool>> page_loaded,
                        std::chrono::milliseconds delay);

/// The clipboard backend the program uses and its name ("sim", "x11" or "unavailable"). The
/// first of the table that opens wins; the choice and each skipped backend are logged.
struct ChosenPasteboard {
  std::string name;
  std::shared_ptr<platform::Pasteboard> pasteboard;
};
ChosenPasteboard choose_pasteboard();

/// "Failed to initialize Marlune runtime: <error>" in the desktop language.
std::string runtime_start_failure(const std::string& error);

}  // namespace app
