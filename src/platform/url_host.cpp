// The host parser of the URL Standard: domains (with IDNA), IPv4 and IPv6
// addresses, opaque hosts; and whether one domain lies within another.

#include "platform/url_host.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/url.h"
#include "platform/url_text.h"

namespace lumacast {
namespace {

using namespace url_text;

// The IPv4 number parser: nullopt on failure; values past 2^32 saturate, which
// every caller rejects anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part, as in "1..2", fails. A bare "0x" is left empty after its prefix, reads no
  // digits and yields 0.
  if (s.empty()) {
    return std::nullopt;
  }
  unsigned radix = 10;
  // A leading "0x" or "0X" selects hex and any other leading zero selects octal, so "010" is 8 and
  // "0x10" is 16. A lone "0" stays decimal.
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
    // In octal, "8" and "9" fail the radix test and reject the part.
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Capping at 2^40 keeps value * 16 + 15 far below 2^64, so a long digit string cannot wrap
    // around into a small, valid number.
    if (value > (std::uint64_t{1} << 40)) {
      value = std::uint64_t{1} << 40;
    }
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  // One trailing dot is ignored, so "1.2.3." is judged by "3". A lone "." is no number.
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
  // A last label of decimal digits counts even when it is too big for IPv4. So "a.99999999999"
  // goes to parse_ipv4 and fails there, instead of staying a domain.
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
    // This check comes before parsing, so a fifth part fails even when it is a valid number.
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
  // The last part fills the bytes the others leave. With count parts it must be below
  // 2^(8*(5-count)), for example 2^24 for two parts.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) {
    return std::nullopt;
  }
  std::uint64_t address = numbers[count - 1];
  // Part i lands in byte 3-i, counting from the low end. "0x7f.1" gives (127 << 24) + 1, which is
  // 127.0.0.1.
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
  // Positions past the end read as kEof, so lookahead such as at(p + 1) never indexes out of
  // range.
  auto at = [&](std::size_t i) { return i < in.size() ? byte(in[i]) : kEof; };
  // A leading colon must begin "::". Then compress is 1, the index where the pieces after it
  // start.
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
      // "::" uses up one piece slot, so it always stands for at least one zero piece.
      // "1:2:3:4:5:6:7::8" reaches piece 8 before its last piece and fails.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // A piece takes at most four hex digits. A fifth digit stays at p and fails the ':' or end
    // test below.
    while (length < 4 && at(p) != kEof && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0 || piece > 6) {
        return std::nullopt;
      }
      // This rewinds over the digits just read, since they were the first dotted-decimal number,
      // and reparses them in decimal. piece > 6 fails because the four numbers need two pieces.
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
          // v starts at -1 to mean "no digit yet". A digit after a leading zero fails, so "01" is
          // refused.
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
      // A trailing single colon, as in "1:", fails.
      if (at(p) == kEof) {
        return std::nullopt;
      }
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // The pieces after compress move to the end, last first. For "::1", compress is 1 and piece is
  // 2, so one swap moves address[1] to address[7] and leaves zeros between.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::", all eight pieces must be given.
    return std::nullopt;
  }
  return address;
}

void serialize_ipv6(const Ipv6& address, std::string& out) {
  // The first longest run of two or more zero pieces is compressed.
  std::size_t best = 8, best_len = 1;
  // best_len starts at 1, so only runs of two or more are compressed. The strict > keeps the first
  // of several equally long runs.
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
    // The previous piece already wrote its ':', so one more makes "::". A run at index 0 needs
    // both colons. Skipping the run with no trailing colon yields "1::2" and "1::".
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    // This writes lowercase hex without leading zeros. A 16-bit value needs at most four of buf's
    // eight bytes.
    auto res = std::to_chars(buf, buf + sizeof buf, address[i], 16);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
    if (i != 7) {
      out += ':';
    }
  }
}

const UIDNA* uts46() {
  // One converter for the process: ICU hands out an unmodifiable instance,
  // which every thread may use at once.
  static const UIDNA* converter = [] {
    UErrorCode error = U_ZERO_ERROR;
    // The function-local static is built once, on the first call. unicode_to_ascii refuses the
    // host if it is null.
    return uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                               UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                           &error);
  }();
  return converter;
}

