/* stdin_from FILE PROGRAM [ARGS...]: runs PROGRAM with FILE as its standard
 * input, by exec, so that hyperfine can start a program that reads a request
 * without a shell. Statically linked: it adds one exec of a static program. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: stdin_from FILE PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) {
    perror(argv[1]);
    return 2;
  }
  execv(argv[2], argv + 2);
  perror(argv[2]);
  return 127;
}
