#include "app/command_line_editor.h"

#include "capture/capture_preferences.h"
#include "capture/drawing_tools.h"
#include "automation/ui/automation_runner.h"
#include "capture/ui/area_selection_overlay.h"
#include "capture/ui/overlay_toolbar_host.h"
#include "core/log.h"
#include "database/database_service.h"
#include "database/settings_repository.h"
#include "image/image_io.h"

namespace moxu::app {

Status run_command_line_image(const std::filesystem::path& image_path) {
    bool automation_toolbar = false;
    {
        // Only for the one setting; the editor runs without an open database.
        auto db = database::DatabaseService::open();
        if (db) automation_toolbar = is_automation_toolbar_enabled(database::SettingsRepository(db->connection()));
    }
    capture::set_overlay_automation_enabled(automation_toolbar);

    auto image = image_io::load(image_path);
    if (!image) return fail(std::move(image).error().context("Cannot open the image " + image_path.string()));

    // The toolbars, the save dialog and the automation toolbar; no clipboard (a copy would go
    // with this short-lived process) and no settings (the database stays closed).
    std::shared_ptr<Screen> screen;
    if (auto opened = open_screen()) {
        screen = std::move(*opened);
    } else {
        LOG_WARN("⚠️ Screen not available for the capture toolbars: {}", opened.error().message());
    }
    AutomationRunner automation;
    capture::ToolbarHostOptions toolbars;
    toolbars.screen = screen.get();
    toolbars.automation = &automation;
    {
        capture::OverlayToolbarHost host(toolbars);
        capture::OverlayOptions options;
        options.screen = screen.get();
        options.hooks = &host;
        // Saving happens inside the editor; what it returns is not used on this path.
        (void)capture::AreaSelectionOverlay::edit_image(std::move(*image), 0, options);
        automation.cancel_replays();
    }
    // The process ends now; nothing draws text any more.
    capture::release_text_caches();
    return ok();
}

}  // namespace moxu::app
