#include "util/clock.hpp"

namespace util {

std::chrono::steady_clock::time_point SystemClock::now() const {
  return std::chrono::steady_clock::now();
}
std::int64_t SystemClock::wall_millis() const { return now_wall_millis(); }
std::int64_t SystemClock::wall_micros() const { return now_wall_micros(); }
SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

std::int64_t now_wall_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
std::int64_t now_wall_micros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace util
