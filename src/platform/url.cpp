// The basic URL parser, host parser and serialiser of the WHATWG URL Standard.
//
// The parser writes the serialisation straight into the href as it goes, so a
// parsed URL is one string plus offsets. Components arrive in href order, with
// two exceptions handled in place: a path is edited at its tail (".." removes
// the last segment) and the "/." that keeps "//" paths of host-less URLs from
// reading as an authority is inserted at the end.

#include "platform/url.h"

#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace lumacast {
namespace {

constexpr int kEof = -1;

constexpr bool is_alpha(unsigned char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
constexpr bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_hex(unsigned char c) {
  return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr int hex_value(unsigned char c) {
  return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
constexpr char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr unsigned char byte(char c) {
  return static_cast<unsigned char>(c);
}

// A set of bytes; every byte >= 0x80 is a member of each percent-encode set,
// which encodes a UTF-8 code point byte by byte. For the percent-encode sets,
// `printable` lists the members in 0x20..0x7e while there are few, so that the
// block scan below can test sixteen bytes at once.
struct ByteSet {
  std::array<bool, 256> bits{};
  std::array<unsigned char, 12> printable{};
  std::size_t printable_count = 0;
  bool block_scan = false;
  constexpr bool has(char c) const { return bits[byte(c)]; }
};

constexpr ByteSet c0_control_set() {
  ByteSet s;
  for (int i = 0; i < 256; ++i) {
    s.bits[static_cast<std::size_t>(i)] = i < 0x20 || i > 0x7e;
  }
  s.block_scan = true;
  return s;
}
constexpr ByteSet with(ByteSet s, std::string_view extra) {
  for (char c : extra) {
    s.bits[byte(c)] = true;
    if (byte(c) >= 0x20 && byte(c) <= 0x7e) {
      if (s.printable_count < s.printable.size()) {
        s.printable[s.printable_count++] = byte(c);
      } else {
        s.block_scan = false;
      }
    }
  }
  return s;
}

// Sixteen bytes at a time where the compiler has vector types (GCC and Clang
// both do): long query strings and tokens are the common case.
using Block = unsigned char __attribute__((vector_size(16)));

bool any_lane(Block mask) {
  std::uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

Block load_block(const char* p) {
  Block b;
  std::memcpy(&b, p, sizeof b);
  return b;
}

// The first byte of [p, end) that is in `set`, or end.
const char* find_in_set(const char* p, const char* end, const ByteSet& set) {
  if (set.block_scan) {
    while (end - p >= 16) {
      Block b = load_block(p);
      Block hit = reinterpret_cast<Block>((b < 0x20) | (b > 0x7e));
      for (std::size_t k = 0; k < set.printable_count; ++k) {
        hit |= reinterpret_cast<Block>(b == set.printable[k]);
      }
      if (any_lane(hit)) {
        break;
      }
      p += 16;
    }
  }
  while (p < end && !set.has(*p)) {
    ++p;
  }
  return p;
}

constexpr ByteSet kC0ControlSet = c0_control_set();
constexpr ByteSet kFragmentSet = with(kC0ControlSet, " \"<>`");
constexpr ByteSet kQuerySet = with(kC0ControlSet, " \"#<>");
constexpr ByteSet kSpecialQuerySet = with(kQuerySet, "'");
constexpr ByteSet kPathSet = with(kQuerySet, "?^`{}");
constexpr ByteSet kUserinfoSet = with(kPathSet, "/:;=@[\\]|");
constexpr ByteSet kComponentSet = with(kUserinfoSet, "$%&+,");
constexpr ByteSet kFormSet = with(kComponentSet, "!'()~");

constexpr ByteSet forbidden_host_set() {
  ByteSet s = with(ByteSet{}, " #/:<>?@[\\]^|\t\n\r");
  s.bits[0] = true;
  return s;
}
constexpr ByteSet kForbiddenHost = forbidden_host_set();
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Byte classes of a special URL's host text.
constexpr unsigned kNeedsDecoding = 1;  // "%" or non-ASCII
constexpr unsigned kUpper = 2;
constexpr unsigned kForbidden = 4;  // a forbidden domain code point
constexpr std::array<unsigned char, 256> host_classes() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) {
    bool forbidden =
        i < 0x20 || i == 0x7f ||
        std::string_view(" #/:<>?@[\\]^|%").find(static_cast<char>(i)) != std::string_view::npos;
    t[static_cast<std::size_t>(i)] = static_cast<unsigned char>(
        (i >= 0x80 || i == '%' ? kNeedsDecoding : 0) | (i >= 'A' && i <= 'Z' ? kUpper : 0) |
        (forbidden ? kForbidden : 0));
  }
  return t;
}
constexpr std::array<unsigned char, 256> kHostClass = host_classes();

// Bytes that end an authority or a path segment, for special and other URLs.
constexpr ByteSet kSpecialSegmentEnd = with(ByteSet{}, "/\\?#");
constexpr ByteSet kSegmentEnd = with(ByteSet{}, "/?#");

const char* find_segment_end(const char* p, const char* end, bool special) {
  const ByteSet& set = special ? kSpecialSegmentEnd : kSegmentEnd;
  while (p < end && !set.has(*p)) {
    ++p;
  }
  return p;
}

void append_encoded(std::string& out, std::string_view text, const ByteSet& set) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* hit = find_in_set(p, end, set);
    out.append(p, static_cast<std::size_t>(hit - p));
    if (hit == end) {
      break;
    }
    unsigned char c = byte(*hit);
    const char escaped[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
    out.append(escaped, 3);
    p = hit + 1;
  }
}

// The UTF-8 sequence at s[i]: its length when valid, otherwise the negated
// length of its maximal invalid subpart (at least 1).
int utf8_step(std::string_view s, std::size_t i) {
  unsigned char c = byte(s[i]);
  if (c < 0x80) {
    return 1;
  }
  int need = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    lo = c == 0xe0 ? 0xa0 : 0x80;
    hi = c == 0xed ? 0x9f : 0xbf;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    lo = c == 0xf0 ? 0x90 : 0x80;
    hi = c == 0xf4 ? 0x8f : 0xbf;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + static_cast<std::size_t>(k) >= s.size() ||
        byte(s[i + static_cast<std::size_t>(k)]) < lo ||
        byte(s[i + static_cast<std::size_t>(k)]) > hi) {
      return -k;
    }
    lo = 0x80;
    hi = 0xbf;
  }
  return need + 1;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    int step = utf8_step(s, i);
    if (step < 0) {
      return false;
    }
    i += static_cast<std::size_t>(step);
  }
  return true;
}

