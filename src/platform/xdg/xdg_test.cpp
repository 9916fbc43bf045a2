#include <gtest/gtest.h>

#include "platform/dialogs.hpp"
#include "platform/opener.hpp"

namespace platform {
namespace {

// Replaces the process-wide instance from inside its own call, as a shell switching backends
// while a command runs would; the instance must live until the call returns.
class SelfReplacingOpener final : public Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override {
    set_opener(nullptr);
    opened = target;  // touches the instance after the replacement
    return {};
  }
  std::string opened;
};

class SelfReplacingDialogs final : public Dialogs {
 public:
  std::vector<std::string> pick_files(const std::string& title) override {
    set_dialogs(nullptr);
    return {title + "/a"};
  }
  std::optional<std::string> pick_folder(const std::string& title) override {
    set_dialogs(nullptr);
    return title;
  }
};

TEST(ProcessWideServices, ReplacingOneDuringItsCallKeepsItAlive) {
  auto opener_instance = std::make_shared<SelfReplacingOpener>();
  std::weak_ptr<SelfReplacingOpener> watch = opener_instance;
  set_opener(std::move(opener_instance));
  EXPECT_TRUE(opener()->open("https://example.test/"));
  EXPECT_TRUE(watch.expired()) << "the replaced opener is released once the call is over";
  EXPECT_NE(opener(), nullptr) << "null restores the default";

  set_dialogs(std::make_shared<SelfReplacingDialogs>());
  EXPECT_EQ(dialogs()->pick_files("t"), std::vector<std::string>{"t/a"});
  EXPECT_EQ(dialogs()->pick_folder("t"), std::nullopt) << "the default answers as cancelled";
  set_dialogs(std::make_shared<SelfReplacingDialogs>());
  auto held = dialogs();
  set_dialogs(nullptr);
  EXPECT_EQ(held->pick_folder("kept"), "kept");
}

}  // namespace
}  // namespace platform
