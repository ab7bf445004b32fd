#pragma once
// The access-header rule for one request of a remote web view, on its own: the
// web-process extension runs it in every web process, with nothing else of the
// application.

#include <optional>
#include <string_view>

#include "config.h"
#include "platform/result.h"

namespace lumacast {

inline constexpr std::string_view kAccessHeaderName = "velbit-hash";

// The headers of one request on its way out.
class RequestHeaders {
 public:
  virtual ~RequestHeaders() = default;
  virtual void remove(std::string_view name) = 0;
  virtual Status set(std::string_view name, std::string_view value) = 0;
};

// The rule for one request, under the configuration the caller holds (nothing
// loaded: `snapshot` is empty). Only a failure to set the header is an error.
Status on_web_resource_requested(const std::optional<ConfigSnapshot>& snapshot,
                                 std::string_view uri, RequestHeaders& headers);
}  // namespace lumacast
