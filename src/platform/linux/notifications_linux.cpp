#include <gio/gio.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/notifications.h"

namespace moxu::platform {
namespace {

constexpr const char* kAppName = "Moxu Notes Tray";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Long enough for an activatable service to start; a missing one answers at once.
constexpr int kCallTimeoutMs = 5000;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};

// The summary is plain text to every server. The body is markup only to a server that says it
// takes body markup, which would otherwise read tags and entities in it.
std::string escape_markup(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

// Whether the server reads the body as markup. When it cannot be asked, the body is escaped:
// entities shown as such are better than a text read as markup.
bool server_takes_body_markup(GDBusConnection* bus) {
    GError* raw = nullptr;
    std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
        bus, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &raw));
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!reply) return true;
    GVariantIter* caps = nullptr;
    g_variant_get(reply.get(), "(as)", &caps);
    bool markup = false;
    const gchar* cap = nullptr;
    while (g_variant_iter_next(caps, "&s", &cap)) markup = markup || std::string_view(cap) == "body-markup";
    g_variant_iter_free(caps);
    return markup;
}

// Notify on `bus`; gives the notification's id.
Result<guint32> notify(GDBusConnection* bus, const DesktopNotification& notification) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const auto& action : notification.actions) {
        g_variant_builder_add(&actions, "s", action.key.c_str());
        g_variant_builder_add(&actions, "s", action.label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (notification.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));

    const std::string& summary = notification.title;
    const std::string body = server_takes_body_markup(bus) ? escape_markup(notification.body) : notification.body;
    const std::string& app_name = notification.app_name.empty() ? std::string(kAppName) : notification.app_name;
    const gint32 timeout = notification.timeout.count() < 0 ? -1 : static_cast<gint32>(notification.timeout.count());
    GVariant* params = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", summary.c_str(), body.c_str(),
                                     &actions, &hints, timeout);
    GError* raw = nullptr;
    std::unique_ptr<GVariant, GVariantUnref> reply(g_dbus_connection_call_sync(
        bus, kService, kPath, kService, "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &raw));
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!reply) return fail(error ? error->message : "no reply from the notification service");
    guint32 id = 0;
    g_variant_get(reply.get(), "(u)", &id);
    return id;
}

Result<std::unique_ptr<GDBusConnection, GObjectUnref>> session_bus() {
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    std::unique_ptr<GError, GErrorFree> error(raw);
    if (!bus) return fail(error ? error->message : "no session bus");
    // A lost session bus must not end the program; GIO's default for the shared connection does.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return bus;
}

// Notifications that wait for the user's choice. The service answers with signals, which GDBus
// delivers to the main context of the subscribing thread; this listener owns a thread and a
// context of its own, so a choice arrives whether or not anyone runs a GTK loop. Everything in
// it but the queue of jobs is touched on that thread alone; Notify is called there too, so a
// signal is never handled before its notification's id is known.
class ActionListener {
public:
    static ActionListener& instance() {
        static ActionListener listener;
        return listener;
    }

    Status send(const DesktopNotification& notification) {
        Job job{&notification, {}};
        std::future<Status> done = job.done.get_future();
        g_main_context_invoke(context_, &ActionListener::run_job, &job);
        return done.get();
    }

private:
    struct Job {
        const DesktopNotification* notification;
        std::promise<Status> done;
    };
    struct Pending {
        guint32 id;
        std::function<void(const std::string&)> on_action;
    };
    struct Watch {
        GDBusConnection* bus;  // owned
        guint subscription;
        std::vector<Pending> pending;
    };

    ActionListener() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            for (auto& watch : watches_) release(watch);
            watches_.clear();
            g_main_context_pop_thread_default(context_);
        });
    }
    ~ActionListener() {
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    static gboolean run_job(gpointer data) {
        auto* job = static_cast<Job*>(data);
        job->done.set_value(instance().notify_and_watch(*job->notification));
        return G_SOURCE_REMOVE;
    }

    Status notify_and_watch(const DesktopNotification& notification) {
        auto bus = session_bus();
        if (!bus) return fail(std::move(bus).error());
        Watch* watch = find(bus->get());
        if (watch == nullptr) {
            const guint subscription = g_dbus_connection_signal_subscribe(
                bus->get(), kService, kService, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                &ActionListener::on_signal, this, nullptr);
            watches_.push_back(Watch{bus->release(), subscription, {}});
            watch = &watches_.back();
        }
        auto id = notify(watch->bus, notification);
        if (!id) {
            forget_if_idle(watch->bus);
            return fail(std::move(id).error());
        }
        watch->pending.push_back(Pending{*id, notification.on_action});
        return ok();
    }

    Watch* find(GDBusConnection* bus) {
        for (auto& watch : watches_) {
            if (watch.bus == bus) return &watch;
        }
        return nullptr;
    }

    static void release(Watch& watch) {
        g_dbus_connection_signal_unsubscribe(watch.bus, watch.subscription);
        g_object_unref(watch.bus);
    }

    void forget_if_idle(GDBusConnection* bus) {
        for (auto it = watches_.begin(); it != watches_.end(); ++it) {
            if (it->bus == bus && it->pending.empty()) {
                release(*it);
                watches_.erase(it);
                return;
            }
        }
    }

    // The pending entry of `id` on `bus`, taken out of the list.
    std::optional<Pending> take(GDBusConnection* bus, guint32 id) {
        Watch* watch = find(bus);
        if (watch == nullptr) return std::nullopt;
        for (auto it = watch->pending.begin(); it != watch->pending.end(); ++it) {
            if (it->id == id) {
                Pending found = std::move(*it);
                watch->pending.erase(it);
                return found;
            }
        }
        return std::nullopt;
    }

    static void on_signal(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* params, gpointer self_ptr) {
        auto* self = static_cast<ActionListener*>(self_ptr);
        std::optional<Pending> pending;
        std::string key;
        if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const gchar* action = nullptr;
            g_variant_get(params, "(u&s)", &id, &action);
            key = action;
            pending = self->take(bus, id);
        } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
                   g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0, reason = 0;
            g_variant_get(params, "(uu)", &id, &reason);
            self->take(bus, id);
        } else {
            return;
        }
        // The bus stays referenced by the watch until here; the handler may send more.
        g_object_ref(bus);
        self->forget_if_idle(bus);
        if (pending && pending->on_action) pending->on_action(key);
        g_object_unref(bus);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    std::vector<Watch> watches_;
};

}  // namespace

Status send_desktop_notification(const DesktopNotification& notification) {
    if (notification.on_action) return ActionListener::instance().send(notification);
    MOXU_TRY_ASSIGN(auto bus, session_bus());
    MOXU_TRY(notify(bus.get(), notification));
    return ok();
}

}  // namespace moxu::platform

namespace moxu {

Status show_notification(std::string_view title, std::string_view body) {
    platform::DesktopNotification notification{std::string(title), std::string(body)};
    return platform::send_desktop_notification(notification).context("Failed to show notification");
}

Status show_logged_notification(std::string_view title, std::string_view body) {
    LOG_INFO("[{}] {}", title, body);
    return show_notification(title, body);
}

}  // namespace moxu
