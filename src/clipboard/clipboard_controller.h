#pragma once

// Keeps the clipboard history current: a monitor task turns every new text the user copies into
// a stored entry (database row, encrypted cache entry, refresh of an open history window) and a
// ClipboardEvent, reads copied images with OCR when that is on, empties the clipboard a set time
// after a capture, ignores copies made by blocklisted programs, and writes texts to the clipboard
// for the rest of the program with or without a history entry.
//
// Every setter is a short lock hold and may be called from any thread. The writes and the
// monitor do their clipboard work on the runtime's blocking pool.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channels.h"
#include "core/wiped.h"
#include "core/result.h"
#include "platform/system_clipboard.h"

namespace moxu {

class ClipboardCache;
class LocalizationManager;
class OcrController;
namespace database {
class ClipboardRepository;
}

// On when copied images are read with OCR. Written at start-up (ClipboardController::set_auto_ocr)
// and by the settings window's switch; read by the monitor in every cycle that finds no text.
inline std::atomic<bool> CLIPBOARD_AUTO_OCR{false};

struct ClipboardEvent {
    enum class Kind { Changed, Cleared, Error };
    Kind kind = Kind::Cleared;
    // Changed: the entry's full text. Error: the report. Cleared: empty. Every receiver shares
    // the one text, wiped when the last copy of the event goes.
    SharedSecretText text;

    static ClipboardEvent changed(std::string text) { return {Kind::Changed, SharedSecretText(std::move(text))}; }
    static ClipboardEvent cleared() { return {Kind::Cleared, {}}; }
    static ClipboardEvent error(std::string message) { return {Kind::Error, SharedSecretText(std::move(message))}; }
    bool operator==(const ClipboardEvent&) const = default;
};

inline constexpr size_t kClipboardEventCapacity = 128;

// A value shared between the controller, its monitor task and the clear-after-paste tasks; each
// access is one short lock hold.
template <typename T>
class SharedCell {
public:
    explicit SharedCell(T value = T{}) : value_(std::move(value)) {}
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Runs `f` on the value under the lock and gives its result.
    template <typename F>
    auto update(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_;
};

// The last text the controller took, wrote or blocked; a text the monitor reads is compared with
// it. It holds clipboard text, so a replaced value is wiped.
class LastTextCell {
public:
    LastTextCell() = default;
    ~LastTextCell();
    LastTextCell(const LastTextCell&) = delete;
    LastTextCell& operator=(const LastTextCell&) = delete;

    std::string get() const;
    bool equals(std::string_view text) const;
    void set(std::string text);
    void clear() { set({}); }
    // Puts `previous` back only while the cell still holds `expected` (a failed write undoes its
    // own change, never a later one). True when it did.
    bool restore_if(std::string_view expected, std::string previous);

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// Empties the clipboard only while it still holds what it held when the timer started: a text
// copied in between stays.
struct ClipboardSnapshot {
    uint64_t change_count = 0;
    std::optional<std::string> text;
};

// What one clear-after-paste task holds of the controller.
struct PasteClearHandles {
    std::shared_ptr<SharedCell<bool>> clear_after_paste;
    std::shared_ptr<LastTextCell> last_text;
    BroadcastSender<ClipboardEvent> event_sender{kClipboardEventCapacity};
    std::shared_ptr<SystemClipboard> clipboard;
    std::chrono::milliseconds delay{500};
};

// Shows the OCR progress popup; dropping what it returns tells the popup to finish. The popup
// itself belongs to the OCR user interface, which the composition root plugs in here.
using ShowOcrPopup = std::function<std::shared_ptr<void>()>;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Copies that cannot be stored are lost to the history. The user hears of it once when storing
// starts to fail (with the reason, and whether the disk is full) and once when it works again,
// not once per copy.
struct StorageNotice {
    bool failing = false;
    bool disk_full = false;
    std::string reason;  // the storage's error text when failing
};

struct ClipboardControllerOptions {
    // Monotonic time for the debounce and the automatic clear; steady_clock when empty.
    MonotonicClock now;
    std::chrono::milliseconds poll_interval{500};
    std::chrono::milliseconds debounce{300};
    std::chrono::milliseconds clear_after_paste_delay{500};
};

class ClipboardMonitor;

class ClipboardController {
public:
    // Logs "Creating ClipboardController (max history: {n})..." with `max_history` (the setting
    // `clipboard_history_max_items`). Not monitoring; no repository, OCR controller or cache yet.
    ClipboardController(std::shared_ptr<SystemClipboard> clipboard, uint64_t max_history,
                        ClipboardControllerOptions options = {});
    ~ClipboardController();
    ClipboardController(const ClipboardController&) = delete;
    ClipboardController& operator=(const ClipboardController&) = delete;

