// The image, clipboard, file and OCR built-ins of the script language.

#include <algorithm>
#include <cmath>
#include <limits>

#include "automation/automation_images.h"
#include "automation/automation_service.h"
#include "automation/script_engine/lexer.h"
#include "automation/script_engine/runner.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "image/image_geometry.h"
#include "image/image_io.h"

namespace moxu::script_engine {

namespace {

using VK = ScriptValue::Kind;
namespace svc = automation_service;

const ScriptValue* arg(std::span<const ScriptValue> args, size_t i) { return i < args.size() ? &args[i] : nullptr; }

std::string text_of(const ScriptValue* v) { return v && v->kind() == VK::Str ? v->str_value() : std::string(); }

double number_of(const ScriptValue* v) {
    if (!v) return 0.0;
    if (v->kind() == VK::Int) return double(v->int_value());
    if (v->kind() == VK::Float) return v->float_value();
    return 0.0;
}

int64_t whole_of(const ScriptValue* v) { return v && v->is_number() ? v->as_int().value_or(0) : 0; }

uint32_t to_u32(int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max())); }

const ScriptImage* image_of(std::span<const ScriptValue> a) {
    return !a.empty() && a[0].kind() == VK::Image ? &a[0].image_value() : nullptr;
}

RgbaImage copy_pixels(const ScriptImage& img) {
    std::lock_guard lock(img.buffer->mutex);
    return img.buffer->image;
}

ScriptValue with_pixels(const ScriptImage& img, RgbaImage pixels) {
    auto buffer = std::make_shared<LockedImage>();
    buffer->image = std::move(pixels);
    return ScriptValue::image(ScriptImage{std::move(buffer), img.source_path, img.output_folder});
}

void check_cancel(const RunContext& run) {
    if (run_cancelled(run.cancel)) throw ScriptCancelled();
}

// The file goes into the image's output folder or nowhere: a name part that could lead out of
// it is refused before anything is written.
void write_into_output(const std::filesystem::path& output_folder, const std::string& name,
                       std::span<const uint8_t> bytes, std::string_view what, auto on_success) {
    auto target = svc::output_path(output_folder, name);
    if (!target) {
        LOG_WARN("{} {}: {}", what, utf8_lossy((output_folder / name).native()), target.error().message());
        return;
    }
    const std::string shown = utf8_lossy(target.value().native());
    AtomicWriteOptions options;
    options.mode = 0644;
    auto written = write_file_atomically(target.value(), bytes, options);
    if (!written) {
        LOG_WARN("{} {}: {}", what, shown, written.error().message());
        return;
    }
    on_success(shown);
}

}  // namespace

