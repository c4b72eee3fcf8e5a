#pragma once

// Decoding and encoding of image files to and from RgbaImage, over Leptonica's in-memory
// readers and writers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/rgba_image.h"

struct Pix;  // Leptonica's picture

namespace moxu::image_io {

struct PixDeleter {
    void operator()(Pix* pix) const;
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

enum class ImageFormat { png, jpeg, bmp, gif, webp, tiff };

std::string_view format_name(ImageFormat format);

// The format a saved file gets from its extension: "png", "jpg"/"jpeg", "bmp", "gif", "webp"
// in any letter case; anything else, or no extension, is PNG.
ImageFormat format_for_path(const std::filesystem::path& path);

// Any format the decoders know (PNG, JPEG, GIF, BMP, TIFF, WebP, ...), as 8-bit RGBA; images
// without alpha come back opaque. Uncompressed 24- and 32-bit BMPs (plain or with bit-field
// masks, either row order) are read here as Windows writes them; a plain 32-bit BMP whose fourth
// bytes are all zero is opaque, otherwise they are its alpha.
// An image wider or taller than kMaxImageSide, or with more than kMaxImagePixels pixels, is
// refused from its header, before any pixel is decoded or memory is taken for it.
Result<RgbaImage> decode(std::span<const uint8_t> bytes);
Result<RgbaImage> load(const std::filesystem::path& path);

inline constexpr uint32_t kMaxImageSide = 16384;
// 512 MiB of RGBA; three 4K screens side by side are a tenth of it.
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 27;

// JPEG drops alpha; GIF keeps at most 256 colours and no alpha; BMP drops alpha; WebP is
// written lossless and gives back every visible pixel exactly (the colour under alpha 0 may
// change). Opaque images go into PNG as plain RGB.
Result<std::vector<uint8_t>> encode(const RgbaImage& image, ImageFormat format);
Result<std::vector<uint8_t>> encode_png(const RgbaImage& image);

// An 8-bit grey image (alpha all 255 and no colour) as an 8-bit grey PNG, anything else as RGBA.
// Used where a smaller PNG of a grey picture matters.
Result<std::vector<uint8_t>> encode_png_compact(const RgbaImage& image);

// An 8-bit grey picture (one byte a pixel, rows top to bottom) as an 8-bit grey PNG, at a zlib
// level from 0 to 9.
Result<std::vector<uint8_t>> encode_grey_png(uint32_t width, uint32_t height, std::span<const uint8_t> grey,
                                             int compression_level);

// A BMP file around a 32-bit top-down DIB with the image's alpha kept: the layout Windows
// programs put on their clipboard (the BMP that `encode` writes for saved files has no alpha).
std::vector<uint8_t> encode_bmp_with_alpha(const RgbaImage& image);

// The image as a Leptonica picture for libraries that take one (Tesseract): 8-bit grey when it
// is opaque grey, else 32-bit (without alpha when opaque) -- what `encode_png_compact` writes.
Result<PixPtr> to_pix(const RgbaImage& image);

}  // namespace moxu::image_io
