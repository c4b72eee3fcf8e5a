/*
 * Turns encoded image bytes into RgbaImage and back, with Leptonica doing most of the format work.
 * Decoding checks the declared size first, then tries the built-in reader for uncompressed
 * true-colour BMP, and hands what that declines to Leptonica. Encoding copies the pixels into a
 * Leptonica picture, 32-bit or 8-bit grey, and passes it to write_pix, which picks the writer and
 * copies out its buffer; the BMP with alpha is laid out by hand instead. The public functions that
 * call Leptonica directly silence its messages first, and PixPtr owns the pictures in between.
 */
#include "image/image_io.h"

#include <fmt/format.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace moxu::image_io {
namespace {

// Leptonica prints its own complaints to stderr; ours come back as errors instead.
void quiet_leptonica() {
    // The severity is a process-wide setting, so it is changed once, and call_once makes
    // simultaneous first calls wait for it.
    static std::once_flag once;
    std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

// Only reads the picture; the caller keeps ownership. Without has_alpha the fourth byte is ignored
// and every pixel becomes opaque, because it carries no meaning in a picture of three samples.
RgbaImage from_pix32(PIX* pix, bool has_alpha) {
    const uint32_t w = pixGetWidth(pix);
    const uint32_t h = pixGetHeight(pix);
    const l_int32 wpl = pixGetWpl(pix);
    const l_uint32* data = pixGetData(pix);
    RgbaImage out(w, h);
    uint8_t* dst = out.pixels.data();
    for (uint32_t y = 0; y < h; ++y) {
        // Rows are addressed through wpl, the number of 32-bit words in a line, not through the
        // width.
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
    // The copy loop below trusts width and height, so a short buffer has to be turned away here.
    if (image.pixels.size() != size_t(image.width) * image.height * 4) return fail("Image buffer has the wrong size");
    PixPtr pix(pixCreate(l_int32(image.width), l_int32(image.height), 32));
    if (!pix) return fail("Failed to allocate image");
    // Four samples mark the alpha byte as real; callers lower this to three when the picture is
    // opaque.
    pixSetSpp(pix.get(), 4);
    const l_int32 wpl = pixGetWpl(pix.get());
    l_uint32* data = pixGetData(pix.get());
    const uint8_t* src = image.pixels.data();
    for (uint32_t y = 0; y < image.height; ++y) {
        l_uint32* line = data + size_t(y) * wpl;
        for (uint32_t x = 0; x < image.width; ++x, src += 4) {
            // Shifting into whole words gives the channel places Leptonica expects whatever the
            // byte order of the machine.
            line[x] = (l_uint32(src[0]) << L_RED_SHIFT) | (l_uint32(src[1]) << L_GREEN_SHIFT) |
                      (l_uint32(src[2]) << L_BLUE_SHIFT) | (l_uint32(src[3]) << L_ALPHA_SHIFT);
        }
    }
    return pix;
}

// One byte a pixel taken every `step` bytes of `src`, rows top to bottom.
Result<PixPtr> to_pix8(uint32_t width, uint32_t height, const uint8_t* src, size_t step) {
    PixPtr pix(pixCreate(l_int32(width), l_int32(height), 8));
    if (!pix) return fail("Failed to allocate image");
    const l_int32 wpl = pixGetWpl(pix.get());
    l_uint32* data = pixGetData(pix.get());
    for (uint32_t y = 0; y < height; ++y) {
        l_uint32* line = data + size_t(y) * wpl;
        // Leptonica keeps pixels in 32-bit words, so on a little-endian machine neighbouring bytes
        // are not in picture order; the macro finds the right byte where a plain memcpy would
        // scramble each group of four.
        for (uint32_t x = 0; x < width; ++x, src += step) SET_DATA_BYTE(line, x, *src);
    }
    return pix;
}

// The red byte stands for the pixel, which is right only after is_opaque_grey has returned true.
Result<PixPtr> to_pix8_grey(const RgbaImage& image) { return to_pix8(image.width, image.height, image.pixels.data(), 4); }

// True for an image without pixels as well, so callers test for empty first.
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

// The buffer comes from Leptonica's allocator and goes back to it through lept_free; the caller
// gets an independent copy and must not free `data` again.
std::vector<uint8_t> take_buffer(l_uint8* data, size_t size) {
    std::vector<uint8_t> out(data, data + size);
    lept_free(data);
    return out;
}

Result<std::vector<uint8_t>> write_pix(PIX* pix, ImageFormat format, int png_level = kPngCompressionLevel) {
    l_uint8* data = nullptr;
    size_t size = 0;
    // Starts as failure, so a format value outside the switch ends in the error below instead of
    // an empty success.
    l_ok rc = 1;
    switch (format) {
        case ImageFormat::png:
            // Most of the time goes into libpng's filter choice, not into zlib; a low level costs
            // a few percent of size and saves a third of the time on screenshots.
            pixSetZlibCompression(pix, png_level);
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
        // The last argument asks for lossless mode, in which the 100 sets the compression effort
        // rather than a loss of quality.
        case ImageFormat::webp: rc = pixWriteMemWebP(&data, &size, pix, 100, 1); break;
        case ImageFormat::tiff: rc = pixWriteMemTiff(&data, &size, pix, IFF_TIFF_ZIP); break;
    }
    if (rc != 0 || !data) {
        // A writer can fail after it has allocated, and the buffer must not leak then.
        if (data) lept_free(data);
        return fail(fmt::format("Failed to encode {} image", format_name(format)));
    }
    return take_buffer(data, size);
}

// These helpers use memcpy because header fields can lie at unaligned addresses, such as the BMP
// width at byte 18. Bytes are taken in host order, so they count on a little-endian machine, like
// the file fields.
uint16_t get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
// Overwrites bytes already in the vector and does not grow it; `at` plus the field size must lie
// within it.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

// Uncompressed 24- and 32-bit BMP files (what clipboards and screenshots carry), bottom-up or
// top-down, with or without bit-field masks. Leptonica reads the rest but swaps red and blue in
// 32-bit files and refuses bit fields.
std::optional<RgbaImage> decode_bmp_truecolor(std::span<const uint8_t> bytes) {
    // The DIB header follows the 14-byte file header, and the offsets from `h` below count from
    // its start.
    constexpr size_t at = 14;
    if (bytes.size() < at + 40 || bytes[0] != 'B' || bytes[1] != 'M') return std::nullopt;
    const uint8_t* h = bytes.data() + at;
    const uint32_t header_size = get32(h);
    const int32_t width = int32_t(get32(h + 4));
    const int32_t raw_height = int32_t(get32(h + 8));
    const uint16_t bpp = get16(h + 14);
    const uint32_t compression = get32(h + 16);
    // A negative height means top-down rows. The smallest int32 has no positive int32 counterpart
    // and is turned away with the empty sizes.
    if (header_size < 40 || width <= 0 || raw_height == 0 || raw_height == INT32_MIN) return std::nullopt;
    if (!(bpp == 24 && compression == kBiRgb) && !(bpp == 32 && (compression == kBiRgb || compression == kBiBitfields)))
        return std::nullopt;
    const bool top_down = raw_height < 0;
    const uint32_t height = uint32_t(top_down ? -int64_t(raw_height) : raw_height);
    // Plain 32-bit pixels store blue, green, red and a fourth byte, which read as a little-endian
    // word puts red at 0xff0000.
    uint32_t masks[4] = {0xff0000, 0xff00, 0xff, 0};
    bool alpha_mask_given = false;
    if (compression == kBiBitfields) {
        // The masks sit in a V4/V5 header, or right after a plain 40-byte one.
        if (bytes.size() < at + 52) return std::nullopt;
        for (int i = 0; i < 3; ++i) masks[i] = get32(h + 40 + 4 * i);
        if (header_size >= 56) {
            masks[3] = get32(h + 52);
            alpha_mask_given = masks[3] != 0;
        }
    }
    const size_t offset = get32(bytes.data() + 10);
    // Rows are padded to a multiple of 4 bytes: five 24-bit pixels take 15 bytes and a stride of
    // 16.
    const size_t stride = (size_t(width) * bpp / 8 + 3) & ~size_t(3);
    // Testing the offset first keeps the subtraction from wrapping, and dividing by the stride
    // avoids a product of stride and height that could overflow.
    if (offset > bytes.size() || (bytes.size() - offset) / stride < height) return std::nullopt;

    // Moves the masked bits down and stretches them to 0..255. With mask 0x3FF a value of 512
    // gives 512 * 255 / 1023 = 127 and 1023 gives 255. The zero test must come first, as counting
    // the trailing zeros of 0 is undefined; 64 bits hold the product even for a full 32-bit mask.
    auto channel = [](uint32_t value, uint32_t mask) -> uint8_t {
        if (mask == 0) return 0;
        const int shift = __builtin_ctz(mask);
        const uint32_t max = mask >> shift;
        return uint8_t(uint64_t((value & mask) >> shift) * 255 / max);
    };
    RgbaImage out(uint32_t(width), height);
    bool any_alpha = false;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = bytes.data() + offset + stride * (top_down ? y : height - 1 - y);
        uint8_t* dst = out.pixel(0, y);
        for (int32_t x = 0; x < width; ++x, dst += 4) {
            if (bpp == 24) {
                dst[0] = row[x * 3 + 2];
                dst[1] = row[x * 3 + 1];
                dst[2] = row[x * 3];
                dst[3] = 255;
            } else {
                const uint32_t v = get32(row + x * 4);
                dst[0] = channel(v, masks[0]);
                dst[1] = channel(v, masks[1]);
                dst[2] = channel(v, masks[2]);
                // With bit fields, alpha counts only if a mask for it was given; a plain file's
                // fourth byte is taken as it stands, and the pass after the loop decides whether
                // it was alpha.
                dst[3] = compression == kBiBitfields ? (alpha_mask_given ? channel(v, masks[3]) : 255) : uint8_t(v >> 24);
                any_alpha = any_alpha || dst[3] != 0;
            }
        }
    }
    // Plain 32-bit files usually leave the fourth byte at zero: then it is padding, not alpha.
    if (bpp == 32 && compression == kBiRgb && !any_alpha)
        for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    return out;
}

}  // namespace

void PixDeleter::operator()(Pix* pix) const {
    // pixDestroy drops one reference and frees the picture with the last one, so a clone and its
    // source can each have their own PixPtr.
    if (pix) pixDestroy(&pix);
}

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
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char could hold for non-ASCII bytes.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "jpg" || ext == "jpeg") return ImageFormat::jpeg;
    if (ext == "bmp") return ImageFormat::bmp;
    if (ext == "gif") return ImageFormat::gif;
    if (ext == "webp") return ImageFormat::webp;
    return ImageFormat::png;
}

