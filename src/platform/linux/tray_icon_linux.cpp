// The tray icon on Linux desktops: a StatusNotifierItem over the session bus whose menu is
// exported with libdbusmenu (what KDE, GNOME's AppIndicator extension, XFCE and most panels
// show), and a GtkStatusIcon for panels that still host XEmbed icons. The item waits for its
// panel: it registers with every StatusNotifierWatcher that takes the watcher's name, and while
// no watcher shows it, the GtkStatusIcon is offered to the XEmbed tray (GTK docks it whenever a
// manager takes the screen's `_NET_SYSTEM_TRAY_S<n>` selection, also after a panel restart).

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/tray_icon.h"

// Xlib names its status type with a macro that would replace ours.
#include <gdk/gdkx.h>
#undef Status

namespace moxu::platform {

// The click a popup opens for, kept until the popup is shown: GTK takes its device and time for
// the grab. The menu opens at the pointer, or at the screen position a panel gave.
struct PopupAnchor {
    explicit PopupAnchor(GdkEvent* event, std::optional<GdkPoint> where = std::nullopt)
        : trigger(event), position(where) {}
    ~PopupAnchor() { gdk_event_free(trigger); }
    PopupAnchor(const PopupAnchor&) = delete;
    PopupAnchor& operator=(const PopupAnchor&) = delete;
    GdkEvent* trigger;
    std::optional<GdkPoint> position;
};

std::string dbusmenu_label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kMenuIdKey = "moxu-menu-id";

constexpr const char* kItemXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

std::string error_text(const ErrorPtr& e, const char* fallback) { return e ? e->message : fallback; }

bool gtk_ready() { return gdk_display_get_default() != nullptr; }

bool x11_display() { return gtk_ready() && GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

// The queues and the callback both backends share; everything runs on the icon's thread.
class EventSink {
public:
    explicit EventSink(std::function<void()> on_event) : on_event_(std::move(on_event)) {}

    void icon_event(TrayIconEvent::Kind kind, TrayMouseButton button,
                    std::shared_ptr<const PopupAnchor> anchor = nullptr) {
        icon_events_.push_back(
            {kind, button, TrayButtonState::released, std::chrono::steady_clock::now(), std::move(anchor)});
        notify();
    }
    void menu_event(int32_t id) {
        menu_events_.push_back(id);
        notify();
    }
    std::vector<TrayIconEvent> take_icon_events() { return std::exchange(icon_events_, {}); }
    std::vector<int32_t> take_menu_events() { return std::exchange(menu_events_, {}); }

private:
    void notify() {
        if (on_event_) on_event_();
    }
    std::function<void()> on_event_;
    std::vector<TrayIconEvent> icon_events_;
    std::vector<int32_t> menu_events_;
};

// ---------------------------------------------------------------------------------------------
// Popup triggers

// A right-button press for a popup that no event of ours asked for (a panel's ContextMenu call):
// GTK grabs the pointer with it. The menu opens at `where` on the screen, else at the pointer.
std::shared_ptr<const PopupAnchor> synthetic_press(std::optional<GdkPoint> where) {
    if (!gtk_ready()) return nullptr;
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(gdk_get_default_root_window()));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    if (where) {
        event->button.x = event->button.x_root = where->x;
        event->button.y = event->button.y_root = where->y;
    }
    event->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(event, pointer);
    return std::make_shared<const PopupAnchor>(event, where);
}

// The event GTK is dispatching now (the click that made the icon ask for its menu), or a press
// at the pointer when there is none (the menu asked for from the keyboard).
std::shared_ptr<const PopupAnchor> current_click() {
    if (GdkEvent* current = gtk_get_current_event()) return std::make_shared<const PopupAnchor>(current);
    return synthetic_press(std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The same menu as a GtkMenu, for the XEmbed icon and for panels that call ContextMenu.

GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
    if (image.empty() || image.pixels.size() != size_t(image.width) * image.height * 4) return nullptr;
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

struct ActivationData {
    EventSink* sink;
    int32_t id;
};

void fill_gtk_menu(GtkWidget* menu, const std::vector<TrayMenuNode>& nodes, EventSink* sink) {
    for (const TrayMenuNode& node : nodes) {
        GtkWidget* item = nullptr;
        if (node.kind == TrayMenuNode::Kind::separator) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new();
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
            if (node.picture) {
                if (GdkPixbuf* pixbuf = pixbuf_from_rgba(node.picture->pixels)) {
                    gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(pixbuf), FALSE, FALSE, 0);
                    g_object_unref(pixbuf);
                }
            }
            gtk_box_pack_start(GTK_BOX(box), gtk_label_new(node.label.c_str()), FALSE, FALSE, 0);
            gtk_container_add(GTK_CONTAINER(item), box);
            gtk_widget_set_sensitive(item, node.enabled);
            if (node.kind == TrayMenuNode::Kind::submenu) {
                GtkWidget* sub = gtk_menu_new();
                fill_gtk_menu(sub, node.children, sink);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
            } else {
                g_signal_connect_data(
                    item, "activate",
                    G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                        auto* a = static_cast<ActivationData*>(data);
                        a->sink->menu_event(a->id);
                    }),
                    new ActivationData{sink, node.id},
                    +[](gpointer data, GClosure*) { delete static_cast<ActivationData*>(data); }, GConnectFlags(0));
            }
        }
        // One fixed name: GTK interns every widget name for good, and identifiers never repeat.
        gtk_widget_set_name(item, "tray-menu-item");
        g_object_set_data(G_OBJECT(item), kMenuIdKey, GINT_TO_POINTER(node.id));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
}

