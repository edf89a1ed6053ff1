#pragma once
// QR Code symbols (ISO/IEC 18004, through libqrencode) and their PNG image,
// written by our own small PNG writer over zlib.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kavo {

// A QR Code symbol: `size` modules per side, row by row.
class QrCode {
 public:
  QrCode(int size, std::vector<uint8_t> dark) : size_(size), dark_(std::move(dark)) {}
  int Size() const { return size_; }
  // Module (x, y): column x, row y; outside the symbol reads light.
  bool Dark(int x, int y) const {
    return x >= 0 && y >= 0 && x < size_ && y < size_ && dark_[static_cast<size_t>(y) * size_ + x] != 0;
  }

 private:
  int size_;
  std::vector<uint8_t> dark_;
};

// What the largest symbol (version 40, error correction level L) holds, in
// bytes.
inline constexpr size_t kQrCodeMaxBytes = 2953;

// `data` (bytes, UTF-8 text as it is) as the smallest symbol that holds it
// with error correction level L (about 7 % of the symbol may be damaged;
// the smallest symbol suits a console). nullopt when no symbol can hold
// it (more than kQrCodeMaxBytes) or it is empty.
std::optional<QrCode> EncodeQrCode(std::string_view data);

// The largest image side EncodeQrCodePng makes, in pixels: far above any
// use (the largest symbol at 40 pixels per module) and a bounded image of
// 8 MiB of pixel rows.
inline constexpr int64_t kMaxQrImageSide = 8192;

// The symbol as a 1-bit greyscale PNG image: `pixel_size` pixels per
// module and a light border of 2 × pixel_size pixels on each side, so the
// image is (size + 4) × pixel_size pixels wide and high. Throws
// EArgumentException for a pixel size below 1 or an image side beyond
// kMaxQrImageSide.
std::string QrCodePng(const QrCode& code, int pixel_size);

// A PNG image of 1-bit greyscale pixels: `rows` holds `height` rows of
// (width + 7) / 8 bytes, the most significant bit first, 1 for white.
std::string WriteGreyscalePng(int width, int height, const std::vector<uint8_t>& rows);

}  // namespace kavo
