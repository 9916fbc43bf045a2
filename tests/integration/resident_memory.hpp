#pragma once
// The process's resident size, for the tests that bound what a peer or a page can make it hold.

#include <fstream>
#include <string>

/// VmRSS of /proc/self/status in KiB; -1 when it cannot be read.
inline long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
