#pragma once
// Injectable clocks. Services take a Clock& so tests can step time without sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace util {

/// Monotonic time (does not jump with the wall clock) and wall time since the Unix epoch.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  /// Wall time in milliseconds since the Unix epoch, for views and stored records.
  virtual std::int64_t wall_millis() const = 0;
  /// Wall time in microseconds since the Unix epoch.
  virtual std::int64_t wall_micros() const = 0;
};

/// The real clocks.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  std::int64_t wall_millis() const override;
  std::int64_t wall_micros() const override;
  /// The process-wide instance.
  static SystemClock& instance();
};

/// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t wall_micros_start = 1'700'000'000'000'000)
      : mono_us_(1'000'000), wall_us_(wall_micros_start) {}
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(mono_us_.load()));
  }
  std::int64_t wall_millis() const override { return wall_us_.load() / 1000; }
  std::int64_t wall_micros() const override { return wall_us_.load(); }
  /// Moves both clocks forward.
  void advance(std::chrono::microseconds d) {
    mono_us_ += d.count();
    wall_us_ += d.count();
  }
  /// Sets the wall clock only (the monotonic one never goes back).
  void set_wall_millis(std::int64_t ms) { wall_us_ = ms * 1000; }

 private:
  std::atomic<std::int64_t> mono_us_;
  std::atomic<std::int64_t> wall_us_;
};

/// A finished session view (pairing or transport) is kept this long after it was created.
inline constexpr std::uint64_t FINISHED_VIEW_MAX_AGE_MILLIS = 600'000;
/// True when a view created at `created_millis` has reached that age at `now_millis` (wall
/// time; a clock that went back counts as no age).
constexpr bool finished_view_expired(std::uint64_t created_millis, std::uint64_t now_millis) {
  return now_millis > created_millis && now_millis - created_millis >= FINISHED_VIEW_MAX_AGE_MILLIS;
}

/// Shortcuts on the system clock.
std::int64_t now_wall_millis();
std::int64_t now_wall_micros();

}  // namespace util