// Replaces every maximal invalid UTF-8 subpart with U+FFFD, as decoding the
// bytes into a string of scalar values would.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    int step = utf8_step(s, i);
    if (step > 0) {
      out.append(s.data() + i, static_cast<std::size_t>(step));
      i += static_cast<std::size_t>(step);
    } else {
      out += "\xef\xbf\xbd";
      i += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

// ---------------------------------------------------------------- hosts

// The IPv4 number parser: nullopt on failure; values past 2^32 saturate, which
// every caller rejects anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    unsigned char c = byte(ch);
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 40)) {
      value = std::uint64_t{1} << 40;
    }
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    if (s.size() == 1) {
      return false;
    }
    s.remove_suffix(1);
  }
  std::size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) {
    return false;
  }
  bool digits = true;
  for (char c : last) {
    digits = digits && is_digit(byte(c));
  }
  return digits || ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.' && s.size() > 1) {
    s.remove_suffix(1);
  }
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    std::size_t dot = s.find('.');
    if (count == 4) {
      return std::nullopt;
    }
    auto number = ipv4_number(s.substr(0, dot));
    if (!number) {
      return std::nullopt;
    }
    numbers[count++] = *number;
    if (dot == std::string_view::npos) {
      break;
    }
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) {
      return std::nullopt;
    }
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) {
    return std::nullopt;
  }
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift != 0) {
      out += '.';
    }
  }
}

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? byte(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') {
      return std::nullopt;
    }
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) {
      return std::nullopt;
    }
    if (at(p) == ':') {
      if (compress) {
        return std::nullopt;
      }
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != kEof && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0 || piece > 6) {
        return std::nullopt;
      }
      p -= length;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == kEof || !is_digit(static_cast<unsigned char>(at(p)))) {
          return std::nullopt;
        }
        int v = -1;
        while (at(p) != kEof && is_digit(static_cast<unsigned char>(at(p)))) {
          int digit = at(p) - '0';
          if (v == -1) {
            v = digit;
          } else if (v == 0) {
            return std::nullopt;
          } else {
            v = v * 10 + digit;
          }
          if (v > 255) {
            return std::nullopt;
          }
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece;
        }
      }
      if (numbers_seen != 4) {
        return std::nullopt;
      }
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) {
        return std::nullopt;
      }
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void serialize_ipv6(const Ipv6& address, std::string& out) {
  // The first longest run of two or more zero pieces is compressed.
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) {
      ++j;
    }
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  char buf[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    auto res = std::to_chars(buf, buf + sizeof buf, address[i], 16);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
    if (i != 7) {
      out += ':';
    }
  }
}

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(byte(text[i + 1])) &&
        is_hex(byte(text[i + 2]))) {
      out += static_cast<char>(hex_value(byte(text[i + 1])) * 16 + hex_value(byte(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

const UIDNA* uts46() {
  // One converter for the process: ICU hands out an unmodifiable instance,
  // which every thread may use at once.
  static const UIDNA* converter = [] {
    UErrorCode error = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                               UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                           &error);
  }();
  return converter;
}

// UTS 46 ToASCII of a domain with non-ASCII code points, with the URL
// Standard's options: CheckHyphens and VerifyDnsLength off, so the errors they
// raise are not failures here.
bool unicode_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return false;
  }
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string result(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode error = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               result.data(), static_cast<int32_t>(result.size()), &info, &error);
    if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      result.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(error) || (info.errors & ~kIgnored) != 0) {
      return false;
    }
    out.append(result.data(), static_cast<std::size_t>(length));
    return true;
  }
  return false;
}

