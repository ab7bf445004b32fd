// The basic URL parser and serialiser of the WHATWG URL Standard (the host
// parser is url_host.cpp, the byte classes and encode sets url_text.h).
//
// The parser writes the serialisation straight into the href as it goes, so a
// parsed URL is one string plus offsets. Components arrive in href order, with
// two exceptions handled in place: a path is edited at its tail (".." removes
// the last segment) and the "/." that keeps "//" paths of host-less URLs from
// reading as an authority is inserted at the end.

#include "platform/url.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "platform/url_host.h"
#include "platform/url_text.h"

namespace lumacast {
namespace {

using namespace url_text;
using url_host::parse_host;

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

}  // namespace lumacast
