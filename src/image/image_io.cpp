#include "image/image_io.h"

#include <fmt/format.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

namespace moxu::image_io {
namespace {

struct PixDeleter {
    void operator()(PIX* pix) const {
        if (pix) pixDestroy(&pix);
    }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// Leptonica prints its own complaints to stderr; ours come back as errors instead.
void quiet_leptonica() {
    static std::once_flag once;
    std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

RgbaImage from_pix32(PIX* pix, bool has_alpha) {
    const uint32_t w = pixGetWidth(pix);
    const uint32_t h = pixGetHeight(pix);
    const l_int32 wpl = pixGetWpl(pix);
    const l_uint32* data = pixGetData(pix);
    RgbaImage out(w, h);
    uint8_t* dst = out.pixels.data();
    for (uint32_t y = 0; y < h; ++y) {
        const l_uint32* line = data + size_t(y) * wpl;
        for (uint32_t x = 0; x < w; ++x) {
            const l_uint32 v = line[x];
            *dst++ = uint8_t(v >> L_RED_SHIFT);
            *dst++ = uint8_t(v >> L_GREEN_SHIFT);
            *dst++ = uint8_t(v >> L_BLUE_SHIFT);
            *dst++ = has_alpha ? uint8_t(v >> L_ALPHA_SHIFT) : 255;
        }
    }
    return out;
}

Result<PixPtr> to_pix32(const RgbaImage& image) {
    if (image.empty()) return fail("Image has no pixels");
    if (image.pixels.size() != size_t(image.width) * image.height * 4) return fail("Image buffer has the wrong size");
    PixPtr pix(pixCreate(l_int32(image.width), l_int32(image.height), 32));
    if (!pix) return fail("Failed to allocate image");
    pixSetSpp(pix.get(), 4);
    const l_int32 wpl = pixGetWpl(pix.get());
    l_uint32* data = pixGetData(pix.get());
    const uint8_t* src = image.pixels.data();
    for (uint32_t y = 0; y < image.height; ++y) {
        l_uint32* line = data + size_t(y) * wpl;
        for (uint32_t x = 0; x < image.width; ++x, src += 4) {
            line[x] = (l_uint32(src[0]) << L_RED_SHIFT) | (l_uint32(src[1]) << L_GREEN_SHIFT) |
                      (l_uint32(src[2]) << L_BLUE_SHIFT) | (l_uint32(src[3]) << L_ALPHA_SHIFT);
        }
    }
    return pix;
}

Result<PixPtr> to_pix8_grey(const RgbaImage& image) {
    PixPtr pix(pixCreate(l_int32(image.width), l_int32(image.height), 8));
    if (!pix) return fail("Failed to allocate image");
    const l_int32 wpl = pixGetWpl(pix.get());
    l_uint32* data = pixGetData(pix.get());
    const uint8_t* src = image.pixels.data();
    for (uint32_t y = 0; y < image.height; ++y) {
        l_uint32* line = data + size_t(y) * wpl;
        for (uint32_t x = 0; x < image.width; ++x, src += 4) SET_DATA_BYTE(line, x, src[0]);
    }
    return pix;
}

bool is_opaque_grey(const RgbaImage& image) {
    for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        const uint8_t* p = image.pixels.data() + i;
        if (p[3] != 255 || p[0] != p[1] || p[1] != p[2]) return false;
    }
    return true;
}

constexpr int kPngCompressionLevel = 2;

bool is_opaque(const RgbaImage& image) {
    for (size_t i = 3; i < image.pixels.size(); i += 4)
        if (image.pixels[i] != 255) return false;
    return true;
}

std::vector<uint8_t> take_buffer(l_uint8* data, size_t size) {
    std::vector<uint8_t> out(data, data + size);
    lept_free(data);
    return out;
}

Result<std::vector<uint8_t>> write_pix(PIX* pix, ImageFormat format) {
    l_uint8* data = nullptr;
    size_t size = 0;
    l_ok rc = 1;
    switch (format) {
        case ImageFormat::png:
            // Most of the time goes into libpng's filter choice, not into zlib; a low level costs
            // a few percent of size and saves a third of the time on screenshots.
            pixSetZlibCompression(pix, kPngCompressionLevel);
            rc = pixWriteMemPng(&data, &size, pix, 0.0f);
            break;
        case ImageFormat::jpeg: {
            // JPEG has no alpha; hand it plain RGB so the encoder does not reject 4 samples.
            PixPtr rgb(pixGetDepth(pix) == 32 ? pixCopy(nullptr, pix) : pixClone(pix));
            if (!rgb) return fail("Failed to allocate image");
            if (pixGetDepth(rgb.get()) == 32) pixSetSpp(rgb.get(), 3);
            rc = pixWriteMemJpeg(&data, &size, rgb.get(), 90, 0);
            break;
        }
        case ImageFormat::bmp: {
            PixPtr rgb(pixGetDepth(pix) == 32 ? pixCopy(nullptr, pix) : pixClone(pix));
            if (!rgb) return fail("Failed to allocate image");
            if (pixGetDepth(rgb.get()) == 32) pixSetSpp(rgb.get(), 3);
            rc = pixWriteMemBmp(&data, &size, rgb.get());
            break;
        }
        case ImageFormat::gif: rc = pixWriteMemGif(&data, &size, pix); break;
        case ImageFormat::webp: rc = pixWriteMemWebP(&data, &size, pix, 100, 1); break;
        case ImageFormat::tiff: rc = pixWriteMemTiff(&data, &size, pix, IFF_TIFF_ZIP); break;
    }
    if (rc != 0 || !data) {
        if (data) lept_free(data);
        return fail(fmt::format("Failed to encode {} image", format_name(format)));
    }
    return take_buffer(data, size);
}

}  // namespace

std::string_view format_name(ImageFormat format) {
    switch (format) {
        case ImageFormat::png: return "PNG";
        case ImageFormat::jpeg: return "JPEG";
        case ImageFormat::bmp: return "BMP";
        case ImageFormat::gif: return "GIF";
        case ImageFormat::webp: return "WebP";
        case ImageFormat::tiff: return "TIFF";
    }
    return "PNG";
}

ImageFormat format_for_path(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "jpg" || ext == "jpeg") return ImageFormat::jpeg;
    if (ext == "bmp") return ImageFormat::bmp;
    if (ext == "gif") return ImageFormat::gif;
    if (ext == "webp") return ImageFormat::webp;
    return ImageFormat::png;
}

Result<RgbaImage> decode(std::span<const uint8_t> bytes) {
    quiet_leptonica();
    if (bytes.empty()) return fail("Image data is empty");
    PixPtr pix(pixReadMem(bytes.data(), bytes.size()));
    if (!pix) return fail("Unsupported or damaged image data");
    if (pixGetDepth(pix.get()) == 32 && !pixGetColormap(pix.get())) {
        return from_pix32(pix.get(), pixGetSpp(pix.get()) == 4);
    }
    PixPtr rgb(pixConvertTo32(pix.get()));
    if (!rgb) return fail("Unsupported pixel layout");
    return from_pix32(rgb.get(), false);
}

Result<RgbaImage> load(const std::filesystem::path& path) {
    // Plain C reads: a stream's read error (a folder named like an image) would throw.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return os_error(errno).context(fmt::format("Failed to open {}", path.string()));
    std::vector<uint8_t> bytes;
    uint8_t chunk[1 << 16];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    if (std::ferror(file.get())) return os_error(errno).context(fmt::format("Failed to read {}", path.string()));
    return decode(bytes);
}

Result<std::vector<uint8_t>> encode(const RgbaImage& image, ImageFormat format) {
    quiet_leptonica();
    MOXU_TRY_ASSIGN(PixPtr pix, to_pix32(image));
    // Opaque pictures (every screenshot) are written without an alpha channel: a quarter less
    // data to filter and compress.
    if (format == ImageFormat::png && is_opaque(image)) pixSetSpp(pix.get(), 3);
    return write_pix(pix.get(), format);
}

Result<std::vector<uint8_t>> encode_png(const RgbaImage& image) { return encode(image, ImageFormat::png); }

Result<std::vector<uint8_t>> encode_png_compact(const RgbaImage& image) {
    quiet_leptonica();
    if (image.empty() || !is_opaque_grey(image)) return encode_png(image);
    MOXU_TRY_ASSIGN(PixPtr pix, to_pix8_grey(image));
    return write_pix(pix.get(), ImageFormat::png);
}

}  // namespace moxu::image_io
