// The beep on POSIX: the bell of the controlling terminal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/posix/posix_platform.h"

void BeepPosix(unsigned /*frequency*/, unsigned milliseconds) {
  // The terminal bell on the controlling terminal, when there is one; the
  // bell has no pitch, and standard output never gets the byte. A background
  // job that writes on a terminal with tostop set is stopped by SIGTTOU, and
  // would watch nothing from then on: the bell rings only from the
  // terminal's foreground process group, with SIGTTOU held off in case the
  // terminal changes hands in between, and never waits for the terminal.
  const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty >= 0) {
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &previous);
    if (tcgetpgrp(tty) == getpgrp()) {
      const char bell = '\a';
      (void)!write(tty, &bell, 1);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    close(tty);
  }
  SleepMillisecondsPosix(milliseconds);
}
