// Resident memory of the tray over many menu rebuilds (one follows every copy): the real tray
// (menu builder, exported D-Bus menu and GTK popup) rebuilt 10,000 times with a menu of the
// usual size (5 clipboard entries with their smart actions, 10 captures with thumbnails).
// The anchor is the resident memory after the first 100 rebuilds; the ratio after 10,000 is the
// figure, and flat (1.00) is the goal: nothing the tray makes per rebuild may stay behind.
//
// Needs an X server ($DISPLAY, e.g. Xvfb); it starts a session bus of its own.

#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/tray_command.h"
#include "image/image_io.h"
#include "localization/localization_manager.h"
#include "support/private_bus.h"
#include "ui/tray.h"
#include "ui/tray_menu.h"

namespace {

using namespace moxu;

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

ui::TrayMenuData menu_data() {
    ui::TrayMenuData data;
    const char* samples[] = {"https://example.org/some/page?x=1", "someone@example.org", "{\"b\":1,\"a\":[1,2,3]}",
                             "#3498db", "my_file_name_v2.txt"};
    for (const char* text : samples) data.clipboard_entries.push_back({text, "Windows", std::string(text)});
    for (int i = 0; i < 10; ++i) {
        RgbaImage thumb(150, 84);
        for (size_t p = 0; p < thumb.pixels.size(); ++p) thumb.pixels[p] = static_cast<uint8_t>((p * 7 + i * 13) % 251);
        data.capture_entries.push_back({"capture-" + std::to_string(i), std::nullopt, *image_io::encode_png(thumb),
                                        1'700'000'000 - i * 60, 900'000, 1920, 1080});
    }
    return data;
}

void settle() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace

int main() {
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "needs an X server: set DISPLAY (run it under Xvfb)\n");
        return 1;
    }
    const moxu::test::PrivateBus bus;
    if (!bus.ok()) std::fprintf(stderr, "no private session bus: the exported menu is left out\n");

    auto [commands_tx, commands_rx] = make_tray_command_channel();
    auto [rebuild_tx, rebuild_rx] = make_rebuild_channel();
    const ui::TrayMenuData data = menu_data();
    ui::TrayInputs inputs{std::move(commands_tx), std::move(rebuild_rx), *LocalizationManager::create(Language::English),
                          std::make_shared<const ui::TrayMenuDataLoader>([&] { return Result<ui::TrayMenuData>(data); }),
                          nullptr, nullptr, nullptr};
    inputs.no_tray_notice_after = std::chrono::hours(1);
    auto tray = ui::tray_thread_main(std::move(inputs));
    if (!tray) {
        std::fprintf(stderr, "tray: %s\n", tray.error().render().c_str());
        return 1;
    }
    ui::TrayState& state = *(*tray)->state();

    const auto rebuild = [&] {
        request_rebuild(rebuild_tx);
        ui::WakeUp wake;
        ui::handle_tray_event(state, wake);
        settle();
    };
    const auto timed_rebuilds = [&](size_t count) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < count; ++i) rebuild();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
               double(count);
    };

    timed_rebuilds(100);
    const double anchor = resident_mib();
    const double ms_each = timed_rebuilds(9900);
    const double after = resident_mib();

    std::printf("tray menu rebuilds (%zu done, %.2f ms each)\n", state.rebuilds_done, ms_each);
    std::printf("resident memory after 100 rebuilds (anchor): %.1f MiB\n", anchor);
    std::printf("resident memory after 10,000 rebuilds:       %.1f MiB (%+.1f KiB per 1,000)\n", after,
                (after - anchor) * 1024.0 / 9.9);
    std::printf("ratio resident after 10,000 / after 100: %.3f (goal: 1.00, flat)\n", after / anchor);

    tray->reset();
    settle();
    return 0;
}