namespace {

// The sizes a GIF asks for: its logical screen and every frame. Leptonica's header reader
// decodes a GIF whole, so the blocks are walked here without touching the pixel data.
std::optional<std::pair<uint32_t, uint32_t>> gif_largest_size(std::span<const uint8_t> b) {
    // The 6-byte signature and the 7-byte screen description make up the 13 bytes read before any
    // table.
    if (b.size() < 13 || std::memcmp(b.data(), "GIF", 3) != 0) return std::nullopt;
    uint32_t w = get16(b.data() + 6), h = get16(b.data() + 8);
    size_t at = 13;
    // The low three bits n give a colour table of 2^(n+1) entries of 3 bytes: n = 7 means 256
    // colours and 768 bytes to jump over.
    if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);
    // Data comes as runs of a length byte and that many bytes, ended by a zero length. The step
    // past the zero may leave `at` beyond the data, which simply ends the outer loop.
    const auto skip_sub_blocks = [&] {
        while (at < b.size() && b[at] != 0) at += size_t(b[at]) + 1;
        ++at;
    };
    while (at < b.size()) {
        const uint8_t kind = b[at];
        if (kind == 0x2C) {  // a frame
            if (at + 10 > b.size()) break;
            // A frame may be larger than the logical screen, so the largest width and height over
            // all of them count, even if they come from different frames.
            w = std::max<uint32_t>(w, get16(b.data() + at + 5));
            h = std::max<uint32_t>(h, get16(b.data() + at + 7));
            const uint8_t flags = b[at + 9];
            at += 10;
            if (flags & 0x80) at += 3u << ((flags & 7) + 1);
            ++at;  // the LZW code size
            skip_sub_blocks();
        } else if (kind == 0x21) {  // an extension
            at += 2;
            skip_sub_blocks();
        } else {
            break;  // the trailer, or damage the decoder will report
        }
    }
    return std::pair{w, h};
}

