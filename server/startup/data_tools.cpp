/*
 * Inspects and copies the server's data files, each together with its journal. One list of
 * suffixes, appended to the data path, drives both operations. The check replays each journal over
 * a set of keys to count entities and, when that finds no damage, runs the program's loaders on
 * the data. The backup reads a file, its journal and the file again until both reads of the file
 * agree, then saves the pair in the target folder. The two operations share only the list and the
 * journal suffix.
 */
#include "server/startup/data_tools.h"

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/save.h"
#include "server/accounts/account_store.h"
#include "server/privacy/privacy.h"
#include "server/social/social_store.h"
#include "server/startup/startup.h"
#include "server/store/journal.h"

namespace startup {

namespace {

struct dataFile {
  std::string suffix;  // after the data path
  const char* what;    // what its entities are
};

// Both checkData and backupData walk this list, so a new data file added here is checked and
// copied at once. The empty suffix is the rooms file itself.
const std::vector<dataFile>& dataFiles() {
  static const std::vector<dataFile> files = {
      {"", "servidores"},
      {".contas", "contas"},
      {".contas.sessoes", "sessões"},
      {".contas.privacidade", "solicitações"},
      {".amizades", "amizades"},
  };
  return files;
}

// Cuts at the last separator of either kind: "/srv/dados.json" gives "dados.json", and a path
// without one comes back whole.
std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Entities of one file with its journal replayed, counted at the JSON level: the members of an
// object or the elements of an array (null ones are skipped by every loader).
std::string checkOne(const std::string& path, const dataFile& f, bool& damaged, bool& present) {
  std::string line = baseName(path) + ": ";
  std::string bytes;
  bool notFound = false;
  base::Status st = base::readFile(path, bytes, &notFound);
  bool journalFound = false;
  if (base::Status e = base::pathExists(path + std::string(store::kJournalSuffix), journalFound); !e.ok()) {
    damaged = true;
    return line + e.message();
  }
  // A journal without its file still counts as present: the changes in it are then replayed over
  // an empty set.
  present = !notFound || journalFound;
  if (!present) return line + "ausente";
  // Only true is ever stored, and a deletion erases the key, so the size of the map is the number
  // of entities.
  std::map<std::string, bool> keys;  // key -> present
  if (!notFound) {
    if (!st.ok()) {
      damaged = true;
      return line + st.message();
    }
    std::optional<boost::json::value> v = base::parseWhole(bytes);
    // A bare null is accepted as a file with no entities; a number, string or boolean at the top
    // is damage.
    if (!v || !(v->is_object() || v->is_array() || v->is_null())) {
      damaged = true;
      return line + "não é JSON válido (" + std::to_string(bytes.size()) + " bytes)";
    }
    if (v->is_object()) {
      for (const auto& e : v->as_object())
        if (!e.value().is_null()) keys[std::string(e.key())] = true;
    } else if (v->is_array()) {
      // Keyed in the journal by place among the requests the loader keeps (null ones are not).
      size_t place = 0;
      // The place advances only on non-null elements: in [a, null, b], b gets requestKey(1), not
      // requestKey(2). Counting nulls would make journal changes hit the wrong requests.
      for (const auto& e : v->as_array())
        if (!e.is_null()) keys[privacy::requestKey(place++)] = true;
    }
  }
  size_t records = 0;
  bool torn = false;
  st = store::replayJournal(
      path,
      [&](const store::entityChange& c) {
        // A change with no value, or with null, is a deletion; erasing a key that is not there
        // does nothing.
        if (c.value && !c.value->is_null())
          keys[c.key] = true;
        else
          keys.erase(c.key);
        return base::Status::OK();
      },
      &records, &torn);
  if (!st.ok()) {
    damaged = true;
    return line + st.message();
  }
  line += std::to_string(keys.size()) + " " + f.what;
  if (journalFound) {
    line += "; diário com " + std::to_string(records) + " registro" + (records == 1 ? "" : "s");
    if (torn) line += " e um último registro incompleto (seria descartado)";
  } else {
    line += "; sem diário";
  }
  return line;
}

}  // namespace

std::string checkData(const std::string& dataPath, bool& damaged) {
  // Cleared once here, since checkOne only ever raises it; damage in one file survives the files
  // after it.
  damaged = false;
  std::string report;
  bool any = false;
  for (const dataFile& f : dataFiles()) {
    bool present = false;
    report += checkOne(dataPath + f.suffix, f, damaged, present) + "\n";
    any = any || present;
  }
  // The loaders of the program check what the JSON level does not (field types, values).
  if (!damaged && any) {
    // Skipped when damage is already known, since the report then has its cause, and when no file
    // or journal exists, so an empty installation passes.
    rooms::Rooms rooms;
    std::vector<std::string> problems;
    if (base::Status s = loadRooms(dataPath, rooms); !s.ok()) problems.push_back(baseName(dataPath) + ": " + s.message());
    std::shared_ptr<accounts::accountStore> accounts;
    if (base::Status s = accounts::accountStore::loadAccounts(dataPath + ".contas", false, accounts); !s.ok())
      problems.push_back(baseName(dataPath) + ".contas: " + s.message());
    std::shared_ptr<social::socialStore> social;
    if (base::Status s = social::loadSocial(dataPath + ".amizades", social); !s.ok())
      problems.push_back(baseName(dataPath) + ".amizades: " + s.message());
    std::vector<privacy::privacyRequest> requests;
    if (base::Status s = privacy::loadRequests(dataPath + ".contas.privacidade", requests); !s.ok())
      problems.push_back(baseName(dataPath) + ".contas.privacidade: " + s.message());
    for (const std::string& p : problems) report += p + "\n";
    // Inside this branch damaged was still false, so the assignment loses no earlier finding.
    damaged = !problems.empty();
  }
  report += damaged ? "Dados danificados: a partida pararia.\n" : "Dados íntegros.\n";
  return report;
}

base::Status backupData(const std::string& dataPath, const std::string& folder, std::string& report) {
  if (base::Status s = base::makeFolders(folder); !s.ok()) return s;
  for (const dataFile& f : dataFiles()) {
    const std::string path = dataPath + f.suffix;
    const std::string journal = path + std::string(store::kJournalSuffix);
    std::string before, after, log;
    bool fileMissing = false, journalMissing = false;
    bool steady = false;
    // At most 50 rounds, so a file that changes on every read ends in an error instead of an
    // endless loop.
    for (int attempt = 0; attempt < 50 && !steady; ++attempt) {
      // A fold replaces the file and then cuts the journal: a file that stayed the same while
      // the journal was read is the file of record of that journal.
      base::Status s = base::readFile(path, before, &fileMissing);
      // A missing file or journal is a normal state, not a failure; any other read error ends the
      // backup.
      if (!s.ok() && !fileMissing) return s;
      s = base::readFile(journal, log, &journalMissing);
      if (!s.ok() && !journalMissing) return s;
      s = base::readFile(path, after, &fileMissing);
      if (!s.ok() && !fileMissing) return s;
      steady = before == after;
    }
    if (!steady) return base::Status::Error(path + " mudou a cada leitura; tente de novo");
    const std::string target = folder + "/" + baseName(path);
    if (!fileMissing) {
      if (base::Status s = base::saveFile(target, after); !s.ok()) return s;
      report += baseName(path) + ": " + std::to_string(after.size()) + " bytes\n";
    }
    if (!journalMissing) {
      store::journalScan scan = store::scanJournal(log);
      if (!scan.damage.empty()) return base::Status::Error("diário " + journal + " danificado: " + scan.damage);
      // The scan marks where the last whole record ends; a record still being appended during the
      // read is cut off here.
      if (base::Status s = base::saveFile(target + std::string(store::kJournalSuffix), log.substr(0, scan.validBytes));
          !s.ok())
        return s;
      report += baseName(journal) + ": " + std::to_string(scan.records.size()) + " registros\n";
    }
  }
  return base::Status::OK();
}

}  // namespace startup
