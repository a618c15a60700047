#pragma once
// The data files outside serving: --check-data reads every data file with its journal and
// reports what they hold; --backup copies them, each file with its journal as one consistent
// pair, while another instance may be serving them.
#include <string>

#include "base/status.h"

namespace startup {

// The report of --check-data for the data files of `dataPath` (rooms file and the files
// beside it). `damaged` is set when any file or journal would stop a start. Changes nothing.
std::string checkData(const std::string& dataPath, bool& damaged);

// Copies every data file of `dataPath` that exists, with its journal, into `folder` (created
// when missing) under the same names. A file and its journal are read until the file stays the
// same across the read of the journal, so the pair loads as a state the files once held; the
// journal is copied up to its last whole record. `report` lists what was copied.
base::Status backupData(const std::string& dataPath, const std::string& folder, std::string& report);

}  // namespace startup
