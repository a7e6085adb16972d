/* A bcrypt.dll that a test plants beside the helper: it says so on standard
   error when it is loaded. It has none of the system library's functions. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    static const char kSaid[] = "kavri: the planted bcrypt.dll was loaded\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kSaid, sizeof kSaid - 1, &written, NULL);
  }
  return TRUE;
}
