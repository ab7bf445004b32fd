/*
 * Tests host normalisation and everything derived from one host. normalize_host lowercases and
 * validates a DNS name; service_url and from_host build https origins from it, and
 * from_host_with_defaults first parses a JSON defaults text. The origin predicates are checked on
 * URLs from url_parse, and the sign-in URLs on a configuration made by from_host.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <string>

namespace lumacast {
namespace {

// Every refused host gets this one message, whatever the reason.
constexpr const char* kHostMessage = "host must be a domain name without a protocol, port or path";

std::string label(std::size_t n, char c = 'a') {
  return std::string(n, c);
}

// A host of `n` bytes made of 63-byte labels and a shorter last one.
std::string host_of_length(std::size_t n) {
  std::string host;
  // Each pass adds 64 bytes, 63 letters and a dot: for 239 it runs three times and leaves a
  // 47-byte last label, 192 + 47 = 239.
  while (n > 64) {
    host += label(63) + ".";
    n -= 64;
  }
  return host + label(n);
}

TEST(NormalizeHost, AcceptsPlainDnsNames) {
  // A trailing dot is removed and letters are lowercased; a 63-byte label and a 239-byte name are
  // the largest accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"Alpha.BETA.", "alpha.beta"},
      {"intranet", "intranet"},
      {"al--pha.beta", "al--pha.beta"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {label(63) + ".beta", label(63) + ".beta"},
      {host_of_length(239), host_of_length(239)},
      {host_of_length(239) + ".", host_of_length(239)},
      {"1.2.3", "1.2.3"},  // not four parts: not an address here
  };
  for (const auto& [in, out] : cases) {
    auto got = normalize_host(in);
    ASSERT_TRUE(got.ok()) << in << ": " << got.error();
    EXPECT_EQ(*got, out);
  }
}

TEST(NormalizeHost, RefusesEverythingElseWithOneMessage) {
  // Covers empty labels, edge hyphens, underscores, a 64-byte label, 240 bytes, address literals,
  // scheme, port, path, user info, spaces and non-ASCII letters.
  const std::string cases[] = {
      "",
      ".",
      "alpha.beta..",
      ".alpha.beta",
      "alpha..beta",
      "10.0.0.1",
      "::1",
      "-alpha.beta",
      "alpha-.beta",
      "al_pha.beta",
      label(64) + ".beta",
      host_of_length(240),
      "https://alpha.beta",
      "alpha.beta:443",
      "alpha.beta/x",
      "user@alpha.beta",
      "al pha.beta",
      "bücher.example",
      "ALPHA.béta",
      "[::1]",
  };
  for (const auto& in : cases) {
    auto got = normalize_host(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error(), kHostMessage) << in;
  }
}

TEST(ServiceUrl, PrefixRules) {
  EXPECT_EQ(service_url("alpha.beta", "")->href(), "https://alpha.beta/");
  // The prefix is lowercased and joined with a dot; an empty prefix gives the bare host.
  EXPECT_EQ(service_url("alpha.beta", "Storage")->href(), "https://storage.alpha.beta/");
  EXPECT_EQ(service_url("alpha.beta", "api-calendar")->href(), "https://api-calendar.alpha.beta/");
  // A dot anywhere in the prefix gets its own message; other bad characters reach the host check
  // and get its message.
  EXPECT_EQ(service_url("alpha.beta", "a.b").error(), "Invalid service prefix");
  EXPECT_EQ(service_url("alpha.beta", "ab.").error(), "Invalid service prefix");
  EXPECT_EQ(service_url("alpha.beta", "a_b").error(), kHostMessage);
  // "1.2.3" passes normalize_host, yet service_url refuses it with a different message.
  EXPECT_EQ(service_url("1.2.3", "webinar").error(), "Invalid service domain");
}

TEST(FromHost, DerivesEveryAddress) {
  auto config = from_host("Org.EXAMPLE.");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->host, "org.example");
  EXPECT_EQ(config->webinar_url.href(), "https://webinar.org.example/");
  EXPECT_EQ(config->keycloak_url.href(), "https://keycloak.org.example/");
  EXPECT_EQ(config->sso_url.href(), "https://ssopwa.org.example/");
  EXPECT_EQ(config->realm, "master");
  EXPECT_EQ(config->client_id, "ssopwa");
  EXPECT_EQ(config->webinar_api_path, "/call/api/");
  ASSERT_EQ(config->auth_origins.size(), 2u);
  // Sign-in origins are keycloak, then sso, in that order.
  EXPECT_EQ(config->auth_origins[0], config->keycloak_url);
  EXPECT_EQ(config->auth_origins[1], config->sso_url);
  // Service origins keep a fixed order: the bare host first, then the 13 default subdomains, 14
  // entries in all.
  const char* subs[] = {"",          "livekit.",   "notification.", "pwa.",
                        "contacts.", "messenger.", "mail.",         "storage.",
                        "todo.",     "calendar.",  "api-calendar.", "pwa-storage.",
                        "settings.", "helpdesk."};
  ASSERT_EQ(config->service_origins.size(), std::size(subs));
  for (std::size_t i = 0; i < std::size(subs); ++i) {
    EXPECT_EQ(config->service_origins[i].href(),
              std::string("https://") + subs[i] + "org.example/");
  }
}

TEST(FromHost, FailuresInStepOrder) {
  // "1.2.3" is a valid host, so its failure comes from URL building; "a:b" stops at the host check
  // first.
  EXPECT_EQ(from_host("1.2.3").error(), "Invalid service domain");
  EXPECT_EQ(from_host("a:b").error(), kHostMessage);
  // Punycode that does not decode to a valid label passes the host check but
  // no URL can be made with it.
  for (const char* host : {"xn--a.example", "org.xn--zz", "xn--1ug.example"}) {
    EXPECT_EQ(from_host(host).error(), "Invalid service domain") << host;
  }
  EXPECT_EQ(from_host("xn--bcher-kva.example")->host, "xn--bcher-kva.example");
}

TEST(FromHost, ChecksTheDefaults) {
  const auto with = [](const std::string& realm, const std::string& client, const std::string& path,
                       const std::string& subs) {
    // Values are inserted as raw JSON, so a case can pass a number or a malformed path where a
    // string belongs.
    return R"({"keycloakRealm":)" + realm + R"(,"keycloakClientId":)" + client +
           R"(,"webinarApiPath":)" + path + R"(,"serviceSubdomains":)" + subs + "}";
  };
  struct Case {
    std::string defaults;
    std::string error;  // empty: accepted
  };
  // Realm, client and path problems share one message; unknown or duplicate fields and wrong types
  // fail in parsing with the "Invalid desktop.config.json: " prefix.
  const Case cases[] = {
      {with(R"("master")", R"("ssopwa")", R"("/call/api/")", R"(["a"])"), ""},
      {R"(["r","c","/p/",[]])", ""},
      {with(R"("ma ster")", R"("ssopwa")", R"("/call/api/")", "[]"),
       "Check the Keycloak and SSO settings"},
      {with(R"("")", R"("ssopwa")", R"("/call/api/")", "[]"),
       "Check the Keycloak and SSO settings"},
      {with(R"("r")", R"("")", R"("/call/api/")", "[]"), "Check the Keycloak and SSO settings"},
      {with(R"("r")", R"("c")", R"("call/")", "[]"), "Check the Keycloak and SSO settings"},
      {with(R"("r")", R"("c")", R"("//call/")", "[]"), "Check the Keycloak and SSO settings"},
      {with(R"("r")", R"("c")", R"("/call")", "[]"), "Check the Keycloak and SSO settings"},
      {with(R"("r")", R"("c")", R"("/c?a/")", "[]"), "Check the Keycloak and SSO settings"},
      {with(R"("r")", R"("c")", R"("/c\\a/")", "[]"), "Check the Keycloak and SSO settings"},
      {with(R"("r")", R"("c")", R"("/")", "[]"), ""},
      {with(R"("r")", R"("c")", R"("/p/")", R"(["a.b"])"), "Invalid service prefix"},
      {with(R"("r")", R"("c")", R"("/p/")", R"(["a_b"])"), kHostMessage},
      {R"({"keycloakRealm":"r","keycloakClientId":"c","webinarApiPath":"/p/","serviceSubdomains":[],"extra":1})",
       "Invalid desktop.config.json: unknown field `extra`, expected one of `keycloakRealm`, "
       "`keycloakClientId`, `webinarApiPath`, `serviceSubdomains`"},
      {R"({"keycloakRealm":"r","keycloakRealm":"r","keycloakClientId":"c","webinarApiPath":"/p/","serviceSubdomains":[]})",
       "Invalid desktop.config.json: duplicate field `keycloakRealm`"},
      {with("1", R"("c")", R"("/p/")", "[]"),
       "Invalid desktop.config.json: invalid type: number, expected a string"},
  };
  for (const auto& c : cases) {
    auto config = from_host_with_defaults("org.example", c.defaults);
    if (c.error.empty()) {
      EXPECT_TRUE(config.ok()) << c.defaults << ": " << config.error();
    } else {
      ASSERT_FALSE(config.ok()) << c.defaults;
      EXPECT_EQ(config.error(), c.error) << c.defaults;
    }
  }
  auto bad = from_host_with_defaults("org.example", "{");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("Invalid desktop.config.json: ")) << bad.error();
  EXPECT_NE(bad.error().find("line 1"), std::string::npos) << bad.error();
}

TEST(CompiledDefaults, AreTheDocumentedText) {
  // Pins the length, so any edit to the compiled defaults text fails here until this is updated.
  EXPECT_EQ(kDefaultsJson.size(), 288u);
  auto defaults = parse_defaults(kDefaultsJson);
  ASSERT_TRUE(defaults.ok());
  // These 13 plus the bare host make the 14 service origins checked in FromHost.
  EXPECT_EQ(defaults->service_subdomains.size(), 13u);
}

TEST(OriginTests, KnownAndNavigationOrigins) {
  const auto config = from_host("org.example").value();
  struct Case {
    const char* url;
    bool known;
    bool navigation;
  };
  // Known means any derived https origin on the default port; navigation only allows webinar,
  // keycloak and sso. User info, another scheme or port, a trailing dot, a foreign suffix and blob
  // URLs are all refused.
  const Case cases[] = {
      {"https://webinar.org.example/call/?x=1#f", true, true},
      {"https://keycloak.org.example/any/path?x=1", true, true},
      {"https://ssopwa.org.example/", true, true},
      {"https://org.example/any/path", true, false},
      {"https://livekit.org.example/", true, false},
      {"https://storage.org.example:443/x", true, false},
      {"https://WEBINAR.ORG.EXAMPLE./", false, false},  // a trailing dot is another host
      {"https://org.example:8443/", false, false},
      {"http://webinar.org.example/", false, false},
      {"wss://webinar.org.example/", false, false},
      {"https://user@webinar.org.example/", false, false},
      {"https://:pw@webinar.org.example/", false, false},
      {"https://other.org.example/", false, false},
      {"https://webinar.org.example.evil/", false, false},
      {"blob:https://webinar.org.example/123", false, false},
      {"about:blank", false, false},
      {"data:text/html,x", false, false},
  };
  for (const auto& c : cases) {
    auto url = url_parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(is_known_url(config, *url), c.known) << c.url;
    EXPECT_EQ(is_webinar_or_sign_in_url(config, *url), c.navigation) << c.url;
  }
}

TEST(OriginTests, SameOrigin) {
  const auto u = [](const char* s) { return url_parse(s).value(); };
  // An explicit 443 equals the default https port.
  EXPECT_TRUE(same_origin(u("https://a.example/x"), u("https://a.example:443/y?z")));
  EXPECT_FALSE(same_origin(u("https://a.example/"), u("http://a.example/")));
  EXPECT_FALSE(same_origin(u("https://a.example/"), u("https://a.example:444/")));
  // Opaque origins never match, not even identical text.
  EXPECT_FALSE(same_origin(u("data:text/plain,x"), u("data:text/plain,x")));  // opaque
  // A blob URL is compared by the origin of the URL it wraps.
  EXPECT_TRUE(same_origin(u("blob:https://a.example/1"), u("https://a.example/")));
}

TEST(SignInUrls, AreBuiltFromTheConfiguration) {
  const auto config = from_host("Org.Example").value();
  // The webinar origin plus the API path plus auth/.
  EXPECT_EQ(webinar_auth_url(config).href(), "https://webinar.org.example/call/api/auth/");
  // Realm, client id and the sso origin fill the query; redirect_uri and state are
  // percent-encoded.
  EXPECT_EQ(keycloak_authorization_url(config).href(),
            "https://keycloak.org.example/realms/master/protocol/openid-connect/auth"
            "?client_id=ssopwa&response_type=code&scope=openid"
            "&redirect_uri=https%3A%2F%2Fssopwa.org.example%2Flogin_keycloak%2F"
            "&state=https%3A%2F%2Fwebinar.org.example");
}

}  // namespace
}  // namespace lumacast