    static std::shared_ptr<ClipboardController> create(std::shared_ptr<SystemClipboard> clipboard,
                                                       uint64_t max_history,
                                                       ClipboardControllerOptions options = {});

    // ---- Attachments, made by the composition root before monitoring starts ----
    void set_repository(std::shared_ptr<database::ClipboardRepository> repository);
    void set_ocr_controller(std::shared_ptr<OcrController> ocr);
    // Writes CLIPBOARD_AUTO_OCR; logs "Auto-OCR: enabled={}".
    void set_auto_ocr(bool enabled);
    void set_cache(std::shared_ptr<ClipboardCache> cache);
    std::shared_ptr<ClipboardCache> cache() const;
    bool has_repository() const;
    // Shown around each automatic OCR of a copied image.
    void set_ocr_popup(ShowOcrPopup show);
    // Called after each stored entry, so that an open history window refreshes itself.
    void set_window_notify(std::function<void()> notify);
    // Counts one `clipboard_copies` (the usage-counter service, when it exists); its failures
    // are the callee's to ignore.
    void set_copy_counter(std::function<void()> count_copy);
    // Told when copies stop reaching the history and when they reach it again; called on the
    // thread that stored (or failed to store) the entry.
    void set_storage_notice(std::function<void(const StorageNotice&)> notice);

    // ---- Monitoring ----
    // Spawns the monitor task on the runtime's workers; a second start while running does
    // nothing. Logs "Starting clipboard monitoring..." and "Database repository attached: {}".
    void start_monitoring();
    // The task ends at the start of its next cycle. Logs "Clipboard monitoring stopped".
    void stop_monitoring();
    bool is_monitoring() const;

    BroadcastReceiver<ClipboardEvent> subscribe() const;
    BroadcastSender<ClipboardEvent> event_sender() const;

    // ---- Settings ----
    void update_auto_clear(bool enabled, uint64_t delay_secs);
    void set_clear_after_paste(bool enabled);
    void set_blocklist(std::vector<std::string> patterns);
    bool auto_clear_enabled() const;
    uint64_t auto_clear_delay_secs() const;
    bool clear_after_paste() const;
    std::vector<std::string> blocklist() const;

    // ---- Writing ----
    // Writes the text without a history entry, event or clear delay. Errors read
    // "Failed to set clipboard: {cause}"; after a failure the last seen text is what it was.
    asio::awaitable<Result<void>> set_clipboard(std::string text);
    // Writes the text, then stores it as an entry with `source` and sends Changed. A failed
    // write stores nothing and sends nothing.
    asio::awaitable<Result<void>> set_clipboard_with_history(std::string text, std::string source);

    // What a clear-after-paste task needs (the paste relay takes one per paste).
    PasteClearHandles paste_clear_handles() const;
    std::string last_text() const;

    // A monitor over this controller's shared state, for driving cycles one at a time (tests,
    // benchmarks); start_monitoring runs one of these on a 500 ms tick.
    ClipboardMonitor make_monitor() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// One monitor task's state over the controller's shared cells. Not thread-safe: one task.
class ClipboardMonitor {
public:
    explicit ClipboardMonitor(std::shared_ptr<ClipboardController::Shared> shared);
    ~ClipboardMonitor();
    ClipboardMonitor(ClipboardMonitor&&) noexcept;
    ClipboardMonitor& operator=(ClipboardMonitor&&) noexcept;

    // One cycle after its tick: the automatic clear check every fourth cycle, then one read of
    // the clipboard (skipped while its change counter has not moved) and the text capture or
    // the image branch.
    asio::awaitable<void> run_cycle();
    // Ticks every poll interval and runs cycles until monitoring is stopped.
    asio::awaitable<void> run();

    uint64_t cycles() const;
    uint64_t clipboard_reads() const;

    struct State;

private:
    std::shared_ptr<ClipboardController::Shared> shared_;
    std::unique_ptr<State> state_;
};

// The storage notices as desktop notifications in the interface language: for copies that stop
// reaching the history (the disk full, or why not) and for when they reach it again.
std::function<void(const StorageNotice&)> storage_notifications(std::shared_ptr<const LocalizationManager> localization);

// Spawned by the settings save when a controller exists: auto-clear on with the delay or off
// with 0, then the blocklist. Touches nothing else.
asio::awaitable<void> apply_controller_settings_task(std::shared_ptr<ClipboardController> controller,
                                                     bool auto_clear, uint64_t delay_secs,
                                                     std::vector<std::string> blocklist);

// 64-bit SipHash-1-3 (keys 0) over the width, the height and the length as 8 little-endian bytes
// each, then every pixel byte.
uint64_t image_fingerprint(const RgbaImage& image);

// Larger images are not read with OCR: the sizes below keep every buffer and the OCR up-scale
// within bounds.
inline constexpr uint32_t kMaxOcrImageSide = 16384;

}  // namespace moxu
