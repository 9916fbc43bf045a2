#pragma once
// Strict JSON reading that notes a repeated key instead of refusing it, for readers further on
// that refuse it in their own words.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace util {

/// A key given twice in one object: the keys (and array indices, in decimal) that lead from the
/// top of the document to that object, and the key itself.
struct RepeatedKey {
  std::vector<std::string> path;
  std::string key;
};

/// A document whose repeated keys were noted instead of refused.
struct NotedJson {
  Json value;
  /// The first key given twice; of a repeated key the first value stays.
  std::optional<RepeatedKey> repeated;
};

/// parse_json_strict, except that a repeated key is reported beside the document, so that a
/// reader further on can refuse it in its own words.
std::expected<NotedJson, std::string> parse_json_noting_repeats(std::string_view text);

}  // namespace util
