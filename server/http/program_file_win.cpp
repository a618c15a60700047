/*
 * Recognizes memory in the executable's read-only sections, and leaves the sending of such bodies
 * to ordinary socket writes. fileOffset reports -1 for every body, so by the header's contract the
 * two send functions are not called here.
 */
#include "server/http/program_file.h"

#include <windows.h>

#include <vector>

namespace http::program_file {

namespace {

struct Range {
  std::uintptr_t begin, end;
};

// The executable's sections that are neither writable nor discardable, from its PE headers.
std::vector<Range> readOnlySections() {
  std::vector<Range> out;
  // The module handle is the address where the image is loaded, so the headers can be read from
  // memory. A failed check returns an empty list, and isStaticMemory then answers false for
  // non-empty input.
  auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  if (!base) return out;
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return out;
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return out;
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; i++, section++) {
    DWORD flags = section->Characteristics;
    if ((flags & IMAGE_SCN_MEM_WRITE) || (flags & IMAGE_SCN_MEM_DISCARDABLE) || !(flags & IMAGE_SCN_MEM_READ))
      continue;
    // VirtualAddress is relative to the image: base 0x140000000 plus 0x2000 gives 0x140002000.
    auto begin = reinterpret_cast<std::uintptr_t>(base) + section->VirtualAddress;
    out.push_back({begin, begin + section->Misc.VirtualSize});
  }
  return out;
}

}  // namespace

bool isStaticMemory(std::string_view bytes) {
  static const std::vector<Range> ranges = readOnlySections();
  auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  auto end = begin + bytes.size();
  for (const auto& r : ranges)
    if (begin >= r.begin && end <= r.end) return true;
  return false;
}

// Windows has no sendfile from the executable; large bodies are ordinary writes.
int64_t fileOffset(std::string_view) { return -1; }

Step sendHead(std::uintptr_t, std::string_view, size_t&) { return Step::failed; }

Step sendFromFile(std::uintptr_t, int64_t&, size_t&) { return Step::failed; }

void runIo(boost::asio::io_context& ioc) { ioc.run(); }

}  // namespace http::program_file