class PopupMenu {
public:
    ~PopupMenu() { reset(); }
    void set(const TrayMenuModel& model, EventSink* sink) {
        reset();
        if (!gtk_ready()) return;
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        gtk_widget_set_name(menu_, "tray-popup-menu");
        fill_gtk_menu(menu_, model.items, sink);
        gtk_widget_show_all(menu_);
    }
    void popup(const std::shared_ptr<const PopupAnchor>& anchor) {
        if (menu_ == nullptr) return;
        std::shared_ptr<const PopupAnchor> at = anchor ? anchor : synthetic_press(std::nullopt);
        if (!at) return;
        if (at->position) {
            const GdkRectangle rect{at->position->x, at->position->y, 1, 1};
            gtk_menu_popup_at_rect(GTK_MENU(menu_), gdk_get_default_root_window(), &rect, GDK_GRAVITY_NORTH_WEST,
                                   GDK_GRAVITY_NORTH_WEST, at->trigger);
        } else {
            gtk_menu_popup_at_pointer(GTK_MENU(menu_), at->trigger);
        }
    }
    bool open() const { return menu_ != nullptr && gtk_widget_get_mapped(menu_); }

private:
    void reset() {
        if (menu_ == nullptr) return;
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
        menu_ = nullptr;
    }
    GtkWidget* menu_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// StatusNotifierItem

// Every size, ARGB32 in network byte order.
GVariant* pixmap_variant(const std::vector<RgbaImage>& images) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    for (const RgbaImage& image : images) {
        if (image.empty() || image.pixels.size() != size_t(image.width) * image.height * 4) continue;
        std::vector<uint8_t> argb(image.pixels.size());
        for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
            argb[i] = image.pixels[i + 3];
            argb[i + 1] = image.pixels[i];
            argb[i + 2] = image.pixels[i + 1];
            argb[i + 3] = image.pixels[i + 2];
        }
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height),
                              bytes);
    }
    return g_variant_builder_end(&list);
}

