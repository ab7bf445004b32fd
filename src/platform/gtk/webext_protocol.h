#pragma once
// What the client and its web-process extension tell each other about the
// access-header rule. Both sides include this header, so the message names
// and the GVariant format live in one place.
//
// The rule state: the organisation's host and access hash when an access file
// is loaded, and the ids of the web pages the rule applies to. It reaches a new
// web process as its initialization data, every running one as kStateMessage,
// and a page about to get the rule as kPingMessage, which the page answers
// with kPongMessage once the state is in place.

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/webview.h"

namespace lumacast::webext {

inline constexpr char kStateFormat[] = "(m(ss)at)";
inline constexpr char kStateMessage[] = "Lumacast.AccessRule.State";
inline constexpr char kPingMessage[] = "Lumacast.AccessRule.Ping";
inline constexpr char kPongMessage[] = "Lumacast.AccessRule.Pong";

struct RuleState {
  std::optional<AccessGrant> access;
  std::vector<std::uint64_t> pages;
};

// A new floating reference.
inline GVariant* to_variant(const RuleState& state) {
  GVariant* access = nullptr;
  if (state.access) {
    access = g_variant_new("(ss)", state.access->host.c_str(), state.access->hash.c_str());
  }
  GVariantBuilder pages;
  g_variant_builder_init(&pages, G_VARIANT_TYPE("at"));
  for (std::uint64_t page : state.pages) {
    g_variant_builder_add(&pages, "t", static_cast<guint64>(page));
  }
  return g_variant_new("(@m(ss)@at)", g_variant_new_maybe(G_VARIANT_TYPE("(ss)"), access),
                       g_variant_builder_end(&pages));
}

// Nothing when the value is missing or of another type.
inline std::optional<RuleState> from_variant(GVariant* value) {
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE(kStateFormat))) {
    return std::nullopt;
  }
  RuleState state;
  GVariant* maybe = g_variant_get_child_value(value, 0);
  if (GVariant* access = g_variant_get_maybe(maybe)) {
    const gchar* host = nullptr;
    const gchar* hash = nullptr;
    g_variant_get(access, "(&s&s)", &host, &hash);
    state.access = AccessGrant{host, hash};
    g_variant_unref(access);
  }
  g_variant_unref(maybe);
  GVariant* pages = g_variant_get_child_value(value, 1);
  gsize count = 0;
  const auto* ids =
      static_cast<const guint64*>(g_variant_get_fixed_array(pages, &count, sizeof(guint64)));
  state.pages.assign(ids, ids + count);
  g_variant_unref(pages);
  return state;
}

}  // namespace lumacast::webext
