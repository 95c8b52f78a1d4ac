// PNG images for the pictures' surfaces, written without a compressor: the
// image data go in stored (uncompressed) deflate blocks, which every reader
// takes, so the program needs no library for them. A surface of a few
// hundred cells a side is a few hundred kilobytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace report {

// An 8-bit RGBA image of w x h pixels, rows from the top, 4 bytes a pixel.
std::string png_rgba(int w, int h, const unsigned char* rgba);

// Bytes as base64 (RFC 4648), for a data: URI.
std::string base64(std::string_view bytes);

}  // namespace report
