#pragma once
// A unique temporary folder, removed with its contents when the object ends.
#include <string>

namespace support {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tarvelo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the folder ("a/b.json" -> "<folder>/a/b.json").
  std::string file(const std::string& name) const;
  // Writes `bytes` to `name`, creating the folders on the way; gives the full path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

// A new, empty folder under the system's temporary folder whose name starts with `prefix`.
std::string makeTempDir(const std::string& prefix);

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

}  // namespace support
