/*
 * Picks how web content is painted before the web processes start, based only on environment
 * variables and the DRM device directory. A user-set engine switch always wins and is left
 * untouched. Otherwise Mesa's software-GL settings, or the lack of any render node this user can
 * open, select CPU painting. apply_painting_path then sets the engine switch so child processes
 * inherit the choice.
 */
#include "platform/painting.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace lumacast {
namespace {

// Mesa reads these as booleans: 1, true, yes, y (any case).
bool truthy(const std::optional<std::string>& value) {
  if (!value) {
    return false;
  }
  std::string text = *value;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Compared after lower-casing, so "YES" and "True" count while "on" or "2" do not; an unset
  // variable is false.
  return text == "1" || text == "true" || text == "yes" || text == "y";
}

bool software_gallium(const std::optional<std::string>& driver) {
  constexpr std::array<std::string_view, 3> kSoftware = {"llvmpipe", "softpipe", "swrast"};
  // Only the three named Mesa software drivers count; an unset or other GALLIUM_DRIVER value falls
  // through to the render-node check.
  return driver && std::find(kSoftware.begin(), kSoftware.end(), *driver) != kSoftware.end();
}

// A render node this user may open: without one Mesa can only render in software.
bool usable_render_node(const std::filesystem::path& dri_dir) {
  std::error_code error;
  std::filesystem::directory_iterator it(dri_dir, error);
  // An unreadable or missing directory counts as having no render node, which leads to CPU
  // painting.
  if (error) {
    return false;
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // Needs a "renderD"-prefixed entry that is both readable and writable by this process; a node
    // present but without access does not count.
    if (name.rfind("renderD", 0) == 0 && ::access(entry.path().c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

PaintingProbe process_probe() {
  PaintingProbe probe;
  probe.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  return probe;
}

}  // namespace

PaintingPath choose_painting_path(const PaintingProbe& probe) {
  // Any value, even "0" or an empty string, counts as the user's choice and stops every other
  // check.
  if (probe.env(kCpuPaintingVariable)) {
    return PaintingPath::user_choice;
  }
  if (truthy(probe.env("LIBGL_ALWAYS_SOFTWARE")) || software_gallium(probe.env("GALLIUM_DRIVER"))) {
    return PaintingPath::cpu;
  }
  return usable_render_node(probe.dri_dir) ? PaintingPath::engine_default : PaintingPath::cpu;
}

PaintingPath apply_painting_path() {
  const PaintingPath path = choose_painting_path(process_probe());
  if (path == PaintingPath::cpu) {
    // The web processes inherit it.
    ::setenv(kCpuPaintingVariable, "1", 0);
  }
  return path;
}

const char* painting_path_name(PaintingPath path) {
  switch (path) {
    case PaintingPath::engine_default:
      return "the engine's default (GPU)";
    case PaintingPath::cpu:
      return "CPU (software GL only)";
    case PaintingPath::user_choice:
      return "the user's own setting";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

bool cpu_painting_in_effect(const PaintingProbe& probe) {
  // As the engine reads it: set, and not "0" (an empty value counts as set).
  const auto value = probe.env(kCpuPaintingVariable);
  return value && *value != "0";
}

bool cpu_painting_in_effect() {
  return cpu_painting_in_effect(process_probe());
}

}  // namespace lumacast