void register_image_builtins(BuiltinTable& table, const RunContext& run) {
    table.add("current_timestamp", [run](ScriptArgs) {
        check_cancel(run);
        return ScriptValue::str(local_timestamp(svc::now()));
    });
    table.add("images_in_folder", [run](ScriptArgs a) {
        check_cancel(run);
        const std::string folder = text_of(arg(a, 0));
        std::vector<ScriptValue> items;
        if (!folder.empty())
            for (const auto& p : svc::list_images(folder)) items.push_back(ScriptValue::str(utf8_lossy(p.native())));
        return ScriptValue::array(std::move(items));
    });
    auto output = std::make_shared<const std::filesystem::path>(run.output_folder);
    table.add("load_image", [run, output](ScriptArgs a) {
        check_cancel(run);
        const std::string path = text_of(arg(a, 0));
        auto decoded = image_io::load(path);
        auto buffer = std::make_shared<LockedImage>();
        if (decoded) {
            buffer->image = std::move(decoded).value();
        } else {
            LOG_WARN("load_image {}: {}", path, decoded.error().message());
            buffer->image = RgbaImage(1, 1);
        }
        return ScriptValue::image(
            ScriptImage{std::move(buffer), std::make_shared<const std::filesystem::path>(path), output});
    });
    table.add("crop_area", [run](ScriptArgs a) {
        check_cancel(run);
        const ScriptImage* img = image_of(a);
        if (!img) return ScriptValue();
        const int64_t x = std::max<int64_t>(whole_of(arg(a, 1)), 0), y = std::max<int64_t>(whole_of(arg(a, 2)), 0);
        int64_t w = whole_of(arg(a, 3)), h = whole_of(arg(a, 4));
        if (w < 2) w = 1;
        if (h < 2) h = 1;
        RgbaImage src = copy_pixels(*img);
        const uint32_t ux = to_u32(x), uy = to_u32(y);
        const uint32_t cw = std::min(ux >= src.width ? 0u : src.width - ux, to_u32(w));
        const uint32_t ch = std::min(uy >= src.height ? 0u : src.height - uy, to_u32(h));
        if (cw == 0 || ch == 0) return with_pixels(*img, std::move(src));
        RgbaImage out(cw, ch);
        for (uint32_t row = 0; row < ch; ++row)
            std::copy_n(src.pixel(ux, uy + row), size_t(cw) * 4, out.pixel(0, row));
        return with_pixels(*img, std::move(out));
    });
    table.add("apply_perspective", [run](ScriptArgs a) {
        check_cancel(run);
        const ScriptImage* img = image_of(a);
        if (!img) return ScriptValue();
        std::vector<double> values;
        if (const auto* list = arg(a, 1); list && list->kind() == VK::Array)
            for (const auto& v : list->array_items()) values.push_back(number_of(&v));
        if (values.size() < 8) {
            LOG_WARN("apply_perspective: need 8 values, got {}", values.size());
            return a[0];
        }
        image_geometry::Corners corners;
        for (size_t i = 0; i < 4; ++i) corners[i] = {values[i * 2], values[i * 2 + 1]};
        return with_pixels(*img, image_geometry::apply_perspective_warp(copy_pixels(*img), corners));
    });
    table.add("apply_curve", [run](ScriptArgs a) {
        check_cancel(run);
        const ScriptImage* img = image_of(a);
        if (!img) return ScriptValue();
        return with_pixels(*img, image_geometry::apply_arc_dewarp(copy_pixels(*img), number_of(arg(a, 1)),
                                                                  number_of(arg(a, 2))));
    });
    table.add("apply_drawings", [run](ScriptArgs a) {
        check_cancel(run);
        const ScriptImage* img = image_of(a);
        if (!img) return ScriptValue();
        const std::string path = text_of(arg(a, 1));
        if (path.empty()) return a[0];
        auto overlay = image_io::load(path);
        if (!overlay) {
            LOG_WARN("apply_drawings {}: {}", path, overlay.error().message());
            return a[0];
        }
        return with_pixels(*img, svc::composite_overlay(copy_pixels(*img), overlay.value()));
    });
    table.add("ocr_and_copy", [run](ScriptArgs a) {
        check_cancel(run);
        const ScriptImage* img = image_of(a);
        if (!img) return ScriptValue::str("");
        const RgbaImage pixels = copy_pixels(*img);
        auto result = svc::make_ocr_service().recognize(pixels);
        if (!result) {
            LOG_WARN("ocr_and_copy: {}", result.error().message());
            return ScriptValue::str("");
        }
        std::string text = std::move(result.value().text);
        // The text itself stays out of the log: it may be anything the image showed.
        LOG_INFO("  🔤 OCR ({:.0f}%): {} bytes…", result.value().confidence, svc::utf8_prefix(text, 60).size());
        svc::set_clipboard_text(text);
        return ScriptValue::str(std::move(text));
    });
    table.add("copy_to_clipboard", [run](ScriptArgs a) {
        check_cancel(run);
        if (const ScriptImage* img = image_of(a)) {
            auto copied = svc::copy_image_to_clipboard(copy_pixels(*img));
            if (!copied) LOG_WARN("copy_to_clipboard: {}", copied.error().message());
        }
        return ScriptValue();
    });
    table.add("save_to_folder", [run](ScriptArgs a) {
        check_cancel(run);
        const ScriptImage* img = image_of(a);
        if (!img) return ScriptValue();
        const std::string stamp = text_of(arg(a, 1));
        const std::string stem = svc::output_stem(*img->source_path);
        const std::string name = stamp.empty() ? stem + "_processed.png" : stem + "_" + stamp + "_processed.png";
        auto png = image_io::encode_png(copy_pixels(*img));
        if (!png) {
            LOG_WARN("save_to_folder {}: {}", utf8_lossy((*img->output_folder / name).native()), png.error().message());
            return ScriptValue();
        }
        write_into_output(*img->output_folder, name, png.value(), "save_to_folder",
                          [](const std::string& path) { LOG_INFO("  💾 Saved {}", path); });
        return ScriptValue();
    });
    table.add("save_ocr_to_text", [run, output](ScriptArgs a) {
        check_cancel(run);
        const std::string text = text_of(arg(a, 0));
        const std::string name = svc::output_stem(text_of(arg(a, 1))) + ".txt";
        const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        write_into_output(*output, name, bytes, "save_ocr_to_text", [&](const std::string& path) {
            LOG_INFO("  📄 OCR text → {} ({} chars)", path, text.size());
        });
        return ScriptValue();
    });
}

}  // namespace moxu::script_engine
