#include "capture/screen_capture_service.h"

#include <fstream>

#include "core/atomic_file.h"
#include "core/log.h"
#include "image/image_io.h"
#include "platform/screen.h"
#include "platform/system_clipboard.h"

namespace moxu {
namespace {

void put_u16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
}
void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

Status write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return fail(os_error(errno));
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.flush();
    if (!out) return fail(os_error(errno));
    return ok();
}

}  // namespace

Result<RgbaImage> ScreenCaptureService::capture_primary_screen() {
    LOG_INFO("📸 Capturing primary screen...");
    auto screen = open_screen();
    if (!screen) return std::move(screen).error().context("Failed to get available screens");
    auto monitors = (*screen)->monitors();
    if (!monitors) return std::move(monitors).error().context("Failed to get available screens");
    if (monitors->empty()) return fail("No screens found");
    auto image = (*screen)->grab(monitors->front().rect);
    if (!image) return std::move(image).error().context("Failed to capture primary screen");
    LOG_INFO("✅ Primary screen captured: {}x{}", image->width, image->height);
    return image;
}

Status ScreenCaptureService::save_screenshot(const RgbaImage& image, const std::filesystem::path& path) {
    LOG_DEBUG("💾 Saving screenshot to: {}", path.string());
    auto bytes = image_io::encode(image, image_io::format_for_path(path));
    if (!bytes) return std::move(bytes).error().context("Failed to save image");
    if (auto st = write_file(path, *bytes); !st) return std::move(st).error().context("Failed to save image");
    LOG_INFO("✅ Screenshot saved: {} ({} bytes)", path.string(), bytes->size());
    return ok();
}

Result<std::filesystem::path> ScreenCaptureService::save_new_screenshot(const RgbaImage& image,
                                                                       const std::filesystem::path& folder,
                                                                       const std::filesystem::path& file_name) {
    LOG_DEBUG("💾 Saving screenshot to: {}", (folder / file_name).string());
    auto bytes = image_io::encode(image, image_io::format_for_path(file_name));
    if (!bytes) return std::move(bytes).error().context("Failed to save image");
    auto path = write_new_file(folder, file_name.stem().string(), file_name.extension().string(), *bytes);
    if (!path) return std::move(path).error().context("Failed to save image");
    LOG_INFO("✅ Screenshot saved: {} ({} bytes)", path->string(), bytes->size());
    return path;
}

Status ScreenCaptureService::copy_to_clipboard(SystemClipboard& clipboard, const RgbaImage& image) {
    LOG_INFO("📋 copy_to_clipboard: {}x{}", image.width, image.height);
    if (auto written = clipboard.write_image(image); !written)
        return std::move(written).error().context("Failed to copy image to clipboard");
    LOG_INFO("✅ Clipboard image set ({}x{})", image.width, image.height);
    return ok();
}

std::vector<uint8_t> clipboard_dib_block(const RgbaImage& image) {
    const size_t pixel_bytes = size_t(image.width) * image.height * 4;
    std::vector<uint8_t> out(40 + pixel_bytes, 0);
    put_u32(out, 0, 40);
    put_u32(out, 4, image.width);
    put_u32(out, 8, uint32_t(-int32_t(image.height)));
    put_u16(out, 12, 1);
    put_u16(out, 14, 32);
    put_u32(out, 16, 0);
    put_u32(out, 20, uint32_t(pixel_bytes));
    uint8_t* dst = out.data() + 40;
    const uint8_t* src = image.pixels.data();
    for (size_t i = 0; i < pixel_bytes; i += 4) {
        dst[i] = src[i + 2];
        dst[i + 1] = src[i + 1];
        dst[i + 2] = src[i];
        dst[i + 3] = src[i + 3];
    }
    return out;
}

}  // namespace moxu
