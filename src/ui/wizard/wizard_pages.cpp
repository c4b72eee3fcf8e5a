#include "ui/wizard/wizard_pages.h"

#include <cmath>
#include <system_error>
#include <tuple>
#include <vector>

#include "eula/eula.h"
#include "ui/widgets.h"

namespace moxu::ui::wizard {
namespace fs = std::filesystem;

const OcrChoice kOcrChoices[8] = {
    {"eng", "[EN]", "wizard.ocr.lang_eng", 23000000, true},
    {"por", "[PT]", "wizard.ocr.lang_por", 15000000, false},
    {"spa", "[ES]", "wizard.ocr.lang_spa", 18000000, false},
    {"fra", "[FR]", "wizard.ocr.lang_fra", 14000000, false},
    {"deu", "[DE]", "wizard.ocr.lang_deu", 15000000, false},
    {"rus", "[RU]", "wizard.ocr.lang_rus", 19000000, false},
    {"chi_sim", "[ZH]", "wizard.ocr.lang_chi_sim", 43000000, false},
    {"jpn", "[JP]", "wizard.ocr.lang_jpn", 35000000, false},
};

const char* const kLanguageRadioLabels[7] = {
    "[EN]  English", "[PT]  Portugues", "[ES]  Espanol", "[FR]  Francais",
    "[DE]  Deutsch", "[RU]  Russkiy",   "[ZH]  Zhongwen",
};

namespace {

void add_class(GtkWidget* widget, const char* name) {
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), name);
}

std::string esc(const std::string& text) { return markup_escape(text); }

std::string megabytes(uint64_t bytes) { return std::to_string(uint64_t(std::llround(double(bytes) / 1000000.0))); }

template <typename T>
void attach(GtkWidget* widget, const char* key, T* value) {
    g_object_set_data_full(G_OBJECT(widget), key, value, [](gpointer p) { delete static_cast<T*>(p); });
}

// The OCR page's rows, total label and button, shared by its handlers for the page's life.
struct OcrTotals {
    struct Row {
        DownloadEntry entry;
        GtkWidget* check;
    };
    std::vector<Row> rows;
    GtkWidget* total = nullptr;
    GtkWidget* button = nullptr;
    DownloadContext download;
};

void update_download_total(OcrTotals& totals) {
    uint64_t sum = 0;
    for (const auto& row : totals.rows)
        if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(row.check))) sum += row.entry.estimated_bytes;
    const std::string mb = std::to_string(sum / 1000000);
    gtk_label_set_markup(GTK_LABEL(totals.total),
                         ("<span foreground='#6d8dab' size='small'>Total: " + mb + " MB</span>").c_str());
    // A running download keeps its own label until it ends.
    if (gtk_widget_get_sensitive(totals.button))
        gtk_button_set_label(GTK_BUTTON(totals.button), ("Download  (" + mb + " MB)").c_str());
}

void open_on_click(GtkWidget* button, const std::string& uri, const PageContext& context) {
    attach(button, "wizard_uri", new std::string(uri));
    attach(button, "wizard_open", new std::function<void(const std::string&)>(context.open_uri));
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkWidget* b, gpointer) {
                         auto* open = static_cast<std::function<void(const std::string&)>*>(
                             g_object_get_data(G_OBJECT(b), "wizard_open"));
                         auto* uri = static_cast<std::string*>(g_object_get_data(G_OBJECT(b), "wizard_uri"));
                         if (open && *open && uri) (*open)(*uri);
                     }),
                     nullptr);
}

}  // namespace

GtkWidget* markup_label(const std::string& markup, GtkAlign align, int width_chars) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    gtk_widget_set_halign(label, align);
    if (align == GTK_ALIGN_CENTER) gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    if (align == GTK_ALIGN_START) gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    if (width_chars > 0) {
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_width_chars(GTK_LABEL(label), width_chars);
        gtk_label_set_max_width_chars(GTK_LABEL(label), width_chars);
    }
    return label;
}

GtkWidget* build_page_box() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_margin_start(box, 36);
    gtk_widget_set_margin_end(box, 36);
    gtk_widget_set_margin_top(box, 20);
    gtk_widget_set_margin_bottom(box, 16);
    add_class(box, "wiz-content");
    return box;
}

GtkWidget* page_title(std::string_view text) {
    GtkWidget* label = markup_label(
        "<span foreground='#d8ecf8' size='large' weight='bold'>" + esc(std::string(text)) + "</span>", GTK_ALIGN_START);
    add_class(label, "wiz-page-title");
    set_widget_name(label, "wizard_page_title");
    return label;
}

