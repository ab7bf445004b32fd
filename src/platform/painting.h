#pragma once
// How the web processes paint: on the GPU (the engine's default) or on the
// CPU where the only GL there is is a software renderer. Rasterising on the
// GPU through a software GL costs start-up time and memory for shader
// compilation that buys nothing; on a real GPU the engine's default is best.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lumacast {

// The engine's switch; any value a user set is left alone.
inline constexpr char kCpuPaintingVariable[] = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

enum class PaintingPath {
  engine_default,  // a GPU render node is there
  cpu,             // software GL only: paint on the CPU
  user_choice,     // the user set the engine's switch
};

struct PaintingProbe {
  // Reads an environment variable; nothing when it is unset.
  std::function<std::optional<std::string>(const char*)> env;
  // Where the kernel's DRM render nodes appear.
  std::filesystem::path dri_dir = "/dev/dri";
};

// Decides from the environment and the render nodes alone: it starts no GL,
// so it costs a directory read rather than a driver load.
PaintingPath choose_painting_path(const PaintingProbe& probe);

// Chooses for this machine and sets the engine's switch when painting on the
// CPU. Must run before the first web process starts and before other threads
// read the environment.
PaintingPath apply_painting_path();

const char* painting_path_name(PaintingPath path);

// Whether the web processes paint on the CPU: the engine's switch is set, to
// anything but "0", by `apply_painting_path` or by the user.
bool cpu_painting_in_effect(const PaintingProbe& probe);
bool cpu_painting_in_effect();

}  // namespace lumacast
