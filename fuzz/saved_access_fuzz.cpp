// Any bytes as the saved copy or the restart marker: an access file or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "access.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() > lumacast::kMaxSettingsFileBytes) {
    return 0;
  }
  auto document = lumacast::json_parse(bytes);
  if (!document || document->value.is_string()) {
    return 0;  // the older form names a path: not something to open while fuzzing
  }
  (void)lumacast::decode_saved_access(*document);
  return 0;
}