GtkWidget* page_subtitle(std::string_view text) {
    GtkWidget* label = markup_label("<span foreground='#6d8dab'>" + esc(std::string(text)) + "</span>", GTK_ALIGN_START, 72);
    add_class(label, "wiz-page-sub");
    set_widget_name(label, "wizard_page_subtitle");
    return label;
}

GtkWidget* inner_separator() {
    GtkWidget* sep = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
    add_class(sep, "wiz-sep-inner");
    return sep;
}

GtkWidget* header_separator() {
    GtkWidget* sep = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
    add_class(sep, "wiz-sep-h");
    return sep;
}

GtkWidget* gif_slot(const PageContext& context, std::string_view file_name, int height) {
    GtkWidget* slot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(slot, -1, height);
    gtk_widget_set_halign(slot, GTK_ALIGN_CENTER);
    set_widget_name(slot, "wizard_gif_slot");
    if (context.assets_folder) {
        const fs::path file = *context.assets_folder / std::string(file_name);
        GdkPixbufAnimation* animation = gdk_pixbuf_animation_new_from_file(file.c_str(), nullptr);
        if (animation) {
            GtkWidget* image = gtk_image_new_from_animation(animation);
            g_object_unref(animation);
            gtk_widget_set_halign(image, GTK_ALIGN_CENTER);
            gtk_box_pack_start(GTK_BOX(slot), image, TRUE, TRUE, 0);
            return slot;
        }
    }
    add_class(slot, "wiz-gif-slot");
    GtkWidget* placeholder = markup_label(
        "<span foreground='#6d8dab' size='x-small'>  GIF: " + esc(std::string(file_name)) + "  </span>", GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(slot), placeholder, TRUE, TRUE, 0);
    return slot;
}

bool ocr_language_installed(const fs::path& folder, const std::string& code) {
    std::error_code ec;
    const auto size = fs::file_size(folder / (code + ".traineddata"), ec);
    return !ec && size >= kValidTraineddataBytes;
}

GtkWidget* build_language_page(const LocalizationManager& texts, std::shared_ptr<Language> selected) {
    GtkWidget* page = build_page_box();
    gtk_box_pack_start(GTK_BOX(page), page_title(texts.t("wizard.language.title")), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), page_subtitle(texts.t("wizard.language.subtitle")), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), inner_separator(), FALSE, FALSE, 2);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 20);
    gtk_widget_set_halign(grid, GTK_ALIGN_START);
    GSList* group = nullptr;
    for (int i = 0; i < 7; ++i) {
        GtkWidget* radio = gtk_radio_button_new_with_label(group, kLanguageRadioLabels[i]);
        group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(radio));
        add_class(radio, "wiz-radio");
        gtk_widget_set_size_request(radio, 190, -1);
        set_widget_name(radio, "wizard_language_" + std::string(language_code(Language(i))));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(radio), Language(i) == *selected);
        attach(radio, "wizard_selected", new std::shared_ptr<Language>(selected));
        g_object_set_data(G_OBJECT(radio), "wizard_index", GINT_TO_POINTER(i));
        g_signal_connect(radio, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer) {
                             if (!gtk_toggle_button_get_active(b)) return;
                             auto* cell = static_cast<std::shared_ptr<Language>*>(
                                 g_object_get_data(G_OBJECT(b), "wizard_selected"));
                             **cell = Language(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "wizard_index")));
                         }),
                         nullptr);
        gtk_grid_attach(GTK_GRID(grid), radio, i % 3, i / 3, 1, 1);
    }
    gtk_box_pack_start(GTK_BOX(page), grid, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), inner_separator(), FALSE, FALSE, 2);
    GtkWidget* hint = markup_label(
        "<span foreground='#6d8dab' size='x-small'>" + esc(texts.t("wizard.language.hint")) + "</span>", GTK_ALIGN_START);
    set_widget_name(hint, "wizard_language_hint");
    gtk_box_pack_start(GTK_BOX(page), hint, FALSE, FALSE, 0);
    return page;
}

