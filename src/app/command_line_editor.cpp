#include "app/command_line_editor.h"

#include "capture/capture_preferences.h"
#include "capture/drawing_tools.h"
#include "capture/ui/area_selection_overlay.h"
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

    // Saving and copying happen inside the editor; what it returns is not used on this path.
    (void)capture::AreaSelectionOverlay::edit_image(std::move(*image), 0);
    // The process ends now; nothing draws text any more.
    capture::release_text_caches();
    return ok();
}

}  // namespace moxu::app
