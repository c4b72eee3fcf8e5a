// The program's replay runner under the test session's X server: the closing box goes to the
// main loop and the replay's thread waits for the user to close it; once the program is stopping
// the closing message is only logged, since nobody runs the main loop any more.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "automation/automation_images.h"
#include "automation/ui/automation_runner.h"
#include "core/log.h"
#include "support/fakes/fake_system_clipboard.h"
#include "support/gtk_test.h"
#include "support/temp_home.h"
#include "automation/automation_fixtures.h"

namespace fs = std::filesystem;
using namespace moxu;

namespace {

GtkWidget* message_box() { return test::shown_toplevel("message_dialog"); }

class AutomationRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::gtk_ready()) GTEST_SKIP() << "no display";
        // No file manager is registered in the temporary home, so opening "output" only warns.
        home_.env().set("XDG_DATA_DIRS", (home_.path() / "no-apps").string());
        automation_service::set_environment({std::make_shared<test::FakeSystemClipboard>(), test::fixed_clock, {}});
        fs::create_directories(folder());
        test::save_png(RgbaImage(8, 8), folder() / "a.png");
        test::save_png(RgbaImage(8, 8), folder() / "b.png");
    }
    void TearDown() override { automation_service::set_environment({}); }
    fs::path folder() const { return home_.path() / "images"; }

    test::TempHome home_;
    AutomationRunner runner_;
    const std::vector<AutomationAction> steps_{AutomationAction::of(AutomationActionKind::SaveToFolder)};
};

TEST_F(AutomationRunnerTest, ReplayWaitsOnItsThreadUntilTheClosingBoxIsClosed) {
    // The box runs its own loop on the main thread: the user's part is played from a timer in it,
    // a few turns after the box appeared, noting whether the replay was still waiting then.
    struct User {
        std::atomic<bool> finished{false};
        int turns_seen = 0;
        bool waited = false;
        std::string title, text;
    } user;
    const guint timer = g_timeout_add(20, +[](gpointer data) -> gboolean {
        auto* u = static_cast<User*>(data);
        GtkWidget* box = message_box();
        if (!box || ++u->turns_seen < 10) return G_SOURCE_CONTINUE;
        u->waited = !u->finished.load();
        u->title = gtk_window_get_title(GTK_WINDOW(box));
        gchar* text = nullptr;
        g_object_get(box, "text", &text, nullptr);
        u->text = text ? text : "";
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        return G_SOURCE_CONTINUE;
    }, &user);
    std::thread replay([&] {
        runner_.play(folder(), steps_);
        user.finished = true;
    });
    const bool ended = test::pump_until([&] { return user.finished.load(); }, std::chrono::seconds(30));
    g_source_remove(timer);
    replay.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(user.waited) << "the replay's thread went on before the box was closed";
    EXPECT_EQ(user.title, "▶ Automação concluída");
    EXPECT_EQ(user.text, "✅ Concluído: 2/2 imagens processadas");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder() / "output"), fs::directory_iterator{}), 2);
}

TEST_F(AutomationRunnerTest, AfterCancelTheClosingMessageIsLoggedAndNothingWaitsForTheMainLoop) {
    runner_.cancel_replays();
    log::Capture logs;
    // On this thread, with nobody pumping the main loop: a box would never be closed.
    runner_.play(folder(), steps_);
    EXPECT_EQ(logs.count(log::Level::info, "▶ Automação concluída: ⏹ Cancelado: 0/2 imagens processadas"), 1u);
    EXPECT_EQ(message_box(), nullptr);
    test::pump();
    EXPECT_EQ(message_box(), nullptr);
}

}  // namespace
