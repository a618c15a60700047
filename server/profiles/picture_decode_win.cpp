/*
 * Accepts a picture only if its file structure is complete and WIC can produce all of its pixels.
 * Each public function walks the raw bytes first, as that needs no COM, and then passes them to
 * the shared decode() with the container format it expects. The pixels are discarded; only success
 * or failure is returned.
 */
#include "server/profiles/picture_decode.h"

#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace profiles {

namespace {

// WIC decoders are more forgiving than libpng and libjpeg with STOPONWARNING about a
// file that ends early, so the file's structure is checked first: PNG chunks complete,
// critical ones with a good CRC, ending in IEND; JPEG segments complete, a scan, and
// the end-of-image marker last.

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The CRC that PNG uses, computed bit by bit without a table. 0u - (c & 1u) is all ones when the
// low bit is set and zero otherwise, so the polynomial is applied without a branch.
uint32_t crc32(const unsigned char* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return c ^ 0xffffffffu;
}

// Starts after the eight-byte signature, which the caller has already matched.
bool wholePNG(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t at = 8, n = bytes.size();
  bool first = true;
  while (at + 12 <= n) {
    uint32_t len = be32(p + at);
    // Twelve bytes are the chunk's length, type and CRC fields. The loop condition guarantees they
    // fit, so n - at - 12 cannot wrap; comparing this way also avoids overflow in at + len.
    if (len > 0x7fffffffu || len > n - at - 12) return false;
    const unsigned char* type = p + at + 4;
    if (first && std::memcmp(type, "IHDR", 4) != 0) return false;
    first = false;
    // Bit 0x20 is the lower-case bit of a letter: 'I' (0x49) in IHDR marks a critical chunk, 't'
    // (0x74) in tEXt an optional one.
    bool critical = (type[0] & 0x20) == 0;
    // The CRC covers the type and the data but not the length field, hence len + 4 bytes starting
    // at the type.
    if (critical && crc32(type, len + 4) != be32(p + at + 8 + len)) return false;
    if (std::memcmp(type, "IEND", 4) == 0) return true;
    at += 12 + len;
  }
  return false;
}

bool wholeJPEG(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t at = 2, n = bytes.size();
  bool scanned = false;
  while (at + 2 <= n) {
    // Stricter than jpegScanCount, which skips stray bytes between segments; here they refuse the
    // file.
    if (p[at] != 0xff) return false;
    unsigned char marker = p[at + 1];
    if (marker == 0xff) {  // fill byte
      at++;
      continue;
    }
    if (marker == 0xd9) return scanned;  // end of image
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    if (at + 4 > n) return false;
    size_t len = (size_t(p[at + 2]) << 8) | p[at + 3];
    // The length counts its own two bytes but not the marker, so less than 2 is impossible, and a
    // length of 17 advances `at` by 19.
    if (len < 2 || at + 2 + len > n) return false;
    at += 2 + len;
    if (marker == 0xda) {
      // entropy-coded data runs to the next marker other than a stuffed byte or a restart
      scanned = true;
      // FF 00 and FF D3 are stepped over as scan data, while FF D9 or FF C4 ends the run and is
      // read by the outer loop. That also lets a progressive file bring further scans.
      while (at + 1 < n && !(p[at] == 0xff && p[at + 1] != 0x00 && !(p[at + 1] >= 0xd0 && p[at + 1] <= 0xd7)))
        at++;
      // The data ran out before any marker, which is how a cut-off file shows itself.
      if (at + 1 >= n) return false;
    }
  }
  return false;
}

// Owns one COM reference and releases it on every return path. Do not copy one, as both copies
// would release the same reference, and call out() only while p is null, or the old reference is
// lost.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// COM for this thread, once (the server's threads never use COM otherwise).
bool comReady() {
  thread_local HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // RPC_E_CHANGED_MODE means the thread already has COM in another threading model, which still
  // serves.
  return SUCCEEDED(hr) || hr == RPC_E_CHANGED_MODE;
}

bool decode(std::string_view bytes, const GUID& container) {
  // InitializeFromMemory takes a 32-bit size, so a larger input must be refused before the cast
  // below.
  if (bytes.size() > 0xffffffffu || !comReady()) return false;
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(factory.out()))))
    return false;
  ComPtr<IWICStream> stream;
  if (FAILED(factory->CreateStream(stream.out()))) return false;
  // The stream reads the caller's buffer in place, so `bytes` must stay valid until decode()
  // returns.
  if (FAILED(stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                          static_cast<DWORD>(bytes.size()))))
    return false;
  ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoder(container, nullptr, decoder.out()))) return false;
  if (FAILED(decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand))) return false;
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.out()))) return false;
  UINT width = 0, height = 0;
  if (FAILED(frame->GetSize(&width, &height))) return false;
  if (!pictureDimensionsAllowed(width, height)) return false;
  ComPtr<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.out()))) return false;
  // Whatever the file's own pixel format, the output has four bytes per pixel, which the buffer
  // size and the stride below rely on.
  if (FAILED(converter->Initialize(frame.p, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)))
    return false;
  std::vector<BYTE> pixels(static_cast<size_t>(width) * height * 4);
  // WIC decodes lazily: the earlier calls can succeed on a file with broken image data, and the
  // error appears only when the pixels are pulled through.
  return SUCCEEDED(converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels.size()), pixels.data()));
}

}  // namespace

bool decodesAsPNG(std::string_view bytes) { return wholePNG(bytes) && decode(bytes, GUID_ContainerFormatPng); }

bool decodesAsJPEG(std::string_view bytes) { return wholeJPEG(bytes) && decode(bytes, GUID_ContainerFormatJpeg); }

}  // namespace profiles