// The host parser. Appends the serialised host to `out`; false on failure
// (with `out` in an unspecified state).
bool parse_host(std::string_view in, bool not_special, std::string& out) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') {
      return false;
    }
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) {
      return false;
    }
    out += '[';
    serialize_ipv6(*address, out);
    out += ']';
    return true;
  }
  if (not_special) {
    for (char c : in) {
      if (kForbiddenHost.has(c)) {
        return false;
      }
    }
    append_encoded(out, in, kC0ControlSet);
    return true;
  }
  std::size_t begin = out.size();
  unsigned classes = 0;
  for (char c : in) {
    classes |= kHostClass[byte(c)];
  }
  if ((classes & kNeedsDecoding) == 0) {
    out.append(in.data(), in.size());
  } else {
    std::string decoded = percent_decode_bytes(in);
    classes = 0;
    bool ascii = true;
    for (char c : decoded) {
      classes |= kHostClass[byte(c)];
      ascii = ascii && byte(c) < 0x80;
    }
    if (ascii) {
      out += decoded;
    } else {
      if (!unicode_to_ascii(decoded, out)) {
        return false;
      }
      classes = 0;
      for (std::size_t i = begin; i < out.size(); ++i) {
        classes |= kHostClass[byte(out[i])];
      }
    }
  }
  if ((classes & kUpper) != 0) {
    for (std::size_t i = begin; i < out.size(); ++i) {
      out[i] = to_lower(out[i]);
    }
  }
  std::string_view domain(out.data() + begin, out.size() - begin);
  if (domain.empty() || (classes & kForbidden) != 0) {
    return false;
  }
  if (ends_in_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) {
      return false;
    }
    out.resize(begin);
    serialize_ipv4(*address, out);
  }
  return true;
}

// ---------------------------------------------------------------- schemes

enum SchemeKind : std::uint8_t { kNotSpecial = 0, kHttp, kHttps, kWs, kWss, kFtp, kFile };

SchemeKind scheme_kind(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "ws" ? kWs : kNotSpecial;
    case 3:
      return s == "wss" ? kWss : s == "ftp" ? kFtp : kNotSpecial;
    case 4:
      return s == "http" ? kHttp : s == "file" ? kFile : kNotSpecial;
    case 5:
      return s == "https" ? kHttps : kNotSpecial;
    default:
      return kNotSpecial;
  }
}

std::optional<std::uint16_t> default_port(std::uint8_t kind) {
  switch (kind) {
    case kHttp:
    case kWs:
      return 80;
    case kHttps:
    case kWss:
      return 443;
    case kFtp:
      return 21;
    default:
      return std::nullopt;
  }
}

