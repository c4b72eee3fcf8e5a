#include "clipboard/clipboard_controller.h"

#include <asio/this_coro.hpp>

#include <array>
#include <span>

#include "clipboard/clipboard_blocklist.h"
#include "clipboard/clipboard_cache.h"
#include "clipboard/clipboard_crypto.h"
#include "core/clipboard_item.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/wiped.h"
#include "database/clipboard_repo.h"
#include "database/sqlite.h"
#include "localization/localization_manager.h"
#include "ocr/ocr_controller.h"
#include "platform/notifications.h"

namespace moxu {

using Clock = std::chrono::steady_clock;

namespace {

// A capture the automatic clear is waiting on: when it was taken and what it was.
struct PendingClear {
    Clock::time_point at;
    std::string text;
};

// Hooks and attachments, set by the composition root before monitoring starts.
struct Attachments {
    std::shared_ptr<database::ClipboardRepository> repository;
    std::shared_ptr<OcrController> ocr;
    std::shared_ptr<ClipboardCache> cache;
    ShowOcrPopup show_popup;
    std::function<void()> window_notify;
    std::function<void()> count_copy;
    std::function<void(const StorageNotice&)> storage_notice;
};

std::string error_text(const Error& e) { return e.message(); }

}  // namespace

struct ClipboardController::Shared {
    std::shared_ptr<SystemClipboard> clipboard;
    std::mutex write_mutex;  // two writes through the controller never overlap
    ClipboardControllerOptions options;
    uint64_t max_history = 0;

    std::shared_ptr<LastTextCell> last_text = std::make_shared<LastTextCell>();
    BroadcastSender<ClipboardEvent> events{kClipboardEventCapacity};
    SharedCell<bool> running{false};
    std::atomic<uint64_t> run_generation{0};  // a restart never leaves two loops running
    SharedCell<bool> auto_clear_enabled{false};
    SharedCell<uint64_t> auto_clear_delay_secs{10};
    SharedCell<std::optional<PendingClear>> last_capture;
    std::shared_ptr<SharedCell<bool>> clear_after_paste = std::make_shared<SharedCell<bool>>(false);
    SharedCell<std::vector<std::string>> blocklist;
    SharedCell<Attachments> attachments;

    Clock::time_point now() const { return options.now(); }

    void count_copy() {
        auto count = attachments.update([](Attachments& a) { return a.count_copy; });
        if (count) count();
    }

    // Whether the last store failed; the notice goes out only when this changes.
    std::mutex storage_mutex;
    bool storage_failing = false;

    void note_storage(const Attachments& a, const Error* failure) {
        {
            std::lock_guard lock(storage_mutex);
            if (storage_failing == (failure != nullptr)) return;
            storage_failing = failure != nullptr;
        }
        StorageNotice notice;
        notice.failing = failure != nullptr;
        if (failure) {
            // SQLite reports a full file system (ENOSPC) as SQLITE_FULL.
            notice.disk_full = failure->has_native_code(SQLITE_FULL);
            notice.reason = failure->message();
            LOG_WARN("⚠️ Clipboard copies are not reaching the history: {}", notice.reason);
        } else {
            LOG_INFO("✅ Clipboard copies reach the history again");
        }
        if (a.storage_notice) a.storage_notice(notice);
    }

    // Repository, then cache and the open window. False when nothing was stored.
    bool store_entry(const ClipboardItem& item, bool log_failure) {
        auto a = attachments.get();
        if (!a.repository) {
            if (log_failure) LOG_WARN("No database repository - clipboard not persisted!");
            return false;
        }
        auto id = a.repository->save(item);
        if (!id) {
            if (log_failure) LOG_WARN("Failed to save clipboard to database: {}", error_text(id.error()));
            note_storage(a, &id.error());
            return false;
        }
        note_storage(a, nullptr);
        if (a.cache) a.cache->add(*id, item);
        if (a.window_notify) a.window_notify();
        return true;
    }

