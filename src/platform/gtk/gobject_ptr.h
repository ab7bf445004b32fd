#pragma once
// Ownership of GLib objects: one strong reference per wrapper, taken over
// (adopt) or added (ref) explicitly, dropped in the destructor.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace lumacast::gtk {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns; a floating one is sunk.
  static GObjectPtr adopt(T* object) {
    if (object && g_object_is_floating(object)) {
      g_object_ref_sink(object);
    }
    return GObjectPtr(object);
  }
  // Adds a reference of its own.
  static GObjectPtr ref(T* object) {
    if (object) {
      g_object_ref(object);
    }
    return GObjectPtr(object);
  }

  GObjectPtr(const GObjectPtr& other) : GObjectPtr(ref(other.object_)) {}
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  void reset() {
    if (object_) {
      g_object_unref(std::exchange(object_, nullptr));
    }
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// C handles released by a plain function (g_free, g_error_free, g_uri_unref...).
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

template <class T, auto Release>
using CHandle = std::unique_ptr<T, ReleaseWith<Release>>;

using GCharPtr = CHandle<char, g_free>;
using GErrorPtr = CHandle<GError, g_error_free>;

}  // namespace lumacast::gtk