GtkWidget* build_license_page(const LocalizationManager& texts, GtkWidget* next, bool accepted) {
    GtkWidget* page = build_page_box();
    gtk_box_pack_start(GTK_BOX(page), page_title(texts.t("wizard.eula.title")), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), page_subtitle(texts.t("wizard.eula.subtitle")), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), inner_separator(), FALSE, FALSE, 2);

    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_NONE);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroll), 280);
    set_widget_name(scroll, "wizard_licence_scroll");
    GtkWidget* view = text_view("wizard_licence_text", {.editable = false, .side_margin = 12, .end_margin = 10});
    const std::string_view licence = licence_text(texts.current_language());
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), licence.data(), gint(licence.size()));
    gtk_container_add(GTK_CONTAINER(scroll), view);
    gtk_box_pack_start(GTK_BOX(page), scroll, TRUE, TRUE, 0);

    GtkWidget* check = gtk_check_button_new_with_label(texts.t("wizard.eula.agree_checkbox").c_str());
    add_class(check, "wiz-check");
    gtk_widget_set_margin_top(check, 6);
    set_widget_name(check, "wizard_licence_check");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), accepted);
    g_signal_connect(check, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer next) {
                         gtk_widget_set_sensitive(GTK_WIDGET(next), gtk_toggle_button_get_active(b));
                     }),
                     next);
    gtk_box_pack_start(GTK_BOX(page), check, FALSE, FALSE, 0);
    return page;
}

GtkWidget* build_welcome_page(const PageContext& context) {
    const auto& texts = *context.texts;
    GtkWidget* page = build_page_box();
    gtk_box_pack_start(GTK_BOX(page), gif_slot(context, "wizard-welcome.gif", 68), FALSE, FALSE, 0);
    GtkWidget* title = markup_label("<span foreground='#00e5ff' size='x-large' weight='bold'>" +
                                        esc(texts.t("wizard.welcome.title")) + "</span>",
                                    GTK_ALIGN_CENTER);
    set_widget_name(title, "wizard_welcome_title");
    gtk_box_pack_start(GTK_BOX(page), title, FALSE, FALSE, 0);
    GtkWidget* text = markup_label("<span foreground='#6d8dab'>" + esc(texts.t("wizard.welcome.subtitle")) + "\n" +
                                       esc(texts.t("wizard.welcome.description1")) + "\n" +
                                       esc(texts.t("wizard.welcome.description2")) + "</span>",
                                   GTK_ALIGN_CENTER, 64);
    set_widget_name(text, "wizard_welcome_text");
    gtk_box_pack_start(GTK_BOX(page), text, TRUE, TRUE, 0);

    GtkWidget* cards = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 20);
    gtk_widget_set_halign(cards, GTK_ALIGN_CENTER);
    const std::pair<const char*, const char*> features[] = {
        {"[CB]", "wizard.welcome.feature1"}, {"[PH]", "wizard.welcome.feature2"}, {"[OC]", "wizard.welcome.feature3"}};
    int n = 0;
    for (const auto& [tag, key] : features) {
        GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        gtk_widget_set_size_request(card, 140, -1);
        gtk_box_pack_start(GTK_BOX(card),
                           markup_label(std::string("<span foreground='#00e5ff' size='large' weight='bold'>") + tag +
                                            "</span>",
                                        GTK_ALIGN_CENTER),
                           FALSE, FALSE, 0);
        GtkWidget* feature =
            markup_label("<span foreground='#d8ecf8'>" + esc(texts.t(key)) + "</span>", GTK_ALIGN_CENTER, 18);
        set_widget_name(feature, "wizard_welcome_feature" + std::to_string(++n));
        gtk_box_pack_start(GTK_BOX(card), feature, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(cards), card, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(page), cards, FALSE, FALSE, 8);
    return page;
}

