// The access-header rule runs for every request a web view makes: parse the
// request URL, then test its origin against the configured ones.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config.h"

namespace {

// The mix covers requests to the configured host and its subdomains, foreign hosts, plain http, a
// non-default port, and data: and blob: URLs; two entries carry a 600-character query so that long
// input is part of the measured mix.
std::vector<std::string> request_urls() {
  const std::string long_query(600, 'q');
  return {
      "https://webinar.org.example/call/api/auth/?_t=1765940000000",
      "https://webinar.org.example/assets/index-5f2c1a9b.js",
      "https://webinar.org.example/call/api/rooms/42/participants?limit=50&offset=100&sort=name",
      "https://keycloak.org.example/realms/master/protocol/openid-connect/auth?client_id=ssopwa"
      "&response_type=code&scope=openid&redirect_uri=https%3A%2F%2Fssopwa.org.example%2F"
      "login_keycloak%2F&state=https%3A%2F%2Fwebinar.org.example",
      "https://ssopwa.org.example/api/image/base64/",
      "https://livekit.org.example/rtc?access_token=" + long_query,
      "https://helpdesk.org.example/widget.js",
      "https://org.example/favicon.ico",
      "https://cdn.foreign.example/lib/vendor.min.js?v=3.2.1",
      "https://fonts.foreign.example/css2?family=Inter:wght@400;600&display=swap",
      "http://webinar.org.example/insecure",
      "https://storage.org.example:8443/upload?name=" + long_query,
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk",
      "blob:https://webinar.org.example/6a3c9f9e-2b1d-4c0e-9f59-7d1a2b3c4d5e",
  };
}

void BM_IsKnownUrl(benchmark::State& state) {
  // Set-up happens outside the timed loop, so only is_known_url is measured.
  const auto config = lumacast::from_host("org.example").value();
  std::vector<lumacast::Url> urls;
  for (const auto& text : request_urls()) {
    // Each text is parsed once here; the loop then cycles through the parsed URLs.
    urls.push_back(lumacast::url_parse(text).value());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumacast::is_known_url(config, urls[i]));
    // The index wraps with a modulo, so with 14 entries the 15th iteration returns to the first
    // URL.
    i = (i + 1) % urls.size();
  }
}
BENCHMARK(BM_IsKnownUrl);

// What a request costs the header rule in full: parse, then decide.
void BM_ParseAndIsKnownUrl(benchmark::State& state) {
  const auto config = lumacast::from_host("org.example").value();
  const auto texts = request_urls();
  std::size_t i = 0;
  for (auto _ : state) {
    auto url = lumacast::url_parse(texts[i]);
    // A URL that fails to parse ends the && early and counts as unknown without is_known_url being
    // called; parsing is timed here, unlike the benchmark above.
    benchmark::DoNotOptimize(url && lumacast::is_known_url(config, *url));
    i = (i + 1) % texts.size();
  }
}
BENCHMARK(BM_ParseAndIsKnownUrl);

}  // namespace
