#pragma once

// Keys and clicks for Wayland clients of the headless mutter of the wayland tests, through
// mutter's remote-desktop interface (org.gnome.Mutter.RemoteDesktop) on its bus: the input
// reaches whichever window the compositor gives it, as a person's would. A session lives as long
// as this object's connection.

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace moxu::test {

class MutterInput {
public:
    MutterInput() {
        const char* address = std::getenv("MOXU_MUTTER_BUS_ADDRESS");
        if (!address) return;
        conn_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!conn_) return;
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                                  "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return;
        const gchar* path = nullptr;
        g_variant_get(r, "(&o)", &path);
        session_ = path;
        g_variant_unref(r);
        ok_ = call("Start", nullptr);
        // The virtual devices are there a moment after Start; earlier input is lost.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    ~MutterInput() {
        if (ok_) call("Stop", nullptr);
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
    }
    MutterInput(const MutterInput&) = delete;
    MutterInput& operator=(const MutterInput&) = delete;

    bool ok() const { return ok_; }

    bool key(uint32_t keysym) { return key_down(keysym) && key_up(keysym); }
    bool key_down(uint32_t keysym) { return call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, TRUE)); }
    bool key_up(uint32_t keysym) { return call("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, FALSE)); }

    // The pointer to (x, y) of the virtual monitor: into the top-left corner first, then there.
    bool move_to(double x, double y) {
        return call("NotifyPointerMotionRelative", g_variant_new("(dd)", -10000.0, -10000.0)) &&
               call("NotifyPointerMotionRelative", g_variant_new("(dd)", x, y));
    }
    bool press(bool down) { return call("NotifyPointerButton", g_variant_new("(ib)", 0x110 /* BTN_LEFT */, down)); }
    bool click_at(double x, double y) { return move_to(x, y) && press(true) && press(false); }

private:
    bool call(const char* method, GVariant* params) {
        if (!conn_ || session_.empty()) {
            if (params) g_variant_unref(g_variant_ref_sink(params));
            return false;
        }
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.gnome.Mutter.RemoteDesktop", session_.c_str(),
                                                  "org.gnome.Mutter.RemoteDesktop.Session", method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return false;
        g_variant_unref(r);
        return true;
    }

    GDBusConnection* conn_ = nullptr;
    std::string session_;
    bool ok_ = false;
};

}  // namespace moxu::test