// UTS 46 ToASCII of a domain with non-ASCII code points or Punycode labels,
// with the URL Standard's options: CheckHyphens and VerifyDnsLength off, so the
// errors they raise are not failures here.
bool unicode_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = uts46();
  // The size cap keeps domain.size() * 4 + 64 and the int32_t casts below from overflowing.
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return false;
  }
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // The first guess allows four output bytes per input byte, plus slack. ICU reports the needed
  // length when that is too short.
  std::string result(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode error = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               result.data(), static_cast<int32_t>(result.size()), &info, &error);
    // Only the first attempt resizes, to the reported length plus one. A second overflow falls
    // through to U_FAILURE and fails.
    if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      result.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // Any IDNA error outside kIgnored fails the host.
    if (U_FAILURE(error) || (info.errors & ~kIgnored) != 0) {
      return false;
    }
    out.append(result.data(), static_cast<std::size_t>(length));
    return true;
  }
  return false;
}

// An ASCII domain skips IDNA only when no label is Punycode: an "xn--" label
// must decode to a valid label, which only the full processing checks.
bool has_ace_label(std::string_view domain) {
  // The condition start <= size also visits the empty label after a trailing dot. dot is clamped
  // to size, so the last label ends at the string's end and start then passes size.
  for (std::size_t start = 0; start <= domain.size();) {
    const std::size_t dot = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, dot - start);
    if (label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-') {
      return true;
    }
    start = dot + 1;
  }
  return false;
}

}  // namespace

namespace url_host {

bool parse_host(std::string_view in, bool not_special, std::string& out) {
  // A bracketed host can only be IPv6. A lone "[", or a host with no closing "]", fails.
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
  // Opaque hosts skip decoding, IDNA and lowercasing. A forbidden byte fails; everything else is
  // copied, with C0 controls and non-ASCII bytes percent-encoded.
  if (not_special) {
    for (char c : in) {
      if (kForbiddenHost.has(c)) {
        return false;
      }
    }
    append_encoded(out, in, kC0ControlSet);
    return true;
  }
  // out may already hold text, so every step below works on out from begin onward.
  std::size_t begin = out.size();
  unsigned classes = 0;
  for (char c : in) {
    // One pass records which byte classes occur. The decode, lowercase and forbidden steps then
    // run only when needed.
    classes |= kHostClass[byte(c)];
  }
  std::string decoded;
  std::string_view name = in;
  // ascii stays true when no decoding happens, because any byte >= 0x80 would have set
  // kNeedsDecoding.
  bool ascii = true;
  if ((classes & kNeedsDecoding) != 0) {
    decoded = percent_decode_bytes(in);
    name = decoded;
    classes = 0;
    for (char c : decoded) {
      classes |= kHostClass[byte(c)];
      ascii = ascii && byte(c) < 0x80;
    }
  }
  // Pure ASCII with no "xn--" label is copied as it is. Anything else goes through ToASCII, and
  // the classes are recomputed from its output.
  if (ascii && !has_ace_label(name)) {
    out.append(name.data(), name.size());
  } else {
    if (!unicode_to_ascii(name, out)) {
      return false;
    }
    classes = 0;
    for (std::size_t i = begin; i < out.size(); ++i) {
      classes |= kHostClass[byte(out[i])];
    }
  }
  if ((classes & kUpper) != 0) {
    for (std::size_t i = begin; i < out.size(); ++i) {
      out[i] = to_lower(out[i]);
    }
  }
  std::string_view domain(out.data() + begin, out.size() - begin);
  // '%' is in kForbidden, so a '%' that survives decoding fails the host: "a%25" decodes to "a%".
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

}  // namespace url_host

bool ip_parse(std::string_view text) {
  if (text.find_first_of("[]%") != std::string_view::npos) {
    return false;
  }
  // Text with a colon is judged by the IPv6 parser alone. Anything else must be strict dotted
  // decimal.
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

bool domain_matches(std::string_view a, std::string_view b) {
  // Leading dots of a are dropped, so ".example.com" compares as "example.com". b is used as
  // given.
  a.remove_prefix(std::min(a.find_first_not_of('.'), a.size()));
  if (a.empty() || b.empty() || a.size() < b.size()) {
    return false;
  }
  const std::size_t start = a.size() - b.size();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (to_lower(a[start + i]) != to_lower(b[i])) {
      return false;
    }
  }
  return start == 0 || a[start - 1] == '.';
}

}  // namespace lumacast
