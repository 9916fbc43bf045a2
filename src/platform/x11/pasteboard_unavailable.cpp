#include "platform/x11/pasteboard_x11.hpp"

namespace platform {
namespace {

class UnavailablePasteboard final : public Pasteboard {
 public:
  std::expected<void, std::string> obtain() override { return fail(); }
  std::int64_t change_count() override { return 1; }
  std::expected<std::optional<std::string>, std::string> read_text() override { return fail(); }
  std::expected<std::optional<PasteboardImage>, std::string> read_image() override {
    return fail();
  }
  std::expected<void, std::string> write_text(std::string_view) override { return fail(); }
  std::expected<void, std::string> write_image(PasteboardImage) override { return fail(); }

 private:
  static std::unexpected<std::string> fail() {
    return std::unexpected(std::string("no X display"));
  }
};

}  // namespace

std::shared_ptr<Pasteboard> make_unavailable_pasteboard() {
  return std::make_shared<UnavailablePasteboard>();
}

}  // namespace platform
