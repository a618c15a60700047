/* Stands in for a downloaded installer: writes its arguments, one per line, to the file named
 * by TARVELO_RECORD (through a temporary name, so a reader never sees half of it). */
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>

int main(void) {
  const wchar_t* out = _wgetenv(L"TARVELO_RECORD");
  if (!out) return 2;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  wchar_t tmp[MAX_PATH];
  _snwprintf(tmp, MAX_PATH, L"%ls.tmp", out);
  FILE* f = _wfopen(tmp, L"wb");
  if (!f) return 1;
  for (int i = 1; i < argc; i++) {
    char line[1024];
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, line, sizeof line, NULL, NULL);
    if (n > 0) fprintf(f, "%s\n", line);
  }
  fclose(f);
  MoveFileExW(tmp, out, MOVEFILE_REPLACE_EXISTING);
  return 0;
}
