#pragma once
// The local pages, compiled into the executable Brotli-compressed and
// decompressed when served, and the page-bridge scripts. The tables are
// generated at build time from the ui/ directory and live in the separate
// library `lumacast_assets`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumacast {

struct Asset {
  std::string_view path;                 // lookup key with a leading "/", e.g. "/index.html"
  std::string_view mime;                 // bare media type ("text/html"); text assets are UTF-8
  std::size_t size;                      // decompressed bytes
  std::span<const std::uint8_t> brotli;  // the compressed bytes
};

using AssetTable = std::span<const Asset>;

// Every embedded asset, sorted by path. Defined by the generated source.
AssetTable embedded_assets();

// The application icon (a 128 x 128 PNG, stored as is), or an empty span when
// the build had no icon to embed.
std::span<const std::uint8_t> embedded_app_icon();

// A script the shell injects into pages (ui/bridge/), kept as text in a table
// apart from the assets, so the local scheme never serves it.
struct ScriptAsset {
  std::string_view name;  // file name in ui/bridge, e.g. "object.js"
  std::string_view text;  // followed by a NUL in memory
};

// Every embedded script, sorted by name. Defined by the generated source.
std::span<const ScriptAsset> embedded_scripts();

// Exact, case-sensitive lookup; nullptr for a path that is not in the table.
const Asset* asset_find(AssetTable table, std::string_view path);
const Asset* asset_find(std::string_view path);  // in embedded_assets()

// The decompressed bytes; nullopt when the stored data does not decompress to
// exactly `size` bytes.
std::optional<std::string> asset_read(const Asset& asset);

// Bytes of compressed data over all assets of a table.
std::size_t assets_compressed_size(AssetTable table);

}  // namespace lumacast
