#pragma once
// libcurl's process-wide set-up, done once for every client of the process:
// the account services' client and the updater's.

#include "platform/result.h"

namespace lumacast {

// Sets libcurl up on the first call; every call answers how that went.
Status curl_global_ready();

}  // namespace lumacast