// "C:" or "C|".
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(byte(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(byte(s[0])) && s[1] == ':';
}
bool starts_with_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool iequals_ascii(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != lower_b[i]) {
      return false;
    }
  }
  return true;
}
bool is_single_dot(std::string_view s) {
  return s == "." || iequals_ascii(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") ||
         iequals_ascii(s, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go, and so does every tab and
// newline; invalid UTF-8 becomes U+FFFD. Returns a view of `in` when nothing
// needed changing.
std::string_view clean_input(std::string_view in, std::string& scratch) {
  while (!in.empty() && byte(in.front()) <= 0x20) {
    in.remove_prefix(1);
  }
  while (!in.empty() && byte(in.back()) <= 0x20) {
    in.remove_suffix(1);
  }
  bool has_tab = false, non_ascii = false;
  const char* p = in.data();
  const char* end = p + in.size();
  auto classify = [&](const char* from, const char* to) {
    for (; from < to; ++from) {
      has_tab = has_tab || *from == '\t' || *from == '\n' || *from == '\r';
      non_ascii = non_ascii || byte(*from) >= 0x80;
    }
  };
  for (; end - p >= 16; p += 16) {
    Block b = load_block(p);
    if (any_lane(reinterpret_cast<Block>((b > 0x7f) | (b == '\t') | (b == '\n') | (b == '\r')))) {
      classify(p, p + 16);
    }
  }
  classify(p, end);
  if (!has_tab && !non_ascii) {
    return in;
  }
  std::string_view text = in;
  std::string stripped;
  if (has_tab) {
    stripped.reserve(in.size());
    for (char c : in) {
      if (c != '\t' && c != '\n' && c != '\r') {
        stripped += c;
      }
    }
    text = stripped;
  }
  if (non_ascii && !valid_utf8(text)) {
    scratch = sanitize_utf8(text);
  } else if (has_tab) {
    scratch = std::move(stripped);
  } else {
    return in;
  }
  return scratch;
}

}  // namespace

// ---------------------------------------------------------------- parser

// The basic URL parser as the standard's state machine. Each *_state function
// is the state of that name; it starts at input position `p` (the standard's
// pointer) and moves on by calling the next state. Where the standard looks at
// one code point per step, a state here takes a whole run at once (a scheme,
// an authority, a path segment, a query) and appends its serialisation to the
// href. What the states share lives in the builder: the input, the base and
// the URL being written. A state returns false for the standard's "failure".
class UrlBuilder {
 public:
  UrlBuilder(std::string_view in, const Url* base) : in_(in), base_(base) {}

  // url_has_origin, reading the offsets directly: it runs up to 17 times for
  // every request a web view makes.
  static bool has_origin(const Url& url, const UrlOrigin& origin) {
    if (url.special_ == kNotSpecial) {
      return url.scheme() == "blob" && url_origin(url) == origin;
    }
    // Cheapest tests first: most URLs differ from most origins by host.
    std::string_view href = url.href_;
    return url.port_ == origin.port &&
           href.substr(url.host_begin_, url.host_end_ - url.host_begin_) == origin.host &&
           href.substr(0, url.scheme_end_) == origin.scheme && url.special_ != kFile;
  }

  static std::optional<Url> parse(std::string_view input, const Url* base) {
    std::string scratch;
    UrlBuilder builder(clean_input(input, scratch), base);
    if (!builder.run() ||
        builder.url_.href_.size() > std::numeric_limits<std::uint32_t>::max() - 2) {
      return std::nullopt;
    }
    builder.finish();
    return std::move(builder.url_);
  }

 private:
  int at(std::size_t i) const { return i < in_.size() ? byte(in_[i]) : kEof; }
  bool special() const { return url_.special_ != kNotSpecial; }
  bool is_file() const { return url_.special_ == kFile; }
  bool is_slash(int c) const { return c == '/' || (c == '\\' && special()); }
  bool base_is_file() const { return base_ != nullptr && base_->special_ == kFile; }
  std::string& out() { return url_.href_; }
  std::size_t segment_end(std::size_t p) const {
    const char* begin = in_.data();
    return static_cast<std::size_t>(find_segment_end(begin + p, begin + in_.size(), special()) -
                                    begin);
  }
  std::uint32_t pos() const { return static_cast<std::uint32_t>(url_.href_.size()); }

  bool run() {
    // Offsets are 32 bits wide; percent-encoding at most triples the input.
    std::size_t base_size = base_ != nullptr ? base_->href_.size() : 0;
    if (in_.size() + base_size > std::numeric_limits<std::uint32_t>::max() / 3 - 64) {
      return false;
    }
    return scheme_start_state(0);
  }

  // ------------------------------------------------------------ states

  bool scheme_start_state(std::size_t p) {
    int c = at(p);
    if (c != kEof && is_alpha(static_cast<unsigned char>(c))) {
      return scheme_state(p + 1);
    }
    return no_scheme_state(p);
  }

  bool scheme_state(std::size_t p) {
    while (p < in_.size() && (is_alpha(byte(in_[p])) || is_digit(byte(in_[p])) || in_[p] == '+' ||
                              in_[p] == '-' || in_[p] == '.')) {
      ++p;
    }
    if (at(p) != ':') {
      // Not a scheme after all: start over as a relative reference.
      return no_scheme_state(0);
    }
    out().reserve(in_.size() + 16);
    for (std::size_t i = 0; i < p; ++i) {
      out() += to_lower(in_[i]);
    }
    url_.special_ = scheme_kind(out());
    url_.scheme_end_ = pos();
    out() += ':';
    ++p;
    if (is_file()) {
      return file_state(p);
    }
    if (special()) {
      if (base_ != nullptr && base_->special_ == url_.special_) {
        return special_relative_or_authority_state(p);
      }
      return special_authority_slashes_state(p);
    }
    if (at(p) == '/') {
      return path_or_authority_state(p + 1);
    }
    no_host();
    url_.opaque_path_ = true;
    return opaque_path_state(p);
  }

  bool no_scheme_state(std::size_t p) {
    if (base_ == nullptr) {
      return false;
    }
    if (base_->opaque_path_) {
      if (at(p) != '#') {
        return false;
      }
      copy_base(base_->has_query_ ? base_->query_end_ : base_->path_end_);
      url_.opaque_path_ = true;
      url_.path_begin_ = base_->path_begin_;
      url_.path_end_ = base_->path_end_;
      url_.has_query_ = base_->has_query_;
      url_.query_begin_ = base_->query_begin_;
      url_.query_end_ = base_->query_end_;
      return fragment_state(p + 1);
    }
    if (base_is_file()) {
      return file_state(p);
    }
    return relative_state(p);
  }

  bool special_relative_or_authority_state(std::size_t p) {
    if (at(p) == '/' && at(p + 1) == '/') {
      return special_authority_ignore_slashes_state(p + 2);
    }
    return relative_state(p);
  }

  bool path_or_authority_state(std::size_t p) {
    if (at(p) == '/') {
      return authority_state(p + 1);
    }
    no_host();
    return path_state(p);
  }

  bool relative_state(std::size_t p) {
    int c = at(p);
    if (c == '/' || (c == '\\' && base_->special_ != kNotSpecial)) {
      return relative_slash_state(p + 1);
    }
    copy_base_path();
    if (std::optional<bool> done = base_query_or_fragment(c, p)) {
      return *done;
    }
    shorten_path();
    return path_state(p);
  }

  // The relative and file states share these steps once the base's path is
  // copied: the input ends, or goes on with a query or a fragment of its own.
  std::optional<bool> base_query_or_fragment(int c, std::size_t p) {
    if (c == kEof) {
      copy_base_query();
      return true;
    }
    if (c == '?') {
      return query_state(p + 1);
    }
    if (c == '#') {
      copy_base_query();
      return fragment_state(p + 1);
    }
    return std::nullopt;
  }

  bool relative_slash_state(std::size_t p) {
    int c = at(p);
    if (base_->special_ != kNotSpecial && (c == '/' || c == '\\')) {
      copy_scheme_from_base();
      return special_authority_ignore_slashes_state(p + 1);
    }
    if (c == '/') {
      copy_scheme_from_base();
      return authority_state(p + 1);
    }
    copy_base_authority();
    return path_state(p);
  }

  // "//" is expected, but the next state skips any run of slashes anyway.
  bool special_authority_slashes_state(std::size_t p) {
    return special_authority_ignore_slashes_state(p);
  }

  bool special_authority_ignore_slashes_state(std::size_t p) {
    while (at(p) == '/' || at(p) == '\\') {
      ++p;
    }
    return authority_state(p);
  }

  // Takes the credentials, up to the last "@" before the authority ends.
  bool authority_state(std::size_t p) {
    std::size_t end = segment_end(p);
    out() += "//";
    std::size_t at_sign = in_.substr(p, end - p).rfind('@');
    url_.username_begin_ = url_.username_end_ = pos();
    url_.password_begin_ = url_.password_end_ = pos();
    if (at_sign != std::string_view::npos) {
      std::string_view credentials = in_.substr(p, at_sign);
      std::size_t colon = credentials.find(':');
      append_encoded(out(), credentials.substr(0, colon), kUserinfoSet);
      url_.username_end_ = pos();
      url_.password_begin_ = url_.password_end_ = pos();
      if (colon != std::string_view::npos) {
        out() += ':';
        url_.password_begin_ = pos();
        append_encoded(out(), credentials.substr(colon + 1), kUserinfoSet);
        url_.password_end_ = pos();
        if (url_.password_begin_ == url_.password_end_) {
          out().pop_back();
          url_.password_begin_ = url_.password_end_ = pos();
        }
      }
      if (pos() != url_.username_begin_) {
        out() += '@';
      }
      p += at_sign + 1;
      if (p == end) {
        return false;
      }
    }
    return host_state(p, end);
  }

  // The host runs from `p` to the first ":" outside brackets or to `end`,
  // where the authority ends.
  bool host_state(std::size_t p, std::size_t end) {
    std::size_t colon = end;
    bool in_brackets = false;
    for (std::size_t i = p; i < end; ++i) {
      if (in_[i] == '[') {
        in_brackets = true;
      } else if (in_[i] == ']') {
        in_brackets = false;
      } else if (in_[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host = in_.substr(p, colon - p);
    if (host.empty() && (colon != end || special())) {
      return false;
    }
    url_.host_begin_ = pos();
    if (!parse_host(host, !special(), out())) {
      return false;
    }
    url_.host_end_ = pos();
    url_.has_host_ = true;
    if (colon != end) {
      return port_state(colon + 1, end);
    }
    return path_start_state(end);
  }

  bool port_state(std::size_t p, std::size_t end) {
    if (p == end) {
      return path_start_state(end);
    }
    std::uint32_t port = 0;
    for (std::size_t i = p; i < end; ++i) {
      if (!is_digit(byte(in_[i]))) {
        return false;
      }
      port = port * 10 + static_cast<std::uint32_t>(in_[i] - '0');
      if (port > 65535) {
        return false;
      }
    }
    if (default_port(url_.special_) != port) {
      url_.port_ = static_cast<std::uint16_t>(port);
      out() += ':';
      out() += std::to_string(port);
    }
    return path_start_state(end);
  }

  bool file_state(std::size_t p) {
    int c = at(p);
    if (c == '/' || c == '\\') {
      return file_slash_state(p + 1);
    }
    if (base_is_file()) {
      copy_base_path();
      if (std::optional<bool> done = base_query_or_fragment(c, p)) {
        return *done;
      }
      if (!starts_with_drive_letter(in_.substr(p))) {
        shorten_path();
      } else {
        out().resize(url_.path_begin_);
      }
      return path_state(p);
    }
    set_file_scheme();
    empty_host();
    return path_state(p);
  }

  bool file_slash_state(std::size_t p) {
    int c = at(p);
    if (c == '/' || c == '\\') {
      return file_host_state(p + 1);
    }
    if (base_is_file()) {
      copy_base_authority();
      std::string_view base_path = base_->path();
      if (!starts_with_drive_letter(in_.substr(p)) && base_path.size() >= 3 &&
          is_normalized_drive_letter(base_path.substr(1, 2)) &&
          (base_path.size() == 3 || base_path[3] == '/')) {
        out().append(base_path.data(), 3);
      }
    } else {
      set_file_scheme();
      empty_host();
    }
    return path_state(p);
  }

  bool file_host_state(std::size_t p) {
    set_file_scheme();
    std::size_t end = p;
    while (end < in_.size() && in_[end] != '/' && in_[end] != '\\' && in_[end] != '?' &&
           in_[end] != '#') {
      ++end;
    }
    std::string_view buffer = in_.substr(p, end - p);
    if (is_drive_letter(buffer)) {
      // "file://C:/x": the drive letter is the first path segment.
      empty_host();
      return path_state(p);
    }
    out() += "//";
    no_host();
    url_.has_host_ = true;
    if (!buffer.empty()) {
      if (!parse_host(buffer, false, out())) {
        return false;
      }
      if (std::string_view(out()).substr(url_.host_begin_) == "localhost") {
        out().resize(url_.host_begin_);
      }
      url_.host_end_ = pos();
    }
    return path_start_state(end);
  }

  bool path_start_state(std::size_t p) {
    url_.auth_end_ = url_.path_begin_ = pos();
    int c = at(p);
    if (special()) {
      return path_state(c == '/' || c == '\\' ? p + 1 : p);
    }
    if (c == '?') {
      return query_state(p + 1);
    }
    if (c == '#') {
      return fragment_state(p + 1);
    }
    if (c != kEof) {
      return path_state(c == '/' ? p + 1 : p);
    }
    return true;
  }

  // One segment per turn of the loop, each written with the "/" before it,
  // also where the input has none ("file:a" gets the path "/a").
  bool path_state(std::size_t p) {
    std::string& s = out();
    while (true) {
      std::size_t segment_begin = s.size();
      s += '/';
      std::size_t end = segment_end(p);
      append_encoded(s, in_.substr(p, end - p), kPathSet);
      std::string_view segment(s.data() + segment_begin + 1, s.size() - segment_begin - 1);
      bool more = end < in_.size() && is_slash(byte(in_[end]));
      if (is_double_dot(segment)) {
        s.resize(segment_begin);
        shorten_path();
        if (!more) {
          s += '/';
        }
      } else if (is_single_dot(segment)) {
        s.resize(segment_begin);
        if (!more) {
          s += '/';
        }
      } else if (is_file() && segment_begin == url_.path_begin_ && is_drive_letter(segment)) {
        s[segment_begin + 2] = ':';
      }
      p = end + 1;
      if (!more) {
        int c = at(end);
        if (c == '?') {
          return query_state(p);
        }
        if (c == '#') {
          return fragment_state(p);
        }
        return true;
      }
    }
  }

  bool opaque_path_state(std::size_t p) {
    std::size_t end = p;
    while (end < in_.size() && in_[end] != '?' && in_[end] != '#') {
      ++end;
    }
    std::string_view path = in_.substr(p, end - p);
    // A space right before the query or fragment is encoded so that it
    // survives when they are removed later.
    if (!path.empty() && path.back() == ' ' && end < in_.size()) {
      append_encoded(out(), path.substr(0, path.size() - 1), kC0ControlSet);
      out() += "%20";
    } else {
      append_encoded(out(), path, kC0ControlSet);
    }
    if (at(end) == '?') {
      return query_state(end + 1);
    }
    if (at(end) == '#') {
      return fragment_state(end + 1);
    }
    return true;
  }

  bool query_state(std::size_t p) {
    url_.path_end_ = pos();
    url_.has_query_ = true;
    out() += '?';
    url_.query_begin_ = pos();
    std::size_t end = in_.find('#', p);
    if (end == std::string_view::npos) {
      end = in_.size();
    }
    append_encoded(out(), in_.substr(p, end - p), special() ? kSpecialQuerySet : kQuerySet);
    url_.query_end_ = pos();
    return end < in_.size() ? fragment_state(end + 1) : true;
  }

  bool fragment_state(std::size_t p) {
    if (!url_.has_query_) {
      url_.path_end_ = pos();
    }
    url_.has_fragment_ = true;
    out() += '#';
    url_.fragment_begin_ = pos();
    append_encoded(out(), in_.substr(std::min(p, in_.size())), kFragmentSet);
    return true;
  }

  // ------------------------------------------------------------ writing the URL

  // The base's scheme and authority (identical bytes, since the schemes are
  // the same), with the offsets that go with them.
  void copy_base(std::uint32_t end) {
    const Url& b = *base_;
    out().reserve(end + in_.size() + 8);
    out().assign(b.href_, 0, end);
    url_.special_ = b.special_;
    url_.scheme_end_ = b.scheme_end_;
    url_.username_begin_ = b.username_begin_;
    url_.username_end_ = b.username_end_;
    url_.password_begin_ = b.password_begin_;
    url_.password_end_ = b.password_end_;
    url_.host_begin_ = b.host_begin_;
    url_.host_end_ = b.host_end_;
    url_.has_host_ = b.has_host_;
    url_.port_ = b.port_;
    url_.auth_end_ = b.auth_end_;
    url_.path_begin_ = b.path_begin_;
  }
  void copy_base_authority() {
    copy_base(base_->auth_end_);
    url_.path_begin_ = pos();
  }
  void copy_base_path() {
    copy_base_authority();
    std::string_view path = base_->path();
    out().append(path.data(), path.size());
  }
  void copy_base_query() {
    if (base_->has_query_) {
      url_.has_query_ = true;
      url_.path_end_ = pos();
      out() += '?';
      url_.query_begin_ = pos();
      std::string_view query = *base_->query();
      out().append(query.data(), query.size());
      url_.query_end_ = pos();
    }
  }
  void copy_scheme_from_base() {
    out().assign(base_->href_, 0, base_->scheme_end_ + 1);
    url_.special_ = base_->special_;
    url_.scheme_end_ = base_->scheme_end_;
  }

  void set_file_scheme() {
    out().assign("file:");
    url_.special_ = kFile;
    url_.scheme_end_ = 4;
  }

  void no_host() {
    url_.username_begin_ = url_.username_end_ = url_.password_begin_ = url_.password_end_ =
        url_.host_begin_ = url_.host_end_ = url_.auth_end_ = pos();
    url_.path_begin_ = pos();
  }
  void empty_host() {
    out() += "//";
    no_host();
    url_.has_host_ = true;
  }

  // Removes the path's last segment, except a file URL's lone drive letter.
  void shorten_path() {
    std::string& s = out();
    std::string_view path(s.data() + url_.path_begin_, s.size() - url_.path_begin_);
    if (is_file() && path.size() == 3 && is_normalized_drive_letter(path.substr(1))) {
      return;
    }
    std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) {
      s.resize(url_.path_begin_ + slash);
    }
  }

  void finish() {
    std::uint32_t end = pos();
    if (url_.has_query_) {
      if (!url_.has_fragment_) {
        url_.query_end_ = end;
      }
    } else if (!url_.has_fragment_) {
      url_.path_end_ = end;
    }
    // A host-less URL whose path starts with an empty segment would read back
    // as having an authority: "/." keeps it a path.
    std::string& s = out();
    if (!url_.has_host_ && !url_.opaque_path_ && url_.path_end_ - url_.path_begin_ >= 2 &&
        s[url_.path_begin_] == '/' && s[url_.path_begin_ + 1] == '/') {
      s.insert(url_.path_begin_, "/.");
      url_.path_begin_ += 2;
      url_.path_end_ += 2;
      if (url_.has_query_) {
        url_.query_begin_ += 2;
        url_.query_end_ += 2;
      }
      if (url_.has_fragment_) {
        url_.fragment_begin_ += 2;
      }
    }
  }

  std::string_view in_;
  const Url* base_;
  Url url_;
};

// ---------------------------------------------------------------- Url

std::string_view Url::scheme() const {
  return std::string_view(href_).substr(0, scheme_end_);
}
std::string_view Url::username() const {
  return std::string_view(href_).substr(username_begin_, username_end_ - username_begin_);
}
std::string_view Url::password() const {
  return std::string_view(href_).substr(password_begin_, password_end_ - password_begin_);
}
std::optional<std::string_view> Url::host() const {
  if (!has_host_) {
    return std::nullopt;
  }
  return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_);
}
std::optional<std::uint16_t> Url::port() const {
  return port_;
}
std::string_view Url::path() const {
  return std::string_view(href_).substr(path_begin_, path_end_ - path_begin_);
}
bool Url::has_opaque_path() const {
  return opaque_path_;
}
std::optional<std::string_view> Url::query() const {
  if (!has_query_) {
    return std::nullopt;
  }
  return std::string_view(href_).substr(query_begin_, query_end_ - query_begin_);
}
std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) {
    return std::nullopt;
  }
  return std::string_view(href_).substr(fragment_begin_);
}
bool Url::is_special() const {
  return special_ != kNotSpecial;
}

std::optional<Url> url_parse(std::string_view input) {
  return UrlBuilder::parse(input, nullptr);
}

std::optional<Url> url_parse(std::string_view input, const Url& base) {
  return UrlBuilder::parse(input, &base);
}

UrlParts url_parts(const Url& url) {
  return UrlParts{url.scheme(), url.username(), url.password(), url.host(),
                  url.port(),   url.path(),     url.query(),    url.fragment()};
}

namespace {

bool has_tuple_origin(std::string_view scheme) {
  SchemeKind kind = scheme_kind(scheme);
  return kind != kNotSpecial && kind != kFile;
}

}  // namespace

UrlOrigin url_origin(const Url& url) {
  std::string_view scheme = url.scheme();
  if (scheme == "blob") {
    auto inner = url_parse(url.path());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
      return url_origin(*inner);
    }
    return UrlOrigin{};
  }
  if (!has_tuple_origin(scheme)) {
    return UrlOrigin{};
  }
  return UrlOrigin{false, std::string(scheme), std::string(*url.host()), url.port()};
}

