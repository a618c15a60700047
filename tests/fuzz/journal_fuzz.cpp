// The journal reader. The first byte picks the input's form: 'r' reads the rest as a journal;
// anything else frames the rest's lines as records and then tears, flips, duplicates or swaps
// them as the next bytes say, so the reader meets damage next to well-formed records.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "server/store/journal.h"

namespace {

// What holds for any input: whole records cover exactly the valid prefix; the input is either
// whole, or ends in one torn record, or is damaged; framing the records again gives that prefix.
void checkScan(std::string_view bytes, const store::journalScan& scan) {
  FUZZ_CHECK(scan.validBytes <= bytes.size());
  std::string again;
  for (std::string_view r : scan.records) store::appendRecord(again, r);
  FUZZ_CHECK(again == bytes.substr(0, scan.validBytes));
  const bool whole = scan.validBytes == bytes.size();
  FUZZ_CHECK(int(whole) + int(scan.torn) + int(!scan.damage.empty()) == 1);
  for (std::string_view r : scan.records) {
    store::entityChange c;
    store::decodeEntityPayload(r, c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzz::text(data + 1, size - 1);
  if (data[0] == 'r') {
    checkScan(in, store::scanJournal(in));
    return 0;
  }
  // Operations: the first line of the rest, 3 bytes each (op, a, b); the records: the other lines.
  auto [ops, body] = fuzz::splitLine(in);
  std::vector<std::string> payloads;
  while (!body.empty()) {
    auto [line, rest] = fuzz::splitLine(body);
    // Payloads are JSON text: no control bytes, so none holds a frame of its own.
    std::string p(line);
    for (char& c : p)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    payloads.push_back(std::move(p));
    body = rest;
    if (rest.empty()) break;
  }
  std::vector<std::string> frames;
  for (const auto& p : payloads) {
    std::string f;
    store::appendRecord(f, p);
    frames.push_back(std::move(f));
  }
  size_t cut = std::string::npos;
  std::vector<size_t> flips;
  for (size_t i = 0; i + 3 <= ops.size(); i += 3) {
    const size_t a = static_cast<unsigned char>(ops[i + 1]), b = static_cast<unsigned char>(ops[i + 2]);
    switch (ops[i] % 4) {
      case 0:
        if (!frames.empty()) frames.push_back(frames[a % frames.size()]);  // a duplicate
        break;
      case 1:
        if (!frames.empty()) std::swap(frames[a % frames.size()], frames[b % frames.size()]);  // reordered
        break;
      case 2:
        cut = a * 256 + b;  // torn at the end
        break;
      default:
        flips.push_back(a * 256 + b);
    }
  }
  std::string bytes;
  for (const auto& f : frames) bytes += f;
  const std::string intact = bytes;
  if (cut != std::string::npos && cut < bytes.size()) bytes.resize(cut);
  for (size_t at : flips)
    if (!bytes.empty()) bytes[at % bytes.size()] = static_cast<char>(bytes[at % bytes.size()] ^ (1 << (at % 8)));
  store::journalScan scan = store::scanJournal(bytes);
  checkScan(bytes, scan);
  if (flips.empty()) {
    // Duplicates, reordering and a cut lose nothing but the one record cut short.
    FUZZ_CHECK(scan.damage.empty());
    std::string again;
    for (std::string_view r : scan.records) store::appendRecord(again, r);
    FUZZ_CHECK(intact.compare(0, again.size(), again) == 0);
    FUZZ_CHECK(bytes.size() - scan.validBytes < store::kRecordHeader + 65536);
  }
  return 0;
}
