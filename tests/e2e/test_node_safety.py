"""The simulated node under hostile conditions: a full file system, a journal
emptied while TETHRA queries, the lock held by a stopped process, and a
standard output that cannot be written. The node answers with its codes and
the control tool says what is wrong in one line; nothing dies of a signal and
no log is lost."""

import os
import shutil
import signal
import subprocess
import sys
import unittest

from harness import STEP_TIMEOUT, EndToEndTest, native_posix
from texts import HEADER, QUERY_FAILED_EXIT, query_failed, state_line

UNREADABLE = query_failed(0x0FFF, 0x00000001)
UNWRITABLE = query_failed(0x0FFF, 0x00000002)
WATCHING_A = HEADER + state_line("A", "active") + "\n\n"
ONE_LINE = r"\Avantrel-sim: [^\n]+\n\Z"


class NodeSafetyTest(EndToEndTest):

    def require_native(self, what):
        if not native_posix():
            self.skipTest("the test %s, which needs native POSIX processes" % what)

    def run_sim_to(self, stdout, *args):
        """Runs the control tool with its standard output on `stdout`."""
        return subprocess.run(
            [os.environ["VANTREL_SIM_BIN"]] + list(args), cwd=self.folder, env=self.env,
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
            timeout=STEP_TIMEOUT, check=False)

    def test_output_that_cannot_be_written_keeps_the_log(self):
        self.require_native("writes to /dev/full and to a pipe whose reader has gone")
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.run_tethra("/R1", "NOPE")
        log = self.sim("log")
        self.assertNotEqual(log, "")
        for target in ("/dev/full", "closed pipe"):
            for args in (["log", "--clear"], ["log"], ["show"], ["help"]):
                with self.subTest(target=target, args=args):
                    if target == "/dev/full":
                        with open("/dev/full", "wb") as full:
                            done = self.run_sim_to(full, *args)
                    else:
                        reader, writer = os.pipe()
                        os.close(reader)
                        try:
                            done = self.run_sim_to(writer, *args)
                        finally:
                            os.close(writer)
                    self.assertEqual(done.returncode, 1)
                    self.assertRegex(done.stderr.decode("latin-1"), ONE_LINE)
                    self.assertEqual(self.sim("log"), log)
        # Written out whole, the log is cleared.
        self.assertEqual(self.sim("log", "--clear"), log)
        self.assertEqual(self.sim("log"), "")

    def test_journal_emptied_while_tethra_runs(self):
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        # The monitor sleeps two seconds after the query that it printed:
        # the journal is emptied between two queries.
        run = self.start_tethra("/T2", "A")
        run.wait_for(WATCHING_A)
        with open(self.node_file + ".journal", "r+b") as journal:
            journal.truncate(0)
        self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1)
        run.assert_no_process_left()
        self.assert_output(run, WATCHING_A + UNREADABLE + QUERY_FAILED_EXIT)

    def test_full_file_system(self):
        self.require_native("mounts a small tmpfs")
        if os.geteuid() != 0 or shutil.which("mount") is None:
            self.skipTest("mounting a tmpfs needs root and mount(8)")
        full = os.path.join(self.folder, "full")
        os.mkdir(full)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % mounted.stdout.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", full], check=False)
        # The journal's 128 KiB do not fit.
        self.node_file = os.path.join(full, "node")
        self.env = dict(self.env, VANTREL_SIM_NODE=self.node_file)
        error = self.sim_fails("start")
        self.assertEqual(error, "vantrel-sim: cannot make the journal %s.journal: "
                                "No space left on device\n" % self.node_file)
        self.assertEqual(os.path.getsize(self.node_file + ".journal"), 0)
        # A node file that fits, beside a journal that does not.
        with open(self.node_file, "w") as node:
            node.write("vantrel-sim node 2\nrunning 1\n"
                       "station 4120202020202020 1 1 0 never 1 0\nend\n")
        output, status = self.run_tethra("/R1", "A")
        self.assertEqual(output, HEADER + UNWRITABLE)
        self.assertEqual(status, 1)

    def test_lock_held_by_a_stopped_process(self):
        self.require_native("holds the lock with flock in a stopped process")
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, os, signal, sys\n"
             "lock = open(sys.argv[1], 'r+b')\n"
             "fcntl.flock(lock, fcntl.LOCK_EX)\n"
             "os.kill(os.getpid(), signal.SIGSTOP)\n",
             self.node_file + ".lock"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        os.waitpid(holder.pid, os.WUNTRACED)
        for args in (["show"], ["define", "B"], ["log", "--clear"]):
            with self.subTest(args=args):
                error = self.sim_fails(*args)
                self.assertEqual(error, "vantrel-sim: the node is locked by another process, "
                                        "which held it for more than 5 seconds "
                                        "(is a process stopped?)\n")
        output, status = self.run_tethra("/R1", "A")
        self.assertEqual(output, HEADER + UNWRITABLE)
        self.assertEqual(status, 1)
        # Once the process goes on and lets go, the node answers again.
        os.kill(holder.pid, signal.SIGKILL)
        holder.wait()
        self.assertIn("A", self.sim("show"))


if __name__ == "__main__":
    unittest.main()
