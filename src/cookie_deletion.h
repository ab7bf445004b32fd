#pragma once
// Deleting the organisation's cookies from the web views' shared store.

#include <vector>

#include "platform/cookie.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/shell.h"

namespace lumacast {

class WebviewEngine;

// On the main thread, inside the `main` web view: deletes each cookie by name
// and URL, then by name, domain and path, then by name, dotted domain and
// path, in list order, stopping at the first failure. Answers once through
// `reply`: success or "Could not delete session cookies". When nobody waits
// any more the answer is dropped; the deletions still happen.
void delete_session_cookies(WebviewEngine* engine, NativeWebview view, std::vector<Cookie> cookies,
                            OneShotSender<Status> reply);

}  // namespace lumacast