DbusmenuMenuitem* dbusmenu_item(const TrayMenuNode& node, EventSink* sink) {
    DbusmenuMenuitem* mi = dbusmenu_menuitem_new_with_id(node.id);
    if (node.kind == TrayMenuNode::Kind::separator) {
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
        return mi;
    }
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(node.label).c_str());
    if (!node.enabled) dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
    if (node.picture && !node.picture->png.empty()) {
        dbusmenu_menuitem_property_set_byte_array(mi, DBUSMENU_MENUITEM_PROP_ICON_DATA, node.picture->png.data(),
                                                  node.picture->png.size());
    }
    if (node.kind == TrayMenuNode::Kind::submenu) {
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
        for (const TrayMenuNode& child : node.children) {
            DbusmenuMenuitem* c = dbusmenu_item(child, sink);
            dbusmenu_menuitem_child_append(mi, c);
            g_object_unref(c);
        }
    }
    // Every entry reports its click, also headers and submenu titles: the handler decides
    // what an identifier means.
    g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* item, guint, gpointer data) {
                         static_cast<EventSink*>(data)->menu_event(dbusmenu_menuitem_get_id(item));
                     }),
                     sink);
    return mi;
}

// The item on the bus: exported once, registered with every watcher that appears.
class SniItem {
public:
    struct Hooks {
        std::function<void(bool registered)> registration;  // a watcher took the item, or it is gone
        std::function<void(int x, int y)> context_menu;      // the panel asks for the item's own menu
        std::function<void(TrayMouseButton)> click;
    };

    SniItem(const TrayIconOptions& options, GDBusConnection* connection, Hooks hooks)
        : options_(options), connection_(connection), hooks_(std::move(hooks)) {}

    ~SniItem() {
        alive_->store(false);
        if (menu_wait_ != nullptr) {
            g_source_destroy(menu_wait_);
            g_source_unref(menu_wait_);
        }
        if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
        if (object_id_ != 0) g_dbus_connection_unregister_object(connection_, object_id_);
        if (name_owned_) {
            g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", bus_name_.c_str()),
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        }
        if (menu_server_ != nullptr) g_object_unref(menu_server_);
        if (root_ != nullptr) g_object_unref(root_);
        if (node_info_ != nullptr) g_dbus_node_info_unref(node_info_);
        g_object_unref(connection_);
    }
    SniItem(const SniItem&) = delete;
    SniItem& operator=(const SniItem&) = delete;

    Status start() {
        static std::atomic<int> counter{0};
        bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++counter);

        GError* raw = nullptr;
        node_info_ = g_dbus_node_info_new_for_xml(kItemXml, &raw);
        ErrorPtr error(raw);
        if (node_info_ == nullptr) return fail(error_text(error, "bad item description"));
        static const GDBusInterfaceVTable vtable = {&SniItem::on_method, &SniItem::on_get_property, nullptr, {}};
        raw = nullptr;
        object_id_ = g_dbus_connection_register_object(connection_, kItemPath, node_info_->interfaces[0], &vtable,
                                                       this, nullptr, &raw);
        error.reset(raw);
        if (object_id_ == 0) return fail(error_text(error, "cannot export the item"));

        raw = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
        error.reset(raw);
        if (!reply) return fail(error_text(error, "cannot own the item's name"));
        name_owned_ = true;

        menu_server_ = dbusmenu_server_new(kMenuPath);
        root_ = dbusmenu_menuitem_new_with_id(0);
        dbusmenu_server_set_root(menu_server_, root_);

        // The menu library exports its object once its own bus lookup (a hop through a worker
        // thread) comes back. Only then does the item go to a watcher, so a panel never asks for
        // a menu that is not there yet.
        menu_wait_started_ = std::chrono::steady_clock::now();
        menu_wait_ = g_timeout_source_new(2);
        g_source_set_callback(menu_wait_, &SniItem::on_menu_export_check, this, nullptr);
        g_source_attach(menu_wait_, g_main_context_get_thread_default());
        return ok();
    }

    void set_menu(const TrayMenuModel& menu, EventSink* sink) {
        DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
        for (const TrayMenuNode& node : menu.items) {
            DbusmenuMenuitem* mi = dbusmenu_item(node, sink);
            dbusmenu_menuitem_child_append(root, mi);
            g_object_unref(mi);
        }
        dbusmenu_server_set_root(menu_server_, root);
        if (root_ != nullptr) g_object_unref(root_);
        root_ = root;
    }

    bool registered() const { return registered_; }

