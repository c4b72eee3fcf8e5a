// The tray icon on Linux desktops: a StatusNotifierItem over the session bus whose menu is
// exported with libdbusmenu (what KDE, GNOME's AppIndicator extension, XFCE and most panels
// show), else a GtkStatusIcon for panels that still host XEmbed icons.

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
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
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr int kCallTimeoutMs = 5000;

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

// The queues and the callback both backends share; everything runs on the icon's thread.
class EventSink {
public:
    explicit EventSink(std::function<void()> on_event) : on_event_(std::move(on_event)) {}

    void icon_event(TrayIconEvent::Kind kind, TrayMouseButton button) {
        icon_events_.push_back({kind, button, TrayButtonState::released, std::chrono::steady_clock::now()});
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
        gtk_widget_set_name(item, fmt::format("tray-menu-item-{}", node.id).c_str());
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
    void popup() {
        if (menu_ != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
    }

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

GVariant* pixmap_variant(const RgbaImage& image) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (!image.empty()) {
        // ARGB32 in network byte order.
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
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, node.label.c_str());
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

class SniTrayIcon final : public TrayIcon {
public:
    SniTrayIcon(TrayIconOptions options, GDBusConnection* connection)
        : options_(std::move(options)), sink_(options_.on_event), connection_(connection) {}

    ~SniTrayIcon() override {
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

    Status start() {
        static std::atomic<int> counter{0};
        bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++counter);

        GError* raw = nullptr;
        node_info_ = g_dbus_node_info_new_for_xml(kItemXml, &raw);
        ErrorPtr error(raw);
        if (node_info_ == nullptr) return fail(error_text(error, "bad item description"));
        static const GDBusInterfaceVTable vtable = {&SniTrayIcon::on_method, &SniTrayIcon::on_get_property, nullptr,
                                                    {}};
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
        // thread) comes back. Only then does the item go to the watcher, so a panel never asks for
        // a menu that is not there yet.
        menu_wait_started_ = std::chrono::steady_clock::now();
        menu_wait_ = g_timeout_source_new(2);
        g_source_set_callback(menu_wait_, &SniTrayIcon::on_menu_export_check, this, nullptr);
        g_source_attach(menu_wait_, g_main_context_get_thread_default());
        return ok();
    }

    Status set_menu(const TrayMenuModel& menu) override {
        DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
        for (const TrayMenuNode& node : menu.items) {
            DbusmenuMenuitem* mi = dbusmenu_item(node, &sink_);
            dbusmenu_menuitem_child_append(root, mi);
            g_object_unref(mi);
        }
        dbusmenu_server_set_root(menu_server_, root);
        if (root_ != nullptr) g_object_unref(root_);
        root_ = root;
        popup_.set(menu, &sink_);
        return ok();
    }

    std::vector<TrayIconEvent> take_icon_events() override { return sink_.take_icon_events(); }
    std::vector<int32_t> take_menu_events() override { return sink_.take_menu_events(); }
    void show_popup_menu() override { popup_.popup(); }
    std::string_view backend_name() const override { return "StatusNotifierItem"; }

private:
    // True once an object serves the menu interface at the menu's path: registering a second
    // one there is refused exactly then.
    bool menu_exported() {
        static GDBusNodeInfo* probe = g_dbus_node_info_new_for_xml(
            "<node><interface name='com.canonical.dbusmenu'/></node>", nullptr);
        GError* raw = nullptr;
        const guint id =
            g_dbus_connection_register_object(connection_, kMenuPath, probe->interfaces[0], nullptr, nullptr, nullptr, &raw);
        ErrorPtr error(raw);
        if (id != 0) {
            g_dbus_connection_unregister_object(connection_, id);
            return false;
        }
        return error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_EXISTS);
    }

    static gboolean on_menu_export_check(gpointer data) {
        auto* self = static_cast<SniTrayIcon*>(data);
        const bool late = std::chrono::steady_clock::now() - self->menu_wait_started_ > std::chrono::seconds(5);
        if (!self->menu_exported() && !late) return G_SOURCE_CONTINUE;
        if (late) LOG_WARN("Tray menu was not exported in time; registering the tray icon anyway");
        g_source_unref(self->menu_wait_);
        self->menu_wait_ = nullptr;
        self->watch_id_ = g_bus_watch_name_on_connection(self->connection_, kWatcherName,
                                                         G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                         &SniTrayIcon::on_watcher_appeared,
                                                         &SniTrayIcon::on_watcher_vanished, self, nullptr);
        return G_SOURCE_REMOVE;
    }

    // Every new watcher (the panel started or restarted) knows nothing of the item until it
    // registers with it.
    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        auto* self = static_cast<SniTrayIcon*>(data);
        if (self->registered_owner_ == owner) return;
        self->registered_owner_ = owner;
        const bool again = self->registrations_++ > 0;
        g_dbus_connection_call(
            self->connection_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer again) {
                GError* raw = nullptr;
                VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
                ErrorPtr error(raw);
                if (!reply) {
                    LOG_WARN("Tray icon could not register with the StatusNotifierWatcher: {}",
                             error_text(error, "no reply"));
                } else if (again != nullptr) {
                    LOG_INFO("Tray icon registered again with the new StatusNotifierWatcher");
                } else {
                    LOG_INFO("Tray icon registered with the StatusNotifierWatcher");
                }
            },
            again ? GINT_TO_POINTER(1) : nullptr);
    }
    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<SniTrayIcon*>(data);
        if (!self->registered_owner_.empty()) LOG_INFO("StatusNotifierWatcher went away; waiting for a new one");
        self->registered_owner_.clear();
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SniTrayIcon*>(data);
        const std::string_view name(method);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (name == "Activate") self->sink_.icon_event(TrayIconEvent::Kind::click, TrayMouseButton::left);
        else if (name == "ContextMenu") self->sink_.icon_event(TrayIconEvent::Kind::click, TrayMouseButton::right);
        else if (name == "SecondaryActivate") self->sink_.icon_event(TrayIconEvent::Kind::click, TrayMouseButton::middle);
    }

    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError**, gpointer data) {
        auto* self = static_cast<SniTrayIcon*>(data);
        const TrayIconOptions& o = self->options_;
        const std::string_view p(property);
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(o.id.c_str());
        if (p == "Title") return g_variant_new_string(o.title.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconPixmap") return pixmap_variant(o.icon);
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmap_variant(RgbaImage{});
        if (p == "ToolTip") {
            return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(RgbaImage{}), o.title.c_str(),
                                 o.description.c_str());
        }
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        return g_variant_new_string("");  // the icon, overlay, attention and theme names
    }

    TrayIconOptions options_;
    EventSink sink_;
    GDBusConnection* connection_;
    GDBusNodeInfo* node_info_ = nullptr;
    std::string bus_name_;
    guint object_id_ = 0;
    guint watch_id_ = 0;
    GSource* menu_wait_ = nullptr;
    std::chrono::steady_clock::time_point menu_wait_started_;
    bool name_owned_ = false;
    std::string registered_owner_;
    int registrations_ = 0;
    DbusmenuServer* menu_server_ = nullptr;
    DbusmenuMenuitem* root_ = nullptr;
    PopupMenu popup_;
};