    // The clipboard write of set_clipboard and set_clipboard_with_history, on the blocking pool.
    asio::awaitable<Result<void>> write_text(const std::string& text) {
        auto job = [this, &text]() -> Result<void> {
            std::lock_guard lock(write_mutex);
            return clipboard->write_text(text);
        };
        co_return co_await spawn_blocking(job);
    }
};

// ---- LastTextCell --------------------------------------------------------------------------

LastTextCell::~LastTextCell() { wipe_value(text_); }

std::string LastTextCell::get() const {
    std::lock_guard lock(mutex_);
    return text_;
}

bool LastTextCell::equals(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return text_ == text;
}

void LastTextCell::set(std::string text) {
    std::lock_guard lock(mutex_);
    wipe_value(text_);
    text_ = std::move(text);
}

bool LastTextCell::restore_if(std::string_view expected, std::string previous) {
    std::lock_guard lock(mutex_);
    if (text_ != expected) return false;
    wipe_value(text_);
    text_ = std::move(previous);
    return true;
}

// ---- ClipboardController -------------------------------------------------------------------

ClipboardController::ClipboardController(std::shared_ptr<SystemClipboard> clipboard, uint64_t max_history,
                                         ClipboardControllerOptions options)
    : shared_(std::make_shared<Shared>()) {
    LOG_INFO("Creating ClipboardController (max history: {})...", max_history);
    if (!options.now) options.now = [] { return Clock::now(); };
    shared_->clipboard = std::move(clipboard);
    shared_->options = std::move(options);
    shared_->max_history = max_history;
}

ClipboardController::~ClipboardController() = default;

std::shared_ptr<ClipboardController> ClipboardController::create(std::shared_ptr<SystemClipboard> clipboard,
                                                                  uint64_t max_history,
                                                                  ClipboardControllerOptions options) {
    return std::make_shared<ClipboardController>(std::move(clipboard), max_history, std::move(options));
}

void ClipboardController::set_repository(std::shared_ptr<database::ClipboardRepository> repository) {
    LOG_INFO("ClipboardController: database repository attached");
    shared_->attachments.update([&](Attachments& a) { a.repository = std::move(repository); });
}

void ClipboardController::set_ocr_controller(std::shared_ptr<OcrController> ocr) {
    shared_->attachments.update([&](Attachments& a) { a.ocr = std::move(ocr); });
}

void ClipboardController::set_auto_ocr(bool enabled) {
    CLIPBOARD_AUTO_OCR.store(enabled);
    LOG_INFO("Auto-OCR: enabled={}", enabled);
}

void ClipboardController::set_cache(std::shared_ptr<ClipboardCache> cache) {
    shared_->attachments.update([&](Attachments& a) { a.cache = std::move(cache); });
}

std::shared_ptr<ClipboardCache> ClipboardController::cache() const {
    return shared_->attachments.update([](Attachments& a) { return a.cache; });
}

bool ClipboardController::has_repository() const {
    return shared_->attachments.update([](Attachments& a) { return a.repository != nullptr; });
}

void ClipboardController::set_ocr_popup(ShowOcrPopup show) {
    shared_->attachments.update([&](Attachments& a) { a.show_popup = std::move(show); });
}

void ClipboardController::set_window_notify(std::function<void()> notify) {
    shared_->attachments.update([&](Attachments& a) { a.window_notify = std::move(notify); });
}

void ClipboardController::set_copy_counter(std::function<void()> count_copy) {
    shared_->attachments.update([&](Attachments& a) { a.count_copy = std::move(count_copy); });
}

void ClipboardController::set_storage_notice(std::function<void(const StorageNotice&)> notice) {
    shared_->attachments.update([&](Attachments& a) { a.storage_notice = std::move(notice); });
}

std::function<void(const StorageNotice&)> storage_notifications(std::shared_ptr<const LocalizationManager> localization) {
    return [localization](const StorageNotice& notice) {
        const LocalizationManager& l = *localization;
        Status shown = notice.failing
                           ? show_notification(l.t("clipboard.storage_failed_title"),
                                               notice.disk_full ? l.t("clipboard.storage_full")
                                                                : l.t_arg("clipboard.storage_failed", notice.reason))
                           : show_notification(l.t("clipboard.storage_recovered_title"), l.t("clipboard.storage_recovered"));
        if (!shown) LOG_WARN("{}", shown.error().render());
    };
}

namespace {
asio::awaitable<void> monitor_task(ClipboardMonitor monitor) { co_await monitor.run(); }
}  // namespace

void ClipboardController::start_monitoring() {
    const bool start = shared_->running.update([](bool& running) {
        if (running) return false;
        running = true;
        return true;
    });
    if (!start) return;
    LOG_INFO("Starting clipboard monitoring...");
    LOG_INFO("Database repository attached: {}", has_repository());
    shared_->run_generation.fetch_add(1);
    spawn(monitor_task(make_monitor()));
}

void ClipboardController::stop_monitoring() {
    shared_->running.set(false);
    LOG_INFO("Clipboard monitoring stopped");
}

bool ClipboardController::is_monitoring() const { return shared_->running.get(); }

BroadcastReceiver<ClipboardEvent> ClipboardController::subscribe() const { return shared_->events.subscribe(); }

BroadcastSender<ClipboardEvent> ClipboardController::event_sender() const { return shared_->events; }

void ClipboardController::update_auto_clear(bool enabled, uint64_t delay_secs) {
    shared_->auto_clear_enabled.set(enabled);
    shared_->auto_clear_delay_secs.set(delay_secs);
    LOG_INFO("Auto-clear settings updated: enabled={}, delay={}s", enabled, delay_secs);
}

void ClipboardController::set_clear_after_paste(bool enabled) {
    shared_->clear_after_paste->set(enabled);
    LOG_INFO("Clear-after-paste: enabled={}", enabled);
}

void ClipboardController::set_blocklist(std::vector<std::string> patterns) {
    const size_t n = patterns.size();
    shared_->blocklist.set(std::move(patterns));
    LOG_INFO("Clipboard blocklist updated: {} entries", n);
}

bool ClipboardController::auto_clear_enabled() const { return shared_->auto_clear_enabled.get(); }
uint64_t ClipboardController::auto_clear_delay_secs() const { return shared_->auto_clear_delay_secs.get(); }
bool ClipboardController::clear_after_paste() const { return shared_->clear_after_paste->get(); }
std::vector<std::string> ClipboardController::blocklist() const { return shared_->blocklist.get(); }

asio::awaitable<Result<void>> ClipboardController::set_clipboard(std::string text) {
    auto shared = shared_;
    LOG_DEBUG("Setting clipboard: {} chars", text.size());
    // Recorded before the write, so that the monitor never takes this text as a copy.
    std::string previous = shared->last_text->get();
    shared->last_text->set(text);
    auto written = co_await shared->write_text(text);
    if (!written) {
        shared->last_text->restore_if(text, std::move(previous));
        co_return fail(fmt::format("Failed to set clipboard: {}", error_text(written.error())));
    }
    LOG_INFO("Clipboard set successfully");
    shared->count_copy();
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ClipboardController::set_clipboard_with_history(std::string text, std::string source) {
    auto shared = shared_;
    LOG_DEBUG("Setting clipboard with history (source: {}): {} chars", source, text.size());
    std::string previous = shared->last_text->get();
    shared->last_text->set(text);
    auto written = co_await shared->write_text(text);
    if (!written) {
        // Nothing was written, so nothing is stored and nobody hears of a change.
        shared->last_text->restore_if(text, std::move(previous));
        co_return fail(fmt::format("Failed to set clipboard: {}", error_text(written.error())));
    }
    const ClipboardItem item = ClipboardItem::create(text, source);
    if (shared->attachments.update([](Attachments& a) { return a.repository != nullptr; })) {
        if (shared->store_entry(item, true)) LOG_INFO("Clipboard saved/updated in database with source: {}", source);
    }
    shared->events.send(ClipboardEvent::changed(std::move(text)));
    LOG_INFO("Clipboard set (source: {}) - monitor will skip (already saved)", source);
    co_return Result<void>{};
}

PasteClearHandles ClipboardController::paste_clear_handles() const {
    PasteClearHandles h;
    h.clear_after_paste = shared_->clear_after_paste;
    h.last_text = shared_->last_text;
    h.event_sender = shared_->events;
    h.clipboard = shared_->clipboard;
    h.delay = shared_->options.clear_after_paste_delay;
    return h;
}

std::string ClipboardController::last_text() const { return shared_->last_text->get(); }

ClipboardMonitor ClipboardController::make_monitor() const { return ClipboardMonitor(shared_); }

asio::awaitable<void> apply_controller_settings_task(std::shared_ptr<ClipboardController> controller,
                                                     bool auto_clear, uint64_t delay_secs,
                                                     std::vector<std::string> blocklist) {
    if (auto_clear)
        controller->update_auto_clear(true, delay_secs);
    else
        controller->update_auto_clear(false, 0);
    controller->set_blocklist(std::move(blocklist));
    co_return;
}

uint64_t image_fingerprint(const RgbaImage& image) {
    std::array<uint8_t, 24> head{};
    const uint64_t fields[3] = {image.width, image.height, image.pixels.size()};
    for (size_t f = 0; f < 3; ++f)
        for (size_t i = 0; i < 8; ++i) head[f * 8 + i] = uint8_t(fields[f] >> (8 * i));
    const std::array<std::span<const uint8_t>, 2> parts = {std::span<const uint8_t>(head),
                                                           std::span<const uint8_t>(image.pixels)};
    // OpenSSL failing here would leave nothing to compare with; 0 means "no image" and makes the
    // next cycle try again.
    return clipboard_crypto::siphash13_zero_key(parts).value_or(0);
}

// ---- ClipboardMonitor ----------------------------------------------------------------------

struct ClipboardMonitor::State {
    uint64_t cycle = 0;
    Clock::time_point last_change;
    uint64_t last_fingerprint = 0;
    // The change counter after the last cycle that dealt with what the clipboard holds; while
    // it stays, the clipboard is not read again.
    std::optional<uint64_t> settled_count;
    bool settled_with_ocr = false;
    uint64_t reads = 0;
    uint64_t generation = 0;
};

ClipboardMonitor::ClipboardMonitor(std::shared_ptr<ClipboardController::Shared> shared)
    : shared_(std::move(shared)), state_(std::make_unique<State>()) {
    const auto now = shared_->now();
    // The first text after the start is taken at once, whatever the debounce.
    state_->last_change = now.time_since_epoch() < std::chrono::seconds(10) ? now : now - std::chrono::seconds(10);
    state_->generation = shared_->run_generation.load();
}

ClipboardMonitor::~ClipboardMonitor() = default;
ClipboardMonitor::ClipboardMonitor(ClipboardMonitor&&) noexcept = default;
ClipboardMonitor& ClipboardMonitor::operator=(ClipboardMonitor&&) noexcept = default;

uint64_t ClipboardMonitor::cycles() const { return state_->cycle; }
uint64_t ClipboardMonitor::clipboard_reads() const { return state_->reads; }

namespace {

using SharedPtr = std::shared_ptr<ClipboardController::Shared>;

// The clipboard's text as the history takes it: up to its first NUL (other programs end text
// there), none when that is empty or not UTF-8.
asio::awaitable<Result<std::optional<std::string>>> read_text_blocking(SystemClipboard* clipboard) {
    auto job = [clipboard]() -> Result<std::optional<std::string>> {
        auto read = clipboard->read_text();
        if (!read || !*read) return read;
        std::string& text = **read;
        if (const size_t nul = text.find('\0'); nul != std::string::npos) {
            wipe_memory(text.data() + nul, text.size() - nul);
            text.resize(nul);
        }
        if (text.empty() || !is_valid_utf8(text)) return std::optional<std::string>();
        return read;
    };
    co_return co_await spawn_blocking(job);
}

asio::awaitable<Result<void>> clear_blocking(SystemClipboard* clipboard) {
    auto job = [clipboard] { return clipboard->clear(); };
    co_return co_await spawn_blocking(job);
}

asio::awaitable<void> auto_clear_check(ClipboardController::Shared& s) {
    if (!s.auto_clear_enabled.get()) co_return;
    const uint64_t delay = s.auto_clear_delay_secs.get();
    const auto pending = s.last_capture.get();
    if (!pending) co_return;
    const auto elapsed_d = s.now() - pending->at;
    const uint64_t elapsed =
        elapsed_d.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::seconds>(elapsed_d).count());
    if (elapsed < delay) co_return;
    LOG_INFO("Auto-clearing clipboard ({}s elapsed, threshold: {}s)", elapsed, delay);

    // Only the text that started the delay is cleared: what was copied since stays.
    const uint64_t count = s.clipboard->change_count();
    auto held = co_await read_text_blocking(s.clipboard.get());
    if (!held) {
        LOG_WARN("Failed to auto-clear clipboard: {}", error_text(held.error()));
        co_return;
    }
    if (*held != std::optional<std::string>(pending->text)) {
        LOG_INFO("Auto-clear skipped: the clipboard holds something else now");
        s.last_capture.update([&](std::optional<PendingClear>& p) {
            if (p && p->at == pending->at) p.reset();
        });
        co_return;
    }
    if (s.clipboard->change_count() != count) co_return;  // changed while we looked: next check decides
    auto cleared = co_await clear_blocking(s.clipboard.get());
    if (!cleared) {
        LOG_WARN("Failed to auto-clear clipboard: {}", error_text(cleared.error()));
        co_return;
    }
    s.last_capture.set(std::nullopt);
    s.last_text->clear();
    s.events.send(ClipboardEvent::cleared());
    LOG_INFO("Clipboard auto-cleared");
}

}  // namespace

asio::awaitable<void> ClipboardMonitor::run() {
    auto shared = shared_;
    auto executor = co_await asio::this_coro::executor;
    Interval tick(executor, shared->options.poll_interval);
    LOG_INFO("Clipboard monitor loop started (poll: {}ms, debounce: {}ms)", shared->options.poll_interval.count(),
             shared->options.debounce.count());
    for (;;) {
        if (!shared->running.get() || shared->run_generation.load() != state_->generation) {
            LOG_INFO("Clipboard monitoring loop ended");
            co_return;
        }
        co_await tick.tick();
        co_await run_cycle();
    }
}

namespace {

// Text capture of one cycle. False when the debounce put the text off to a later cycle.
asio::awaitable<bool> capture_text(ClipboardController::Shared& s, ClipboardMonitor::State& st, std::string text);
// The image branch of one cycle. False when the clipboard could not be read.
asio::awaitable<bool> image_branch(ClipboardController::Shared& s, ClipboardMonitor::State& st);

}  // namespace

asio::awaitable<void> ClipboardMonitor::run_cycle() {
    auto shared = shared_;
    auto& s = *shared;
    auto& st = *state_;
    ++st.cycle;
    if (st.cycle % 4 == 0) co_await auto_clear_check(s);

    const bool want_ocr = CLIPBOARD_AUTO_OCR.load(std::memory_order_relaxed) &&
                          s.attachments.update([](Attachments& a) { return a.ocr != nullptr; });
    // An unchanged clipboard costs nothing; the switch turning automatic OCR on is a reason
    // to look again at an image that sits there.
    const uint64_t count = s.clipboard->change_count();
    if (st.settled_count && *st.settled_count == count && (st.settled_with_ocr || !want_ocr)) co_return;

    ++st.reads;
    bool settled = true;
    auto read = co_await read_text_blocking(s.clipboard.get());
    if (!read) settled = false;  // busy or unreadable: counts as no text, and is read again
    if (read && *read) {
        if (!co_await capture_text(s, st, std::move(**read))) settled = false;
    } else if (want_ocr) {
        if (!co_await image_branch(s, st)) settled = false;
    }

    if (settled) {
        st.settled_count = count;
        st.settled_with_ocr = want_ocr;
    } else {
        st.settled_count.reset();
    }
}

namespace {

asio::awaitable<bool> capture_text(ClipboardController::Shared& s, ClipboardMonitor::State& st, std::string text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty() || trimmed.size() < 2 || s.last_text->equals(text)) co_return true;
    const auto now = s.now();
    if (now - st.last_change < s.options.debounce) co_return false;
    st.last_change = now;
    LOG_DEBUG("Clipboard captured: {} chars", text.size());

