/*
 * Parses JSON through a SAX handler that feeds the library's DOM builder while enforcing a nesting
 * limit and recording keys repeated in the top-level object, after first refusing a byte-order
 * mark and any NUL byte. json_read_record then uses those recorded keys to refuse duplicate
 * fields, and takes either an object or a positional array. The writer walks the value itself so
 * that floating-point numbers get their own shortest layout. Strings, keys and integers go through
 * the library's dump with strict UTF-8 handling, whose exception json_write turns into an error.
 */
#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

namespace lumacast {
namespace {

// Objects and arrays both count: a 129th nested container makes enter() fail, which stops the
// parse.
constexpr std::size_t kMaxDepth = 128;

// Builds the value with the library's own DOM builder, and adds what that
// builder does not do: a depth limit (the writer and the readers recurse) and
// the repeated keys of the top-level object.
class StrictSax {
 public:
  using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

  // The DOM builder writes straight into document.value; false turns off its exceptions, so faults
  // come back as false returns.
  explicit StrictSax(JsonDocument& document) : document_(document), dom_(document.value, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (!enter()) {
      return false;
    }
    // depth_ is 1 only for a root object, because enter() has already counted it; a root array
    // puts its objects at depth 2, so their keys are not tracked.
    if (depth_ == 1) {
      top_keys_.clear();
    }
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    // A repeated top-level key is recorded once, however often it recurs: {"a":1,"a":2,"a":3} adds
    // "a" a single time.
    if (depth_ == 1 && !top_keys_.insert(k).second &&
        std::find(document_.repeated_keys.begin(), document_.repeated_keys.end(), k) ==
            document_.repeated_keys.end()) {
      document_.repeated_keys.push_back(k);
    }
    return dom_.key(k);
  }
  bool end_object() {
    // This undoes the increment from enter(), so sibling containers are counted afresh from the
    // same depth.
    --depth_;
    return dom_.end_object();
  }
  // Arrays count toward the depth limit as objects do, but have no keys to track.
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    std::string text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = text.find("] ");
        text.starts_with("[json.exception.") && close != std::string::npos) {
      text.erase(0, close + 2);
    }
    error_ = std::move(text);
    return dom_.parse_error(position, last_token, ex);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  bool enter() {
    // sax_parse sees only false here, so error_ carries the reason to json_parse.
    if (++depth_ > kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }

  JsonDocument& document_;
  DomParser dom_;
  std::size_t depth_ = 0;
  std::set<std::string> top_keys_;
  std::optional<std::string> error_;
};

// The names read as in the record reader's messages, e.g. "invalid type: map, expected a record".
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    default:
      return "value";
  }
}

// {"a", "b"} gives "`a`, `b`"; an empty span gives "".
std::string quoted_list(std::span<const std::string_view> fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += i == 0 ? "" : ", ";
    out += "`";
    out += fields[i];
    out += "`";
  }
  return out;
}

}  // namespace

Result<JsonDocument> json_parse(std::string_view bytes) {
  // A UTF-8 byte-order mark is refused with the message for a bad first byte, rather than skipped.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return message("expected value at line 1 column 1");
  }
  // The reader takes a NUL byte for the end of the input and would accept
  // whatever follows it; JSON has no place for a raw NUL anywhere.
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
    return message("invalid NUL byte at offset " + std::to_string(nul));
  }
  JsonDocument document;
  StrictSax sax(document);
  // strict makes anything but white space after the value an error; comments are refused too.
  const bool ok =
      Json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::detail::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  // Without the stored error, the depth limit would surface only as the generic text.
  if (!ok || sax.error()) {
    return message(sax.error().value_or("invalid JSON"));
  }
  return document;
}

