#pragma once

// The seven pages of the setup wizard and the small builders they share.

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/settings_repository.h"
#include "localization/localization_manager.h"
#include "ocr/ocr_language_service.h"
#include "ui/wizard/wizard_download.h"

namespace moxu::ui::wizard {

// Addresses the pages open. Placeholders until the maker publishes its pages.
inline constexpr const char* kTutorialAddress = "https://moxunotes.com/tutorial";
inline constexpr const char* kDownloadAddress = "https://moxunotes.com/download";
inline constexpr const char* kStoreAddress = "https://play.google.com/store/apps/details?id=com.moxunotes";

// What the pages reach besides their texts.
struct PageContext {
    std::shared_ptr<LocalizationManager> texts;
    std::shared_ptr<OCRLanguageService> ocr;
    std::shared_ptr<database::SettingsRepository> settings;
    DownloadStatePtr download;
    ThreadStarter start_thread;
    std::function<void()> download_started;
    // Opens an address with the desktop's handler; failures are the opener's to swallow.
    std::function<void(const std::string& uri)> open_uri;
    // Where the animated pictures are looked for; nothing: no pictures.
    std::optional<std::filesystem::path> assets_folder;
};

// One row of the OCR Setup page.
struct OcrChoice {
    const char* code;
    const char* tag;
    const char* name_key;
    uint64_t estimated_bytes;
    bool default_on;
};
extern const OcrChoice kOcrChoices[8];

// "[EN]  English" ... in the order of the interface languages.
extern const char* const kLanguageRadioLabels[7];

GtkWidget* build_page_box();
GtkWidget* page_title(std::string_view text);
GtkWidget* page_subtitle(std::string_view text);
GtkWidget* inner_separator();
GtkWidget* header_separator();
GtkWidget* gif_slot(const PageContext& context, std::string_view file_name, int height);

// A centred (or start-aligned) label with markup; `width_chars` > 0 makes it wrap at that width.
GtkWidget* markup_label(const std::string& markup, GtkAlign align, int width_chars = 0);

// Step 0: radios for the interface languages; turning one on stores its index in `selected`.
GtkWidget* build_language_page(const LocalizationManager& texts, std::shared_ptr<Language> selected);
// Step 1: the agreement and its box, which makes `next` sensitive exactly while it is on.
GtkWidget* build_license_page(const LocalizationManager& texts, GtkWidget* next, bool accepted);
GtkWidget* build_welcome_page(const PageContext& context);
GtkWidget* build_ocr_page(const PageContext& context);
// Step 4: the two checks, starting as given; the wizard reads them when the user moves on.
struct DesktopChecks {
    bool launcher = true;
    bool start_at_login = true;
};
GtkWidget* build_desktop_page(const LocalizationManager& texts, DesktopChecks initial);
GtkWidget* build_tutorial_page(const PageContext& context);
GtkWidget* build_phone_page(const PageContext& context);

// A language file the OCR page shows as installed (size only; the download also loads it).
bool ocr_language_installed(const std::filesystem::path& folder, const std::string& code);

}  // namespace moxu::ui::wizard
