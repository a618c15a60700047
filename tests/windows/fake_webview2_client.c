/* Stands in for the WebView2 runtime's client library in the window tests: records how the
 * shell called it (to the file named by TARVELO_RECORD) and reports that the environment could
 * not be created, as a broken runtime would. */
#include <windows.h>
#include <stdio.h>

typedef HRESULT(STDMETHODCALLTYPE* invokeFn)(void* self, HRESULT result, void* environment);

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOLEAN checkRunningInstance, int runtimeType, PCWSTR userDataFolder, void* options, void* handler) {
  const wchar_t* out = _wgetenv(L"TARVELO_RECORD");
  if (out) {
    FILE* f = _wfopen(out, L"wb");
    if (f) {
      char folder[1024] = "";
      if (userDataFolder) WideCharToMultiByte(CP_UTF8, 0, userDataFolder, -1, folder, sizeof folder, NULL, NULL);
      fprintf(f, "%d %d %s %s\n", checkRunningInstance ? 1 : 0, runtimeType, options ? "options" : "-", folder);
      fclose(f);
    }
  }
  void** table = *(void***)handler;
  ((invokeFn)table[3])(handler, E_ACCESSDENIED, NULL);
  return S_OK;
}