GtkWidget* build_ocr_page(const PageContext& context) {
    const auto& texts = *context.texts;
    GtkWidget* page = build_page_box();
    gtk_box_pack_start(GTK_BOX(page), page_title(texts.t("wizard.ocr.title")), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), page_subtitle(texts.t("wizard.ocr.description")), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), inner_separator(), FALSE, FALSE, 4);

    auto* totals = new OcrTotals;
    attach(page, "wizard_ocr_totals", totals);
    const fs::path folder = context.ocr ? context.ocr->tessdata_path() : fs::path(".");
    for (const OcrChoice& choice : kOcrChoices) {
        const bool installed = ocr_language_installed(folder, choice.code);
        std::string label = std::string(choice.tag) + "  " + texts.t(choice.name_key) + "  " +
                            (installed ? std::string("[ok]") : "(" + megabytes(choice.estimated_bytes) + " MB)");
        GtkWidget* check = gtk_check_button_new_with_label(label.c_str());
        add_class(check, "wiz-check");
        set_widget_name(check, std::string("wizard_ocr_") + choice.code);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), choice.default_on || installed);
        gtk_box_pack_start(GTK_BOX(page), check, FALSE, FALSE, 1);
        totals->rows.push_back({DownloadEntry{choice.code, choice.estimated_bytes}, check});
    }
    gtk_box_pack_start(GTK_BOX(page), inner_separator(), FALSE, FALSE, 4);
    totals->total = markup_label("", GTK_ALIGN_START);
    set_widget_name(totals->total, "wizard_ocr_total");
    gtk_box_pack_start(GTK_BOX(page), totals->total, FALSE, FALSE, 0);

    totals->button = gtk_button_new_with_label("Download Selected");
    add_class(totals->button, "wiz-btn-primary");
    gtk_widget_set_halign(totals->button, GTK_ALIGN_START);
    gtk_widget_set_size_request(totals->button, 260, 32);
    set_widget_name(totals->button, "wizard_ocr_download");
    gtk_box_pack_start(GTK_BOX(page), totals->button, FALSE, FALSE, 4);
    totals->download = DownloadContext{context.ocr,          context.settings,         context.download,
                                       context.start_thread, context.download_started, texts.t("wizard.ocr.downloading")};
    // A page rebuilt while a download runs must not offer a second one.
    if (context.download && download_running(*context.download)) {
        gtk_widget_set_sensitive(totals->button, FALSE);
        gtk_button_set_label(GTK_BUTTON(totals->button), totals->download.downloading_label.c_str());
    }

    GtkWidget* info = markup_label("<span foreground='#00a0bb' size='x-small'>" + esc(texts.t("wizard.ocr.info")) +
                                       "</span>",
                                   GTK_ALIGN_START, 64);
    set_widget_name(info, "wizard_ocr_info");
    gtk_box_pack_start(GTK_BOX(page), info, FALSE, FALSE, 0);

    for (const auto& row : totals->rows)
        g_signal_connect(row.check, "toggled",
                         G_CALLBACK(+[](GtkToggleButton*, gpointer t) { update_download_total(*static_cast<OcrTotals*>(t)); }),
                         totals);
    g_signal_connect(totals->button, "clicked", G_CALLBACK(+[](GtkWidget* button, gpointer t) {
                         auto* record = static_cast<OcrTotals*>(t);
                         std::vector<DownloadEntry> chosen;
                         for (const auto& row : record->rows)
                             if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(row.check))) chosen.push_back(row.entry);
                         start_ocr_download(button, std::move(chosen), record->download);
                     }),
                     totals);
    update_download_total(*totals);
    return page;
}

GtkWidget* build_desktop_page(const LocalizationManager& texts, DesktopChecks initial) {
    GtkWidget* page = build_page_box();
    gtk_box_pack_start(GTK_BOX(page), page_title(texts.t("wizard.shortcut.title")), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), page_subtitle(texts.t("wizard.shortcut.description")), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), inner_separator(), FALSE, FALSE, 10);
    const std::tuple<const char*, const char*, bool> checks[] = {
        {"wizard.shortcut.create_desktop", "wizard_desktop_launcher", initial.launcher},
        {"wizard.shortcut.start_with_windows", "wizard_start_at_login", initial.start_at_login},
    };
    for (const auto& [key, name, on] : checks) {
        GtkWidget* check = gtk_check_button_new_with_label(texts.t(key).c_str());
        add_class(check, "wiz-check");
        set_widget_name(check, name);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), on ? TRUE : FALSE);
        gtk_box_pack_start(GTK_BOX(page), check, FALSE, FALSE, 4);
    }
    return page;
}

