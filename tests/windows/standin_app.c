/* Stands in for Tarvelo.exe in the installer test. It appends one line per start to the file
 * named by TARVELO_STANDIN_LOG: "start <version> <arguments>". When TARVELO_STANDIN_HOLD names
 * a file, it writes its process id to that name + ".pid", keeps running until the file exists,
 * then logs which version the installed executable (TARVELO_STANDIN_CHECK) holds at that moment
 * and ends. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef STANDIN_VERSION
#define STANDIN_VERSION "0.0.0"
#endif

static const char marker[] = "tarvelo-standin-version=" STANDIN_VERSION ";";

static void logLine(const char* line) {
  const char* log = getenv("TARVELO_STANDIN_LOG");
  if (!log) return;
  FILE* f = fopen(log, "ab");
  if (!f) return;
  fprintf(f, "%s\n", line);
  fclose(f);
}

/* The version that the stand-in at `path` carries, or "none". */
static void versionOf(const char* path, char* out, size_t size) {
  snprintf(out, size, "none");
  FILE* f = fopen(path, "rb");
  if (!f) return;
  static char data[4 << 20];
  size_t n = fread(data, 1, sizeof data, f);
  fclose(f);
  char needle[64];
  snprintf(needle, sizeof needle, "%s%s", "tarvelo-standin-", "version=");
  size_t k = strlen(needle);
  for (size_t i = 0; i + k < n; i++) {
    if (memcmp(data + i, needle, k) != 0) continue;
    size_t j = i + k, w = 0;
    while (j < n && data[j] != ';' && w + 1 < size) out[w++] = data[j++];
    out[w] = 0;
    return;
  }
}

int main(int argc, char** argv) {
  char line[1024];
  int used = snprintf(line, sizeof line, "start %s", marker + strlen("tarvelo-standin-version="));
  line[used - 1] = 0; /* drop the ';' */
  for (int i = 1; i < argc; i++) {
    strncat(line, " ", sizeof line - strlen(line) - 1);
    strncat(line, argv[i], sizeof line - strlen(line) - 1);
  }
  logLine(line);

  const char* hold = getenv("TARVELO_STANDIN_HOLD");
  if (!hold || !*hold) return 0;
  char pidPath[MAX_PATH];
  snprintf(pidPath, sizeof pidPath, "%s.pid", hold);
  char tmp[MAX_PATH];
  snprintf(tmp, sizeof tmp, "%s.tmp", pidPath);
  FILE* p = fopen(tmp, "wb");
  if (!p) return 1;
  fprintf(p, "%lu", (unsigned long)GetCurrentProcessId());
  fclose(p);
  MoveFileExA(tmp, pidPath, MOVEFILE_REPLACE_EXISTING);
  while (GetFileAttributesA(hold) == INVALID_FILE_ATTRIBUTES) Sleep(100);
  char seen[64];
  const char* check = getenv("TARVELO_STANDIN_CHECK");
  versionOf(check ? check : "", seen, sizeof seen);
  snprintf(line, sizeof line, "holder ends with installed %s", seen);
  logLine(line);
  return 0;
}
