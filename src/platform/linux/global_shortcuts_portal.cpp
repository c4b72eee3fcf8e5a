// Global shortcuts on Wayland through org.freedesktop.portal.GlobalShortcuts: the desktop owns
// the keys. We ask for one shortcut per action with the configured key as the preferred trigger;
// the desktop may give another key or none, and lets people change it. The shortcuts are bound
// anew in a fresh session at every start and after every change of the set.

#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "core/channels.h"
#include "core/log.h"
#include "core/panic.h"
#include "platform/global_hotkeys.h"
#include "platform/linux/portal_request.h"
#include "platform/linux/session_backends.h"

// Last: Xlib defines `Status` as a macro, which would rewrite core's Status alias below.
#include <X11/Xlib.h>
#undef Status

namespace moxu::platform {

namespace {

using namespace std::chrono_literals;

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// The desktop may ask the person which keys to give: binding waits for that dialog.
constexpr auto kBindTimeout = 120s;
constexpr auto kSessionTimeout = 15s;
// Registrations come in a burst (five actions and PrintScreen); one binding serves them all.
constexpr guint kBindDelayMs = 150;

// The shortcut's preferred trigger in the notation of the XDG shortcuts specification:
// "CTRL+SHIFT+s", "Print".
std::string trigger_text(const Accelerator& a) {
    std::string out;
    if (a.modifiers & kModControl) out += "CTRL+";
    if (a.modifiers & kModAlt) out += "ALT+";
    if (a.modifiers & kModShift) out += "SHIFT+";
    if (a.modifiers & kModSuper) out += "LOGO+";
    const char* name = XKeysymToString(KeySym(a.keysym));
    return out + (name ? name : "");
}

struct Shortcut {
    std::string name;
    std::string description;
    std::string trigger;
};

class PortalGlobalHotkeys final : public GlobalHotkeys {
public:
    explicit PortalGlobalHotkeys(std::pair<MpscSender<HotkeyEvent>, MpscReceiver<HotkeyEvent>> channel)
        : sender_(std::move(channel.first)), events_(std::move(channel.second)) {}

    ~PortalGlobalHotkeys() override {
        if (!thread_.joinable()) return;
        g_main_context_invoke(
            context_,
            [](gpointer self) -> gboolean {
                static_cast<PortalGlobalHotkeys*>(self)->shut_down();
                return G_SOURCE_REMOVE;
            },
            this);
        thread_.join();
        g_main_context_unref(context_);
    }

    Status start() {
        MOXU_TRY_ASSIGN(bus_, portal::session_bus());
        if (!portal::has_interface(bus_.get(), kInterface, 2s))
            return fail("The desktop offers no GlobalShortcuts portal");
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = spawn_thread("global-shortcuts", [this] { run(); });
        return ok();
    }

    Result<void> register_hotkey(uint32_t id, const Accelerator& accelerator) override {
        return register_shortcut(id, accelerator, "hotkey_" + std::to_string(id), trigger_text(accelerator));
    }

    Result<void> register_shortcut(uint32_t id, const Accelerator& accelerator, const std::string& name,
                                   const std::string& description) override {
        {
            std::lock_guard lock(mutex_);
            const bool taken = shortcuts_.count(id) > 0 ||
                               std::any_of(shortcuts_.begin(), shortcuts_.end(),
                                           [&](const auto& entry) { return entry.second.name == name; });
            if (taken) return fail(Error("Hotkey is already registered", kHotkeyAlreadyRegistered));
            shortcuts_[id] = Shortcut{name, description, trigger_text(accelerator)};
        }
        schedule_bind();
        return ok();
    }

    Result<void> unregister_hotkey(uint32_t id) override {
        {
            std::lock_guard lock(mutex_);
            if (shortcuts_.erase(id) == 0) return fail("Hotkey is not registered");
        }
        schedule_bind();
        return ok();
    }

    std::optional<HotkeyEvent> try_next_event() override { return events_.try_recv(); }

    bool binds_print_screen() const override { return true; }

private:
    void run() {
        g_main_context_push_thread_default(context_);
        activated_ = g_dbus_connection_signal_subscribe(bus_.get(), portal::kBusName, kInterface, "Activated",
                                                        portal::kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                        &PortalGlobalHotkeys::on_signal, this, nullptr);
        deactivated_ = g_dbus_connection_signal_subscribe(bus_.get(), portal::kBusName, kInterface, "Deactivated",
                                                          portal::kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          &PortalGlobalHotkeys::on_signal, this, nullptr);
        g_main_loop_run(loop_);
        g_dbus_connection_signal_unsubscribe(bus_.get(), activated_);
        g_dbus_connection_signal_unsubscribe(bus_.get(), deactivated_);
        // What the last turn left (a timer, an invoke) goes with the context.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_loop_unref(loop_);
    }

    void shut_down() {
        if (bind_timer_) {
            g_source_destroy(bind_timer_);
            g_source_unref(bind_timer_);
            bind_timer_ = nullptr;
        }
        close_session();
        g_main_loop_quit(loop_);
    }

