#pragma once
// The text the GTK shell hands its page: JSON kept to ASCII, and the large answers the page
// holds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform {

/// The JSON text with every character beyond ASCII written as a \u escape (two, for one beyond
/// U+FFFF): the same value, in a text that WebKit keeps at one byte a character (any other
/// character makes it carry the whole text as UTF-16). Bytes that are not UTF-8 (overlong
/// forms, encoded surrogates, values beyond U+10FFFF, sequences cut short, stray continuation
/// bytes) are left as they are.
std::string ascii_json(std::string text);

/// The large bridge answers the page holds, one per command, so that an answer equal to the
/// one the page already has goes out as a few bytes instead of being carried into the page and
/// read there again (a listing the page reloads every second, say). The page names what it
/// holds in its request. What goes to the page is the answer text, with "\n<tag>" appended when
/// it is large enough to be kept, or "=<tag>" for the kept answer of that tag. Main thread.
class HeldAnswers {
 public:
  static constexpr std::size_t kMinSize = 64 * 1024;
  /// What the page sees of request text (the request, or "<tag>\n" and the request): the tag
  /// of the answer it holds, and the request itself.
  struct Request {
    std::optional<std::uint64_t> held;
    std::string_view text;
  };
  static Request read(std::string_view message);
  /// What to send the page for `text`, the answer to `command`, asked by a page that holds the
  /// answer tagged `held`.
  std::shared_ptr<const std::string> reply(const std::string& command,
                                           std::optional<std::uint64_t> held, std::string text);

 private:
  struct Held {
    std::uint64_t tag;
    std::shared_ptr<const std::string> wire;  // the answer and its tag, as sent
    std::size_t size;                         // of the answer alone
  };
  std::unordered_map<std::string, Held> held_;
  std::uint64_t next_tag_ = 1;
};

}  // namespace platform
