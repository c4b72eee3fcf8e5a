#include "automation/replay.h"

#include <algorithm>
#include <exception>

#include "automation/automation_images.h"
#include "automation/automation_service.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/text.h"
#include "image/image_geometry.h"
#include "image/image_io.h"

namespace moxu::automation_service {

namespace {

std::string shown(const std::filesystem::path& p) {
    std::string s = p.string();
    return is_valid_utf8(s) ? s : std::string("?");
}

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

Status write_replacing(const std::filesystem::path& target, std::string_view text) {
    AtomicWriteOptions options;
    options.mode = 0644;
    return write_file_atomically(target, text, options);
}

// A new file in the output folder, named after the image and never replacing another file.
Result<std::filesystem::path> save_image(const RgbaImage& image, const std::filesystem::path& output_folder,
                                         const std::string& stem, const std::string& batch_timestamp) {
    const std::string name = stem + "_" + batch_timestamp + "_processed";
    if (!is_safe_name_part(name)) return fail("refused file name outside the output folder");
    auto png = image_io::encode_png(image);
    if (!png) return fail(std::move(png).error());
    return write_new_file(output_folder, name, ".png", png.value());
}

}  // namespace

std::string timestamp_text(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return std::string(buf, n);
}

Result<std::optional<std::string>> process_image(RgbaImage image, const std::vector<AutomationAction>& actions,
                                                 const std::filesystem::path& output_folder,
                                                 const std::filesystem::path& image_path,
                                                 const std::string& batch_timestamp) {
    const std::string stem = output_stem(image_path);
    std::optional<std::string> ocr_text;
    bool has_save = false;
    for (const auto& step : actions) {
        switch (step.kind) {
            case AutomationActionKind::CaptureArea: {
                const int64_t x = std::max<int64_t>(step.area.x, 0), y = std::max<int64_t>(step.area.y, 0);
                const int64_t w = std::max<int64_t>(step.area.width, 1), h = std::max<int64_t>(step.area.height, 1);
                if (x >= int64_t(image.width) || y >= int64_t(image.height)) {
                    LOG_WARN("  ⚠️ CaptureArea out of bounds — using full image");
                    break;
                }
                const uint32_t cw = uint32_t(std::min<int64_t>(image.width - x, w));
                const uint32_t ch = uint32_t(std::min<int64_t>(image.height - y, h));
                RgbaImage out(cw, ch);
                for (uint32_t row = 0; row < ch; ++row)
                    std::copy_n(image.pixel(uint32_t(x), uint32_t(y) + row), size_t(cw) * 4, out.pixel(0, row));
                image = std::move(out);
                LOG_DEBUG("  ✂ Cropped to {}×{}", cw, ch);
                break;
            }
            case AutomationActionKind::ApplyPerspective: {
                image_geometry::Corners corners;
                for (size_t i = 0; i < 4; ++i) corners[i] = {double(step.corners[i * 2]), double(step.corners[i * 2 + 1])};
                image = image_geometry::apply_perspective_warp(image, corners);
                LOG_DEBUG("  🔲 Perspective warp applied");
                break;
            }
            case AutomationActionKind::ApplyCurve:
                image = image_geometry::apply_arc_dewarp(image, step.top, step.side);
                LOG_DEBUG("  〜 Curve dewarp applied (top={:.1f}, side={:.1f})", step.top, step.side);
                break;
            case AutomationActionKind::ApplyDrawings: {
                if (!step.overlay || step.overlay->empty()) {
                    LOG_DEBUG("  ⚠️ Drawings: no overlay PNG saved for this recording");
                    break;
                }
                auto overlay = image_io::load(*step.overlay);
                if (!overlay) {
                    LOG_WARN("  ⚠️ Drawing overlay load failed: {}", overlay.error().message());
                    break;
                }
                image = composite_overlay(image, overlay.value());
                LOG_DEBUG("  🖊️ Drawing overlay applied");
                break;
            }
            case AutomationActionKind::OcrAndCopy: {
                auto result = make_ocr_service().recognize(image);
                if (!result) {
                    LOG_WARN("  ⚠️ OCR failed: {}", result.error().message());
                    break;
                }
                ocr_text = std::move(result.value().text);
                // Only the length: recognised text may be anything the image showed.
                LOG_INFO("  🔤 OCR ({:.0f}%): {} bytes", result.value().confidence, utf8_prefix(*ocr_text, 80).size());
                set_clipboard_text(*ocr_text);
                break;
            }
            case AutomationActionKind::SaveOcrToText: {
                const std::string text = ocr_text.value_or("");
                const std::filesystem::path wanted = output_folder / (stem + ".txt");
                if (!is_safe_name_part(stem))
                    return fail("SaveOcrToText " + shown(wanted) + ": refused file name outside the output folder");
                auto written = write_new_file(output_folder, stem, ".txt", bytes_of(text));
                if (!written) return fail("SaveOcrToText " + shown(wanted) + ": " + written.error().message());
                LOG_INFO("  📄 OCR text saved: {} ({} chars)", shown(written.value()), text.size());
                break;
            }
            case AutomationActionKind::CopyToClipboard: {
                auto copied = copy_image_to_clipboard(image);
                if (!copied) LOG_WARN("  ⚠️ Copy to clipboard failed: {}", copied.error().message());
                else LOG_DEBUG("  📋 Image copied to clipboard");
                break;
            }
            case AutomationActionKind::SaveToFolder: {
                has_save = true;
                const auto wanted = output_folder / (stem + "_" + batch_timestamp + "_processed.png");
                auto saved = save_image(image, output_folder, stem, batch_timestamp);
                if (!saved) return fail("SaveToFolder " + shown(wanted) + ": " + saved.error().message());
                LOG_INFO("  💾 Saved {}", shown(saved.value()));
                break;
            }
        }
    }
    if (!has_save) {
        const auto wanted = output_folder / (stem + "_" + batch_timestamp + "_processed.png");
        auto saved = save_image(image, output_folder, stem, batch_timestamp);
        if (!saved) return fail("Auto-save " + shown(wanted) + ": " + saved.error().message());
        LOG_INFO("  💾 Auto-saved {}", shown(saved.value()));
    }
    return ocr_text;
}

ReplaySummary play(const std::filesystem::path& folder, const std::vector<AutomationAction>& actions,
                   const ReplayOptions& options) {
    ReplaySummary summary;
    const std::filesystem::path base = options.base_folder.empty() ? folder : options.base_folder;
    const std::vector<std::filesystem::path> images = list_images(folder);
    summary.listed = images.size();
    const std::filesystem::path output_folder = folder / "output";

    auto finish_failed = [&](const std::string& error) {
        summary.failure = error;
        LOG_ERROR("❌ Automation run failed: {}", error);
        summary.message = "❌ Erro ao processar imagens:\n" + error;
        if (options.show_message) options.show_message("▶ Erro", summary.message);
        return summary;
    };

    if (images.empty()) {
        LOG_WARN("▶ No images found in {}", shown(folder));
    } else {
        std::error_code ec;
        std::filesystem::create_directories(output_folder, ec);
        if (ec) return finish_failed(ec.message());
        const std::string batch = timestamp_text(now());
        LOG_INFO("▶️ Automation Play: {} images, {} actions", images.size(), actions.size());
        std::string results;
        for (const auto& path : images) {
            if (options.cancel && options.cancel->load()) {
                summary.cancelled = true;
                LOG_INFO("⏹ Automation Play cancelled");
                break;
            }
            std::string name = path.filename().string();
            if (name.empty() || !is_valid_utf8(name)) name = "?";
            LOG_INFO("  ▶ Processing {}", name);
            auto decoded = image_io::load(path);
            if (!decoded) {
                std::string line = name + ": cannot open (" + decoded.error().message() + ")";
                LOG_WARN("  ⚠️ {}", line);
                summary.errors.push_back(std::move(line));
                continue;
            }
            try {
                auto outcome = process_image(std::move(decoded).value(), actions, output_folder, path, batch);
                if (outcome) {
                    if (const auto& text = outcome.value()) {
                        std::string stem = path.stem().string();
                        if (stem.empty() || !is_valid_utf8(stem)) stem = "unknown";
                        results += "=== " + stem + " ===\n" + *text + "\n\n";
                    }
                    ++summary.processed;
                } else {
                    std::string line = name + ": " + outcome.error().message();
                    LOG_WARN("  ⚠️ Failed: {}", line);
                    summary.errors.push_back(std::move(line));
                }
            } catch (const std::exception& e) {
                std::string line = name + ": PANIC — " + e.what();
                LOG_WARN("  ⚠️ {}", line);
                summary.errors.push_back(std::move(line));
            } catch (...) {
                std::string line = name + ": PANIC — unknown panic";
                LOG_WARN("  ⚠️ {}", line);
                summary.errors.push_back(std::move(line));
            }
        }
        if (!summary.errors.empty()) {
            std::string joined;
            for (size_t i = 0; i < summary.errors.size(); ++i) joined += (i ? "\n" : "") + summary.errors[i];
            (void)write_replacing(output_folder / "errors.txt", joined);
            LOG_WARN("⚠️ {} image(s) failed — see output/errors.txt", summary.errors.size());
        }
        if (!results.empty()) {
            const auto target = output_folder / "results.txt";
            auto written = write_replacing(target, results);
            if (!written) return finish_failed(written.error().message());
            LOG_INFO("✅ OCR results written to {}", shown(target));
        }
        LOG_INFO("✅ Automation Play complete: {}/{} images processed", summary.processed, images.size());
    }

    LOG_INFO("✅ Automation: {}/{} images processed", summary.processed, options.total);
    if (summary.cancelled) {
        summary.message = "⏹ Cancelado: " + std::to_string(summary.processed) + "/" + std::to_string(options.total) +
                          " imagens processadas";
    } else {
        summary.message = "✅ Concluído: " + std::to_string(summary.processed) + "/" + std::to_string(options.total) +
                          " imagens processadas";
        // Failures are counted among the images actually listed, so a total that went stale
        // between the toolbar's listing and this run never makes the count wrap around.
        const size_t reference = std::max(options.total, summary.listed);
        const size_t failed = reference > summary.processed ? reference - summary.processed : 0;
        if (failed > 0)
            summary.message += "\n⚠️ " + std::to_string(failed) + " falhou — veja output/errors.txt para detalhes";
    }
    if (options.show_message) options.show_message("▶ Automação concluída", summary.message);
    std::error_code ec;
    const auto base_output = base / "output";
    if (options.open_folder && std::filesystem::is_directory(base_output, ec)) options.open_folder(base_output);
    return summary;
}

}  // namespace moxu::automation_service
