"""Runs a command as a job of a pseudo-terminal with tostop set, the way a
shell runs `command &` (background) or `command` (foreground).

    terminal_job.py background|foreground[-on-terminal] BELL_FILE COMMAND [ARGUMENT...]

Must be started as the leader of a session of its own: the pseudo-terminal
becomes the session's controlling terminal. The command runs in a process
group of its own, with this process's standard descriptors, except that with
"-on-terminal" its standard input and error are the terminal; SIGTERM is passed
on to it. Once it has ended, BELL_FILE gets the number of bells that reached
the terminal, and this process ends with the command's exit status (128 plus
the signal number when a signal ended it).
"""

import fcntl
import os
import signal
import sys
import termios


def main():
    mode, bell_file, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    on_terminal = mode.endswith("-on-terminal")
    mode = mode[:-len("-on-terminal")] if on_terminal else mode
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    attributes = termios.tcgetattr(slave)
    attributes[3] |= termios.TOSTOP
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    # This process hands the terminal over without being stopped for it.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)

    pid = os.fork()
    if pid == 0:
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.setpgid(0, 0)
        if on_terminal:
            os.dup2(slave, 0)
            os.dup2(slave, 2)
        os.close(master)
        os.close(slave)
        os.execvp(command[0], command)
    os.setpgid(pid, pid)
    if mode == "foreground":
        os.tcsetpgrp(slave, pid)
    signal.signal(signal.SIGTERM, lambda *_: os.kill(pid, signal.SIGTERM))
    _, status = os.waitpid(pid, 0)

    os.set_blocking(master, False)
    bells = 0
    while True:
        try:
            chunk = os.read(master, 4096)
        except (BlockingIOError, OSError):
            break
        if not chunk:
            break
        bells += chunk.count(b"\a")
    with open(bell_file, "w") as file:
        file.write("%d\n" % bells)
    sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status))


if __name__ == "__main__":
    main()
