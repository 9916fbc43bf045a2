#include "platform/desktop.hpp"

namespace platform {
namespace {

// Slot of an integer field in PlatformEvent::integers_, or -1.
int integer_slot(std::uint32_t number) {
  switch (number) {
    case field::CLICK_STATE:
      return 0;
    case field::BUTTON_NUMBER:
      return 1;
    case field::DELTA_X:
      return 2;
    case field::DELTA_Y:
      return 3;
    case field::KEY_CODE:
      return 4;
    case field::WHEEL_DELTA_AXIS1:
      return 5;
    case field::WHEEL_DELTA_AXIS2:
      return 6;
    case field::SOURCE_USER_DATA:
      return 7;
    case field::WHEEL_POINT_DELTA_AXIS1:
      return 8;
    case field::WHEEL_POINT_DELTA_AXIS2:
      return 9;
    default:
      return -1;
  }
}

int double_slot(std::uint32_t number) {
  if (number == field::WHEEL_FIXED_DELTA_AXIS1) return 0;
  if (number == field::WHEEL_FIXED_DELTA_AXIS2) return 1;
  return -1;
}

}  // namespace

std::int64_t PlatformEvent::integer_field(std::uint32_t number) const {
  int slot = integer_slot(number);
  return slot < 0 ? 0 : integers_[static_cast<std::size_t>(slot)];
}

void PlatformEvent::set_integer_field(std::uint32_t number, std::int64_t value) {
  if (int slot = integer_slot(number); slot >= 0) integers_[static_cast<std::size_t>(slot)] = value;
}

double PlatformEvent::double_field(std::uint32_t number) const {
  int slot = double_slot(number);
  return slot < 0 ? 0.0 : doubles_[static_cast<std::size_t>(slot)];
}

void PlatformEvent::set_double_field(std::uint32_t number, double value) {
  if (int slot = double_slot(number); slot >= 0) doubles_[static_cast<std::size_t>(slot)] = value;
}

}  // namespace platform
