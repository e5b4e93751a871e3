"""TETHRA started the ways an unattended helper is: with its standard
descriptors closed, as some supervisors and `tethra >&-` start it, and as a
job of a terminal that stops background jobs which write on it (tostop). It
keeps restarting a dropped link, and leaves no process behind."""

import os
import shlex
import signal
import sys
import time
import unittest

from harness import STEP_TIMEOUT, EndToEndTest, native_posix
from texts import HEADER, attempting, lost, name8, reconnected, state_line

START = "StartLinkStation"
WATCHING_A = HEADER + state_line("A", "active") + "\n\n"
TERMINAL_JOB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "terminal_job.py")
OUTPUT_LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output_launcher.py")


class UnattendedTest(EndToEndTest):

    def start_watching_a(self, launcher):
        """Starts tethra through `launcher` on a node with the one active
        link A, watching A every second and restarting it at once."""
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        return self.start_tethra("/T1", "/W0", "A", launcher=launcher)

    def wait_for_start_of_a(self, run, timeout=STEP_TIMEOUT * 2):
        """Waits until the node's log shows A started."""
        deadline = time.monotonic() + timeout
        while (START, name8("A")) not in [entry[1:3] for entry in self.node_log()]:
            if run.process.poll() is not None or time.monotonic() > deadline:
                self.fail("the node never saw A started%s" % run.describe())
            time.sleep(0.1)

    def test_standard_descriptors_closed_at_start(self):
        if not native_posix():
            # The Windows side is tested by the unit test
            # RealPlatform.MissingStandardDescriptorsGetTheNullDevice.
            self.skipTest("Wine does not turn closed POSIX descriptors into a Windows "
                          "program without standard handles: with them closed, even "
                          "vantrel-sim hangs or loses its exit status under Wine")
        run = self.start_watching_a(["sh", "-c", 'exec "$0" "$@" <&- >&- 2>&-'])
        # The selection's query and the first check's.
        self.wait_for_queries(2)
        self.sim("drop", "A")
        self.wait_for_start_of_a(run)
        run.stop()
        run.assert_no_process_left()
        # Nothing could be printed.
        self.assertEqual(run.output, "")

    def run_as_terminal_job(self, mode):
        """Runs tethra as a job (`mode`: background or foreground) of a
        pseudo-terminal with tostop set, standard output going elsewhere; a
        loss is reported and the link restarted. Returns the bells that
        reached the terminal."""
        if not native_posix():
            self.skipTest("Windows sounds Beep() and has no terminal jobs that SIGTTOU stops; "
                          "the test runs TETHRA as a job of a POSIX pseudo-terminal")
        self.require_process_control("runs TETHRA as a job of a pseudo-terminal")
        bell_file = os.path.join(self.folder, "bells")
        run = self.start_watching_a([sys.executable, TERMINAL_JOB, mode, bell_file])
        run.wait_for(WATCHING_A)
        self.sim("drop", "A")
        run.wait_for(lost("A") + attempting("A"))
        self.wait_for_start_of_a(run)
        run.stop()
        run.assert_no_process_left()
        with open(bell_file) as bells:
            return int(bells.read())

    def test_event_commands_reading_and_writing_the_terminal_never_stop_a_background_job(self):
        # TETHRA as `tethra A 2>/dev/tty &` under tostop, standard input on
        # the terminal too, and an alert that reads its input and warns on
        # standard error: neither may stop TETHRA's process group or wait on
        # the terminal.
        if not native_posix():
            self.skipTest("the test runs TETHRA as a job of a POSIX pseudo-terminal")
        self.require_process_control("runs TETHRA as a job of a pseudo-terminal")
        done = os.path.join(self.folder, "done")
        self.env = dict(self.env, TETHRA_EVENT_COMMAND=(
            'cat > /dev/null; echo "alert: $TETHRA_EVENT" >&2; echo "$TETHRA_EVENT" >> %s'
            % shlex.quote(done)))
        run = self.start_watching_a([sys.executable, TERMINAL_JOB, "background-on-terminal",
                                     os.path.join(self.folder, "bells")])
        run.wait_for(WATCHING_A)
        self.sim("drop", "A")
        run.wait_for(lost("A") + attempting("A") + reconnected("A"))
        # Every command has run to its end.
        deadline = time.monotonic() + STEP_TIMEOUT
        events = []
        while time.monotonic() < deadline:
            if os.path.exists(done):
                with open(done) as file:
                    events = file.read().split()
            if len(events) >= 3:
                break
            time.sleep(0.05)
        # Started in that order; the first two in one check, so either may end first.
        self.assertEqual(sorted(events), ["lost", "reconnected", "restart"])
        run.stop()
        run.assert_no_process_left()

    def test_tethra_ends_when_the_reader_of_its_output_has_gone(self):
        if not native_posix():
            self.skipTest("a Windows program goes on when the reader of its output has gone")
        self.require_process_control("looks for processes of TETHRA left behind")
        launcher = "%s %s" % (shlex.quote(sys.executable), shlex.quote(OUTPUT_LAUNCHER))
        # Each ends with the status of the pipeline's last command: the
        # reader's, or the launcher's that reports how TETHRA ended.
        cases = [
            ('"$0" "$@" | head -3', 0),
            # The reader goes while the monitor has nothing to print.
            ('"$0" "$@" | { head -3; sleep 2; }', 0),
            # Started with SIGPIPE blocked, or ignored, by its parent.
            (launcher + ' block-pipe "$0" "$@" | head -3', 0),
            (launcher + ' ignore-pipe "$0" "$@" | { head -3; sleep 2; }', 0),
            (launcher + ' block-pipe "$0" "$@" | { head -3; sleep 2; }', 0),
            # Standard output a stream socket whose peer goes while the
            # monitor is quiet: TETHRA ends as SIGPIPE ends it.
            (launcher + ' socket 3 "$0" "$@"', 128 + signal.SIGPIPE),
        ]
        for pipeline, status in cases:
            with self.subTest(pipeline=pipeline):
                self.use_new_node()
                run = self.start_watching_a(["sh", "-c", pipeline])
                # It ends at its next check; the bound is the harness's step.
                self.assertEqual(run.wait_for_end(STEP_TIMEOUT), status, run.describe())
                run.assert_no_process_left()
                self.assertEqual(run.output, "\nTETHRA 1.8\n\n")

    def test_a_sigterm_that_the_parent_ignored_still_stops_tethra(self):
        # A supervisor or a script that ignores SIGTERM for itself: both
        # processes still end on it, so a stop is always heard.
        if not native_posix():
            self.skipTest("sends a POSIX signal to TETHRA")
        self.require_process_control("sends SIGTERM and looks for processes left behind")
        run = self.start_watching_a(["sh", "-c", 'trap "" TERM; exec "$0" "$@"'])
        run.wait_for(WATCHING_A)
        run.send_signal_to_monitor("SIGTERM")
        self.assertEqual(run.wait_for_end(STEP_TIMEOUT), -signal.SIGTERM, run.describe())
        run.assert_no_process_left()

    def test_background_job_of_a_terminal_is_never_stopped_by_the_beep(self):
        # A background job would be stopped by SIGTTOU at its first bell:
        # the bell does not ring there.
        self.assertEqual(self.run_as_terminal_job("background"), 0)

    def test_foreground_job_of_a_terminal_rings_the_bell(self):
        self.assertGreaterEqual(self.run_as_terminal_job("foreground"), 1)


if __name__ == "__main__":
    unittest.main()
