#include "protocol/injector.hpp"

#include <gtest/gtest.h>

namespace protocol {
namespace {

TEST(InputError, DisplayTexts) {
  EXPECT_EQ(InputError::unsupported().display(), "input payload is not supported by this backend");
  EXPECT_EQ(InputError::permission_denied().display(), "platform input permission is not granted");
  EXPECT_EQ(InputError::partial(2, 5).display(), "operating system accepted 2 of 5 input events");
  EXPECT_EQ(InputError::event_creation("pointer move").display(),
            "native input event creation failed: pointer move");
}

}  // namespace
}  // namespace protocol
