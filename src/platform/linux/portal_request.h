#pragma once

// Calls to the desktop portal (xdg-desktop-portal) on the session bus. Most portal methods
// answer with a request handle at once and deliver their result later in that request's
// Response signal; `call_request` makes such a call and waits for the Response.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

namespace moxu::platform::portal {

inline constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";

struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectDeleter>;

// The portal's answers (the Response signal's first argument).
enum class ResponseCode : uint32_t { success = 0, cancelled = 1, other = 2 };

struct Response {
    ResponseCode code = ResponseCode::other;
    VariantPtr results;  // a{sv}
};

// The session bus, or why there is none.
Result<ConnectionPtr> session_bus();

// Whether the portal implements `interface` (its "version" property answers).
bool has_interface(GDBusConnection* bus, const char* interface, std::chrono::milliseconds timeout);

// A fresh token for a request's or session's handle: unique within this process.
std::string new_token();

// The object path the portal gives the request made with `token` on this connection.
std::string request_path(GDBusConnection* bus, const std::string& token);

// Calls `method` of `interface` on the portal with the arguments `make_params` builds around the
// handle token (it puts the token into the options as "handle_token"), then waits up to
// `timeout` for the request's Response. The wait turns the calling thread's main context (the
// default one on the main thread, so the program's windows and tray go on meanwhile).
Result<Response> call_request(GDBusConnection* bus, const char* interface, const char* method,
                              const std::function<GVariant*(const std::string& token)>& make_params,
                              std::chrono::milliseconds timeout);

// A string entry of an a{sv} dictionary; empty when absent or of another type. Object paths
// count as strings.
std::string lookup_string(GVariant* dict, const char* key);

}  // namespace moxu::platform::portal
