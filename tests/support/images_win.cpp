// The same pictures as images_posix.cpp, encoded with WIC.
#include "tests/support/images.h"

#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <cstdint>
#include <random>
#include <vector>

namespace support {

namespace {

// Holds one COM reference and releases it at scope end, so the early returns in encode need no
// cleanup of their own.
template <typename T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
};

// Encodes 24-bit BGR pixels with the WIC encoder of `container`; "" on failure.
std::string encode(const GUID& container, int width, int height, std::vector<uint8_t>& bgr) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Locals are destroyed in reverse order, so the frame and encoder let go of the stream before it
  // is released, and the factory goes last.
  Com<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(&factory.p))))
    return "";
  Com<IStream> stream;
  // TRUE makes the stream free its memory block on final release, so encode must not free the
  // block and has to copy the bytes out first.
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream.p))) return "";
  Com<IWICBitmapEncoder> encoder;
  if (FAILED(factory.p->CreateEncoder(container, nullptr, &encoder.p))) return "";
  if (FAILED(encoder.p->Initialize(stream.p, WICBitmapEncoderNoCache))) return "";
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> options;
  if (FAILED(encoder.p->CreateNewFrame(&frame.p, &options.p))) return "";
  if (FAILED(frame.p->Initialize(options.p))) return "";
  // Size and pixel format belong between the frame's Initialize and the first WritePixels.
  frame.p->SetSize(width, height);
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  frame.p->SetPixelFormat(&format);
  // Rows are packed without padding: a width of 5 gives a stride of 15 bytes, matching how the
  // callers fill the vector.
  if (FAILED(frame.p->WritePixels(height, width * 3, static_cast<UINT>(bgr.size()), bgr.data()))) return "";
  // The frame has to be committed before the encoder, which then finishes the file in the stream.
  if (FAILED(frame.p->Commit()) || FAILED(encoder.p->Commit())) return "";
  HGLOBAL memory = nullptr;
  GetHGlobalFromStream(stream.p, &memory);
  STATSTG stat{};
  // The length comes from the stream because the memory block behind it may be larger than the
  // data written.
  stream.p->Stat(&stat, STATFLAG_NONAME);
  auto* bytes = static_cast<const char*>(GlobalLock(memory));
  std::string out(bytes, static_cast<size_t>(stat.cbSize.QuadPart));
  GlobalUnlock(memory);
  return out;
}

}  // namespace

std::string png(int width, int height, bool noise) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  std::mt19937 rng(42);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = noise ? rng() & 0xff : (i * 7) & 0xff;
  return encode(GUID_ContainerFormatPng, width, height, pixels);
}

std::string jpeg(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
  // The formula works in red, green, blue order while the encoder takes BGR, so 2 - c mirrors the
  // channel: red (c = 0) lands in byte 2 of its pixel.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        pixels[(static_cast<size_t>(y) * width + x) * 3 + (2 - c)] = (x * 200 / width + y / 4 + c * 30) & 0xff;
  return encode(GUID_ContainerFormatJpeg, width, height, pixels);
}

}  // namespace support
