#pragma once

// An in-memory SystemClipboard for the unit tests of modules that use the clipboard: holds a text
// or an image like the real one, counts changes, names an owner program, and fails on request.

#include <atomic>
#include <mutex>

#include "platform/system_clipboard.h"

namespace moxu::test {

class FakeSystemClipboard final : public SystemClipboard {
public:
    Result<std::optional<std::string>> read_text(std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        ++text_reads_;
        if (read_error_) return fail(*read_error_);
        return text_;
    }

    Result<std::optional<ClipboardImage>> read_image(std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        ++image_reads_;
        if (read_error_) return fail(*read_error_);
        return image_;
    }

    Result<void> write_text(std::string text, std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        ++writes_;
        if (write_error_) return fail(*write_error_);
        text_ = std::move(text);
        image_.reset();
        owner_ = own_name_;
        ++changes_;
        return {};
    }

    Result<void> write_image(const RgbaImage& image, std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        ++writes_;
        if (write_error_) return fail(*write_error_);
        text_.reset();
        image_ = ClipboardImage{image, "image/png"};
        owner_ = own_name_;
        ++changes_;
        return {};
    }

    Result<void> clear(std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        ++clears_;
        if (clear_error_) return fail(*clear_error_);
        text_.reset();
        image_.reset();
        owner_.reset();
        ++changes_;
        return {};
    }

    uint64_t change_count() const override { return changes_.load(); }

    std::optional<std::string> owner_process_name(std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        ++owner_queries_;
        return owner_;
    }

    // ---- What the test does as "another program" ----

    // Another program copies a text (or an image) and becomes the owner.
    void copy_from(std::string program, std::optional<std::string> text, std::optional<ClipboardImage> image = {}) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
        image_ = std::move(image);
        owner_ = std::move(program);
        ++changes_;
    }
    void set_read_error(std::optional<std::string> message) { std::lock_guard lock(mutex_); read_error_ = std::move(message); }
    void set_write_error(std::optional<std::string> message) { std::lock_guard lock(mutex_); write_error_ = std::move(message); }
    void set_clear_error(std::optional<std::string> message) { std::lock_guard lock(mutex_); clear_error_ = std::move(message); }
    // The name our own writes appear under as the owner.
    void set_own_name(std::string name) { std::lock_guard lock(mutex_); own_name_ = std::move(name); }

    // ---- What the test checks ----

    std::optional<std::string> text() const { std::lock_guard lock(mutex_); return text_; }
    std::optional<ClipboardImage> image() const { std::lock_guard lock(mutex_); return image_; }
    int text_reads() const { std::lock_guard lock(mutex_); return text_reads_; }
    int image_reads() const { std::lock_guard lock(mutex_); return image_reads_; }
    int writes() const { std::lock_guard lock(mutex_); return writes_; }
    int clears() const { std::lock_guard lock(mutex_); return clears_; }
    int owner_queries() const { std::lock_guard lock(mutex_); return owner_queries_; }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    std::optional<ClipboardImage> image_;
    std::optional<std::string> owner_;
    std::string own_name_ = "moxu-notes-tray";
    std::optional<std::string> read_error_, write_error_, clear_error_;
    std::atomic<uint64_t> changes_{0};
    int text_reads_ = 0, image_reads_ = 0, writes_ = 0, clears_ = 0, owner_queries_ = 0;
};

}  // namespace moxu::test
