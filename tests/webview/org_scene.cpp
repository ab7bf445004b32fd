/*
 * Implements the helpers of the fake organisation: its settings come once from environment
 * variables, control requests are JSON posts made with libcurl, and its request log is read as one
 * JSON object per line. A test takes last_seq() before acting and passes it to log_since()
 * afterwards to see only the requests made in between. main sets up googletest and libcurl's
 * globals, then builds the single Scene on its own stack and publishes it through the global
 * pointer before any test runs.
 */
#include "webview/org_scene.h"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>

namespace lumacast::gtk {

using nlohmann::json;

namespace {

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA;
// returning the full byte count tells curl the chunk was taken.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

const Org& org() {
  // Built on the first call only; an unset variable becomes "", and an empty host makes
  // WebviewTest::SetUp skip the test.
  static const Org value = [] {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    return Org{env("LUMACAST_E2E_HOST"), env("LUMACAST_E2E_FOREIGN"), env("LUMACAST_E2E_HASH"),
               env("LUMACAST_E2E_LOG")};
  }();
  return value;
}

std::string webinar_origin() {
  return "https://webinar." + org().host;
}

json control(const std::string& endpoint, const json& body) {
  CURL* curl = curl_easy_init();
  const std::string url = "http://control." + org().host + endpoint;
  const std::string text = body.dump();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // A failed request is a non-fatal expectation, so the caller carries on with whatever answer was
  // collected.
  EXPECT_EQ(code, CURLE_OK) << endpoint;
  // With exceptions turned off, an empty or malformed answer yields a discarded JSON value instead
  // of throwing.
  return json::parse(answer, nullptr, false);
}

void serve_page(const std::string& host, const std::string& path, const std::string& html) {
  control("/rules",
          {{"host", host}, {"path", path}, {"body", html}, {"content_type", "text/html"}});
}

std::vector<json> read_log() {
  std::vector<json> entries;
  std::ifstream in(org().log);
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) {
      // No newline yet: the server is still writing this entry.
      break;
    }
    if (!line.empty()) {
      entries.push_back(json::parse(line));
    }
  }
  return entries;
}

std::int64_t last_seq() {
  auto entries = read_log();
  // 0 when the log is empty or missing, so log_since(0) then returns every entry whose seq is
  // above 0.
  return entries.empty() ? 0 : entries.back().at("seq").get<std::int64_t>();
}

std::vector<json> log_since(std::int64_t seq) {
  std::vector<json> out;
  for (auto& entry : read_log()) {
    if (entry.at("seq").get<std::int64_t>() > seq) {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::string access_header_of(const json& entry) {
  std::string out;
  const auto& headers = entry.at("headers");
  if (auto it = headers.find("velbit-hash"); it != headers.end()) {
    for (const auto& value : *it) {
      // Several values are joined with commas, e.g. ["a", "b"] gives "a,b".
      out += (out.empty() ? "" : ",") + value.get<std::string>();
    }
  }
  return out;
}

std::string url_encode(const std::string& text) {
  // No reserved characters are let through and UTF-8 is not allowed, so every byte outside the
  // unreserved set is percent-escaped, e.g. a space becomes %20.
  char* encoded = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out(encoded);
  g_free(encoded);
  return out;
}

Scene* scene = nullptr;

}  // namespace lumacast::gtk

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  lumacast::gtk::Scene scene;
  // Set before RUN_ALL_TESTS so every fixture sees it; the Scene lives until main returns.
  lumacast::gtk::scene = &scene;
  return RUN_ALL_TESTS();
}
