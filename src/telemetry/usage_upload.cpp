#include "telemetry/usage_upload.h"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "core/log.h"
#include "core/panic.h"
#include "net/http_client.h"
#include "telemetry/maker_server.h"
#include "utils/machine_id.h"

namespace moxu::telemetry {
namespace {

using Json = nlohmann::json;  // objects keep their members sorted by name, byte for byte

std::string utc_date(UtcTime t) {
    int64_t days = t.seconds / 86400;
    if (t.seconds % 86400 < 0) --days;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

struct HotkeyDefault {
    std::string_view key;
    std::string_view default_text;
};

// In this order; the first customised one decides.
constexpr std::array<HotkeyDefault, 5> kHotkeyDefaults = {{
    {"hotkey_clipboard_history", "Ctrl+Space"},
    {"hotkey_clipboard_images", "Ctrl+Shift+Space"},
    {"hotkey_connect_device", "Ctrl+Alt+C"},
    {"hotkey_screen_capture", "Ctrl+Shift+S"},
    {"hotkey_quit", "Ctrl+Shift+Q"},
}};

bool hotkeys_customized(const SettingText& setting) {
    for (const auto& hotkey : kHotkeyDefaults) {
        const std::string text = setting(hotkey.key);
        if (!text.empty() && text != hotkey.default_text) return true;
    }
    return false;
}

// Digits only with an optional leading plus sign, within `max`; anything else is the fallback.
uint64_t unsigned_or(const std::string& text, uint64_t max, uint64_t fallback) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return fallback;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fallback;
        value = value * 10 + uint64_t(c - '0');
        if (value > max) return fallback;
    }
    return value;
}

size_t json_array_size(const std::string& text) {
    const Json parsed = Json::parse(text, nullptr, false);
    return !parsed.is_discarded() && parsed.is_array() ? parsed.size() : 0;
}

}  // namespace

uint32_t upload_start_delay_seconds(std::string_view machine_id) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4 && i < machine_id.size(); ++i) value = value << 8 | static_cast<uint8_t>(machine_id[i]);
    return value % 14400;
}

std::string build_upload_body(const std::map<std::string, int64_t>& counters, std::string_view installed_at,
                              std::string_view machine_id, const SettingText& setting) {
    Json counter_object = Json::object();
    for (const auto& [name, value] : counters) counter_object[name] = value;

    const auto flag = [&setting](std::string_view key) { return setting(key) == "true"; };
    constexpr uint64_t kU32 = 0xffffffffu;
    Json snapshot = Json::object();
    snapshot["auto_ocr"] = flag("clipboard_auto_ocr");
    snapshot["auto_sync_clipboard"] = flag("clipboard_sync_enabled");
    snapshot["automation_toolbar"] = flag("automation.toolbar_enabled");
    snapshot["blur_mode"] = setting("capture_blur_mode");
    snapshot["captures_history_max"] = unsigned_or(setting("capture_max_history_size"), kU32, 100);
    snapshot["clipboard_blocklist_count"] = json_array_size(setting("clipboard_blocklist"));
    snapshot["clipboard_history_max"] = unsigned_or(setting("clipboard_history_max_items"), kU32, 100);
    snapshot["clipboard_menu_max"] = unsigned_or(setting("clipboard_menu_max_items"), kU32, 10);
    snapshot["clipboard_remember_pos"] = flag("clipboard_remember_window_position");
    snapshot["confirmations_disabled"] = flag("confirm.disable_all");
    snapshot["hotkeys_customized"] = hotkeys_customized(setting);
    snapshot["language"] = setting("language");
    snapshot["ocr_auto_detect"] = flag("ocr_auto_detect_language");
    snapshot["ocr_code_mode"] = flag("ocr_code_mode");
    snapshot["ocr_language"] = setting("ocr_default_language");
    snapshot["ocr_quality"] = unsigned_or(setting("ocr_quality"), 0xff, 1);
    snapshot["ocr_replace_printscreen"] = flag("ocr_replace_printscreen");
    snapshot["ocr_secondary_language"] = setting("ocr_secondary_language");
    snapshot["password_settings"] = flag("security.settings_password_enabled");
    snapshot["password_tray"] = flag("security.tray_password_enabled");
    snapshot["show_notifications"] = flag("show_notifications");
    snapshot["smart_clipboard_enabled"] = flag("clipboard_smart_enabled");
    snapshot["smart_detect_codes"] = flag("clipboard_smart_detect_codes");
    snapshot["smart_detect_colors"] = flag("clipboard_smart_detect_colors");
    snapshot["smart_detect_emails"] = flag("clipboard_smart_detect_emails");
    snapshot["smart_detect_json"] = flag("clipboard_smart_detect_json");
    snapshot["smart_detect_national_id"] = flag("clipboard_smart_detect_national_id");
    snapshot["smart_detect_phones"] = flag("clipboard_smart_detect_phones");
    snapshot["smart_detect_urls"] = flag("clipboard_smart_detect_urls");
    snapshot["start_with_windows"] = flag("start_with_windows");
    snapshot["theme"] = setting("theme");
    snapshot["thumbnail_size"] = setting("capture_thumbnail_size");
    snapshot["ui_density"] = setting("ui_density");

    Json body = Json::object();
    body["app_version"] = kAppVersion;
    body["counters"] = std::move(counter_object);
    body["installed_at"] = installed_at;
    body["machine_id"] = machine_id;
    body["settings"] = std::move(snapshot);
    // Texts typed by hand may hold broken UTF-8; they go out with U+FFFD rather than failing.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string upload_signed_text(std::string_view machine_id, UtcTime now) {
    return fmt::format("{}:{}", machine_id, utc_date(now));
}

