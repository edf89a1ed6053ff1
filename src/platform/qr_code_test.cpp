/*
 * Checks the symbols and their PNG images by reading the images back with a small decoder of its
 * own. The decoder takes the chunks apart, inflates the rows and leaves them packed; a helper then
 * looks up single pixels, which are compared with the modules of the symbol they were drawn from.
 * Size limits are tested on both sides, for the data and for the image.
 */
#include "platform/qr_code.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace kavo {
namespace {

uint32_t U32At(const std::string& data, size_t at) {
  // Each byte goes through uint8_t first: where char is signed, a byte such as 0x89 would extend
  // to 0xFFFFFF89 and spoil the higher bytes.
  return static_cast<uint32_t>(static_cast<uint8_t>(data[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(data[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(data[at + 2])) << 8 | static_cast<uint8_t>(data[at + 3]);
}

struct DecodedPng {
  uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
  std::string pixels;  // the inflated rows, each with its filter byte
};

// Walks the chunks (checking each CRC) and inflates the image data.
DecodedPng DecodePng(const std::string& png) {
  DecodedPng out;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  std::vector<std::string> types;
  // 12 bytes are the smallest chunk: length, type and CRC of 4 bytes each, around no data.
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = U32At(png, at);
    const std::string type = png.substr(at + 4, 4);
    const std::string data = png.substr(at + 8, length);
    // The CRC covers the 4 bytes of the type and the data, but not the length.
    const uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(png.data() + at + 4), length + 4);
    EXPECT_EQ(U32At(png, at + 8 + length), static_cast<uint32_t>(crc)) << type;
    types.push_back(type);
    if (type == "IHDR") {
      out.width = U32At(data, 0);
      out.height = U32At(data, 4);
      out.bit_depth = static_cast<uint8_t>(data[8]);
      out.colour_type = static_cast<uint8_t>(data[9]);
    }
    if (type == "IDAT") idat += data;
    at += 12 + length;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // Room enough for a filter byte and the packed pixels of each row: exact for a width of 25 (5
  // bytes), one byte per row too many for 24. uncompress puts the true size in its place, and the
  // second resize makes pixels.size() exact for the tests.
  uLongf size = (out.width / 8 + 2) * out.height;
  out.pixels.resize(size);
  EXPECT_EQ(::uncompress(reinterpret_cast<Bytef*>(out.pixels.data()), &size,
                         reinterpret_cast<const Bytef*>(idat.data()), idat.size()),
            Z_OK);
  out.pixels.resize(size);
  return out;
}

// Skips the filter byte at the start of the row and does not undo any filter, which suits rows
// written with filter 0. For a width of 25 a row takes 5 bytes, so pixel (10, 2) is bit 0x20 of
// byte 12.
bool PixelIsBlack(const DecodedPng& png, uint32_t x, uint32_t y) {
  const size_t row_bytes = (png.width + 7) / 8 + 1;
  const auto byte = static_cast<uint8_t>(png.pixels[y * row_bytes + 1 + x / 8]);
  return (byte & (0x80 >> (x % 8))) == 0;
}

TEST(QrCode, EncodesTheSmallestSymbol) {
  const std::optional<QrCode> code = EncodeQrCode("x");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->Size(), 21);  // version 1
  // The three finder patterns: dark corners, light separators.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{20, 0}, std::pair{0, 20}}) EXPECT_TRUE(code->Dark(x, y));
  // Light because it lies on the separator around the upper left finder pattern.
  EXPECT_FALSE(code->Dark(7, 7));
  EXPECT_FALSE(code->Dark(-1, 0));
  EXPECT_FALSE(code->Dark(21, 0));
  EXPECT_GT(EncodeQrCode(std::string(500, 'a'))->Size(), 21);
  EXPECT_FALSE(EncodeQrCode("").has_value());
  // Version 40 holds 2953 bytes; beyond that the answer comes at once, for
  // any length (the encoder itself takes minutes over a long text).
  EXPECT_EQ(EncodeQrCode(std::string(kQrCodeMaxBytes, 'a'))->Size(), 177);
  EXPECT_FALSE(EncodeQrCode(std::string(kQrCodeMaxBytes + 1, 'a')).has_value());
  EXPECT_FALSE(EncodeQrCode(std::string(1 << 20, 'a')).has_value());
}

TEST(QrCode, PngPixelsFollowTheModules) {
  const QrCode code = *EncodeQrCode("otpauth://totp/Kavo:alice?secret=JBFHX9CSUMMI2IFV");
  // At 3 pixels per module the border ends at x = 6 and the first module covers 6 to 8, across a
  // byte boundary.
  for (int size : {1, 3}) {
    SCOPED_TRACE(size);
    const DecodedPng png = DecodePng(QrCodePng(code, size));
    const uint32_t side = static_cast<uint32_t>(code.Size() + 4) * size;
    EXPECT_EQ(png.width, side);
    EXPECT_EQ(png.height, side);
    EXPECT_EQ(png.bit_depth, 1);
    EXPECT_EQ(png.colour_type, 0);
    // An ASSERT, since the loops below index into the pixels by this size.
    ASSERT_EQ(png.pixels.size(), ((side + 7) / 8 + 1) * side);
    for (uint32_t y = 0; y < side; ++y) {
      for (uint32_t x = 0; x < side; ++x) {
        // Dividing before subtracting the 2 border modules keeps the border apart: at 3 pixels x =
        // 0 gives -2, which Dark() reads as light, and x = 7 gives module 0.
        const int module_x = static_cast<int>(x) / size - 2, module_y = static_cast<int>(y) / size - 2;
        ASSERT_EQ(PixelIsBlack(png, x, y), code.Dark(module_x, module_y)) << x << "," << y;
      }
    }
  }
}

TEST(QrCode, PngSizeIsBounded) {
  const QrCode code = *EncodeQrCode("x");
  EXPECT_THROW(QrCodePng(code, 0), EArgumentException);
  EXPECT_THROW(QrCodePng(code, -5), EArgumentException);
  // 25 modules per side: the largest size within the cap, and one more.
  const int largest = static_cast<int>(kMaxQrImageSide / 25);
  // 327 pixels per module make a side of 8175, within 8192; 328 would make 8200.
  EXPECT_EQ(DecodePng(QrCodePng(code, largest)).width, static_cast<uint32_t>(25 * largest));
  EXPECT_THROW(QrCodePng(code, largest + 1), EArgumentException);
  EXPECT_THROW(QrCodePng(code, 100000), EArgumentException);
}

}  // namespace
}  // namespace kavo
