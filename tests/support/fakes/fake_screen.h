#pragma once

// An in-memory Screen for the unit tests of modules that capture the screen: the virtual screen
// is a picture the test paints, grabs are cut from it (black outside), and failures on request.

#include <algorithm>
#include <mutex>

#include "platform/screen.h"

namespace moxu::test {

class FakeScreen final : public Screen {
public:
    // One primary monitor showing `picture`.
    explicit FakeScreen(RgbaImage picture) : picture_(std::move(picture)) {
        monitors_.push_back(Monitor{"fake-0", {0, 0, picture_.width, picture_.height}, true});
    }

    Result<ScreenRect> virtual_screen() override {
        std::lock_guard lock(mutex_);
        if (error_) return fail(*error_);
        return ScreenRect{0, 0, picture_.width, picture_.height};
    }

    Result<std::vector<Monitor>> monitors() override {
        std::lock_guard lock(mutex_);
        if (error_) return fail(*error_);
        return monitors_;
    }

    Result<Monitor> primary_monitor() override {
        std::lock_guard lock(mutex_);
        if (error_) return fail(*error_);
        for (const auto& m : monitors_)
            if (m.primary) return m;
        return fail("No screens found");
    }

    Result<RgbaImage> grab(const ScreenRect& rect) override {
        std::lock_guard lock(mutex_);
        ++grabs_;
        if (error_) return fail(*error_);
        const int64_t x0 = std::max<int64_t>(rect.x, 0), y0 = std::max<int64_t>(rect.y, 0);
        const int64_t x1 = std::min<int64_t>(int64_t(rect.x) + rect.width, picture_.width);
        const int64_t y1 = std::min<int64_t>(int64_t(rect.y) + rect.height, picture_.height);
        if (rect.empty() || x1 <= x0 || y1 <= y0) return fail("The rectangle lies outside the screen");
        RgbaImage out(rect.width, rect.height);
        for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
        for (int64_t y = y0; y < y1; ++y)
            std::copy_n(picture_.pixel(uint32_t(x0), uint32_t(y)), size_t(x1 - x0) * 4,
                        out.pixel(uint32_t(x0 - rect.x), uint32_t(y - rect.y)));
        return out;
    }

    double ui_scale() override { std::lock_guard lock(mutex_); return ui_scale_; }
    void set_ui_scale(double scale) { std::lock_guard lock(mutex_); ui_scale_ = scale; }

    // Monitors as the test lays them out; exactly one should be primary.
    void set_monitors(std::vector<Monitor> monitors) { std::lock_guard lock(mutex_); monitors_ = std::move(monitors); }
    void set_picture(RgbaImage picture) { std::lock_guard lock(mutex_); picture_ = std::move(picture); }
    void set_error(std::optional<std::string> message) { std::lock_guard lock(mutex_); error_ = std::move(message); }
    int grabs() const { std::lock_guard lock(mutex_); return grabs_; }

private:
    mutable std::mutex mutex_;
    RgbaImage picture_;
    std::vector<Monitor> monitors_;
    std::optional<std::string> error_;
    int grabs_ = 0;
    double ui_scale_ = 1.0;
};

}  // namespace moxu::test
