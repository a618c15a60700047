#pragma once
// The journal beside a data file: an append-only file of records, each the new value of one
// entity of the file (or its removal), made durable in batches by one writer thread and folded
// back into the file of record in the background (docs/architecture.md, "The write path").
//
// Record frame: "TVGR", payload length (uint32, little endian), masked CRC-32C of the length
// bytes and the payload (uint32, little endian), payload. The payload is JSON:
// {"k":"<entity key>","v":<new value>} or {"k":"<entity key>"} for a removal.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace store {

inline constexpr std::string_view kJournalSuffix = ".diario";
inline constexpr std::string_view kRecordMagic = "TVGR";
inline constexpr size_t kRecordHeader = 12;
inline constexpr uint32_t kMaxRecordPayload = 256u << 20;

// CRC-32C (Castagnoli), continuing from `crc` (0 to start).
uint32_t crc32c(std::string_view data, uint32_t crc = 0);
// A stored CRC is masked, so the CRC of data that holds CRCs is not a CRC of its own kind.
uint32_t maskCRC(uint32_t crc);
uint32_t unmaskCRC(uint32_t masked);

// Appends one framed record.
void appendRecord(std::string& out, std::string_view payload);
// The payload of an entity's new value (`value` is its compact JSON) or, without one, its removal.
std::string entityPayload(std::string_view key, const std::string* value);

// What a journal's bytes hold.
struct journalScan {
  std::vector<std::string_view> records;  // payloads of whole records, in order (views into the input)
  size_t validBytes = 0;                  // bytes of those records
  bool torn = false;                      // the bytes after validBytes are one torn last record
  std::string damage;                     // non-empty: damage before the last record (with its offset)
};
journalScan scanJournal(std::string_view bytes);

// One decoded record.
struct entityChange {
  std::string key;
  std::optional<boost::json::value> value;  // absent: the entity was removed
};
// False when the payload is not a record of that shape.
bool decodeEntityPayload(std::string_view payload, entityChange& out);

// Reads path + ".diario" (when it exists) and calls `apply` with the last change of each key (a
// record holds the entity's whole value, so the earlier ones are superseded). A torn last
// record is dropped with one dated line on standard error; damage before it, a record that does
// not decode or an `apply` that fails give an error naming the journal. `records`, when given,
// receives the number of records applied; `torn` whether a torn last record was dropped.
base::Status replayJournal(const std::string& path,
                           const std::function<base::Status(const entityChange&)>& apply,
                           size_t* records = nullptr, bool* torn = nullptr);

// The platform's calls on a journal file (journal_posix.cpp, journal_win.cpp).
class journalFile {
 public:
  ~journalFile();
  // Opens `path` for appending, creating it (mode 0600) when missing; `size` receives its length.
  base::Status open(const std::string& path, uint64_t& size);
  base::Status append(std::string_view bytes);
  // fdatasync / FlushFileBuffers.
  base::Status sync();
  // Cuts the file back to `size` bytes and positions the end there.
  base::Status truncate(uint64_t size);
  base::Status readAt(uint64_t offset, size_t length, std::string& out);
  void close();
  bool isOpen() const;

 private:
  std::string path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// A journal mapped for reading (replay): no copy of it is made, so a long journal costs no
// fresh memory. The file itself is not kept open; `bytes` stay valid while the object lives.
class mappedJournal {
 public:
  mappedJournal() = default;
  ~mappedJournal();
  mappedJournal(const mappedJournal&) = delete;
  mappedJournal& operator=(const mappedJournal&) = delete;
  // `notFound` is set when the file does not exist (and an error returned).
  base::Status open(const std::string& path, bool& notFound);
  std::string_view bytes() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

// Makes renames and creations in the folder of `path` durable (nothing to do on Windows, whose
// renames are written through).
base::Status syncFolder(const std::string& path);
// Removes a file; a missing file is no error.
base::Status removeFile(const std::string& path);

// A data file written through its journal. The owner keeps the entities in memory and, for every
// change, hands the entity's new encoded value to put() (it may hold its own lock there) and then
// waits for the ticket without holding it. One writer thread appends and flushes the queued
// records in batches (group commit); a fold thread writes the file of record from the durable
// values whenever the journal passes a size bound or a short time after the last change, then
// cuts the folded records off the journal.
class journaledFile {
 public:
  using Entities = std::map<std::string, std::shared_ptr<const std::string>, std::less<>>;
  // Writes the whole file of record from the durable values of every entity, in key order.
  using Assemble = std::function<void(std::string& out, const Entities& entities)>;

