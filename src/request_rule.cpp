#include "request_rule.h"

#include "platform/url.h"

namespace lumacast {

Status on_web_resource_requested(const std::optional<ConfigSnapshot>& snapshot,
                                 std::string_view uri, RequestHeaders& headers) {
  // Whatever the page or an earlier redirect hop put there goes first.
  headers.remove(kAccessHeaderName);
  if (!snapshot) {
    return {};
  }
  const auto url = url_parse(uri);
  if (!url || !is_known_url(snapshot->config, *url)) {
    return {};
  }
  return headers.set(kAccessHeaderName, snapshot->hash);
}
}  // namespace lumacast
