/*
 * Computes RGB pixels by formula and encodes them in memory, PNG through libpng's simplified API
 * and JPEG through TurboJPEG. Neither encoder's result is checked here.
 */
#include "tests/support/images.h"

#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <random>
#include <vector>

namespace support {

std::string png(int width, int height, bool noise) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  // The fixed seed gives the same noise on every run.
  std::mt19937 rng(42);
  // Without noise the bytes repeat every 256 positions, which compresses well.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = noise ? rng() & 0xff : (i * 7) & 0xff;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call does the writing.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

std::string jpeg(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
  // Smooth gradients: at width 100, x = 50, y = 40, c = 1 gives 100 + 10 + 30 = 140.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        pixels[(static_cast<size_t>(y) * width + x) * 3 + c] = (x * 200 / width + y / 4 + c * 30) & 0xff;
  tjhandle h = tjInitCompress();
  // Starting from null lets TurboJPEG allocate the buffer, which is why tjFree releases it once it
  // is copied.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(h, pixels.data(), width, 0, height, TJPF_RGB, &buf, &size, TJSAMP_420, 90, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(h);
  return out;
}

}  // namespace support
