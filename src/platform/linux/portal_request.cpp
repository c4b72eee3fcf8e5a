#include "platform/linux/portal_request.h"

#include <unistd.h>

#include <atomic>

#include "core/log.h"

namespace moxu::platform::portal {

namespace {

// The main thread waits in the default context, beside everything else of the program; any
// other thread in its own context, or a private one.
GMainContext* wait_context() {
    if (GMainContext* own = g_main_context_get_thread_default()) return g_main_context_ref(own);
    if (::gettid() == ::getpid()) return g_main_context_ref(g_main_context_default());
    return g_main_context_new();
}

std::string gerror_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

Result<ConnectionPtr> session_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return fail("No session bus: " + gerror_text(error));
    return ConnectionPtr(bus);
}

bool has_interface(GDBusConnection* bus, const char* interface, std::chrono::milliseconds timeout) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, "version"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, int(timeout.count()), nullptr, &error);
    if (!reply) {
        LOG_DEBUG("Portal interface {} not offered: {}", interface, gerror_text(error));
        return false;
    }
    g_variant_unref(reply);
    return true;
}

std::string new_token() {
    static std::atomic<unsigned> counter{0};
    return "moxu" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

std::string request_path(GDBusConnection* bus, const std::string& token) {
    std::string sender = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender)
        if (c == '.') c = '_';
    return std::string(kObjectPath) + "/request/" + sender + "/" + token;
}

namespace {

struct Waiter {
    bool answered = false;
    bool replied = false;
    Response response;
    std::string call_error;
    std::string handle;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
    auto* w = static_cast<Waiter*>(data);
    if (w->answered || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &code, &results);
    w->response.code = code == 0 ? ResponseCode::success : code == 1 ? ResponseCode::cancelled : ResponseCode::other;
    w->response.results.reset(results);
    w->answered = true;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* w = static_cast<Waiter*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    w->replied = true;
    if (!reply) {
        w->call_error = gerror_text(error);
        return;
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    w->handle = handle ? handle : "";
    g_variant_unref(reply);
}

}  // namespace

Result<Response> call_request(GDBusConnection* bus, const char* interface, const char* method,
                              const std::function<GVariant*(const std::string& token)>& make_params,
                              std::chrono::milliseconds timeout) {
    GMainContext* context = wait_context();
    const bool private_context = context != g_main_context_default() && context != g_main_context_get_thread_default();
    if (private_context) g_main_context_push_thread_default(context);

    const std::string token = new_token();
    const std::string path = request_path(bus, token);
    Waiter waiter;
    // Subscribed before the call, so a portal that answers at once is not missed.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, kBusName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_response, &waiter, nullptr);
    GCancellable* cancel = g_cancellable_new();
    g_dbus_connection_call(bus, kBusName, kObjectPath, interface, method, make_params(token), G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, int(timeout.count()), cancel, on_reply, &waiter);

    const gint64 deadline = g_get_monotonic_time() + gint64(timeout.count()) * 1000;
    GSource* timer = g_timeout_source_new(guint(std::max<int64_t>(1, timeout.count())));
    g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context);
    while (!waiter.answered && (!waiter.replied || waiter.call_error.empty()) && g_get_monotonic_time() < deadline)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);

    g_dbus_connection_signal_unsubscribe(bus, subscription);
    // The reply callback still holds the waiter: it must run (cancelled) before the waiter goes.
    if (!waiter.replied) {
        g_cancellable_cancel(cancel);
        while (!waiter.replied) g_main_context_iteration(context, TRUE);
    }
    g_object_unref(cancel);
    // A request still open is closed, so the desktop drops its dialog.
    if (!waiter.answered && !waiter.handle.empty()) {
        g_dbus_connection_call(bus, kBusName, waiter.handle.c_str(), "org.freedesktop.portal.Request", "Close", nullptr,
                               nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr, nullptr);
    }
    if (private_context) g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    if (waiter.answered) return std::move(waiter.response);
    if (!waiter.call_error.empty()) return fail(std::string(interface) + "." + method + " failed: " + waiter.call_error);
    return fail(std::string(interface) + "." + method + ": no answer from the desktop portal");
}

std::string lookup_string(GVariant* dict, const char* key) {
    if (!dict) return {};
    GVariant* value = g_variant_lookup_value(dict, key, nullptr);
    if (!value) return {};
    std::string out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return out;
}

}  // namespace moxu::platform::portal
