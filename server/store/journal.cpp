/*
 * Makes changes to a set of keyed JSON texts durable by appending them to a journal, which is
 * folded from time to time into the file of record. A caller first replays the journal, builds a
 * journaledFile from the resulting entities and calls start(); then put() queues a change and
 * wait() returns once it is synced or has failed. The writer thread appends batches and cuts the
 * journal; the fold thread rewrites the file of record and asks the writer for the cut. They share
 * the queue, `durable_` and the journal's length under `mu_`, while file work runs outside that
 * lock.
 */
#include "server/store/journal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <unordered_map>

#include <boost/json/basic_parser_impl.hpp>

#include "base/json_writer.h"
#include "base/local_time.h"
#include "base/paths.h"
#include "base/save.h"

namespace store {

namespace json = boost::json;

namespace {

// Slicing by 8: table k gives the CRC of a byte followed by k zero bytes.
using crcTables = std::array<std::array<uint32_t, 256>, 8>;
// The CRC is bit-reflected, so the low bit is tested and the value shifts right. Table k is made
// from table k - 1 by feeding one more zero byte through table 0, which is why table 0 must be
// complete first.
constexpr crcTables makeTables() {
  crcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}
constexpr crcTables kTables = makeTables();
constexpr uint32_t kMaskDelta = 0xa282ead8u;

// Low byte first, whatever the machine's own order: 300 (0x012C) is written as 2C 01 00 00.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t getU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // Starts at the highest byte, the last one stored. The cast to unsigned char keeps bytes from
  // 0x80 up from being sign-extended into the higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The CRC stored for a record: over its four length bytes and its payload.
uint32_t recordCRC(std::string_view lengthBytes, std::string_view payload) {
  // The CRC of the length bytes is the start value for the payload, which equals one CRC over both
  // joined. A changed length is therefore caught as well as a changed payload.
  return maskCRC(crc32c(payload, crc32c(lengthBytes)));
}

// The length of the whole record that starts at `at`, or 0 when none does.
size_t wholeRecordAt(std::string_view b, size_t at) {
  // `at` must not lie beyond the end, or the unsigned subtraction wraps.
  if (b.size() - at < kRecordHeader || b.substr(at, 4) != kRecordMagic) return 0;
  uint32_t length = getU32(b, at + 4);
  // The length comes from the file and may be anything, so it is bounded before it is used.
  // Comparing it with what remains, rather than adding it to `at`, cannot overflow.
  if (length > kMaxRecordPayload || b.size() - at - kRecordHeader < length) return 0;
  if (recordCRC(b.substr(at + 4, 4), b.substr(at + kRecordHeader, length)) != getU32(b, at + 8)) return 0;
  return kRecordHeader + length;
}

// A handler that builds nothing: the parser only checks the syntax.
struct syntaxOnly {
  // basic_parser asks its handler for these limits; the largest size_t puts no practical bound on
  // any of them.
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  using ec = json::error_code;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_string_part(json::string_view, std::size_t, ec&) { return true; }
  bool on_string(json::string_view, std::size_t, ec&) { return true; }
  bool on_key_part(json::string_view, std::size_t, ec&) { return true; }
  bool on_key(json::string_view, std::size_t, ec&) { return true; }
  bool on_number_part(json::string_view, ec&) { return true; }
  bool on_int64(int64_t, json::string_view, ec&) { return true; }
  bool on_uint64(uint64_t, json::string_view, ec&) { return true; }
  bool on_double(double, json::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(json::string_view, ec&) { return true; }
  bool on_comment(json::string_view, ec&) { return true; }
};

// Whether `text` is exactly one JSON value, as parseWhole would take it.
bool wellFormed(std::string_view text) {
  json::parse_options opt;
  // The depth limit has to agree with parseWhole. If a value passed here and parseWhole then
  // refused it, replayJournal would hand on a change without a value, which means a removal.
  opt.max_depth = base::kMaxJSONDepth;
  json::basic_parser<syntaxOnly> parser(opt);
  json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && used == text.size();
}

// The key and the value's text of a payload laid out as entityPayload writes it, without
// building the value (`value` empty for a removal). False for any other layout.
bool splitPayload(std::string_view payload, std::string& key, std::string_view& value) {
  // With {"k":"a","v":1} the scan starts at 6 and stops at the closing quote at 7. The literal is
  // "a" with its quotes, the rest is ,"v":1} and the value is the single character 1.
  constexpr std::string_view head = "{\"k\":\"";
  if (payload.size() < head.size() + 2 || payload.substr(0, head.size()) != head || payload.back() != '}')
    return false;
  size_t end = head.size();
  bool plain = true;
  for (; end < payload.size(); ++end) {
    const unsigned char c = static_cast<unsigned char>(payload[end]);
    if (c == '"') break;
    if (c < 0x20) return false;
    // The character after a backslash is skipped, so an escaped quote does not end the key.
    // Escapes and non-ASCII bytes clear `plain`, which leaves decoding and checking the key to
    // parseWhole.
    if (c == '\\') {
      plain = false;
      ++end;
    } else if (c >= 0x80) {
      plain = false;
    }
  }
  // The closing quote must come before the final brace; this also catches a scan that ran off the
  // end.
  if (end >= payload.size() - 1) return false;
  const std::string_view literal = payload.substr(head.size() - 1, end - head.size() + 2);  // quotes included
  if (plain) {
    key.assign(literal.substr(1, literal.size() - 2));
  } else {
    std::optional<json::value> k = base::parseWhole(literal);
    if (!k || !k->is_string()) return false;
    key.assign(k->as_string().data(), k->as_string().size());
  }
  const std::string_view rest = payload.substr(end + 1);
  value = {};
  if (rest == "}") return true;
  constexpr std::string_view valueHead = ",\"v\":";
  if (rest.size() <= valueHead.size() + 1 || rest.substr(0, valueHead.size()) != valueHead) return false;
  value = rest.substr(valueHead.size(), rest.size() - valueHead.size() - 1);
  // Also refuses further members: in {"k":"a","v":1,"x":2} the value would be 1,"x":2, which is
  // not one JSON value.
  return wellFormed(value);
}

void logLine(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local = base::localTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + message + "\n";
  // The line is built whole and written in one call, since more than one thread can log.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
// The processor's CRC-32C instruction (SSE 4.2), on the inverted state as the tables take it.
__attribute__((target("sse4.2"))) uint32_t crcInstruction(const unsigned char* p, size_t n, uint32_t crc) {
  uint64_t c = crc;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    // memcpy reads the eight bytes without requiring `p` to be aligned.
    std::memcpy(&w, p, 8);
    c = __builtin_ia32_crc32di(c, w);
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n > 0; ++p, --n) c32 = __builtin_ia32_crc32qi(c32, *p);
  return c32;
}
const bool kCrcInstruction = __builtin_cpu_supports("sse4.2");
#endif

uint32_t crc32c(std::string_view data, uint32_t crc) {
  // The state is inverted on entry and again on exit. The two cancel between calls, so passing one
  // call's result as `crc` continues the same checksum over the next piece.
  crc = ~crc;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
  if (kCrcInstruction) return ~crcInstruction(p, n, crc);
#endif
  auto word = [](const unsigned char* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  };
  const auto& t = kTables;
  for (; n >= 8; p += 8, n -= 8) {
    // Takes eight bytes a round. The first byte has seven more after it in the block and so uses
    // table 7; the last has none and uses table 0. The words are put together byte by byte, so the
    // result does not depend on the machine's byte order.
    const uint32_t lo = crc ^ word(p), hi = word(p + 4);
    crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^ t[3][hi & 0xff] ^
          t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
  }
  for (; n > 0; ++p, --n) crc = t[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// Rotates right by 15 bits and adds a constant modulo 2^32; unmaskCRC subtracts and rotates back.
// For 0x8000 the rotation gives 1 and the result is kMaskDelta + 1, from which unmaskCRC gets 1
// and then 0x8000 again.
uint32_t maskCRC(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + kMaskDelta; }

uint32_t unmaskCRC(uint32_t masked) {
  uint32_t rot = masked - kMaskDelta;
  return (rot >> 17) | (rot << 15);
}

// Lays a record out as magic, length, masked CRC and payload, the order wholeRecordAt reads at
// offsets 0, 4, 8 and kRecordHeader.
void appendRecord(std::string& out, std::string_view payload) {
  std::string length;
  putU32(length, static_cast<uint32_t>(payload.size()));
  out += kRecordMagic;
  out += length;
  putU32(out, recordCRC(length, payload));
  out += payload;
}

std::string entityPayload(std::string_view key, const std::string* value) {
  std::string out;
  // The fixed characters of a payload with a value come to 13, so 16 spare bytes cover them unless
  // the key needs escapes. Key "a" with value 1 gives {"k":"a","v":1}, 15 bytes.
  out.reserve(key.size() + (value ? value->size() : 0) + 16);
  base::JSONWriter w(out);
  {
    auto o = w.object();
    w.key("k").string(key);
    // The value goes in unquoted and unchecked, so it must already be JSON text. A null pointer
    // leaves "v" out, which marks a removal.
    if (value) w.key("v").raw(*value);
  }
  return out;
}

// The records returned are views into `bytes`, which must outlive them. validBytes ends up just
// after the last whole record before the first bad one.
journalScan scanJournal(std::string_view bytes) {
  journalScan scan;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t whole = wholeRecordAt(bytes, at);
    if (whole == 0) break;
    scan.records.push_back(bytes.substr(at + kRecordHeader, whole - kRecordHeader));
    at += whole;
  }
  scan.validBytes = at;
  if (at == bytes.size()) return scan;
  // A bad record followed by a whole one is damage; otherwise the write of the last batch was
  // cut short (a crash before its flush returned), and nothing after it was ever acknowledged.
  for (size_t next = at + 1; next + kRecordHeader <= bytes.size(); ++next) {
    // The bad record's own length cannot be relied on to find the next one, so the magic is
    // searched for. Magic bytes that merely occur inside a torn payload do not count, as the
    // length and CRC must fit too.
    next = bytes.find(kRecordMagic, next);
    if (next == std::string_view::npos) break;
    if (wholeRecordAt(bytes, next) != 0) {
      scan.damage = "registro danificado na posição " + std::to_string(at) + " (registro " +
                    std::to_string(scan.records.size() + 1) + ")";
      return scan;
    }
  }
  scan.torn = true;
  return scan;
}

// Accepts an object of "k" and optionally "v"; the size check at the end refuses other members. A
// "v" holding null is still a value, not a removal. On false, `out` may already be partly filled.
bool decodeEntityPayload(std::string_view payload, entityChange& out) {
  std::optional<json::value> v = base::parseWhole(payload);
  if (!v || !v->is_object()) return false;
  const json::object& o = v->as_object();
  const json::value* k = o.if_contains("k");
  if (!k || !k->is_string()) return false;
  size_t known = 1;
  out.key = std::string(k->as_string());
  out.value.reset();
  if (const json::value* value = o.if_contains("v")) {
    out.value = *value;
    ++known;
  }
  return o.size() == known;
}

base::Status replayJournal(const std::string& path,
                           const std::function<base::Status(const entityChange&)>& apply, size_t* records,
                           bool* torn) {
  if (records) *records = 0;
  if (torn) *torn = false;
  const std::string journal = path + std::string(kJournalSuffix);
  mappedJournal mapped;
  bool notFound = false;
  base::Status st = mapped.open(journal, notFound);
  if (notFound) return base::Status::OK();
  if (!st.ok()) return st;
  const std::string_view bytes = mapped.bytes();
  journalScan scan = scanJournal(bytes);
  if (!scan.damage.empty()) return base::Status::Error("diário " + journal + " danificado: " + scan.damage);
  // Every record must decode; since a record holds its entity's whole value, only the last one
  // of each key is handed on (a long journal of one busy room costs one decode of that room).
  // The records the writer laid out are only checked for syntax here, without building values.
  std::unordered_map<std::string, size_t> last;
  // Three parallel lists, one entry per record. `split` tells which way a record was read, because
  // an empty value alone may also mean a removal.
  std::vector<std::string> keys(scan.records.size());
  std::vector<std::string_view> values(scan.records.size());  // empty: decode the whole payload
  std::vector<bool> split(scan.records.size());
  for (size_t i = 0; i < scan.records.size(); ++i) {
    split[i] = splitPayload(scan.records[i], keys[i], values[i]);
    if (!split[i]) {
      entityChange change;
      if (!decodeEntityPayload(scan.records[i], change))
        return base::Status::Error("diário " + journal + " danificado: registro " + std::to_string(i + 1) +
                                   " ilegível");
      keys[i] = std::move(change.key);
    }
    // Later records overwrite earlier ones: if records 0 and 2 share a key, the entry ends at 2
    // and the second loop skips 0.
    last[keys[i]] = i;
  }
  for (size_t i = 0; i < scan.records.size(); ++i) {
    if (last[keys[i]] != i) continue;
    entityChange change;
    if (!split[i]) {
      decodeEntityPayload(scan.records[i], change);
    } else {
      // Moving the key out is fine here: this is its last record, and the loop does not look at
      // keys[i] again.
      change.key = std::move(keys[i]);
      if (!values[i].empty()) change.value = base::parseWhole(values[i]);
    }
    base::Status applied = apply(change);
    if (!applied.ok())
      return base::Status::Error("diário " + journal + " danificado: registro " + std::to_string(i + 1) + " (" +
                                 change.key + "): " + applied.message());
  }
  const size_t n = scan.records.size();
  if (scan.torn) {
    // Losing the torn tail is no failure: the cut-short records are logged and the call still
    // returns OK.
    logLine("diário " + journal + ": último registro incompleto descartado (" +
            std::to_string(bytes.size() - scan.validBytes) + " bytes na posição " +
            std::to_string(scan.validBytes) + ")");
  }
  if (records) *records = n;
  if (torn) *torn = scan.torn;
  return base::Status::OK();
}

// ---- journaledFile ----

journaledFile::journaledFile(std::string path, Assemble assemble, Entities entities, options opt)
    : path_(std::move(path)), assemble_(std::move(assemble)), opt_(std::move(opt)), durable_(std::move(entities)) {}

journaledFile::journaledFile(std::string path, Assemble assemble, Entities entities)
    : journaledFile(std::move(path), std::move(assemble), std::move(entities), options{}) {}

// The status of close() is lost here; a caller who needs it must call close() itself.
journaledFile::~journaledFile() {
  if (started_ && !closed_) close();
}

base::Status journaledFile::start() {
  const std::string journal = journalPath();
  bool exists = false;
  base::Status st = base::pathExists(journal, exists);
  if (!st.ok()) return st;
  // A whole journal left from the last run is kept and folded by the fold thread as soon as it
  // starts, so a long one does not hold up the start. One that ends in a torn record is folded
  // here first: nothing may be appended after the torn bytes.
  bool keep = false;
  if (exists) {
    mappedJournal mapped;
    bool notFound = false;
    st = mapped.open(journal, notFound);
    if (!st.ok() && !notFound) return st;
    if (st.ok()) {
      const journalScan scan = scanJournal(mapped.bytes());
      keep = !scan.torn && scan.damage.empty();
    }
  }
  if (exists && !keep) {
    // The records were replayed into `durable_`: write them into the file of record first.
    std::string text;
    // Only an estimate for the reservation: two for the outer braces, eight per entity for quotes
    // and separators.
    size_t size = 2;
    for (const auto& [key, value] : durable_) size += key.size() + value->size() + 8;
    text.reserve(size);
    assemble_(text, durable_);
    st = base::saveFile(path_, text);
    if (st.ok()) st = syncFolder(path_);
    if (st.ok()) st = removeFile(journal);
    if (!st.ok()) return st;
    recordBytes_ = text.size();
  } else {
    // An unreadable size counts as zero, so the fold bound then rests on opt_.foldBytes alone.
    std::error_code ec;
    const auto recordSize = std::filesystem::file_size(base::pathFromUTF8(path_), ec);
    recordBytes_ = ec ? 0 : static_cast<uint64_t>(recordSize);
  }
  uint64_t size = 0;
  st = file_.open(journal, size);
  if (st.ok()) st = syncFolder(journal);
  if (!st.ok()) {
    file_.close();
    return st;
  }
  journalBytes_ = size;
  if (size > 0) {
    // The mark also matters if close() comes before the first fold: without it close() would skip
    // folding and remove a journal whose records the file of record still lacks.
    dirty_ = true;
    foldAsked_ = true;
    firstChange_ = lastChange_ = std::chrono::steady_clock::now();
  }
  started_ = true;
  writer_ = std::thread([this] { writerLoop(); });
  folder_ = std::thread([this] { folderLoop(); });
  return base::Status::OK();
}

// Only queues the change; it is not durable until wait() returns OK for the ticket. A null value
// removes the key. After close() has begun, the ticket comes back already done with an error, so
// wait() does not block on it.
std::shared_ptr<journaledFile::ticket> journaledFile::put(std::string key, std::shared_ptr<const std::string> value) {
  auto t = std::make_shared<ticket>();
  std::lock_guard<std::mutex> l(mu_);
  if (!started_ || stopping_) {
    t->done = true;
    t->status = base::Status::Error("diário " + journalPath() + " fechado");
    return t;
  }
  queue_.push_back(queued{std::move(key), std::move(value), t});
  // One signal for a queue that was empty is enough, because the writer takes the whole queue at
  // once and checks it again before sleeping.
  if (queue_.size() == 1) wake_.notify_one();
  return t;
}

base::Status journaledFile::wait(const std::shared_ptr<ticket>& t) {
  std::unique_lock<std::mutex> l(mu_);
  done_.wait(l, [&] { return t->done; });
  return t->status;
}

void journaledFile::writerLoop() {
  std::unique_lock<std::mutex> l(mu_);
  std::vector<queued> batch;
  for (;;) {
    wake_.wait(l, [&] { return !queue_.empty() || cutAt_ || writerStop_; });
    // A cut goes before queued changes and before stopping, since the fold thread is waiting for
    // its result. Doing it on this thread keeps appends and the file's replacement from
    // overlapping.
    if (cutAt_) {
      const uint64_t at = *cutAt_;
      cutAt_.reset();
      l.unlock();
      base::Status st = cutJournal(at);
      l.lock();
      cutResult_ = st;
      done_.notify_all();
      continue;
    }
    if (queue_.empty()) break;  // stopping with nothing left
    batch.clear();
    // Changes that arrive while this batch is being written gather in the emptied queue and share
    // the next sync.
    batch.swap(queue_);
    l.unlock();
    uint64_t appended = 0;
    base::Status st = writeBatch(batch, appended);
    if (st.ok() && opt_.afterWrite) opt_.afterWrite();
    l.lock();
    // Counts failed batches as well.
    ++batches_;
    if (st.ok()) {
      // The length and the values together: a fold's snapshot must never cover records whose
      // values it does not hold, or its cut would drop them.
      journalBytes_ += appended;
      for (queued& q : batch) {
        if (q.value) {
          auto it = durable_.find(q.key);
          if (it == durable_.end())
            durable_.emplace(std::move(q.key), std::move(q.value));
          else
            it->second = std::move(q.value);
        } else {
          durable_.erase(q.key);
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (!dirty_) firstChange_ = now;
      dirty_ = true;
      lastChange_ = now;
      foldWake_.notify_all();
    }
    // The batch stands or falls together: its tickets get one status, and only after `durable_`
    // holds the new values.
    for (queued& q : batch) {
      q.t->status = st;
      q.t->done = true;
    }
    done_.notify_all();
  }
}

// Turns the batch into one append and one sync. `appended` is set only on success; the caller adds
// it to journalBytes_, which until then still marks the end of the last good batch.
base::Status journaledFile::writeBatch(std::vector<queued>& batch, uint64_t& appended) {
  std::string bytes;
  for (const queued& q : batch) appendRecord(bytes, entityPayload(q.key, q.value.get()));
  // With an uncertain end of file nothing more is appended; a successful cutJournal rewrites the
  // journal and clears the flag.
  if (broken_) return base::Status::Error("diário " + journalPath() + " indisponível até ser reescrito");
  base::Status st = opt_.beforeWrite ? opt_.beforeWrite() : base::Status::OK();
  if (st.ok()) st = file_.append(bytes);
  if (st.ok()) st = file_.sync();
  if (st.ok()) {
    appended = bytes.size();
    return st;
  }
  // Nothing of the batch may stay: a later batch would follow a bad record.
  if (!file_.truncate(journalBytes_).ok() || !file_.sync().ok()) broken_ = true;
  return st;
}

base::Status journaledFile::cutJournal(uint64_t offset) {
  const std::string journal = journalPath();
  std::string tail;
  base::Status st = base::Status::OK();
  // Keeps what was appended while the fold ran: with offset 300 and a length of 420, the last 120
  // bytes become the new journal. With nothing beyond the offset the new journal is empty.
  if (journalBytes_ > offset) st = file_.readAt(offset, journalBytes_ - offset, tail);
  if (!st.ok()) return st;
  // Renaming over an open file fails on Windows: closed around the rename on every system.
  file_.close();
  st = base::saveFile(journal, tail);
  if (st.ok()) st = syncFolder(journal);
  uint64_t size = 0;
  base::Status opened = file_.open(journal, size);
  if (!opened.ok()) {
    broken_ = true;
    return opened;
  }
  std::lock_guard<std::mutex> l(mu_);
  if (st.ok()) {
    journalBytes_ = tail.size();
    broken_ = false;
  }
  if (size != journalBytes_ && !file_.truncate(journalBytes_).ok()) broken_ = true;
  return st;
}

base::Status journaledFile::fold(bool last) {
  Entities snapshot;
  uint64_t offset;
  {
    // Values and length are taken under one lock, so the offset covers exactly the records whose
    // effect the snapshot holds. dirty_ is cleared here and not at the end, so a change made
    // during the fold sets it again.
    std::lock_guard<std::mutex> l(mu_);
    snapshot = durable_;
    offset = journalBytes_;
    dirty_ = false;
  }
  foldBuffer_.clear();
  assemble_(foldBuffer_, snapshot);
  snapshot.clear();
  base::Status st = base::saveFile(path_, foldBuffer_);
  if (st.ok()) st = syncFolder(path_);
  std::unique_lock<std::mutex> l(mu_);
  if (st.ok()) {
    recordBytes_ = foldBuffer_.size();
    // The cut comes only after the file of record is saved and synced. A crash in between just
    // replays records already folded, which changes nothing because each holds its entity's whole
    // value. The last fold asks for no cut: the writer has ended by then and close() removes the
    // journal.
    if (!last) {
      cutResult_.reset();
      cutAt_ = offset;
      wake_.notify_all();
      done_.wait(l, [&] { return cutResult_.has_value(); });
      st = *cutResult_;
    }
    if (st.ok()) ++foldsDone_;
  }
  // The buffer is kept for the next fold unless it is far too big: for a 1 MiB text it is freed
  // above 3 MiB of capacity.
  if (foldBuffer_.capacity() > 2 * foldBuffer_.size() + (1u << 20)) std::string().swap(foldBuffer_);
  if (!st.ok()) {
    // An older pending change keeps its time, so a failure does not push back the age limit.
    if (!dirty_) firstChange_ = std::chrono::steady_clock::now();
    dirty_ = true;
    logLine("não foi possível atualizar " + path_ + " a partir do diário: " + st.message());
  }
  return st;
}

void journaledFile::folderLoop() {
  std::unique_lock<std::mutex> l(mu_);
  bool failedLast = false;
  while (!folderStop_) {
    const auto now = std::chrono::steady_clock::now();
    bool due = foldAsked_;
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
    if (dirty_) {
      // The bound grows with the file of record: with foldBytes at 1 MB and a record of 5 MB, the
      // size rule waits for 5 MB of journal, so rewriting stays in proportion to what was
      // appended.
      const uint64_t bound = std::max<uint64_t>(opt_.foldBytes, recordBytes_);
      const auto quiet = lastChange_ + opt_.foldDelay;
      const auto stale = firstChange_ + opt_.maxStale;
      if (!failedLast && (journalBytes_ >= bound || broken_)) due = true;
      // Folds after a quiet spell, or at a maximum age if changes never pause. With a delay of 2
      // s, an age of 10 s and a change every second from 0, the quiet limit keeps moving and the
      // fold comes at 10 s.
      until = std::min(quiet, stale);
      // After a failure the size rule is off and the next try waits at least foldDelay, so a full
      // disk does not cause a busy loop. A call to foldNow() still gets its try at once.
      if (failedLast) until = std::max(until, lastFoldEnd_ + opt_.foldDelay);
      if (now >= until) due = true;
    }
    if (!due) {
      if (until == std::chrono::steady_clock::time_point::max())
        foldWake_.wait(l);
      else
        foldWake_.wait_until(l, until);
      continue;
    }
    // Cleared before the fold starts, so a request made while it runs leads to another one.
    foldAsked_ = false;
    folding_ = true;
    l.unlock();
    base::Status st = fold(false);
    l.lock();
    folding_ = false;
    failedLast = !st.ok();
    lastFoldEnd_ = std::chrono::steady_clock::now();
    lastFold_ = st;
    ++foldRounds_;
    done_.notify_all();
  }
}

// Waits for a fold that began after the call. With four rounds done and one under way, `round` is
// 5, so the fold under way brings the count only to 5 and the wait goes on to 6.
base::Status journaledFile::foldNow() {
  std::unique_lock<std::mutex> l(mu_);
  if (!started_ || closed_) return base::Status::Error("diário " + journalPath() + " fechado");
  // A fold under way may have taken its snapshot before the caller's last change.
  const uint64_t round = foldRounds_ + (folding_ ? 1 : 0);
  foldAsked_ = true;
  foldWake_.notify_all();
  done_.wait(l, [&] { return foldRounds_ > round || folderStop_; });
  return lastFold_ ? *lastFold_ : base::Status::Error("diário " + journalPath() + " fechado");
}

// Stops the threads in a fixed order, folds what is left and removes the journal. Changes queued
// before the call are still written, because the writer ends only on an empty queue.
base::Status journaledFile::close() {
  if (!started_ || closed_) return base::Status::OK();
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;  // put() refuses from here on
    folderStop_ = true;
    foldWake_.notify_all();
  }
  // The fold thread must end first: a fold under way waits for the writer to make its cut, and
  // would wait forever if the writer had gone.
  folder_.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    writerStop_ = true;
    wake_.notify_all();
  }
  writer_.join();
  closed_ = true;
  bool changed;
  {
    std::lock_guard<std::mutex> l(mu_);
    changed = dirty_;
  }
  // Nothing since the last fold: the file of record stays as it is, byte for byte.
  base::Status st = changed ? fold(true) : base::Status::OK();
  file_.close();
  // The journal goes only when the file of record holds everything. After a failed fold it stays,
  // so the next start can replay it.
  if (st.ok()) st = removeFile(journalPath());
  if (st.ok()) st = syncFolder(path_);
  return st;
}

uint64_t journaledFile::folds() const {
  std::lock_guard<std::mutex> l(mu_);
  return foldsDone_;
}

uint64_t journaledFile::batches() const {
  std::lock_guard<std::mutex> l(mu_);
  return batches_;
}

// Puts the stored texts in as they are, so they must already be valid JSON; an empty set gives an
// empty object.
void assembleObject(std::string& out, const journaledFile::Entities& entities) {
  base::JSONWriter w(out);
  auto o = w.object();
  for (const auto& [key, text] : entities) w.key(key).raw(*text);
}

// Writes the values alone: the keys are dropped, so a reader must be able to get them from the
// values.
void assembleArray(std::string& out, const journaledFile::Entities& entities) {
  base::JSONWriter w(out);
  auto a = w.array();
  for (const auto& entry : entities) w.raw(*entry.second);
}

}  // namespace store