// The unique name owning the watcher, or empty when none runs (or there is no session bus).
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

bool xembed_tray_present() {
    if (!gtk_ready()) return false;
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
    const Atom atom = XInternAtom(x, selection.c_str(), False);
    return XGetSelectionOwner(x, atom) != 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// GtkStatusIcon is deprecated because XEmbed trays are, but it is still the way to reach one.
class XEmbedTrayIcon final : public TrayIcon {
public:
    explicit XEmbedTrayIcon(TrayIconOptions options) : options_(std::move(options)), sink_(options_.on_event) {}
    ~XEmbedTrayIcon() override {
        if (icon_ != nullptr) {
            gtk_status_icon_set_visible(icon_, FALSE);
            g_object_unref(icon_);
        }
    }

    Status start() {
        GdkPixbuf* pixbuf = pixbuf_from_rgba(options_.icon);
        if (pixbuf == nullptr) return fail("the icon image cannot be used");
        icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        if (icon_ == nullptr) return fail("GtkStatusIcon could not be made");
        const std::string tooltip = options_.title + "\n" + options_.description;
        gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
        gtk_status_icon_set_title(icon_, options_.title.c_str());
        gtk_status_icon_set_name(icon_, options_.id.c_str());
        g_signal_connect(icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                             static_cast<EventSink*>(data)->icon_event(TrayIconEvent::Kind::click,
                                                                       TrayMouseButton::left);
                         }),
                         &sink_);
        g_signal_connect(icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                             static_cast<EventSink*>(data)->icon_event(TrayIconEvent::Kind::click,
                                                                       TrayMouseButton::right);
                         }),
                         &sink_);
        gtk_status_icon_set_visible(icon_, TRUE);
        return ok();
    }

    Status set_menu(const TrayMenuModel& menu) override {
        popup_.set(menu, &sink_);
        return ok();
    }
    std::vector<TrayIconEvent> take_icon_events() override { return sink_.take_icon_events(); }
    std::vector<int32_t> take_menu_events() override { return sink_.take_menu_events(); }
    void show_popup_menu() override { popup_.popup(); }
    std::string_view backend_name() const override { return "XEmbed"; }

private:
    TrayIconOptions options_;
    EventSink sink_;
    GtkStatusIcon* icon_ = nullptr;
    PopupMenu popup_;
};
#pragma GCC diagnostic pop

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options) {
    GError* raw = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    std::string owner;
    if (connection != nullptr) {
        // A lost session bus must not end the program; GIO's default for the shared connection does.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        owner = watcher_owner(connection);
    }
    if (!owner.empty()) {
        auto icon = std::make_unique<SniTrayIcon>(std::move(options), connection);
        MOXU_TRY(icon->start());
        return std::unique_ptr<TrayIcon>(std::move(icon));
    }
    if (connection != nullptr) g_object_unref(connection);
    if (xembed_tray_present()) {
        auto icon = std::make_unique<XEmbedTrayIcon>(std::move(options));
        MOXU_TRY(icon->start());
        return std::unique_ptr<TrayIcon>(std::move(icon));
    }
    return fail("No StatusNotifierWatcher on the session bus and no XEmbed system tray on the display");
}

}  // namespace moxu::platform
