#pragma once
// Journal options for tests that hold or fail a record's write: folds held off for the test's
// length, and before every batch `holding` makes it wait (clearing `holding`) until `release`,
// and `fail` fails it as a full disk would.
#include <atomic>
#include <chrono>
#include <thread>

#include "base/status.h"
#include "server/store/journal.h"

namespace support {

inline store::journaledFile::options gatedJournal(std::atomic<bool>& fail, std::atomic<bool>& holding,
                                                  std::atomic<bool>& release) {
  store::journaledFile::options o;
  o.foldDelay = std::chrono::hours(1);
  o.maxStale = std::chrono::hours(1);
  o.beforeWrite = [&fail, &holding, &release] {
    if (holding) {
      holding = false;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fail ? base::Status::Error("write: No space left on device") : base::Status::OK();
  };
  return o;
}

}  // namespace support