namespace {

// Numbers are written as the shortest digits that read back, laid out like
// the writer of the programs that share these files: 1e16, 1e-7, 0.0001,
// 100.0.
std::string write_double(double value) {
  if (!std::isfinite(value)) {
    return "null";  // what the library writes; a parsed value is never one
  }
  // The shortest digits that read back, as d.ddde±x.
  char buffer[64];
  // Scientific format with no precision gives the shortest digits that read back: 100.0 becomes
  // "1e+02", and 1234.5 becomes "1.2345e+03".
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // The mantissa digits without the point: "1.2345e+03" gives "12345".
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') {
      digits += c;
    }
  }
  // Zero gives "0.0", and negative zero gives "-0.0".
  if (digits == "0") {
    return out + "0.0";
  }
  int exponent = 0;
  const auto exponent_text = text.substr(e + 1);
  // The plus sign is skipped because from_chars does not accept a leading '+'.
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // The value is 0.DIGITS times 10^point.
  const int point = exponent + 1;
  // Whole numbers with up to 16 integer digits are padded with zeros: 100.0 has digits "1" and
  // point 3, giving "100.0". 1e16 has point 17, so it takes the exponent form.
  if (point >= length && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.0001 has digits "1" and point -3, giving "0.0001". 1e-7 has point -6, so it falls to the
    // exponent form.
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    // point - 1 is the original exponent, so 1e-7 gives "1e-7", 1e16 gives "1e16" and 1.5e20 gives
    // "1.5e20".
    out += digits.substr(0, 1);
    if (length > 1) {
      out += "." + digits.substr(1);
    }
    out += "e" + std::to_string(point - 1);
  }
  return out;
}

void write_value(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // Objects iterate in their map's key order, which makes the output sorted by key.
      for (const auto& [key, member] : value.items()) {
        out += first ? "" : ",";
        first = false;
        // Keys get the library's string escaping; the strict handler throws on text that is not
        // UTF-8, and json_write catches that.
        out += Json(key).dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
        out += ':';
        write_value(member, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        out += first ? "" : ",";
        first = false;
        write_value(item, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::number_float:
      out += write_double(value.get<double>());
      break;
    default:
      // Strings, integers, booleans and null use the library's own compact dump.
      out += value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
      break;
  }
}

}  // namespace

Result<std::string> json_write(const Json& value) {
  try {
    std::string out;
    write_value(value, out);
    return out;
  } catch (const Json::exception& e) {
    return message(e.what());
  }
}

Result<std::vector<const Json*>> json_read_record(const JsonDocument& document,
                                                  std::span<const std::string_view> fields,
                                                  UnknownKeys unknown_keys) {
  const Json& v = document.value;
  std::vector<const Json*> out;
  // The array form is matched by position only, so no unknown-key or duplicate check applies to
  // it.
  if (v.is_array()) {
    if (v.size() != fields.size()) {
      return message("invalid length " + std::to_string(v.size()) + ", expected " +
                     std::to_string(fields.size()) + " elements");
    }
    for (const auto& item : v) {
      out.push_back(&item);
    }
    return out;
  }
  if (!v.is_object()) {
    return message("invalid type: " + type_name(v) + ", expected a record");
  }
  // Unknown keys are checked before any field is looked up, so an unknown key is reported ahead of
  // a missing one.
  for (const auto& [key, _] : v.items()) {
    if (unknown_keys == UnknownKeys::kRefuse &&
        std::find(fields.begin(), fields.end(), key) == fields.end()) {
      return message("unknown field `" + key + "`, expected one of " + quoted_list(fields));
    }
  }
  for (const auto field : fields) {
    const std::string key(field);
    // A duplicate is reported ahead of a missing field. With kIgnore, a repeated key outside
    // `fields` passes.
    if (std::find(document.repeated_keys.begin(), document.repeated_keys.end(), key) !=
        document.repeated_keys.end()) {
      return message("duplicate field `" + key + "`");
    }
    auto it = v.find(key);
    if (it == v.end()) {
      return message("missing field `" + key + "`");
    }
    // The pointers point into document.value and stay valid only while the document lives.
    out.push_back(&*it);
  }
  return out;
}

std::optional<std::string> json_string(const Json& value) {
  if (!value.is_string()) {
    return std::nullopt;
  }
  return value.get<std::string>();
}

std::optional<std::uint8_t> json_u8(const Json& value) {
  // A parsed non-negative integer is stored as unsigned, so this branch handles parsed input. A
  // float such as 1.0 matches neither branch.
  if (value.is_number_unsigned()) {
    const auto n = value.get<Json::number_unsigned_t>();
    if (n <= 255) {
      return static_cast<std::uint8_t>(n);
    }
  } else if (value.is_number_integer()) {
    const auto n = value.get<Json::number_integer_t>();
    if (n >= 0 && n <= 255) {
      return static_cast<std::uint8_t>(n);
    }
  }
  return std::nullopt;
}

}  // namespace lumacast