private:
    // True once an object serves the menu interface at the menu's path: registering a second
    // one there is refused exactly then.
    bool menu_exported() {
        static GDBusNodeInfo* probe =
            g_dbus_node_info_new_for_xml("<node><interface name='com.canonical.dbusmenu'/></node>", nullptr);
        GError* raw = nullptr;
        const guint id = g_dbus_connection_register_object(connection_, kMenuPath, probe->interfaces[0], nullptr,
                                                           nullptr, nullptr, &raw);
        ErrorPtr error(raw);
        if (id != 0) {
            g_dbus_connection_unregister_object(connection_, id);
            return false;
        }
        return error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_EXISTS);
    }

    static gboolean on_menu_export_check(gpointer data) {
        auto* self = static_cast<SniItem*>(data);
        const bool late = std::chrono::steady_clock::now() - self->menu_wait_started_ > std::chrono::seconds(5);
        if (!self->menu_exported() && !late) return G_SOURCE_CONTINUE;
        if (late) LOG_WARN("Tray menu was not exported in time; registering the tray icon anyway");
        g_source_unref(self->menu_wait_);
        self->menu_wait_ = nullptr;
        self->watch_id_ =
            g_bus_watch_name_on_connection(self->connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           &SniItem::on_watcher_appeared, &SniItem::on_watcher_vanished, self, nullptr);
        return G_SOURCE_REMOVE;
    }

    void set_registered(bool registered) {
        if (registered_ == registered) return;
        registered_ = registered;
        if (hooks_.registration) hooks_.registration(registered);
    }

    // Every new watcher (the panel started or restarted) knows nothing of the item until it
    // registers with it.
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        auto* self = static_cast<SniItem*>(data);
        if (self->registered_owner_ == owner) return;
        self->registered_owner_ = owner;
        const bool again = self->registrations_++ > 0;
        struct Call {
            std::shared_ptr<std::atomic<bool>> alive;
            SniItem* item;
            std::string owner;
            bool again;
        };
        g_dbus_connection_call(
            self->connection_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call> call(static_cast<Call*>(data));
                GError* raw = nullptr;
                VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
                ErrorPtr error(raw);
                if (!call->alive->load()) return;
                SniItem* item = call->item;
                // A reply from a watcher that has gone meanwhile says nothing about the new one.
                if (item->registered_owner_ != call->owner) return;
                if (!reply) {
                    LOG_WARN("Tray icon could not register with the StatusNotifierWatcher: {}",
                             error_text(error, "no reply"));
                    item->set_registered(false);
                    return;
                }
                if (call->again) {
                    LOG_INFO("Tray icon registered again with the new StatusNotifierWatcher");
                } else {
                    LOG_INFO("Tray icon registered with the StatusNotifierWatcher");
                }
                item->set_registered(true);
            },
            new Call{self->alive_, self, owner, again});
    }
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<SniItem*>(data);
        if (!self->registered_owner_.empty()) LOG_INFO("StatusNotifierWatcher went away; waiting for a new one");
        self->registered_owner_.clear();
        self->set_registered(false);
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SniItem*>(data);
        const std::string_view name(method);
        gint32 x = 0;
        gint32 y = 0;
        if (name == "ContextMenu") g_variant_get(parameters, "(ii)", &x, &y);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (name == "Activate") {
            if (self->hooks_.click) self->hooks_.click(TrayMouseButton::left);
        } else if (name == "ContextMenu") {
            if (self->hooks_.context_menu) self->hooks_.context_menu(x, y);
        } else if (name == "SecondaryActivate") {
            if (self->hooks_.click) self->hooks_.click(TrayMouseButton::middle);
        }
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError**, gpointer data) {
        auto* self = static_cast<SniItem*>(data);
        const TrayIconOptions& o = self->options_;
        const std::string_view p(property);
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(o.id.c_str());
        if (p == "Title") return g_variant_new_string(o.title.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconPixmap") return pixmap_variant(o.icons);
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmap_variant({});
        if (p == "ToolTip") {
            return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant({}), o.title.c_str(), o.description.c_str());
        }
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        return g_variant_new_string("");  // the icon, overlay, attention and theme names
    }

    const TrayIconOptions& options_;
    GDBusConnection* connection_;
    Hooks hooks_;
    // Replies to registrations may come after the item is gone.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    GDBusNodeInfo* node_info_ = nullptr;
    std::string bus_name_;
    guint object_id_ = 0;
    guint watch_id_ = 0;
    GSource* menu_wait_ = nullptr;
    std::chrono::steady_clock::time_point menu_wait_started_;
    bool name_owned_ = false;
    std::string registered_owner_;
    int registrations_ = 0;
    bool registered_ = false;
    DbusmenuServer* menu_server_ = nullptr;
    DbusmenuMenuitem* root_ = nullptr;
};

