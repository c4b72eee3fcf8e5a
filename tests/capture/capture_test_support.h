#pragma once

// A capture use case over a real encrypted database in a temporary home, an in-memory clipboard
// and a recording desktop: notifications, spawned OCR tasks and the Pictures folder are the
// test's.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/process_capture.h"
#include "clipboard/clipboard_controller.h"
#include "database/analytics_repository.h"
#include "database/captures_repository.h"
#include "database/clipboard_repo.h"
#include "database/ocr_history_repo.h"
#include "database/repository_fixture.h"
#include "database/settings_repository.h"
#include "ocr/ocr_controller.h"
#include "support/fakes/fake_system_clipboard.h"
#include "telemetry/usage_counters.h"

namespace moxu::test {

struct Notice {
    std::string title;
    std::string body;
    bool operator==(const Notice&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Notice& n) { return out << n.title << " / " << n.body; }

// What the desktop saw of the use case.
struct RecordedDesk {
    std::mutex mutex;
    std::vector<Notice> notices;
    std::vector<asio::awaitable<void>> tasks;

    std::vector<Notice> taken_notices() {
        std::lock_guard lock(mutex);
        return notices;
    }
};

class CaptureTest : public RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        settings_ = std::make_shared<database::SettingsRepository>(connection_);
        captures_ = std::make_shared<database::CapturesRepository>(connection_);
        analytics_repo_ = std::make_shared<database::AnalyticsRepository>(connection_);
        ASSERT_TRUE(analytics_repo_->create_tables());
        analytics_ = telemetry::AnalyticsService::create(analytics_repo_, settings_);
        OcrConfig config;
        config.tessdata_path = tessdata_;
        ocr_ = OcrController::create(config);
        ocr_->attach_repository(std::make_shared<database::OcrRepository>(connection_));
        clipboard_repo_ = std::make_shared<database::ClipboardRepository>(connection_);
        clipboard_ = ClipboardController::create(system_clipboard_, 100);
        clipboard_->set_repository(clipboard_repo_);
        pictures_ = home_.path() / "Pictures";
    }

    // The services of one run; `now` is the capture's Unix time.
    capture::CaptureServices services(int64_t now = 1772400600) {
        capture::CaptureEnvironment env;
        env.now = [now] { return now; };
        env.pictures_folder = [this] { return pictures_; };
        // The desk keeps the spawned tasks, which keep this environment: a plain pointer avoids
        // a cycle (the fixture outlives every task).
        env.notify = [desk = desk_.get()](std::string_view title, std::string_view body) {
            std::lock_guard lock(desk->mutex);
            desk->notices.push_back({std::string(title), std::string(body)});
        };
        env.spawn = [desk = desk_.get()](asio::awaitable<void> task) {
            std::lock_guard lock(desk->mutex);
            desk->tasks.push_back(std::move(task));
        };
        env.analytics = [a = analytics_] { return a; };
        return capture::CaptureServices{.captures = captures_,
                                        .communication = nullptr,
                                        .ocr = ocr_,
                                        .clipboard = clipboard_,
                                        .system_clipboard = system_clipboard_,
                                        .rebuild = rebuild_sender_,
                                        .settings = settings_,
                                        .env = std::move(env)};
    }

    size_t rebuild_requests() {
        size_t n = 0;
        while (take_all_rebuild_requests(rebuild_receiver_)) ++n;
        return n;
    }
    int64_t counter(std::string_view name) {
        auto value = analytics_repo_->counter(name);
        return value && *value ? **value : 0;
    }

    std::filesystem::path tessdata_ = "/usr/share/tesseract-ocr/5/tessdata";
    std::shared_ptr<database::SettingsRepository> settings_;
    std::shared_ptr<database::CapturesRepository> captures_;
    std::shared_ptr<database::AnalyticsRepository> analytics_repo_;
    std::shared_ptr<telemetry::AnalyticsService> analytics_;
    std::shared_ptr<OcrController> ocr_;
    std::shared_ptr<database::ClipboardRepository> clipboard_repo_;
    std::shared_ptr<FakeSystemClipboard> system_clipboard_ = std::make_shared<FakeSystemClipboard>();
    std::shared_ptr<ClipboardController> clipboard_;
    std::optional<std::filesystem::path> pictures_;
    std::shared_ptr<RecordedDesk> desk_ = std::make_shared<RecordedDesk>();
    std::pair<RebuildSender, RebuildReceiver> rebuild_channel_ = make_rebuild_channel();
    RebuildSender& rebuild_sender_ = rebuild_channel_.first;
    RebuildReceiver& rebuild_receiver_ = rebuild_channel_.second;
};

// A picture with something in it, so encodings and thumbnails carry real content.
inline RgbaImage gradient(uint32_t w, uint32_t h) {
    RgbaImage image(w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = image.pixel(x, y);
            p[0] = uint8_t(x * 255 / std::max(1u, w - 1));
            p[1] = uint8_t(y * 255 / std::max(1u, h - 1));
            p[2] = 128;
            p[3] = 255;
        }
    return image;
}

}  // namespace moxu::test
