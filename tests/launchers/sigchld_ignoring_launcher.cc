// Starts a program with SIGCHLD ignored, as a host may start its plugins:
// the disposition survives exec, so the program begins with it.
//   sigchld-ignoring-launcher PROGRAM [ARG...]
// PROGRAM gets argv[0] = PROGRAM. A shell cannot stand in for this: Debian's
// sh sets SIGCHLD back to its default before it execs a command.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: sigchld-ignoring-launcher PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  ::signal(SIGCHLD, SIG_IGN);
  ::execv(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