// The unique name owning the watcher, or empty when none runs.
std::string watcher_owner(GDBusConnection* connection) {
    VariantPtr reply(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetNameOwner",
                                                 g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
                                                 G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    if (!reply) return {};
    const gchar* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner;
}

// ---------------------------------------------------------------------------------------------
// XEmbed

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// GtkStatusIcon is deprecated because XEmbed trays are, but it is still the way to reach one.
// GTK docks it with whatever tray manages the screen, now or later, and again after the tray
// restarts; until then it has no window on screen.
class XEmbedIcon {
public:
    struct Hooks {
        std::function<void(bool embedded)> embedding;
        std::function<void(TrayMouseButton, std::shared_ptr<const PopupAnchor>)> click;
    };

    XEmbedIcon(const TrayIconOptions& options, Hooks hooks) : options_(options), hooks_(std::move(hooks)) {}
    ~XEmbedIcon() {
        if (icon_ == nullptr) return;
        g_signal_handlers_disconnect_by_data(icon_, this);
        if (plug_ != nullptr) g_signal_handlers_disconnect_by_data(plug_, this);
        // After its tray destroyed the icon's window, GTK still tells that window it is unmapped
        // when the icon goes; the server's refusal is expected then, not a reason to exit.
        GdkDisplay* display = gdk_display_get_default();
        gdk_x11_display_error_trap_push(display);
        gtk_status_icon_set_visible(icon_, FALSE);
        g_object_unref(icon_);
        if (plug_ != nullptr) g_object_unref(plug_);
        gdk_x11_display_error_trap_pop_ignored(display);
    }
    XEmbedIcon(const XEmbedIcon&) = delete;
    XEmbedIcon& operator=(const XEmbedIcon&) = delete;

    Status start() {
        GdkPixbuf* pixbuf = pixbuf_for_size(32);
        if (pixbuf == nullptr) return fail("the icon image cannot be used");
        // GTK's own window for the icon, the toplevel the tray embeds, is made with it.
        GList* before = gtk_window_list_toplevels();
        icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        GList* after = gtk_window_list_toplevels();
        for (GList* l = after; l != nullptr; l = l->next) {
            if (g_list_find(before, l->data) == nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(l->data), "GtkTrayIcon") == 0) {
                plug_ = GTK_WIDGET(g_object_ref(l->data));
            }
        }
        g_list_free(before);
        g_list_free(after);
        if (icon_ == nullptr) return fail("GtkStatusIcon could not be made");
        const std::string tooltip = options_.title + "\n" + options_.description;
        gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
        gtk_status_icon_set_title(icon_, options_.title.c_str());
        gtk_status_icon_set_name(icon_, options_.id.c_str());
        g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                             auto* self = static_cast<XEmbedIcon*>(data);
                             if (self->hooks_.click) self->hooks_.click(TrayMouseButton::left, nullptr);
                         }),
                         this);
        // Emitted while GTK dispatches the press (or the menu key): its event is the popup's
        // trigger, taken now because it is gone once the handler runs.
        g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                             auto* self = static_cast<XEmbedIcon*>(data);
                             if (self->hooks_.click) self->hooks_.click(TrayMouseButton::right, current_click());
                         }),
                         this);
        g_signal_connect(icon_, "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                             auto* self = static_cast<XEmbedIcon*>(data);
                             if (self->hooks_.embedding) self->hooks_.embedding(self->embedded());
                         }),
                         this);
        g_signal_connect(icon_, "size-changed", G_CALLBACK(+[](GtkStatusIcon* icon, gint size, gpointer data) {
                             GdkPixbuf* pixbuf = static_cast<XEmbedIcon*>(data)->pixbuf_for_size(size);
                             if (pixbuf == nullptr) return gboolean(FALSE);
                             gtk_status_icon_set_from_pixbuf(icon, pixbuf);
                             g_object_unref(pixbuf);
                             return gboolean(TRUE);
                         }),
                         this);
        gtk_status_icon_set_visible(icon_, TRUE);
        // A tray that ends without handing its icons back (a GTK 2 tray's clean exit) destroys
        // the icon's window with its own. GTK would then destroy the icon and, while doing so,
        // write to the gone window, which ends the program; the icon is replaced instead.
        if (plug_ != nullptr) {
            g_signal_connect(plug_, "destroy-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                                 auto* self = static_cast<XEmbedIcon*>(data);
                                 self->lost_ = true;
                                 if (self->hooks_.embedding) self->hooks_.embedding(false);
                                 return gboolean(TRUE);
                             }),
                             this);
        }
        return ok();
    }

    bool embedded() const { return icon_ != nullptr && !lost_ && gtk_status_icon_is_embedded(icon_); }
    bool lost() const { return lost_; }
    // Back to waiting for a tray, with a new window in place of the one the old tray took down.
    void revive() {
        if (!lost_ || plug_ == nullptr) return;
        GdkDisplay* display = gdk_display_get_default();
        gdk_x11_display_error_trap_push(display);
        gtk_widget_hide(plug_);
        gtk_widget_unrealize(plug_);
        gtk_widget_show(plug_);
        gdk_x11_display_error_trap_pop_ignored(display);
        lost_ = false;
    }

