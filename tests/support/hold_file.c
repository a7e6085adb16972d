/* hold-file PATH MILLISECONDS: opens the file at PATH for reading and writing,
   sharing reading and writing but not deletion, as a scanner, an indexer or a
   backup tool may, and holds it that long. Exits 1 when it cannot open it. */
#include <windows.h>

#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  /* The test that waits for the hold opens the file a moment at a time to
     see whether it is held, which this open does not share: it tries again. */
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int tries = 0; file == INVALID_HANDLE_VALUE && tries < 10000; ++tries) {
    file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                       0, NULL);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_SHARING_VIOLATION) return 1;
    if (file == INVALID_HANDLE_VALUE) Sleep(1);
  }
  if (file == INVALID_HANDLE_VALUE) return 1;
  Sleep((DWORD)strtoul(argv[2], NULL, 10));
  CloseHandle(file);
  return 0;
}