// The pixel size the data declares, where its header says it; nothing for data no reader knows.
std::optional<std::pair<uint64_t, uint64_t>> declared_size(std::span<const uint8_t> bytes) {
    // GIF has to be recognised before the general header reader below, which would decode it whole
    // and defeat the check.
    if (auto gif = gif_largest_size(bytes)) return std::pair<uint64_t, uint64_t>(gif->first, gif->second);
    if (bytes.size() >= 26 && bytes[0] == 'B' && bytes[1] == 'M') {
        // Widened to 64 bits before the sign is dropped, so even the smallest int32 height has a
        // valid absolute value.
        const int64_t w = int32_t(get32(bytes.data() + 18)), hh = int32_t(get32(bytes.data() + 22));
        return std::pair<uint64_t, uint64_t>(uint64_t(w < 0 ? -w : w), uint64_t(hh < 0 ? -hh : hh));
    }
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    if (pixReadHeaderMem(bytes.data(), bytes.size(), &format, &w, &h, &bps, &spp, &cmap) != 0) return std::nullopt;
    return std::pair<uint64_t, uint64_t>(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0)));
}

Status check_declared_size(std::span<const uint8_t> bytes) {
    const auto size = declared_size(bytes);
    // An unknown size is no error here; the decoders decide whether they can read the data.
    if (!size) return ok();
    const auto [w, h] = *size;
    // Both limits are needed: 16384 x 16384 passes the side test but has 2^28 pixels, twice the
    // total allowed, while 16384 x 8192 just fits. The 64-bit product cannot overflow with sides
    // from these headers.
    if (w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels) {
        return fail(fmt::format("Image too large: {} × {} pixels (at most {} on a side and {} in all)", w, h,
                                kMaxImageSide, kMaxImagePixels));
    }
    return ok();
}

}  // namespace