    // Password managers mark what they copy (KeePassXC and others, on X11 and under XWayland,
    // where the owner's program name is unknown): no history keeps it.
    {
        SystemClipboard* clipboard = s.clipboard.get();
        const bool secret = co_await spawn_blocking([clipboard] { return clipboard->marked_secret(); });
        if (secret) {
            LOG_INFO("Clipboard blocked: marked secret by its owner (x-kde-passwordManagerHint)");
            s.last_text->set(std::move(text));
            co_return true;
        }
    }

    const auto patterns = s.blocklist.get();
    if (!patterns.empty()) {
        SystemClipboard* clipboard = s.clipboard.get();
        auto job = [clipboard] { return foreground_process_name(*clipboard); };
        const std::optional<std::string> name = co_await spawn_blocking(job);
        if (is_blocked_process(name.value_or(std::string()), patterns)) {
            LOG_INFO("Clipboard blocked from process '{}'", name.value_or(std::string()));
            // The same text is not taken later from another program while it stays.
            s.last_text->set(std::move(text));
            co_return true;
        }
    }
    s.last_text->set(text);
    s.last_capture.set(PendingClear{now, text});
    const ClipboardItem item = ClipboardItem::create(text, "Windows");
    s.count_copy();
    s.store_entry(item, true);
    s.events.send(ClipboardEvent::changed(std::move(text)));
    co_return true;
}

// Recognises the image, and puts its text on the clipboard and into the history.
asio::awaitable<void> read_image_text(ClipboardController::Shared& s, RgbaImage image) {
    auto attachments = s.attachments.get();
    // Dropped when this returns, whatever happens, which ends the popup.
    std::shared_ptr<void> popup = attachments.show_popup ? attachments.show_popup() : nullptr;
    auto result = co_await attachments.ocr->perform_ocr(std::move(image), OcrSource::clipboard);
    if (!result) {
        LOG_WARN("Auto-OCR failed: {}", error_text(result.error()));
        co_return;
    }
    const std::string_view trimmed = trim_white_space(result->text);
    if (trimmed.empty()) {
        LOG_DEBUG("Auto-OCR: empty result, skipping");
        co_return;
    }
    std::string ocr_text = result->text.substr(0, size_t(trimmed.data() + trimmed.size() - result->text.data()));
    LOG_INFO("Auto-OCR: {} chars extracted", ocr_text.size());
    SystemClipboard* clipboard = s.clipboard.get();
    const std::string& to_write = ocr_text;
    auto write_job = [clipboard, &to_write] { return clipboard->write_text(to_write); };
    auto written = co_await spawn_blocking(write_job);
    if (!written) {
        // The text never reached the clipboard: no entry and no event claim it did.
        LOG_WARN("Auto-OCR: failed to write the text to the clipboard: {}", error_text(written.error()));
        co_return;
    }
    s.last_text->set(ocr_text);
    s.last_capture.set(PendingClear{s.now(), ocr_text});
    const ClipboardItem item = ClipboardItem::create(ocr_text, "OCR");
    s.store_entry(item, false);
    s.events.send(ClipboardEvent::changed(std::move(ocr_text)));
}

asio::awaitable<bool> image_branch(ClipboardController::Shared& s, ClipboardMonitor::State& st) {
    SystemClipboard* clipboard = s.clipboard.get();
    auto job = [clipboard] { return clipboard->read_image(); };
    auto image_read = co_await spawn_blocking(job);
    if (!image_read || !*image_read) {
        st.last_fingerprint = 0;
        co_return bool(image_read);
    }
    RgbaImage image = std::move((*image_read)->image);
    const uint64_t w = image.width, h = image.height;
    const uint64_t fp = image_fingerprint(image);
    if (fp != 0 && fp == st.last_fingerprint) co_return true;  // read once already
    st.last_fingerprint = fp;
    if (w == 0 || h == 0 || w > kMaxOcrImageSide || h > kMaxOcrImageSide) {
        LOG_INFO("Auto-OCR: image of {}x{} skipped (larger than {}x{})", w, h, kMaxOcrImageSide, kMaxOcrImageSide);
        co_return true;
    }
    LOG_INFO("Auto-OCR: new image in clipboard ({}x{}), running OCR…", w, h);
    if (uint64_t(image.pixels.size()) < w * h * 4) co_return true;
    co_await read_image_text(s, std::move(image));
    co_return true;
}

}  // namespace

}  // namespace moxu
