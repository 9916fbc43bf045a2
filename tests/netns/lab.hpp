#pragma once
// Network namespaces for multi-process tests: N nodes, each with one interface "eth0" on a
// shared bridge (169.254.77.0/24, multicast routed to it), torn down when the lab goes away.
// The bridge lives in a namespace of its own, so the host's network is never touched.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netns/process.hpp"

namespace netns {

class Lab {
 public:
  /// Why labs cannot be made here (not root, no iproute2, namespaces refused), or none.
  static std::optional<std::string> unavailable_reason();
  /// Builds the namespaces; whatever was made is removed again when a step fails. Stale
  /// namespaces left behind by a crashed earlier run are removed first.
  static std::expected<std::unique_ptr<Lab>, std::string> create(int nodes);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  int size() const { return static_cast<int>(nodes_.size()); }
  /// The namespace name of node i.
  const std::string& node(int i) const { return nodes_.at(static_cast<std::size_t>(i)); }
  /// The IPv4 address of node i's eth0: 169.254.77.(10 + i).
  static std::string address(int i);
  /// Runs argv inside node i, as a line-driven process.
  std::expected<Process, std::string> spawn(int i, const std::vector<std::string>& argv) const;
  /// Runs argv inside node i to completion.
  std::expected<void, std::string> exec(int i, const std::vector<std::string>& argv) const;

 private:
  Lab() = default;
  std::expected<void, std::string> build(int nodes);
  void remove_all();

  std::string hub_;
  std::vector<std::string> nodes_;
  std::vector<std::string> made_;  // namespaces created so far, removed in the destructor
};

}  // namespace netns
