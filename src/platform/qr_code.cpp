/*
 * Turns bytes into a QR symbol and draws that symbol as a PNG held in a string. The encoder's
 * result is copied into a QrCode of one byte per module; the drawing step scales the modules into
 * packed 1-bit rows, and the writer compresses those rows and wraps them in chunks. Data that
 * cannot be encoded gives nullopt, while a bad image size or a failed compression throws.
 */
#include "platform/qr_code.h"

#include <qrencode.h>
#include <zlib.h>

#include <memory>

#include "platform/format.h"
#include "resources/system_messages.h"

namespace kavo {
namespace {

// Most significant byte first, whatever the machine's own order: 300 becomes 00 00 01 2C.
void AppendU32(std::string& out, uint32_t value) {
  out += static_cast<char>(value >> 24);
  out += static_cast<char>(value >> 16);
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value);
}

// Length, type, data and the CRC of type and data.
void AppendChunk(std::string& png, std::string_view type, std::string_view data) {
  AppendU32(png, static_cast<uint32_t>(data.size()));
  // Taken after the length is written, which the CRC must leave out.
  const size_t crc_start = png.size();
  png += type;
  png += data;
  const uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(png.data() + crc_start),
                            static_cast<uInt>(png.size() - crc_start));
  AppendU32(png, static_cast<uint32_t>(crc));
}

}  // namespace

std::optional<QrCode> EncodeQrCode(std::string_view data) {
  // libqrencode looks for a version long before it finds that none is
  // large enough: minutes for a text of a few megabytes.
  if (data.empty() || data.size() > kQrCodeMaxBytes) return std::nullopt;
  // Version 0 lets the library pick the smallest version that fits. The unique_ptr frees the
  // symbol on all ways out, also when the vector below throws.
  const std::unique_ptr<QRcode, void (*)(QRcode*)> symbol(
      ::QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                          QR_ECLEVEL_L),
      ::QRcode_free);
  if (!symbol) return std::nullopt;
  const int size = symbol->width;
  std::vector<uint8_t> dark(static_cast<size_t>(size) * size);
  // The lowest bit tells dark from light; the library uses the others for its own marks.
  for (size_t i = 0; i < dark.size(); ++i) dark[i] = symbol->data[i] & 1;
  return QrCode(size, std::move(dark));
}

std::string QrCodePng(const QrCode& code, int pixel_size) {
  if (pixel_size < 1) throw EArgumentException(FormatUtf8(kMsgQrPixelSizeTooSmall, pixel_size));
  // Worked out in 64 bits, since a huge pixel size would overflow an int before the check below
  // could refuse it.
  const int64_t side = static_cast<int64_t>(code.Size() + 4) * pixel_size;
  if (side > kMaxQrImageSide)
    throw EArgumentException(FormatUtf8(kMsgQrImageTooLarge, pixel_size, side, kMaxQrImageSide));
  const int width = static_cast<int>(side);
  const int border = 2 * pixel_size;
  const size_t row_bytes = (static_cast<size_t>(width) + 7) / 8;
  // Starts all white, so the loops just clear the bits of dark pixels; the border and the unused
  // bits at a row's end stay 1.
  std::vector<uint8_t> rows(row_bytes * width, 0xFF);
  for (int y = 0; y < width; ++y) {
    const int module_y = (y - border) / pixel_size;
    // Division rounds toward zero, so the last border rows would otherwise repeat module row 0.
    // The lower border needs no such test: Dark() answers light past the symbol.
    if (y < border) continue;
    uint8_t* row = rows.data() + static_cast<size_t>(y) * row_bytes;
    for (int x = border; x < width - border; ++x) {
      // Pixel x = 10 is bit 0x20 of byte 1.
      if (code.Dark((x - border) / pixel_size, module_y)) row[x / 8] &= static_cast<uint8_t>(~(0x80 >> (x % 8)));
    }
  }
  return WriteGreyscalePng(width, width, rows);
}

std::string WriteGreyscalePng(int width, int height, const std::vector<uint8_t>& rows) {
  const size_t row_bytes = (static_cast<size_t>(width) + 7) / 8;
  // Each row is preceded by its filter type, 0: none.
  std::string raw;
  raw.reserve((row_bytes + 1) * height);
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(rows.data()) + static_cast<size_t>(y) * row_bytes, row_bytes);
  }
  // Holds the worst-case size first; compress2 then replaces it with the bytes really written, to
  // which the string is cut.
  uLongf compressed_size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string compressed(compressed_size, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(compressed.data()), &compressed_size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw Exception("Unable to compress the PNG image");
  compressed.resize(compressed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  AppendU32(header, static_cast<uint32_t>(width));
  AppendU32(header, static_cast<uint32_t>(height));
  header += '\x01';  // bit depth
  // Added as a char: the string literal "\0" would append nothing.
  header += '\0';    // colour type: greyscale
  header += '\0';    // compression: deflate
  header += '\0';    // filter method
  header += '\0';    // no interlace
  AppendChunk(png, "IHDR", header);
  AppendChunk(png, "IDAT", compressed);
  // An empty chunk: length 0 and a CRC over the type alone.
  AppendChunk(png, "IEND", {});
  return png;
}

}  // namespace kavo