Result<RgbaImage> decode(std::span<const uint8_t> bytes) {
    quiet_leptonica();
    if (bytes.empty()) return fail("Image data is empty");
    MOXU_TRY(check_declared_size(bytes));
    if (auto bmp = decode_bmp_truecolor(bytes)) return std::move(*bmp);
    PixPtr pix(pixReadMem(bytes.data(), bytes.size()));
    if (!pix) return fail("Unsupported or damaged image data");
    // Only a 32-bit picture without a palette already holds its colours in the layout from_pix32
    // reads; the rest are converted first and come back opaque.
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
    // fread returns 0 at the end of the file and on an error alike, so only ferror tells a
    // complete file from a broken read.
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
    // An empty image takes the general path, where to_pix32 reports the error.
    if (image.empty() || !is_opaque_grey(image)) return encode_png(image);
    MOXU_TRY_ASSIGN(PixPtr pix, to_pix8_grey(image));
    return write_pix(pix.get(), ImageFormat::png);
}

Result<std::vector<uint8_t>> encode_grey_png(uint32_t width, uint32_t height, std::span<const uint8_t> grey,
                                             int compression_level) {
    quiet_leptonica();
    if (width == 0 || height == 0) return fail("Image has no pixels");
    // The product is formed in size_t, so large sides do not wrap at 32 bits before the
    // comparison.
    if (grey.size() != size_t(width) * height) return fail("Image buffer has the wrong size");
    MOXU_TRY_ASSIGN(PixPtr pix, to_pix8(width, height, grey.data(), 1));
    return write_pix(pix.get(), ImageFormat::png, compression_level);
}

// Expects `pixels` to hold width x height x 4 bytes. The 54 bytes in front are the 14-byte file
// header and the 40-byte DIB header, so a 2 x 1 image gives 62 bytes. Fields not set stay zero,
// among them the compression, which means uncompressed.
std::vector<uint8_t> encode_bmp_with_alpha(const RgbaImage& image) {
    const size_t pixel_bytes = size_t(image.width) * image.height * 4;
    std::vector<uint8_t> b(54 + pixel_bytes, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, uint32_t(b.size()));
    put32(b, 10, 54);
    put32(b, 14, 40);
    put32(b, 18, image.width);
    // The negative height marks the rows as top-down, so they can be written in the image's own
    // order.
    put32(b, 22, uint32_t(-int32_t(image.height)));
    put16(b, 26, 1);
    put16(b, 28, 32);
    put32(b, 34, uint32_t(pixel_bytes));
    uint8_t* dst = b.data() + 54;
    for (size_t i = 0; i < pixel_bytes; i += 4) {
        // Red and blue change places, since the file stores blue first.
        dst[i] = image.pixels[i + 2];
        dst[i + 1] = image.pixels[i + 1];
        dst[i + 2] = image.pixels[i];
        dst[i + 3] = image.pixels[i + 3];
    }
    return b;
}

Result<PixPtr> to_pix(const RgbaImage& image) {
    quiet_leptonica();
    if (!image.empty() && is_opaque_grey(image)) return to_pix8_grey(image);
    MOXU_TRY_ASSIGN(PixPtr pix, to_pix32(image));
    if (is_opaque(image)) pixSetSpp(pix.get(), 3);
    return pix;
}

}  // namespace moxu::image_io