    void schedule_bind() {
        g_main_context_invoke(
            context_,
            [](gpointer self) -> gboolean {
                auto* me = static_cast<PortalGlobalHotkeys*>(self);
                if (me->bind_timer_) {
                    g_source_destroy(me->bind_timer_);
                    g_source_unref(me->bind_timer_);
                }
                me->bind_timer_ = g_timeout_source_new(kBindDelayMs);
                g_source_set_callback(
                    me->bind_timer_,
                    [](gpointer self) -> gboolean {
                        auto* me = static_cast<PortalGlobalHotkeys*>(self);
                        g_source_unref(me->bind_timer_);
                        me->bind_timer_ = nullptr;
                        me->bind();
                        return G_SOURCE_REMOVE;
                    },
                    me, nullptr);
                g_source_attach(me->bind_timer_, me->context_);
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void close_session() {
        if (session_.empty()) return;
        GVariant* reply = g_dbus_connection_call_sync(bus_.get(), portal::kBusName, session_.c_str(),
                                                      "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        std::lock_guard lock(mutex_);
        session_.clear();
    }

    // A new session each time: a session binds its shortcuts once.
    void bind() {
        close_session();
        std::map<uint32_t, Shortcut> wanted;
        {
            std::lock_guard lock(mutex_);
            wanted = shortcuts_;
        }
        if (wanted.empty()) return;
        auto created = portal::call_request(
            bus_.get(), kInterface, "CreateSession",
            [](const std::string& token) {
                GVariantBuilder options;
                g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
                g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                      g_variant_new_string(portal::new_token().c_str()));
                return g_variant_new("(a{sv})", &options);
            },
            kSessionTimeout);
        if (!created || created->code != portal::ResponseCode::success) {
            LOG_WARN("⚠️  GlobalShortcuts portal: no session: {}",
                     created ? "the desktop refused it" : created.error().message());
            return;
        }
        const std::string session = portal::lookup_string(created->results.get(), "session_handle");
        if (session.empty() || !g_variant_is_object_path(session.c_str())) {
            LOG_WARN("⚠️  GlobalShortcuts portal: the desktop gave no session");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            session_ = session;
        }
        auto bound = portal::call_request(
            bus_.get(), kInterface, "BindShortcuts",
            [&](const std::string& token) {
                GVariantBuilder list;
                g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
                for (const auto& [id, shortcut] : wanted) {
                    GVariantBuilder props;
                    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
                    g_variant_builder_add(&props, "{sv}", "description",
                                          g_variant_new_string(shortcut.description.c_str()));
                    g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                                          g_variant_new_string(shortcut.trigger.c_str()));
                    g_variant_builder_add(&list, "(s@a{sv})", shortcut.name.c_str(), g_variant_builder_end(&props));
                }
                GVariantBuilder options;
                g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
                g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
                return g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", &options);
            },
            kBindTimeout);
        if (!bound || bound->code != portal::ResponseCode::success) {
            LOG_WARN("⚠️  GlobalShortcuts portal: shortcuts not bound: {}",
                     bound ? (bound->code == portal::ResponseCode::cancelled ? "cancelled in the desktop's dialog"
                                                                             : "the desktop refused them")
                           : bound.error().message());
            return;
        }
        std::string given;
        GVariant* shortcuts = g_variant_lookup_value(bound->results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
        size_t count = 0;
        if (shortcuts) {
            GVariantIter iter;
            g_variant_iter_init(&iter, shortcuts);
            const gchar* name = nullptr;
            GVariant* props = nullptr;
            while (g_variant_iter_next(&iter, "(&s@a{sv})", &name, &props)) {
                const std::string trigger = portal::lookup_string(props, "trigger_description");
                given += std::string(given.empty() ? "" : ", ") + name + "=" + (trigger.empty() ? "none" : trigger);
                ++count;
                g_variant_unref(props);
            }
            g_variant_unref(shortcuts);
        }
        LOG_INFO("⌨️  GlobalShortcuts portal: {} shortcuts bound ({})", count, given);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                          GVariant* params, gpointer data) {
        auto* me = static_cast<PortalGlobalHotkeys*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* session = nullptr;
        const gchar* name = nullptr;
        guint64 timestamp = 0;
        g_variant_get(params, "(&o&st@a{sv})", &session, &name, &timestamp, nullptr);
        std::optional<uint32_t> id;
        {
            std::lock_guard lock(me->mutex_);
            if (me->session_.empty() || me->session_ != session) return;
            for (const auto& [key, shortcut] : me->shortcuts_)
                if (shortcut.name == name) id = key;
        }
        if (!id) return;
        const bool pressed = std::string_view(member) == "Activated";
        me->sender_.try_send(HotkeyEvent{*id, pressed ? HotkeyEventKind::pressed : HotkeyEventKind::released});
    }

    portal::ConnectionPtr bus_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    GSource* bind_timer_ = nullptr;  // the thread's
    guint activated_ = 0;
    guint deactivated_ = 0;

    std::mutex mutex_;
    std::map<uint32_t, Shortcut> shortcuts_;
    std::string session_;

    MpscSender<HotkeyEvent> sender_;
    MpscReceiver<HotkeyEvent> events_;
};

}  // namespace

Result<std::unique_ptr<GlobalHotkeys>> create_portal_global_hotkeys() {
    auto hotkeys = std::make_unique<PortalGlobalHotkeys>(unbounded_channel<HotkeyEvent>());
    MOXU_TRY(hotkeys->start());
    return std::unique_ptr<GlobalHotkeys>(std::move(hotkeys));
}

}  // namespace moxu::platform