  struct options {
    // Fold when the journal holds at least this many bytes and at least as many as the file of
    // record had when last written.
    uint64_t foldBytes = 8u << 20;
    // Fold this long after a change while no bound was reached.
    std::chrono::milliseconds foldDelay{1000};
    // Fold at the latest this long after the first change the file of record does not hold.
    std::chrono::milliseconds maxStale{3000};
    // Tests: called before each batch is written; an error fails the batch as a failed write would.
    std::function<base::Status()> beforeWrite;
    // Tests: called once a batch is durable, before its values and length are published.
    std::function<void()> afterWrite;
  };

  struct ticket {
    bool done = false;
    base::Status status;
  };

  // `entities` are the values the file of record and the journal hold at start-up (replayJournal).
  journaledFile(std::string path, Assemble assemble, Entities entities, options opt);
  journaledFile(std::string path, Assemble assemble, Entities entities);
  ~journaledFile();  // close() when not closed yet
  journaledFile(const journaledFile&) = delete;
  journaledFile& operator=(const journaledFile&) = delete;

  // Folds a journal left from the last run into the file of record (and removes it), then opens
  // a new one and starts the threads.
  base::Status start();
  // Queues the new value of an entity (null: its removal).
  std::shared_ptr<ticket> put(std::string key, std::shared_ptr<const std::string> value);
  // Waits until the record is durable, or its write failed (the error). Hold no lock others need.
  base::Status wait(const std::shared_ptr<ticket>& t);
  // Writes what is queued, folds everything into the file of record and removes the journal.
  base::Status close();
  // Folds now and waits for it (tests, the staleness bound).
  base::Status foldNow();

  const std::string& path() const { return path_; }
  std::string journalPath() const { return path_ + std::string(kJournalSuffix); }
  // Counters for tests and benchmarks.
  uint64_t folds() const;
  uint64_t batches() const;

 private:
  struct queued {
    std::string key;
    std::shared_ptr<const std::string> value;
    std::shared_ptr<ticket> t;
  };
  void writerLoop();
  void folderLoop();
  // Appends and flushes the batch; `appended` receives its bytes (published by the caller).
  base::Status writeBatch(std::vector<queued>& batch, uint64_t& appended);
  // On the writer thread: replaces the journal by its records after `offset`.
  base::Status cutJournal(uint64_t offset);
  base::Status fold(bool last);

  const std::string path_;
  const Assemble assemble_;
  const options opt_;

  mutable std::mutex mu_;  // the queue, the durable values, the flags and the counters
  std::condition_variable wake_;      // writer: work queued, a cut asked, stop
  std::condition_variable done_;      // a batch written, a cut or a fold finished
  std::condition_variable foldWake_;  // folder: a change, a fold asked, stop
  std::vector<queued> queue_;
  Entities durable_;            // entity -> value as the durable records leave it
  uint64_t journalBytes_ = 0;   // durable bytes in the journal (written by the writer thread)
  uint64_t recordBytes_ = 0;    // size of the file of record as last written
  bool dirty_ = false;          // durable changes the file of record does not hold
  std::chrono::steady_clock::time_point firstChange_{}, lastChange_{}, lastFoldEnd_{};
  std::optional<uint64_t> cutAt_;  // a cut the folder asked for
  std::optional<base::Status> cutResult_;
  bool foldAsked_ = false;
  bool folding_ = false;
  uint64_t foldsDone_ = 0;   // folds that wrote the file of record
  uint64_t foldRounds_ = 0;  // folds tried
  std::optional<base::Status> lastFold_;
  uint64_t batches_ = 0;
  bool stopping_ = false;  // put() refuses
  bool folderStop_ = false;
  bool writerStop_ = false;
  bool started_ = false;
  bool closed_ = false;
  // A failed write could not be taken back: batches fail until a cut rewrites the journal.
  std::atomic<bool> broken_{false};
  std::string foldBuffer_;  // the file of record being written (fold thread)

  journalFile file_;  // writer thread only (and start/close)
  std::thread writer_;
  std::thread folder_;
};

// Files of record as saveJSON writes them, from their entities' texts in key order: an object
// {"key":value,...}, or an array [value,...] (keys that sort in the array's order).
void assembleObject(std::string& out, const journaledFile::Entities& entities);
void assembleArray(std::string& out, const journaledFile::Entities& entities);

}  // namespace store
