/* kill-after MILLISECONDS PROGRAM [ARGUMENTS...]: runs the program with this
   program's standard handles and ends it (TerminateProcess) once the time is
   up, as a power cut or a task manager would end it at that point of its
   work. Exits with the program's exit code, or 137 when it was ended. */
#include <windows.h>

#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  char command[32768] = "";
  for (int i = 2; i < argc; ++i) {
    if (strlen(command) + strlen(argv[i]) + 4 >= sizeof command) return 2;
    strcat(command, i == 2 ? "\"" : " \"");
    strcat(command, argv[i]);
    strcat(command, "\"");
  }
  STARTUPINFOA startup = {0};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child;
  if (!CreateProcessA(NULL, command, NULL, NULL, TRUE, DETACHED_PROCESS, NULL, NULL, &startup, &child)) return 2;
  CloseHandle(child.hThread);
  if (WaitForSingleObject(child.hProcess, (DWORD)strtoul(argv[1], NULL, 10)) == WAIT_TIMEOUT) {
    TerminateProcess(child.hProcess, 137);
    WaitForSingleObject(child.hProcess, INFINITE);
  }
  DWORD code = 2;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  return (int)code;
}
