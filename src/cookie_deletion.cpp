/*
 * Deletes a list of cookies through a web-view engine's asynchronous calls, issuing each call only
 * from the completion of the one before. At most one deletion is therefore in flight at a time.
 * The Deletion state is moved into each completion callback, which owns it until it starts the
 * next step. The reply is sent once: success when the list is exhausted, or an error at the first
 * failed call.
 */
#include "cookie_deletion.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "platform/webview.h"

namespace lumacast {

namespace {

constexpr const char* kCouldNotDelete = "Could not delete session cookies";

// One pass over the list; each deletion call continues from its answer.
struct Deletion {
  WebviewEngine* engine = nullptr;
  std::vector<Cookie> cookies;
  OneShotSender<Status> reply;
  // index and call form a cursor. call cycles 0, 1, 2 for one cookie, then index moves on.
  std::size_t index = 0;  // cookie
  int call = 0;           // 0..2 within the cookie
};

// ".corp.test" becomes "corp.test". A missing or all-dot domain gives an empty string.
std::string bare_domain(const Cookie& cookie) {
  const std::string domain = cookie.domain.value_or("");
  const auto first = domain.find_first_not_of('.');
  return first == std::string::npos ? std::string() : domain.substr(first);
}

void next_step(std::unique_ptr<Deletion> state, NativeWebview view) {
  if (state->index == state->cookies.size()) {
    state->reply.send(Status{});
    return;
  }
  const Cookie& cookie = state->cookies[state->index];
  const std::string domain = bare_domain(cookie);
  const std::string path = cookie.path.value_or("/");
  const std::string name = cookie.name;
  // The cursor advances before the call is issued. With two cookies, the sixth call leaves index
  // at 2, so its completion finds the list finished and sends success.
  const int call = state->call;
  if (++state->call == 3) {
    state->call = 0;
    ++state->index;
  }
  // The engine is read before state is moved into the callback, after which state is empty.
  WebviewEngine* engine = state->engine;
  auto continue_with = [state = std::move(state)](NativeWebview next_view, Status done) mutable {
    if (!done) {
      state->reply.send(message(kCouldNotDelete));
      return;
    }
    next_step(std::move(state), next_view);
  };
  switch (call) {
    case 0:
      engine->delete_cookies(view, name, "https://" + domain + path, std::move(continue_with));
      break;
    case 1:
      engine->delete_cookies_with_domain_and_path(view, name, domain, path,
                                                  std::move(continue_with));
      break;
    default:
      engine->delete_cookies_with_domain_and_path(view, name, "." + domain, path,
                                                  std::move(continue_with));
      break;
  }
}

}  // namespace

void delete_session_cookies(WebviewEngine* engine, NativeWebview view, std::vector<Cookie> cookies,
                            OneShotSender<Status> reply) {
  // A null engine or view fails at once without touching the engine. An empty cookie list answers
  // success straight away.
  if (!engine || !view) {
    reply.send(message(kCouldNotDelete));
    return;
  }
  auto state = std::make_unique<Deletion>();
  state->engine = engine;
  state->cookies = std::move(cookies);
  state->reply = std::move(reply);
  next_step(std::move(state), view);
}

}  // namespace lumacast
