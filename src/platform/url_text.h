#pragma once
// Bytes and text as the URL parser sees them: code point classes, the
// percent-encode sets, and UTF-8 checks. Shared by the parser and the host
// parser only.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lumacast::url_text {

// The end of the input, where a state looks at the next code point.
inline constexpr int kEof = -1;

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

inline bool any_lane(Block mask) {
  std::uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

inline Block load_block(const char* p) {
  Block b;
  std::memcpy(&b, p, sizeof b);
  return b;
}

// The first byte of [p, end) that is in `set`, or end.
inline const char* find_in_set(const char* p, const char* end, const ByteSet& set) {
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

inline constexpr ByteSet kC0ControlSet = c0_control_set();
inline constexpr ByteSet kFragmentSet = with(kC0ControlSet, " \"<>`");
inline constexpr ByteSet kQuerySet = with(kC0ControlSet, " \"#<>");
inline constexpr ByteSet kSpecialQuerySet = with(kQuerySet, "'");
inline constexpr ByteSet kPathSet = with(kQuerySet, "?^`{}");
inline constexpr ByteSet kUserinfoSet = with(kPathSet, "/:;=@[\\]|");
inline constexpr ByteSet kComponentSet = with(kUserinfoSet, "$%&+,");
inline constexpr ByteSet kFormSet = with(kComponentSet, "!'()~");

constexpr ByteSet forbidden_host_set() {
  ByteSet s = with(ByteSet{}, " #/:<>?@[\\]^|\t\n\r");
  s.bits[0] = true;
  return s;
}
inline constexpr ByteSet kForbiddenHost = forbidden_host_set();
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// Byte classes of a special URL's host text.
inline constexpr unsigned kNeedsDecoding = 1;  // "%" or non-ASCII
inline constexpr unsigned kUpper = 2;
inline constexpr unsigned kForbidden = 4;  // a forbidden domain code point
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
inline constexpr std::array<unsigned char, 256> kHostClass = host_classes();

// Bytes that end an authority or a path segment, for special and other URLs.
inline constexpr ByteSet kSpecialSegmentEnd = with(ByteSet{}, "/\\?#");
inline constexpr ByteSet kSegmentEnd = with(ByteSet{}, "/?#");

inline const char* find_segment_end(const char* p, const char* end, bool special) {
  const ByteSet& set = special ? kSpecialSegmentEnd : kSegmentEnd;
  while (p < end && !set.has(*p)) {
    ++p;
  }
  return p;
}

inline void append_encoded(std::string& out, std::string_view text, const ByteSet& set) {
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
inline int utf8_step(std::string_view s, std::size_t i) {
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

inline bool valid_utf8(std::string_view s) {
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
inline std::string sanitize_utf8(std::string_view s) {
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

inline std::string percent_decode_bytes(std::string_view text) {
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

}  // namespace lumacast::url_text