bool url_has_origin(const Url& url, const UrlOrigin& origin) {
  if (origin.opaque) {
    return false;
  }
  return UrlBuilder::has_origin(url, origin);
}

std::string UrlOrigin::serialize() const {
  if (opaque) {
    return "null";
  }
  std::string out = scheme + "://" + host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (kFormSet.has(c)) {
      out += '%';
      out += kHexUpper[byte(c) >> 4];
      out += kHexUpper[byte(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

Url url_join(const Url& url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) {
    return url;
  }
  std::string_view href = url.href();
  auto fragment = url.fragment();
  std::size_t query_end = fragment ? href.size() - fragment->size() - 1 : href.size();
  std::string text(href.substr(0, query_end));
  auto query = url.query();
  if (!query) {
    text += '?';
  }
  bool first = !query || query->empty();
  for (const auto& [name, value] : pairs) {
    if (!first) {
      text += '&';
    }
    first = false;
    text += form_urlencode(name);
    text += '=';
    text += form_urlencode(value);
  }
  if (fragment) {
    text += '#';
    text.append(fragment->data(), fragment->size());
  }
  // The text is a serialisation plus encoded pairs, so it parses again.
  auto joined = url_parse(text);
  return joined ? std::move(*joined) : url;
}

std::string percent_decode(std::string_view text) {
  return percent_decode_bytes(text);
}

bool ip_parse(std::string_view text) {
  if (text.find_first_of("[]%") != std::string_view::npos) {
    return false;
  }
  if (text.find(':') != std::string_view::npos) {
    return parse_ipv6(text).has_value();
  }
  int parts = 0;
  std::size_t p = 0;
  while (true) {
    std::size_t dot = text.find('.', p);
    std::string_view part = text.substr(p, dot == std::string_view::npos ? dot : dot - p);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
      return false;
    }
    int value = 0;
    for (char c : part) {
      if (!is_digit(byte(c))) {
        return false;
      }
      value = value * 10 + (c - '0');
    }
    if (value > 255 || ++parts > 4) {
      return false;
    }
    if (dot == std::string_view::npos) {
      break;
    }
    p = dot + 1;
  }
  return parts == 4;
}

}  // namespace lumacast
