#include "platform/curl_global.h"

#include <curl/curl.h>

namespace lumacast {

Status curl_global_ready() {
  // Never cleaned up: clients may still be in use on other threads at exit.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return message(curl_easy_strerror(code));
  }
  return {};
}

}  // namespace lumacast