private:
    // The artwork drawn for a tray row of `size` pixels: the smallest size at least as large
    // (GTK scales it down), else the largest.
    GdkPixbuf* pixbuf_for_size(int size) const {
        const RgbaImage* best = nullptr;
        for (const RgbaImage& image : options_.icons) {
            if (image.empty()) continue;
            const bool fits = int(image.width) >= size;
            if (best == nullptr) {
                best = &image;
            } else if (fits) {
                if (int(best->width) < size || image.width < best->width) best = &image;
            } else if (int(best->width) < size && image.width > best->width) {
                best = &image;
            }
        }
        return best != nullptr ? pixbuf_from_rgba(*best) : nullptr;
    }

    const TrayIconOptions& options_;
    Hooks hooks_;
    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* plug_ = nullptr;
    bool lost_ = false;
};
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------------------------

class LinuxTrayIcon final : public TrayIcon {
public:
    explicit LinuxTrayIcon(TrayIconOptions options) : options_(std::move(options)), sink_(options_.on_event) {}

    // Nothing may call back into a half-destroyed icon: the backends go first.
    ~LinuxTrayIcon() override {
        if (follow_source_ != nullptr) {
            g_source_destroy(follow_source_);
            g_source_unref(follow_source_);
        }
        xembed_.reset();
        sni_.reset();
    }

