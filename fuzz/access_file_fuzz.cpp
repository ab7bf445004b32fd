// Any bytes given as an access file: a value or one of the fixed messages, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "access.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto file = lumacast::parse_access_file(bytes);
  if (file.ok()) {
    // The reader sees every byte: nothing may hide behind a NUL.
    if (bytes.find('\0') != std::string_view::npos) {
      std::abort();
    }
    // What was accepted must survive the saved copy's round trip.
    auto document = lumacast::json_parse(file->contents);
    if (!document) {
      std::abort();
    }
    auto written = lumacast::json_write(document->value);
    if (!written || !lumacast::parse_access_file(*written)) {
      std::abort();
    }
  } else if (file.error().empty()) {
    std::abort();
  }
  return 0;
}
