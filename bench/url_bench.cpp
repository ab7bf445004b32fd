// url_parse runs for every request and navigation a web view reports, and the
// origin test right after it; both must stay far below a microsecond.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/url.h"

namespace {

// The 400-character token lengthens the sign-in and live-video URLs so long queries weigh in the
// mean; the mix also covers http, data, blob, about and wss schemes and a non-default port.
std::vector<std::string> request_urls() {
  const std::string token(400, 'x');
  return {
      "https://webinar.example.org/call/api/auth/?_t=1765940000000",
      "https://webinar.example.org/assets/index-5f2c1a9b.js",
      "https://webinar.example.org/assets/fonts/inter-var.woff2",
      "https://webinar.example.org/call/api/rooms/42/participants?limit=50&offset=100&sort=name",
      "https://keycloak.example.org/realms/master/protocol/openid-connect/auth?client_id=ssopwa"
      "&response_type=code&scope=openid&redirect_uri=https%3A%2F%2Fssopwa.example.org%2F"
      "login_keycloak%2F&state=https%3A%2F%2Fwebinar.example.org&nonce=" +
          token,
      "https://keycloak.example.org/resources/4f2kd/login/keycloak/css/login.css",
      "https://ssopwa.example.org/api/image/base64/",
      "https://livekit.example.org/rtc?access_token=" + token + "&auto_subscribe=1",
      "https://example.org/favicon.ico",
      "https://cdn.jsdelivr.example/npm/vue@3.4.21/dist/vue.global.prod.js",
      "https://fonts.gstatic.example/s/inter/v13/"
      "UcCO3FwrK3iLTeHuS_fvQtMwCp50KnMw2boKoduKmMEVuLyfAZ9hiA.woff2",
      "https://www.google-analytics.example/g/collect?v=2&tid=G-XXXX&cid=123.456&en=page_view",
      "http://webinar.example.org/insecure",
      "https://storage.example.org:8443/upload?name=report%20final.pdf",
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk",
      "blob:https://webinar.example.org/6a3c9f9e-2b1d-4c0e-9f59-7d1a2b3c4d5e",
      "about:blank",
      "wss://livekit.example.org/rtc?access_token=abc.def.ghi&protocol=9",
  };
}

// Mean cost of one url_parse over the mix above.
void BM_UrlParse(benchmark::State& state) {
  const auto texts = request_urls();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumacast::url_parse(texts[i]));
    // The comparison wrap avoids a division each iteration; with 18 entries, index 17 is followed
    // by 0.
    i = i + 1 == texts.size() ? 0 : i + 1;
  }
}
BENCHMARK(BM_UrlParse);

// Input that needs the slow paths: relative reference, dot segments, escapes,
// an internationalised host.
void BM_UrlParseRelativeAndIdn(benchmark::State& state) {
  // Every text below is resolved against this base, so each iteration exercises relative
  // resolution rather than an absolute parse.
  const auto base = lumacast::url_parse("https://webinar.example.org/call/room/42/").value();
  // The four inputs cover dot segments with a query and fragment, a scheme-relative reference with
  // a non-ASCII host and a raw space, an upper-case scheme and host with the default port and
  // encoded dot segments, and a query-only reference holding raw multi-byte UTF-8.
  const std::vector<std::string> texts = {
      "../../assets/./app.js?v=1#top", "//b\u00fccher.example/%7Euser/a b",
      "HTTPS://WEBINAR.EXAMPLE.ORG:443/%2e%2E/x", "?q=\xe2\x9c\x93"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumacast::url_parse(texts[i], base));
    i = i + 1 == texts.size() ? 0 : i + 1;
  }
}
BENCHMARK(BM_UrlParseRelativeAndIdn);

// One origin comparison on an already parsed URL.
void BM_UrlHasOrigin(benchmark::State& state) {
  // The reference origin is the webinar host over https; the loop compares it with every URL in
  // the mix, matching or not.
  const auto origin =
      lumacast::url_origin(lumacast::url_parse("https://webinar.example.org/").value());
  std::vector<lumacast::Url> urls;
  for (const auto& text : request_urls()) {
    // Parsing is done once here, so the loop times only the origin comparison.
    urls.push_back(lumacast::url_parse(text).value());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumacast::url_has_origin(urls[i], origin));
    i = i + 1 == urls.size() ? 0 : i + 1;
  }
}
BENCHMARK(BM_UrlHasOrigin);

// The access-header decision in full: parse the request URL, then compare its
// origin with 17 configured origins (stopping at the first match).
void BM_ParseAndMatch17Origins(benchmark::State& state) {
  // Seventeen https origins built from subdomain prefixes; the empty prefix gives the bare
  // example.org origin.
  std::vector<lumacast::UrlOrigin> origins;
  for (const char* prefix :
       {"webinar.", "keycloak.", "ssopwa.", "", "livekit.", "notification.", "pwa.", "contacts.",
        "messenger.", "mail.", "storage.", "todo.", "calendar.", "api-calendar.", "pwa-storage.",
        "settings.", "helpdesk."}) {
    auto url = lumacast::url_parse(std::string("https://") + prefix + "example.org/").value();
    origins.push_back(lumacast::url_origin(url));
  }
  const auto texts = request_urls();
  std::size_t i = 0;
  for (auto _ : state) {
    // Parsing is inside the timed loop; a failed parse leaves known false and skips the scan.
    auto url = lumacast::url_parse(texts[i]);
    bool known = false;
    if (url) {
      // A linear scan that stops at the first match: a webinar URL costs one comparison, while a
      // foreign one costs all 17.
      for (const auto& origin : origins) {
        if (lumacast::url_has_origin(*url, origin)) {
          known = true;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(known);
    i = i + 1 == texts.size() ? 0 : i + 1;
  }
}
BENCHMARK(BM_ParseAndMatch17Origins);

}  // namespace