std::string format_sync_time(UtcTime t) {
    std::string text = format_rfc3339(t);
    if (!text.empty() && text.back() == 'Z') {
        text.pop_back();
        text += "+00:00";
    }
    return text;
}

UsageUpload::UsageUpload(std::shared_ptr<const database::AnalyticsRepository> analytics,
                         std::shared_ptr<const database::SettingsRepository> settings, UsageUploadOptions options)
    : analytics_(std::move(analytics)), settings_(std::move(settings)), options_(std::move(options)) {
    if (!options_.machine_id) options_.machine_id = [] { return moxu::machine_id(); };
    if (!options_.now) options_.now = [] { return utc_now(); };
}

asio::awaitable<void> UsageUpload::run_sync_task() {
    const auto delay = options_.start_delay
                           ? *options_.start_delay
                           : std::chrono::steady_clock::duration(
                                 std::chrono::seconds(upload_start_delay_seconds(options_.machine_id())));
    co_await sleep_for(delay);
    Interval interval(co_await asio::this_coro::executor, options_.period);
    for (;;) {
        co_await interval.tick();
        co_await flush();
    }
}

asio::awaitable<void> UsageUpload::flush() {
    auto upload = [this] { return sync(); };
    Status status = co_await spawn_blocking(upload);
    if (!status) {
        LOG_WARN("📊 Analytics flush failed (will retry next time): {}", status.error().one_line());
        co_return;
    }
    LOG_DEBUG("📊 Analytics flushed to server");
    (void)analytics_->set_meta(kLastSyncKey, format_sync_time(options_.now()));
}

Result<SigningKey> UsageUpload::load_or_create_signing_key() {
    // A failed read is not a missing seed: replacing it would throw away the install's key.
    MOXU_TRY_ASSIGN(std::optional<std::string> stored,
                    analytics_->get_meta(kSigningSeedKey).context("Failed to read the signing key"));
    WipedText stored_text(stored.value_or(""));
    if (stored) wipe_value(*stored);
    if (auto seed = decode_seed_hex(*stored_text)) return SigningKey::from_seed(**seed);

    MOXU_TRY_ASSIGN(SigningKey key, SigningKey::generate());
    WipedText seed_text = key.seed_hex();
    // Unstored, the key would change with every upload; better to send nothing this time.
    MOXU_TRY(analytics_->set_meta(kSigningSeedKey, *seed_text).context("Failed to store the signing key"));
    return key;
}

Status UsageUpload::sync() {
    std::lock_guard lock(upload_mutex_);

    MOXU_TRY_ASSIGN(auto counters, analytics_->get_all_counters().context("Failed to read the usage counters"));
    if (counters.empty()) return ok();
    MOXU_TRY_ASSIGN(std::optional<std::string> installed_at,
                    analytics_->get_meta(kInstalledAtKey).context("Failed to read the install date"));
    const std::string machine = options_.machine_id();
    const SettingText setting = [this](std::string_view key) {
        auto value = settings_->get(key);
        return value && *value ? std::move(**value) : std::string();
    };
    const std::string body = build_upload_body(counters, installed_at.value_or(""), machine, setting);
    const std::string signed_text = upload_signed_text(machine, options_.now());

    MOXU_TRY_ASSIGN(SigningKey key, load_or_create_signing_key());
    MOXU_TRY_ASSIGN(std::string signature, key.sign_hex(signed_text));
    MOXU_TRY_ASSIGN(std::string url, maker_endpoint(options_.server_url, kUploadPath));

    HttpClientOptions http;
    http.timeout_seconds = static_cast<long>(options_.timeout.count());
    http.connect_timeout_seconds = http.timeout_seconds;
    http.https_only = true;
    http.ca_file = options_.ca_file;
    MOXU_TRY_ASSIGN(HttpClient client, HttpClient::create(std::move(http)));

    HttpRequest request;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"},
                       {"X-Analytics-Sig", std::move(signature)},
                       {"X-Analytics-Pubkey", key.public_key_hex()}};
    request.body = body;
    long status = 0;
    MOXU_TRY(client
                 .send(
                     url, request,
                     [&status](const HttpResponseHead& head) {
                         status = head.status;
                         return ok();
                     },
                     [](std::span<const uint8_t>) { return ok(); })
                 .context("Upload request failed"));
    if (status >= 400 && status <= 599) return fail(fmt::format("Server answered {}", http_status_text(status)));
    return ok();
}

namespace {

asio::awaitable<void> keep_running(std::shared_ptr<UsageUpload> upload) { co_await upload->run_sync_task(); }

}  // namespace

std::shared_ptr<UsageUpload> start_usage_upload(Runtime& runtime,
                                                std::shared_ptr<const database::AnalyticsRepository> analytics,
                                                std::shared_ptr<const database::SettingsRepository> settings) {
    std::optional<std::string> server = maker_server_url();
    if (!server) {
        LOG_DEBUG("📊 Usage upload off: no server address");
        return nullptr;
    }
    if (!is_https_address(*server)) {
        LOG_WARN("📊 Usage upload off: the server address is not an https address");
        return nullptr;
    }
    UsageUploadOptions options;
    options.server_url = std::move(*server);
    auto upload = std::make_shared<UsageUpload>(std::move(analytics), std::move(settings), std::move(options));
    asio::co_spawn(runtime.worker_executor(), keep_running(upload), [](std::exception_ptr e) {
        if (e) write_panic_log(e);
    });
    return upload;
}

asio::awaitable<void> flush_usage_upload(std::shared_ptr<UsageUpload> upload) {
    if (upload) co_await upload->flush();
}

}  // namespace moxu::telemetry
