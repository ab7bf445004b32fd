#include "platform/assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace lumacast {

const Asset* asset_find(AssetTable table, std::string_view path) {
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const Asset& asset) { return asset.path == path; });
  return it == table.end() ? nullptr : &*it;
}

const Asset* asset_find(std::string_view path) {
  return asset_find(embedded_assets(), path);
}

std::optional<std::string> asset_read(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  // The output buffer is exactly `size` long, so data that would decode to more
  // fails here instead of being cut short.
  auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return std::nullopt;
  }
  return out;
}

std::size_t assets_compressed_size(AssetTable table) {
  std::size_t total = 0;
  for (const auto& asset : table) {
    total += asset.brotli.size();
  }
  return total;
}

}  // namespace lumacast
