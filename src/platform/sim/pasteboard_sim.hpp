#pragma once
// An in-memory clipboard for tests: local copies are made by the test, remote writes land in
// memory, and reads and failures can be counted and scripted.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/pasteboard.hpp"

namespace platform {

class SimPasteboard final : public Pasteboard {
 public:
  /// What the clipboard holds; a copy may hold both a text and an image.
  struct Contents {
    std::optional<std::string> text;
    std::optional<PasteboardImage> image;
  };
  /// How often each operation ran.
  struct Calls {
    int obtain = 0;
    int change_count = 0;
    int read_text = 0;
    int read_image = 0;
    int write_text = 0;
    int write_image = 0;
  };
  /// Scripted failures: a set text makes that operation fail with it.
  struct Failures {
    std::optional<std::string> obtain;
    std::optional<std::string> read_image;
    std::optional<std::string> write_text;
    std::optional<std::string> write_image;
  };

  /// A copy made on this machine: replaces the contents and moves the count.
  void copy(Contents contents);
  /// Keeps the count at 0 ("not available"), as some systems do.
  void set_count_unavailable(bool unavailable);
  void set_failures(Failures failures);
  Contents contents() const;
  Calls calls() const;

  std::expected<void, std::string> obtain() override;
  std::int64_t change_count() override;
  std::expected<std::optional<std::string>, std::string> read_text() override;
  std::expected<std::optional<PasteboardImage>, std::string> read_image() override;
  std::expected<void, std::string> write_text(std::string_view text) override;
  std::expected<void, std::string> write_image(PasteboardImage image) override;

 private:
  mutable std::mutex mutex_;
  Contents contents_;
  std::int64_t count_ = 1;
  bool count_unavailable_ = false;
  Failures failures_;
  Calls calls_;
};

}  // namespace platform
