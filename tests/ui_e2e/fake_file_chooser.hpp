// A stand-in for the desktop portal's file chooser on the test's private
// session bus: GTK started with GTK_USE_PORTAL=1 asks it instead of drawing
// its own dialog, and every question is answered with the one folder given.
// Method calls are served from this thread's main context, so the test must
// keep it running (shell_test::pump_until) while the program asks.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace ui_e2e {

class FakeFileChooser {
 public:
  // Owns the portal's name on the bus at `bus_address` (the session's).
  FakeFileChooser(const std::string& bus_address, std::string answer) : answer_(std::move(answer)) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      fail(error);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &error);
    if (!node) {
      fail(error);
      return;
    }
    static const GDBusInterfaceVTable vtable{&FakeFileChooser::on_call, &FakeFileChooser::on_get_property, nullptr,
                                             {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                                      node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (!registration_) {
      fail(error);
      return;
    }
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!owned) {
      fail(error);
      return;
    }
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    if (reply != 1) error_ = "the portal's name is taken";
  }
  ~FakeFileChooser() {
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    if (connection_) g_object_unref(connection_);
  }
  FakeFileChooser(const FakeFileChooser&) = delete;
  FakeFileChooser& operator=(const FakeFileChooser&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The titles of the dialogs asked for, in order.
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.portal.FileChooser'>"
      "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
      "<property name='version' type='u' access='read'/>"
      "</interface></node>";

  void fail(GError* error) {
    error_ = error ? error->message : "D-Bus failed";
    if (error) g_error_free(error);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GError**, gpointer) {
    return g_variant_new_uint32(3);  // folders can be chosen from version 3 on
  }

  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeFileChooser*>(data);
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&s&s@a{sv})", nullptr, &title, &options);
    self->asked_.emplace_back(title ? title : "");
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    // The request's path as the portal makes it: the caller's unique name
    // without its colon, dots as underscores, then the caller's token.
    std::string caller = sender + 1;
    for (char& c : caller)
      if (c == '.') c = '_';
    const std::string handle = "/org/freedesktop/portal/desktop/request/" + caller + "/" + token;
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));

    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    gchar* uri = g_filename_to_uri(self->answer_.c_str(), nullptr, nullptr);
    const gchar* uris[] = {uri, nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
    g_free(uri);
    g_dbus_connection_emit_signal(connection, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", 0u, &results), nullptr);
  }

  std::string answer_;
  std::string error_;
  std::vector<std::string> asked_;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
};

}  // namespace ui_e2e
