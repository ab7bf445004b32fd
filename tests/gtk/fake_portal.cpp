// A stand-in for the desktop's Settings portal on the session bus: it answers
// org.freedesktop.appearance color-scheme with the number given as argument,
// and every number read from standard input becomes the new value, announced
// with SettingChanged. Prints "ready" once it owns the portal's name; ends with
// its input.

#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Stands in for the desktop's Settings portal on the session bus, for tests. It registers one
// object at kPath with the Settings interface, takes the portal's well-known name, and answers
// reads of the appearance color-scheme from the global scheme. The starting value comes from the
// first argument. A reader thread turns each line of standard input into an idle callback, so
// announce updates scheme and emits SettingChanged on the main loop's thread, in input order. The
// loop ends when input ends or the name is lost.
constexpr char kName[] = "org.freedesktop.portal.Desktop";
constexpr char kPath[] = "/org/freedesktop/portal/desktop";
constexpr char kInterface[] = "org.freedesktop.portal.Settings";

constexpr char kIntrospection[] = R"XML(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)XML";

// The value that reads and signals hand out; set by main before the loop starts and by announce on
// the loop's thread.
guint32 scheme = 0;
GDBusConnection* bus = nullptr;

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const char* space = nullptr;
  const char* key = nullptr;
  // Read and ReadOne both take (namespace, key); &s borrows the strings from parameters instead of
  // copying them.
  g_variant_get(parameters, "(&s&s)", &space, &key);
  // Any other pair gets the portal's NotFound error.
  if (g_strcmp0(space, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  GVariant* value = g_variant_new_uint32(scheme);
  // Read wraps the value in one more variant than ReadOne does: with scheme 1, ReadOne answers
  // (<uint32 1>) and Read answers (<<uint32 1>>).
  if (g_strcmp0(method, "Read") == 0) {
    value = g_variant_new_variant(value);
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GError**, gpointer) {
  // Answers 2 for any property asked; version is the only one declared.
  return g_variant_new_uint32(2);
}

// Runs once per input line. The flush sends the signal before "changed" is printed, so a driver
// that reads that line knows the signal is already on the bus.
gboolean announce(gpointer data) {
  scheme = GPOINTER_TO_UINT(data);
  g_dbus_connection_emit_signal(bus, nullptr, kPath, kInterface, "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                              g_variant_new_uint32(scheme)),
                                nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  std::printf("changed %u\n", scheme);
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  scheme = argc > 1 ? static_cast<guint32>(std::stoul(argv[1])) : 0;
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
  g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // "ready" is printed only once the name is owned, so a test can wait for it before starting a
  // client. Losing the name, or never getting it, quits the loop.
  g_bus_own_name_on_connection(
      bus, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer data) {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
      },
      loop, nullptr);
  // getline blocks, so input is read on its own thread. g_idle_add hands each value to the default
  // main context, where announce runs.
  std::thread reader([loop] {
    for (std::string line; std::getline(std::cin, line);) {
      g_idle_add(announce, GUINT_TO_POINTER(std::stoul(line)));
    }
    g_idle_add(
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
  });
  g_main_loop_run(loop);
  // Detached rather than joined: if the loop ended because the name was lost, the reader may still
  // be blocked on input.
  reader.detach();
  return 0;
}
