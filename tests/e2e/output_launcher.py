"""Starts a command the ways a careless parent or a supervisor may, for the
tests of a standard output whose reader goes away.

    output_launcher.py block-pipe COMMAND [ARGUMENT...]
    output_launcher.py ignore-pipe COMMAND [ARGUMENT...]
    output_launcher.py socket LINES COMMAND [ARGUMENT...]
    output_launcher.py unread-error COMMAND [ARGUMENT...]

block-pipe and ignore-pipe run COMMAND in this process's place with SIGPIPE
blocked, or ignored, as it inherits them. socket runs COMMAND with its
standard output one end of a stream socket pair, copies the first LINES
lines it writes there to this process's standard output, waits two seconds
without reading (so that COMMAND has nothing left to say), closes the socket
and waits for COMMAND: this process ends with COMMAND's exit status, or 128
plus the number of the signal that ended it. unread-error runs COMMAND
with its standard error a pipe that nobody reads while COMMAND runs: once
COMMAND has ended, what the pipe holds (but its zero bytes, which only fill
it) is copied to this process's standard error, and this process ends with
COMMAND's status as socket does.
"""

import os
import signal
import socket
import sys
import time


def main():
    mode = sys.argv[1]
    if mode in ("block-pipe", "ignore-pipe"):
        command = sys.argv[2:]
        if mode == "block-pipe":
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGPIPE])
        else:
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        os.execvp(command[0], command)
    if mode == "unread-error":
        sys.exit(run_with_unread_error(sys.argv[2:]))
    lines, command = int(sys.argv[2]), sys.argv[3:]
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    child = os.fork()
    if child == 0:
        # Python ignores SIGPIPE for itself; the command gets the default.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.dup2(theirs.fileno(), 1)
        ours.close()
        theirs.close()
        os.execvp(command[0], command)
    theirs.close()
    reader = ours.makefile("rb")
    for _ in range(lines):
        sys.stdout.buffer.write(reader.readline())
    sys.stdout.flush()
    time.sleep(2)
    reader.close()
    ours.close()
    _, status = os.waitpid(child, 0)
    sys.exit(status_of(status))


def status_of(status):
    return os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


def run_with_unread_error(command):
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read_end)
        os.dup2(write_end, 2)
        os.close(write_end)
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.execvp(command[0], command)
    os.close(write_end)
    _, status = os.waitpid(child, 0)
    held = bytearray()
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        held += chunk
    os.write(2, bytes(held).replace(b"\0", b""))
    return status_of(status)


if __name__ == "__main__":
    main()