    Status start(GDBusConnection* connection) {
        bool watcher_running = false;
        if (connection != nullptr) {
            watcher_running = !watcher_owner(connection).empty();
            SniItem::Hooks hooks;
            hooks.registration = [this](bool) { schedule_follow(); };
            hooks.click = [this](TrayMouseButton button) { sink_.icon_event(TrayIconEvent::Kind::click, button); };
            hooks.context_menu = [this](int x, int y) {
                // Some panels do not say where; the pointer is where the click was then.
                auto anchor = synthetic_press(x == 0 && y == 0 ? std::nullopt : std::optional<GdkPoint>({x, y}));
                sink_.icon_event(TrayIconEvent::Kind::click, TrayMouseButton::right, std::move(anchor));
            };
            sni_ = std::make_unique<SniItem>(options_, connection, std::move(hooks));
            if (Status started = sni_->start(); !started) {
                sni_.reset();
                if (!x11_display()) return started;
                LOG_WARN("Tray icon cannot be offered as a StatusNotifierItem: {}; only an XEmbed tray can show it",
                         started.error().message());
            }
        }
        // A running watcher is expected to take the item at once; the XEmbed icon is offered
        // when it does not, or when it goes.
        if (!sni_ || !watcher_running) MOXU_TRY(offer_xembed());
        if (!sni_ && !xembed_) return fail("no panel could show the icon");
        return ok();
    }

    Status set_menu(const TrayMenuModel& menu) override {
        if (sni_) sni_->set_menu(menu, &sink_);
        popup_.set(menu, &sink_);
        return ok();
    }
    std::vector<TrayIconEvent> take_icon_events() override { return sink_.take_icon_events(); }
    std::vector<int32_t> take_menu_events() override { return sink_.take_menu_events(); }
    void show_popup_menu(const TrayIconEvent& click) override { popup_.popup(click.anchor); }
    bool popup_menu_open() const override { return popup_.open(); }
    std::string_view backend_name() const override { return shown_; }

private:
    Status offer_xembed() {
        if (xembed_ || !x11_display()) return ok();
        XEmbedIcon::Hooks hooks;
        hooks.embedding = [this](bool) { schedule_follow(); };
        hooks.click = [this](TrayMouseButton button, std::shared_ptr<const PopupAnchor> anchor) {
            sink_.icon_event(TrayIconEvent::Kind::click, button, std::move(anchor));
        };
        auto icon = std::make_unique<XEmbedIcon>(options_, std::move(hooks));
        if (Status started = icon->start(); !started) {
            LOG_WARN("XEmbed tray icon could not be made: {}", started.error().message());
            return started;
        }
        xembed_ = std::move(icon);
        return ok();
    }

    // From the backends' own callbacks, which must not see their icon destroyed under them.
    void schedule_follow() {
        if (follow_source_ != nullptr) return;
        follow_source_ = g_idle_source_new();
        g_source_set_callback(
            follow_source_,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<LinuxTrayIcon*>(data);
                g_source_unref(self->follow_source_);
                self->follow_source_ = nullptr;
                self->follow_panels();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(follow_source_, g_main_context_get_thread_default());
    }

    // One icon at a time: a registered item makes the XEmbed icon go (a panel that hosts both
    // would show it twice); without one, the XEmbed icon waits for a tray.
    void follow_panels() {
        if (sni_ && sni_->registered()) {
            xembed_.reset();
        } else {
            if (xembed_) xembed_->revive();
            (void)offer_xembed();
        }
        std::string now;
        if (sni_ && sni_->registered()) now = "StatusNotifierItem";
        else if (xembed_ && xembed_->embedded()) now = "XEmbed";
        if (now == shown_) return;
        shown_ = now;
        if (options_.on_shown) options_.on_shown(shown_);
    }

    TrayIconOptions options_;
    EventSink sink_;
    PopupMenu popup_;
    std::unique_ptr<SniItem> sni_;
    std::unique_ptr<XEmbedIcon> xembed_;
    std::string shown_;
    GSource* follow_source_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options) {
    GError* raw = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (connection != nullptr) {
        // A lost session bus must not end the program; GIO's default for the shared connection does.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
    }
    if (connection == nullptr && !x11_display()) {
        return fail(fmt::format("No session bus ({}) and no X display: no panel can show the icon",
                                error_text(error, "none")));
    }
    auto icon = std::make_unique<LinuxTrayIcon>(std::move(options));
    MOXU_TRY(icon->start(connection));
    return std::unique_ptr<TrayIcon>(std::move(icon));
}

}  // namespace moxu::platform