GtkWidget* build_tutorial_page(const PageContext& context) {
    const auto& texts = *context.texts;
    GtkWidget* page = build_page_box();
    gtk_box_pack_start(GTK_BOX(page), page_title(texts.t("wizard.tutorial.title")), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), page_subtitle(texts.t("wizard.tutorial.description")), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), inner_separator(), FALSE, FALSE, 8);

    GtkWidget* frame = gtk_frame_new(texts.t("wizard.tutorial.video_label").c_str());
    gtk_widget_set_size_request(frame, 560, 270);
    set_widget_name(frame, "wizard_tutorial_frame");
    GtkWidget* placeholder = markup_label("<span foreground='#6d8dab' size='large'>[  Video  ]\n<span size='small'>" +
                                              esc(texts.t("wizard.tutorial.video_placeholder")) + "</span></span>",
                                          GTK_ALIGN_CENTER);
    set_widget_name(placeholder, "wizard_tutorial_placeholder");
    gtk_container_add(GTK_CONTAINER(frame), placeholder);
    gtk_box_pack_start(GTK_BOX(page), frame, TRUE, TRUE, 0);

    GtkWidget* link = markup_label(std::string("<span size='medium'><a href='") + kTutorialAddress + "'>" +
                                       esc(texts.t("wizard.tutorial.watch_online")) + "</a></span>",
                                   GTK_ALIGN_CENTER);
    set_widget_name(link, "wizard_tutorial_link");
    attach(link, "wizard_open", new std::function<void(const std::string&)>(context.open_uri));
    g_signal_connect(link, "activate-link", G_CALLBACK(+[](GtkLabel* l, gchar* uri, gpointer) -> gboolean {
                         auto* open = static_cast<std::function<void(const std::string&)>*>(
                             g_object_get_data(G_OBJECT(l), "wizard_open"));
                         if (open && *open && uri) (*open)(uri);
                         return TRUE;
                     }),
                     nullptr);
    gtk_box_pack_start(GTK_BOX(page), link, FALSE, FALSE, 0);
    return page;
}

GtkWidget* build_phone_page(const PageContext& context) {
    const auto& texts = *context.texts;
    GtkWidget* page = build_page_box();
    gtk_box_pack_start(GTK_BOX(page), gif_slot(context, "wizard-android.gif", 56), FALSE, FALSE, 0);
    GtkWidget* title = markup_label("<span foreground='#00e5ff' size='large' weight='bold'>" +
                                        esc(texts.t("wizard.android.title")) + "</span>",
                                    GTK_ALIGN_CENTER);
    set_widget_name(title, "wizard_android_title");
    gtk_box_pack_start(GTK_BOX(page), title, FALSE, FALSE, 0);
    GtkWidget* description = markup_label(
        "<span foreground='#6d8dab'>" + esc(texts.t("wizard.android.description")) + "</span>", GTK_ALIGN_CENTER, 58);
    set_widget_name(description, "wizard_android_description");
    gtk_box_pack_start(GTK_BOX(page), description, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), inner_separator(), FALSE, FALSE, 4);

    GtkWidget* middle = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_halign(middle, GTK_ALIGN_CENTER);
    GtkWidget* frame = gtk_frame_new(texts.t("wizard.android.scan_to_download").c_str());
    gtk_widget_set_halign(frame, GTK_ALIGN_CENTER);
    set_widget_name(frame, "wizard_android_qr_frame");
    GtkWidget* qr = markup_label("<span foreground='#6d8dab' size='xx-large'>[QR]\n<span size='medium'>" +
                                     esc(texts.t("wizard.android.qr_placeholder")) + "</span></span>",
                                 GTK_ALIGN_CENTER);
    gtk_widget_set_size_request(qr, 200, 160);
    set_widget_name(qr, "wizard_android_qr");
    gtk_container_add(GTK_CONTAINER(frame), qr);
    gtk_box_pack_start(GTK_BOX(middle), frame, FALSE, FALSE, 0);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
    GtkWidget* store = gtk_button_new_with_label(texts.t("wizard.android.google_play").c_str());
    add_class(store, "wiz-btn-primary");
    gtk_widget_set_size_request(store, 190, 36);
    set_widget_name(store, "wizard_android_store");
    open_on_click(store, kStoreAddress, context);
    GtkWidget* apk = gtk_button_new_with_label(texts.t("wizard.android.direct_apk").c_str());
    add_class(apk, "wiz-btn-secondary");
    gtk_widget_set_size_request(apk, 190, 36);
    set_widget_name(apk, "wizard_android_apk");
    open_on_click(apk, kDownloadAddress, context);
    gtk_box_pack_start(GTK_BOX(buttons), store, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), apk, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(middle), buttons, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), middle, TRUE, TRUE, 0);

    GtkWidget* info = markup_label("<span foreground='#6d8dab'>" + esc(texts.t("wizard.android.info")) + "</span>",
                                   GTK_ALIGN_CENTER, 58);
    set_widget_name(info, "wizard_android_info");
    gtk_box_pack_start(GTK_BOX(page), info, FALSE, FALSE, 0);
    return page;
}

}  // namespace moxu::ui::wizard
