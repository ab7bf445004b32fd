/*
 * Tests the URL parser against the WPT conformance data files and against tables of its own:
 * Punycode labels (also checked with Node's URL when a node binary is configured), invalid UTF-8,
 * component views, origins, query joining, form encoding, percent-decoding and IP literal parsing.
 * Each WPT file goes through run_wpt_cases, which counts passing cases and prints a tally. Known
 * divergences from the data are kept in two tables. Inputs in one are treated as expected
 * failures. Entries in the other must still fail, so a change that makes them pass is flagged.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"

namespace lumacast {
namespace {

using nlohmann::json;

// The directory comes from the LUMACAST_TEST_DATA_DIR build definition. A missing file is reported
// here, and json::parse then throws on the empty stream.
json load(const std::string& name) {
  std::ifstream in(std::string(LUMACAST_TEST_DATA_DIR) + "/wpt-url/" + name);
  EXPECT_TRUE(in.good()) << name;
  return json::parse(in);
}

// An absent component and an empty one both become "", matching the URL API, which reports an
// empty string for a null host.
std::string str(std::optional<std::string_view> v) {
  return v ? std::string(*v) : std::string();
}

// The fields of the standard's URL API, as the conformance data names them.
std::map<std::string, std::string> api_fields(const Url& url) {
  // With no port, "host" equals "hostname" and carries no colon.
  std::string port = url.port() ? std::to_string(*url.port()) : "";
  std::string hostname = str(url.host());
  auto query = url.query();
  auto fragment = url.fragment();
  return {
      {"href", url.href()},
      {"protocol", std::string(url.scheme()) + ":"},
      {"username", std::string(url.username())},
      {"password", std::string(url.password())},
      {"hostname", hostname},
      {"host", port.empty() ? hostname : hostname + ":" + port},
      {"port", port},
      {"pathname", std::string(url.path())},
      {"search", query && !query->empty() ? "?" + std::string(*query) : ""},
      {"hash", fragment && !fragment->empty() ? "#" + std::string(*fragment) : ""},
      {"origin", url_origin(url).serialize()},
  };
}

// Domain-to-ASCII cases that differ: ICU 72 (Debian 12) carries the Unicode 15.0
// IDNA mapping table, and these code points changed status in Unicode 15.1.
const std::map<std::string, std::string> kKnownToAsciiFailures = {
    {"look\u180eout.net", "U+180E: disallowed in 15.0, ignored since 15.1"},
    {"look\u206bout.net", "U+206B: disallowed in 15.0, ignored since 15.1"},
    {"\u04c0.com", "U+04C0: disallowed in 15.0, mapped since 15.1"},
    {"\U0002f868.com", "U+2F868: disallowed in 15.0, mapped to U+36FC since 15.1"},
    {"\u2183.com", "U+2183: disallowed in 15.0, mapped since 15.1"},
    {"\u1e9e.com", "U+1E9E: mapped to \"ss\" in 15.0, to U+00DF since 15.1"},
    {"\u1e9e.foo.com", "U+1E9E: mapped to \"ss\" in 15.0, to U+00DF since 15.1"},
};

// The vendored data predates the rule that an "xn--" label must decode to a
// valid label (the ASCII fast path of domain-to-ASCII is only for hosts without
// one); these inputs are refused now, by Node's URL too.
const std::set<std::string> kRefusedSinceThePunycodeRule = {
    "http://a.b.c.xn--pokxncvks",
    "http://10.0.0.xn--pokxncvks",
    "http://a.b.c.XN--pokxncvks",
    "http://a.b.c.Xn--pokxncvks",
    "http://10.0.0.XN--pokxncvks",
    "http://10.0.0.xN--pokxncvks",
    "file://xn--/p",
    "https://xn--/",
    "xn--a",
    "xn--a.xn--zca",
    "xn--ls8h=",
    "xn--1ug.example",
    "xn--a-yoc",
    "xn--zn7c.com",
    "xn--0.com",
};

// Checks each case object of a WPT data file with `check`, which answers whether
// the case passed, and prints the tally for the build log.
void run_wpt_cases(const char* file, const char* what,
                   const std::function<bool(const json&)>& check) {
  // Entries that are not objects, such as strings in the data, are skipped and not counted.
  int total = 0, passed = 0;
  for (const json& c : load(file)) {
    if (!c.is_object()) {
      continue;
    }
    ++total;
    passed += check(c) ? 1 : 0;
  }
  // The tally is informational; failures come from the EXPECTs inside check.
  std::cout << "WPT " << what << " cases: " << passed << " of " << total << " pass\n";
}

TEST(WptUrl, UrlTestData) {
  run_wpt_cases("urltestdata.json", "URL", [](const json& c) {
    std::string input = c["input"];
    std::optional<Url> base;
    // A base that does not parse fails the case rather than parsing the input without a base.
    if (!c["base"].is_null()) {
      base = url_parse(c["base"].get<std::string>());
      EXPECT_TRUE(base) << "base " << c["base"];
      if (!base) {
        return false;
      }
    }
    auto url = base ? url_parse(input, *base) : url_parse(input);
    std::string fault;
    // Inputs in the refused table count as expected failures whatever the data says.
    if (c.value("failure", false) || kRefusedSinceThePunycodeRule.contains(input)) {
      if (url) {
        fault = "parsed as " + url->href() + ", expected failure";
      }
    } else if (!url) {
      fault = "failed, expected " + c["href"].get<std::string>();
    } else {
      // Only the fields the case lists are compared, and each mismatch is added to fault.
      for (const auto& [name, value] : api_fields(*url)) {
        if (c.contains(name) && c[name] != value) {
          fault += name + "=" + value + " expected " + c[name].get<std::string>() + "; ";
        }
      }
      // Parsing a serialisation gives the same serialisation.
      auto again = url_parse(url->href());
      if (!again || again->href() != url->href()) {
        fault += "href does not parse back to itself";
      }
    }
    EXPECT_TRUE(fault.empty()) << "input " << json(input) << " base " << c["base"] << ": " << fault;
    return fault.empty();
  });
}

TEST(WptUrl, ToAscii) {
  run_wpt_cases("toascii.json", "toascii", [](const json& c) {
    std::string input = c["input"];
    // The host is embedded in an https URL, so a domain-to-ASCII failure shows up as a parse
    // failure and a success as the serialised host.
    auto url = url_parse("https://" + input + "/x");
    std::string fault;
    if (c["output"].is_null() || kRefusedSinceThePunycodeRule.contains(input)) {
      if (url) {
        fault = "host " + str(url->host()) + ", expected failure";
      }
    } else if (!url) {
      fault = "failed";
    } else if (str(url->host()) != c["output"].get<std::string>()) {
      fault = "host " + str(url->host());
    }
    // Listed inputs must still fail; if one passes, the table entry is stale and the test says so.
    auto known = kKnownToAsciiFailures.find(input);
    if (known != kKnownToAsciiFailures.end()) {
      EXPECT_FALSE(fault.empty()) << "now passes, drop it from the known failures: "
                                  << known->second;
    } else {
      EXPECT_TRUE(fault.empty()) << json(input) << ": " << fault;
    }
    return fault.empty();
  });
}

TEST(WptUrl, PercentEncoding) {
  run_wpt_cases("percent-encoding.json", "percent-encoding", [](const json& c) {
    std::string input = c["input"];
    // The input goes into the query of a special URL, whose encoding is checked against the data's
    // utf-8 output.
    auto url = url_parse("https://example.invalid/?" + input);
    std::string expected = c["output"]["utf-8"];
    const bool passed = url && str(url->query()) == expected;
    EXPECT_TRUE(passed) << json(input);
    return passed;
  });
}

// Hosts with Punycode labels: each "xn--" label must decode to a valid label,
// whatever the rest of the host. Node's URL answers the same table.
TEST(UrlParse, PunycodeLabelsMustDecodeToValidLabels) {
  struct Case {
    const char* host;
    const char* expected;  // nullptr: refused
    // Refused since UTS 46 (Unicode 15.1) refuses a label that decodes to
    // ASCII alone; the Ada of Node 20 still accepts it.
    bool newer_than_node = false;
  };
  // A host fails if any of its xn-- labels is invalid. Labels that only contain "xn--" or "--"
  // elsewhere, like "xnx--a" or "ab--c", are ordinary labels and pass. Accepted hosts come back
  // lowercased, and a trailing dot is kept.
  const Case cases[] = {
      {"keycloak.xn--a.example", nullptr},
      {"webinar.XN--A.example", nullptr},
      {"xn--a", nullptr},
      {"xn--", nullptr},
      {"xn---", nullptr},
      {"xn--zz", nullptr},
      {"xn--Zz", nullptr},
      {"xn--ba", nullptr},
      {"xn--ab--c", nullptr},
      {"xn--1ug.example", nullptr},  // a joiner out of context
      {"xn--a-yoc", nullptr},        // decodes to a disallowed code point
      {"xn--a.xn--nxa", nullptr},    // one bad label is enough
      {"xn--nxa.xn--a", nullptr},
      {"ssopwa.xn--ls8h=.example", nullptr},  // "=" is no Punycode digit
      {"xn--te\u0161la.example", nullptr},    // non-ASCII inside the label
      {"xn--abc-", nullptr, true},
      {"a.xn--a-", nullptr, true},
      {"xn--nxa", "xn--nxa"},
      {"xn--zca.example", "xn--zca.example"},
      {"xn--zca.example.", "xn--zca.example."},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"Xn--BCHER-KVA.Example", "xn--bcher-kva.example"},
      {"keycloak.xn--55qx5d.cn", "keycloak.xn--55qx5d.cn"},
      {"xn--ls8h.la", "xn--ls8h.la"},
      {"xn--zca.xn--zca", "xn--zca.xn--zca"},
      {"-x.xn--zca", "-x.xn--zca"},
      {"ab--c.example", "ab--c.example"},
      {"xnx--a.example", "xnx--a.example"},
      {"a-xn--a.example", "a-xn--a.example"},
  };
  std::vector<std::string> hosts;
  for (const Case& c : cases) {
    // hosts keeps the table's order, so index i refers to the same case in both the local check
    // and Node's answers.
    hosts.push_back(json::parse(std::string("\"") + c.host + "\"").get<std::string>());
  }
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    auto url = url_parse("https://" + hosts[i] + "/");
    const std::optional<std::string> ours =
        url ? std::optional<std::string>(str(url->host())) : std::nullopt;
    const std::optional<std::string> want =
        cases[i].expected ? std::optional<std::string>(cases[i].expected) : std::nullopt;
    EXPECT_EQ(ours, want) << cases[i].host;
  }

  const std::string node = LUMACAST_NODE;
  // Without a configured node binary, only the comparison with Node is skipped; the local checks
  // above have already run.
  if (node.empty()) {
    GTEST_SKIP() << "node not found: Node's URL was not asked";
  }
  test::TempDir temp;
  const auto table = temp / "hosts.json";
  std::ofstream(table) << json(hosts).dump();
  const std::string script =
      "const hosts = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));"
      "console.log(JSON.stringify(hosts.map(h => {"
      "  try { return new URL('https://' + h + '/').hostname; } catch { return null; } })));";
  // The node path and the table path are single-quoted for the shell and the script is
  // double-quoted. With -e, process.argv[1] is the table path, and the script prints a JSON array
  // holding each hostname, or null where URL threw.
  const std::string command = "'" + node + "' -e \"" + script + "\" '" + table.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
    output.append(buffer, n);
  }
  // Parsing without exceptions yields a discarded value on bad output, which the ASSERT then
  // reports along with the raw text.
  const json answers = json::parse(output, nullptr, false);
  ASSERT_TRUE(answers.is_array() && answers.size() == hosts.size()) << output;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // Cases refused only under the newer rules are checked locally but skipped for Node.
    if (cases[i].newer_than_node) {
      continue;
    }
    const json want = cases[i].expected ? json(cases[i].expected) : json(nullptr);
    EXPECT_EQ(answers[i], want) << "Node's URL for " << cases[i].host;
  }
}

// Inputs the conformance data leaves out: bytes that are not UTF-8, which a
// caller holding raw bytes can hand over.
TEST(UrlParse, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string input;
    std::optional<std::string> href;
  };
  // Each invalid sequence becomes U+FFFD, written %EF%BF%BD, in the path, query, fragment and
  // opaque path. "\xc0\xaf" yields two replacements and "\xed\xa0\x80" yields three. In the host,
  // a raw invalid byte or a percent-encoded one makes parsing fail.
  const Case cases[] = {
      {"https://h/a\xffz", "https://h/a%EF%BF%BDz"},
      {"https://h/?\xe2\x82", "https://h/?%EF%BF%BD"},
      {"https://h/#\xc0\xaf", "https://h/#%EF%BF%BD%EF%BF%BD"},
      {"sc:\xed\xa0\x80", "sc:%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"https://h\xff/", std::nullopt},
      {"https://h%ff/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = url_parse(c.input);
    EXPECT_EQ(url ? std::optional<std::string>(url->href()) : std::nullopt, c.href) << c.input;
  }
}

TEST(UrlParse, ComponentsAreViewsOfTheSerialisation) {
  struct Case {
    const char* input;
    const char* scheme;
    const char* username;
    const char* password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    bool opaque;
  };
  // These cases check how each component is normalised. Scheme and host are lowercased, the dot
  // segment is resolved, and the default port 443 becomes no port. The IPv4-mapped address is
  // serialised in hex. "?#" gives a present but empty query and fragment. "web+x:/.//p" keeps
  // "//p" as its path with no host. mailto has an opaque path. "C|" becomes "C:" with an empty
  // host.
  const Case cases[] = {
      {"HTTPS://u:p@Example.ORG:8443/a/../b?q=1#f", "https", "u", "p", "example.org", 8443, "/b",
       "q=1", "f", false},
      {"https://example.org:443", "https", "", "", "example.org", std::nullopt, "/", std::nullopt,
       std::nullopt, false},
      {"http://[::ffff:10.0.0.1]/?#", "http", "", "", "[::ffff:a00:1]", std::nullopt, "/", "", "",
       false},
      {"web+x:/.//p?a", "web+x", "", "", std::nullopt, std::nullopt, "//p", "a", std::nullopt,
       false},
      {"mailto:a@b?subject=x", "mailto", "", "", std::nullopt, std::nullopt, "a@b", "subject=x",
       std::nullopt, true},
      {"file:///C|/x", "file", "", "", "", std::nullopt, "/C:/x", std::nullopt, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    auto url = url_parse(c.input);
    ASSERT_TRUE(url) << c.input;
    // url_parts exposes each component separately; its fields are compared one by one against the
    // expected values.
    UrlParts parts = url_parts(*url);
    EXPECT_EQ(parts.scheme, c.scheme) << c.input;
    EXPECT_EQ(parts.username, c.username) << c.input;
    EXPECT_EQ(parts.password, c.password) << c.input;
    EXPECT_EQ(parts.host, c.host) << c.input;
    EXPECT_EQ(parts.port, c.port) << c.input;
    EXPECT_EQ(parts.path, c.path) << c.input;
    EXPECT_EQ(parts.query, c.query) << c.input;
    EXPECT_EQ(parts.fragment, c.fragment) << c.input;
    EXPECT_EQ(url->has_opaque_path(), c.opaque) << c.input;
  }
}

TEST(UrlOrigin, TupleOpaqueAndBlob) {
  // A blob URL takes the origin of the URL inside it only when that URL is https here; blob:ws, a
  // blob without a valid URL, file, data, about and non-special schemes give "null". Default ports
  // and userinfo are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"https://Webinar.Example.org:443/call", "https://webinar.example.org"},
      {"http://example.org:8080/", "http://example.org:8080"},
      {"wss://[::1]:444/", "wss://[::1]:444"},
      {"ftp://u@h/", "ftp://h"},
      {"blob:https://example.org/uuid", "https://example.org"},
      {"blob:ws://example.org/", "null"},
      {"blob:not a url", "null"},
      {"file:///etc/hosts", "null"},
      {"data:text/plain,x", "null"},
      {"about:blank", "null"},
      {"sc://host/", "null"},
  };
  for (const auto& [input, expected] : cases) {
    auto url = url_parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url_origin(*url).serialize(), expected) << input;
  }
}

TEST(UrlOrigin, HasOriginAgreesWithComparingOrigins) {
  const char* inputs[] = {
      "https://example.org/",
      "https://example.org:443/x?y",
      "https://example.org:444/",
      "http://example.org/",
      "https://EXAMPLE.org./",
      "https://u:p@example.org/",
      "wss://example.org/",
      "blob:https://example.org/1",
      "blob:file:///x",
      "file:///x",
      "data:,x",
      "sc://example.org/",
      "https://xn--bcher-kva.de/",
      "https://b\u00fccher.de/",
      "https://0x7f.1/",
      "https://127.0.0.1/",
  };
  std::vector<Url> urls;
  for (const char* input : inputs) {
    auto url = url_parse(input);
    ASSERT_TRUE(url) << input;
    urls.push_back(*url);
  }
  // Every ordered pair is checked, each URL with itself included, so url_has_origin must agree
  // with comparing url_origin values in both directions.
  for (const Url& a : urls) {
    for (const Url& b : urls) {
      UrlOrigin origin = url_origin(b);
      EXPECT_EQ(url_has_origin(a, origin), url_origin(a) == origin)
          << a.href() << " vs " << b.href();
    }
    // An opaque origin equals nothing, not even itself.
    EXPECT_EQ(url_has_origin(a, url_origin(a)), !url_origin(a).opaque) << a.href();
  }
}

// Pairs are form-encoded and appended to any existing query with "&", and the fragment stays at
// the end. An empty "?" query gets no leading "&", and no pairs leave the URL unchanged. The
// joined URL must also parse back to an equal Url.
TEST(UrlJoin, AppendsFormEncodedPairs) {
  struct Case {
    const char* url;
    std::vector<std::pair<std::string, std::string>> pairs;
    const char* href;
  };
  const Case cases[] = {
      {"https://keycloak.h/realms/master/protocol/openid-connect/auth",
       {{"client_id", "ssopwa"}, {"redirect_uri", "https://ssopwa.h/login_keycloak/"}},
       "https://keycloak.h/realms/master/protocol/openid-connect/"
       "auth?client_id=ssopwa&redirect_uri=https%3A%2F%2Fssopwa.h%2Flogin_keycloak%2F"},
      {"https://h/a?x=1#frag", {{"a b", "c&d=e"}}, "https://h/a?x=1&a+b=c%26d%3De#frag"},
      {"https://h/a?", {{"k", "\xc3\xa9*-._~!"}}, "https://h/a?k=%C3%A9*-._%7E%21"},
      {"https://h/", {}, "https://h/"},
  };
  for (const auto& c : cases) {
    auto url = url_parse(c.url);
    ASSERT_TRUE(url) << c.url;
    Url joined = url_join(*url, c.pairs);
    EXPECT_EQ(joined.href(), c.href);
    EXPECT_EQ(url_parse(joined.href()), joined);
  }
}

TEST(UrlText, FormEncodeAndPercentDecode) {
  // Only alphanumerics and "*-._" pass unchanged; a space becomes "+", and every other byte,
  // including "~" and NUL, becomes uppercase %XX.
  const std::pair<std::string, std::string> encode[] = {
      {"azAZ09*-._", "azAZ09*-._"},
      {"a b+c", "a+b%2Bc"},
      {"~!'()/:?#[]@$&=,;%", "%7E%21%27%28%29%2F%3A%3F%23%5B%5D%40%24%26%3D%2C%3B%25"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [in, out] : encode) {
    EXPECT_EQ(form_urlencode(in), out) << in;
  }
  // Only a complete %XX with two hex digits is decoded, and malformed sequences stay as they are.
  // "%%41" becomes "%A", "+" is not turned into a space, and decoded bytes may be NUL or
  // non-ASCII.
  const std::pair<std::string, std::string> decode[] = {
      {"%41%62", "Ab"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"a+b", "a+b"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"%00x", std::string("\0x", 2)},
  };
  for (const auto& [in, out] : decode) {
    EXPECT_EQ(percent_decode(in), out) << in;
  }
}

TEST(IpParse, DottedDecimalAndIpv6Only) {
  // Accepted: four-part dotted decimal with no leading zeros, and IPv6 without brackets or zone,
  // including an IPv4 tail. Refused: short, hex or padded IPv4, a trailing dot, empty text, double
  // "::", nine groups, and an IPv4 tail with a leading zero.
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"::1", true},
      {"::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"::ffff:1.2.3.4", true},
      {"FE80::A", true},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"01.2.3.4", false},
      {"256.1.1.1", false},
      {"1.2.3.4.", false},
      {"0x1.2.3.4", false},
      {"1..2.3", false},
      {"", false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {"1::2::3", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"::1.2.3.04", false},
      {"alpha.beta", false},
      {"12345", false},
      {" 1.2.3.4", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ip_parse(text), expected) << text;
  }
}

}  // namespace
}  // namespace lumacast
