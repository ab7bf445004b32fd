#pragma once
// JSON reading and writing with the exact rules the stored files depend on:
// one value and nothing but white space after it, no byte-order mark, records
// whose keys appear exactly once, and a compact writer with members sorted by
// key.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace lumacast {

// Objects are std::map underneath, so members are kept sorted by key (in
// byte order) and a repeated key keeps its last value.
using Json = nlohmann::json;

// A parsed document: the value, and the keys that the top-level object
// repeated (record readers refuse those; the value itself keeps the last one).
struct JsonDocument {
  Json value;
  std::vector<std::string> repeated_keys;
};

// Parses bytes as exactly one JSON value, white space around it allowed. A
// leading byte-order mark is not white space. Nesting deeper than 128 levels
// is refused, like common strict readers do. The error text describes the
// fault with its line and column.
Result<JsonDocument> json_parse(std::string_view bytes);

// The compact writer: no white space, members sorted by key, only the
// quotation mark, the backslash and control characters escaped, non-ASCII
// text kept as UTF-8, integers as plain decimals and other numbers in the
// shortest form that reads back. Fails only for text that is not UTF-8.
Result<std::string> json_write(const Json& value);

// What a record reader does with a key it does not know.
enum class UnknownKeys { kIgnore, kRefuse };

// Reads a record given either as an object holding each of `fields` exactly
// once, or as an array of exactly those values in order. Answers the field
// values in the order of `fields`, or a description of the fault ("missing
// field `x`", "duplicate field `x`", "unknown field `x`, expected one of ...",
// "invalid length ...", "invalid type: ...").
Result<std::vector<const Json*>> json_read_record(const JsonDocument& document,
                                                  std::span<const std::string_view> fields,
                                                  UnknownKeys unknown_keys);

// Field readers with the strict types the stored files use.
std::optional<std::string> json_string(const Json& value);
// An unsigned 8-bit integer: a JSON integer from 0 to 255. 1.0 and -1 are not.
std::optional<std::uint8_t> json_u8(const Json& value);

}  // namespace lumacast
