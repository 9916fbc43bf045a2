#pragma once
// JSON written as text directly, for views too large to build value by value.

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace util {

/// A value that dump_lossy writes as `text`, unchanged. `text` must be one compact JSON value.
/// Only dump_lossy knows it: nlohmann's own dump would write a binary object.
OrderedJson verbatim_json(std::string_view text);

/// Appends `text` as a JSON string, byte for byte as dump_lossy writes it.
void append_json_string(std::string& out, std::string_view text);

}  // namespace util
