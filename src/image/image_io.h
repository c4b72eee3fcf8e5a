#pragma once

// Decoding and encoding of image files to and from RgbaImage, over Leptonica's in-memory
// readers and writers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/rgba_image.h"

namespace moxu::image_io {

enum class ImageFormat { png, jpeg, bmp, gif, webp, tiff };

std::string_view format_name(ImageFormat format);

// The format a saved file gets from its extension: "png", "jpg"/"jpeg", "bmp", "gif", "webp"
// in any letter case; anything else, or no extension, is PNG.
ImageFormat format_for_path(const std::filesystem::path& path);

// Any format the decoders know (PNG, JPEG, GIF, BMP, TIFF, WebP, ...), as 8-bit RGBA; images
// without alpha come back opaque.
Result<RgbaImage> decode(std::span<const uint8_t> bytes);
Result<RgbaImage> load(const std::filesystem::path& path);

// JPEG drops alpha; GIF keeps at most 256 colours and no alpha; BMP drops alpha; WebP is
// written lossless and gives back every visible pixel exactly (the colour under alpha 0 may
// change). Opaque images go into PNG as plain RGB.
Result<std::vector<uint8_t>> encode(const RgbaImage& image, ImageFormat format);
Result<std::vector<uint8_t>> encode_png(const RgbaImage& image);

// An 8-bit grey image (alpha all 255 and no colour) as an 8-bit grey PNG, anything else as RGBA.
// Used where a smaller PNG of a grey picture matters.
Result<std::vector<uint8_t>> encode_png_compact(const RgbaImage& image);

}  // namespace moxu::image_io
