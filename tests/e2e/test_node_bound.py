"""A node that stops cooperating: a call that never returns ends TETHRA with
a line once TETHRA_NODE_TIMEOUT has passed (in the monitor, and in the
restarter, after which the monitor ends at its next request); a call that
returns within the bound changes nothing; a start that the node refuses is
told on standard error and raises the restart-refused event."""

import datetime
import os
import re
import shlex
import shutil
import signal
import sys
import time

from harness import STEP_TIMEOUT, EndToEndTest, native_posix, windows_path
from test_event_log import ERROR, EVENT_LOG_CHANNELS, reports_in
from test_events import read_recorded_event
from texts import HEADER, RESTARTER_ENDED, attempting, lost, reconnected, state_line

OUTPUT_LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output_launcher.py")

WATCHING_A = HEADER + state_line("A", "active") + "\n\n"
PREFERRED_LINKA = ("Preferred network node link is LINKA   \n"
                   + state_line("LINKA", "active"))


def monitor_line(seconds):
    return ("TETHRA's call to the node has not returned in %d seconds, TETHRA is exiting.\n"
            % seconds)


def restarter_line(name, seconds):
    return ("TETHRA's restarter: the start of link %s has not returned in %d seconds, the "
            "restarter is exiting.\n" % (name, seconds))


def refused_line(name, primary, secondary):
    return ("TETHRA's restarter: the node refused to start link %s: %04X %08X\n"
            % (name, primary, secondary))


class NodeBoundTest(EndToEndTest):

    def setUp(self):
        super().setUp()
        self.events_folder = os.path.join(self.folder, "events")
        os.mkdir(self.events_folder)

    def use_bound(self, seconds):
        self.env = dict(self.env, TETHRA_NODE_TIMEOUT=str(seconds))

    def record_events(self):
        """Each event leaves a file named after it with the command's
        TETHRA_ variables; a later event of the same name replaces it."""
        if native_posix():
            folder = shlex.quote(self.events_folder)
            command = ('env | grep \'^TETHRA_\' > %s/"$TETHRA_EVENT".tmp && '
                       'mv %s/"$TETHRA_EVENT".tmp %s/"$TETHRA_EVENT".event'
                       % (folder, folder, folder))
        else:
            command = 'set TETHRA_> "%s\\%%TETHRA_EVENT%%.event"' % windows_path(
                self.events_folder)
        self.env = dict(self.env, TETHRA_EVENT_COMMAND=command)

    def wait_for_event(self, name, timeout=STEP_TIMEOUT):
        """The variables of the event `name` once its file is whole."""
        path = os.path.join(self.events_folder, name + ".event")
        deadline = time.monotonic() + timeout
        while True:
            if os.path.exists(path):
                variables = read_recorded_event(path)
                if variables is not None:
                    return variables
            if time.monotonic() > deadline:
                self.fail("no %s event within %.0f s" % (name, timeout))
            time.sleep(0.05)

    def wait_for_error(self, run, text, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while text not in run.error_output().replace("\r\n", "\n"):
            if time.monotonic() > deadline:
                self.fail("TETHRA did not print %r on standard error within %.0f s%s"
                          % (text, timeout, run.describe()))
            time.sleep(0.05)

    def test_a_query_past_the_bound_ends_the_monitor(self):
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.use_bound(3)
        self.record_events()
        run = self.start_tethra("/T1", "/Q", "A")
        run.wait_for(WATCHING_A)
        # Far longer than the test waits: only the bound can end it.
        hung_at = time.time()
        self.sim("hang", "--verb", "query", "30")
        self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1)
        ended_at = time.time()
        run.assert_no_process_left()
        self.assert_output(run, WATCHING_A)
        self.assertEqual(run.own_error_output(), monitor_line(3))
        event = self.wait_for_event("exiting")
        self.assertEqual(event["TETHRA_TEXT"], monitor_line(3).rstrip("\n"))
        self.assertEqual(event["TETHRA_LINK"], "")
        if native_posix():
            self.assertEqual(event["TETHRA_PID"], str(run.process.pid))
        # The second the watchdog acted in, filled in as it acted: never
        # before the bound had run from the hung call's going out.
        acted = datetime.datetime.fromisoformat(event["TETHRA_TIME"]).timestamp()
        self.assertGreaterEqual(acted, int(hung_at) + 3, event["TETHRA_TIME"])
        self.assertLessEqual(acted, ended_at, event["TETHRA_TIME"])

    def start_with_held_expiry_line(self, how, launcher=()):
        """Starts tethra watching A with a bound of 2 s, its expiry line held
        up `how` (held_expiry_line.cpp), and hangs the next query for a
        minute; returns the run and when the hang was set."""
        if not native_posix():
            self.skipTest("preloads a library into a POSIX tethra")
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.use_bound(2)
        self.record_events()
        self.env = dict(self.env, LD_PRELOAD=os.environ["TETHRA_TEST_HELD_LINE_LIBRARY"],
                        TETHRA_TEST_EXPIRY_LINE=how,
                        # The preloaded library comes before the sanitizer's.
                        ASAN_OPTIONS="verify_asan_link_order=0")
        run = self.start_tethra("/T1", "/Q", "A", launcher=launcher)
        run.wait_for(WATCHING_A)
        self.sim("hang", "--verb", "query", "60")
        return run, time.monotonic()

    def test_a_standard_error_filled_just_before_the_line_does_not_hold_the_end(self):
        # Another writer fills standard error's pipe between the moment the
        # watchdog finds a call past its bound and its write of the line,
        # and nobody reads the pipe while TETHRA runs: the line is left out,
        # and neither the end nor the exiting alert waits for room.
        run, hung_at = self.start_with_held_expiry_line(
            "fill", launcher=(sys.executable, OUTPUT_LAUNCHER, "unread-error"))
        self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1, run.describe())
        # The checks' interval, the bound (counted from the start of the
        # second after the call went out), then a few seconds at most.
        self.assertLess(time.monotonic() - hung_at, 1 + 2 + 1 + 5)
        run.assert_no_process_left()
        event = self.wait_for_event("exiting")
        self.assertEqual(event["TETHRA_TEXT"], monitor_line(2).rstrip("\n"))

    def test_a_line_that_never_goes_out_ends_with_the_last_resort(self):
        # The write of the line never returns (a file system that has
        # stalled): the alert has gone out before it, and the process is
        # killed a few seconds after the bound.
        run, hung_at = self.start_with_held_expiry_line("stall")
        self.assertEqual(run.wait_for_end(STEP_TIMEOUT), -signal.SIGKILL, run.describe())
        # As above, and the last resort's 5 s.
        self.assertLess(time.monotonic() - hung_at, 1 + 2 + 1 + 5 + 2)
        run.assert_no_process_left()
        event = self.wait_for_event("exiting")
        self.assertEqual(event["TETHRA_TEXT"], monitor_line(2).rstrip("\n"))

    def test_without_its_last_resort_a_call_past_the_bound_still_ends_tethra(self):
        # No timer can be made (no signal may be pending: prlimit
        # --sigpending=0), and standard error is a pipe that another writer
        # fills just before the line, read by nobody while TETHRA runs: each
        # process says so at start, and the call past its bound ends TETHRA
        # at once, without the command and without waiting for room.
        if shutil.which("prlimit") is None:
            self.skipTest("prlimit (util-linux) sets the limit")
        run, hung_at = self.start_with_held_expiry_line(
            "fill", launcher=(sys.executable, OUTPUT_LAUNCHER, "unread-error",
                              "prlimit", "--sigpending=0"))
        self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1, run.describe())
        # The checks' interval, the bound and the second of the watchdog's
        # first look, then a moment.
        self.assertLess(time.monotonic() - hung_at, 1 + 2 + 1 + 2)
        run.assert_no_process_left()
        errors = run.error_output()
        self.assertIn("TETHRA could not make the timer that ends it should its end stall (", errors)
        self.assertNotIn(monitor_line(2), errors)
        self.assertFalse(os.path.exists(os.path.join(self.events_folder, "exiting.event")))

    def test_a_call_that_returns_within_the_bound_changes_nothing(self):
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.use_bound(6)
        run = self.start_tethra("/T1", "/Q", "A")
        run.wait_for(WATCHING_A)
        self.sim("hang", "--verb", "query", "2")
        self.wait_for_queries(self.queries_started() + 4, timeout=2 * STEP_TIMEOUT)
        self.sim("drop", "A")
        run.wait_for(lost("A") + attempting("A"))
        self.assertEqual(run.error_output(), "")
        self.assertIsNone(run.process.poll())
        run.stop()

    def test_calls_that_returned_in_time_are_never_acted_on_later(self):
        # The bound is shorter than the check interval, and than the
        # restarter's idle time before and after each start.
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.use_bound(2)
        run = self.start_tethra("/T3", "/W0", "/Q", "A")
        run.wait_for(WATCHING_A)
        self.wait_for_queries(self.queries_started() + 2, timeout=2 * STEP_TIMEOUT)
        for _ in range(2):
            self.sim("drop", "A")
            run.wait_for(lost("A") + attempting("A"), timeout=2 * STEP_TIMEOUT)
            run.wait_for(reconnected("A"), timeout=2 * STEP_TIMEOUT)
            # Idle for longer than the bound, the restarter after its start.
            time.sleep(3)
        self.assertIsNone(run.process.poll(), run.describe())
        self.assertEqual(run.error_output(), "")
        run.stop()
        run.assert_no_process_left()

    def test_a_first_call_that_waits_in_a_librarys_start_up_ends_at_the_bound(self):
        # The node library's first call loads a library whose start-up
        # waits a minute, holding the loader's lock: the watchdog must have
        # been running before that call.
        self.use_bound(2)
        self.env = dict(self.env,
                        TETHRA_NODE_LIBRARY=windows_path(os.environ["TETHRA_TEST_LAZY_NODE"]),
                        TETHRA_TEST_WAITING_LIBRARY=windows_path(
                            os.environ["TETHRA_TEST_WAITING_LIBRARY_FILE"]))
        run = self.start_tethra("/T1", "A")
        self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1, run.describe())
        run.assert_no_process_left()
        self.assertEqual(run.own_error_output(), monitor_line(2))

    def test_a_first_call_held_in_a_librarys_start_up_gets_its_line_alert_and_report(self):
        # On Windows the call holds the loader lock, which starting a
        # process may need: the line and the Event Log's report must not
        # wait behind the command's start, and all three happen.
        if native_posix():
            self.skipTest("the Event Log and the loader lock are Windows's")
        self.use_bound(2)
        self.record_events()
        self.env = dict(self.env, TETHRA_EVENT_LOG="TETHRA",
                        TETHRA_NODE_LIBRARY=windows_path(os.environ["TETHRA_TEST_LAZY_NODE"]),
                        TETHRA_TEST_WAITING_LIBRARY=windows_path(
                            os.environ["TETHRA_TEST_WAITING_LIBRARY_FILE"]))
        run = self.start_tethra("/T1", "A", wine_debug=EVENT_LOG_CHANNELS)
        self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1, run.describe())
        run.assert_no_process_left()
        self.assertEqual(run.own_error_output(), monitor_line(2))
        self.assertEqual(reports_in(run.error_output()),
                         [(ERROR, 1006, ["", monitor_line(2).rstrip("\n")])])
        event = self.wait_for_event("exiting")
        self.assertEqual(event["TETHRA_TEXT"], monitor_line(2).rstrip("\n"))

    def node_calls(self):
        """How many verb calls the node has counted."""
        first = self.sim("show").splitlines()[0]
        return int(re.search(r"(\d+) verb calls so far", first).group(1))

    def test_the_watchdog_wakes_once_a_second_not_once_per_call(self):
        if not native_posix() or not os.path.isdir("/proc/self/task"):
            self.skipTest("counts the watchdog thread's wake-ups in /proc")
        self.sim("start")
        self.sim("define", *["S%d" % k for k in range(4096)], "--state", "active")
        run = self.start_tethra("/T1", "/Q", "*")  # the default bound, 120 s
        pid = run.process.pid
        deadline = time.monotonic() + 2 * STEP_TIMEOUT
        while self.node_calls() < 2 * 4097:
            self.assertLess(time.monotonic(), deadline, run.describe())
            time.sleep(0.2)
        # The watchdog names its thread; an emulator such as qemu-user may
        # run threads of its own in the process too.
        def name(tid):
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as comm:
                return comm.read().strip()
        tasks = os.listdir("/proc/%d/task" % pid)
        threads = [tid for tid in tasks if name(tid) == "tethra watchdog"]
        self.assertEqual(len(threads), 1, "the monitor's threads: %r" % {
            tid: name(tid) for tid in tasks})

        def wake_ups():
            with open("/proc/%d/task/%s/status" % (pid, threads[0])) as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches:"):
                        return int(line.split()[1])
            self.fail("no voluntary_ctxt_switches for the watchdog thread")

        calls, woken = self.node_calls(), wake_ups()
        time.sleep(10)
        calls, woken = self.node_calls() - calls, wake_ups() - woken
        # Thousands of calls; the watchdog wakes for its tick once a second
        # (calls go out every second, so it never parks), and for nothing
        # else while no call outlives its bound.
        self.assertGreater(calls, 3 * 4097)
        self.assertLessEqual(woken, 11, "wake-ups during %d node calls" % calls)
        run.stop()
        run.assert_no_process_left()

    def test_between_checks_the_watchdogs_sleep(self):
        # /T30 over a few links: in 20 s between two checks, the monitor's
        # threads but its main one wake at most a few times (the watchdog
        # parks a tick or two after a check), and the restarter's not at all
        # (nothing to start: its watchdog has parked since it began). Both
        # kinds of switch count, and processor time: a watchdog that woke
        # early and spun would show there.
        if not native_posix() or not os.path.isdir("/proc/self/task"):
            self.skipTest("counts the threads' wake-ups in /proc")
        self.sim("start")
        self.sim("define", "A", "B", "C", "--state", "active")
        run = self.start_tethra("/T30", "/Q", "A", "B", "C")  # the default bound
        monitor = run.process.pid
        deadline = time.monotonic() + STEP_TIMEOUT
        # The first query, at the start; the next check comes 30 s on.
        while self.queries_started() == 0 or not self._children(monitor):
            self.assertLess(time.monotonic(), deadline, run.describe())
            time.sleep(0.05)
        checked_at = time.monotonic()
        restarter = self._children(monitor)[0]

        def work(pid):
            """Switches and clock ticks of the process's threads but its main one."""
            total = 0
            for tid in os.listdir("/proc/%d/task" % pid):
                if int(tid) == pid:
                    continue
                with open("/proc/%d/task/%s/status" % (pid, tid)) as status:
                    for line in status:
                        if line.startswith(("voluntary_ctxt_switches:",
                                            "nonvoluntary_ctxt_switches:")):
                            total += int(line.split()[1])
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                    total += int(fields[11]) + int(fields[12])  # utime, stime
            return total

        # Two seconds for the watchdog to park after the check.
        time.sleep(max(0.0, checked_at + 3 - time.monotonic()))
        before = work(monitor), work(restarter)
        time.sleep(20)
        after = work(monitor), work(restarter)
        self.assertLess(time.monotonic() - checked_at, 29, "the next check came in between")
        self.assertEqual(self.queries_started(), 1, "a check came in between")
        self.assertLessEqual(after[0] - before[0], 3, "the monitor's other threads woke")
        self.assertEqual(after[1] - before[1], 0, "the restarter's threads woke")
        run.stop()
        run.assert_no_process_left()

    @staticmethod
    def _children(pid):
        """The process ids of the process's children."""
        children = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        children.append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
        return children

    def test_a_start_past_the_bound_ends_the_restarter_then_the_monitor(self):
        self.sim("start")
        self.sim("define", "LINKA", "--state", "active", "--preferred")
        self.use_bound(2)
        run = self.start_tethra("/T1", "/W1", "/Q")
        run.wait_for(PREFERRED_LINKA)
        self.sim("hang", "--verb", "start", "30")
        self.sim("drop", "LINKA")
        run.wait_for(lost("LINKA") + attempting("LINKA"))
        run.wait_for(RESTARTER_ENDED, timeout=2 * STEP_TIMEOUT)
        self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1)
        run.assert_no_process_left()
        # The monitor reaped its restarter: its status is the unit tests' to see.
        self.assertEqual(run.own_error_output(), restarter_line("LINKA", 2))

    def test_a_refused_start_is_told_and_the_next_request_goes_out(self):
        self.sim("start")
        self.sim("define", "LINKA", "--state", "active", "--preferred")
        self.record_events()
        run = self.start_tethra("/T1", "/W1", "/Q")
        run.wait_for(PREFERRED_LINKA)
        self.sim("fail", "--verb", "start", "0x0003", "0x00000F01")
        self.sim("drop", "LINKA")
        run.wait_for(lost("LINKA") + attempting("LINKA"))
        self.wait_for_error(run, refused_line("LINKA", 0x0003, 0x00000F01))
        event = self.wait_for_event("restart-refused")
        self.assertEqual(event["TETHRA_LINK"], "LINKA")
        self.assertEqual(event["TETHRA_TEXT"],
                         refused_line("LINKA", 0x0003, 0x00000F01).rstrip("\n"))
        # The monitor's id, as every event of the run carries it (under Wine
        # the only way to know it), not the restarter's.
        self.assertEqual(event["TETHRA_PID"], self.wait_for_event("lost")["TETHRA_PID"])
        if native_posix():
            self.assertEqual(event["TETHRA_PID"], str(run.process.pid))
        # TETHRA goes on: the next request, and the link back once the node
        # accepts the start.
        run.wait_for(attempting("LINKA"), timeout=2 * STEP_TIMEOUT)
        run.wait_for(reconnected("LINKA"), timeout=2 * STEP_TIMEOUT)
        starts = [entry[2:] for entry in self.node_log() if entry[1] == "StartLinkStation"]
        self.assertEqual(starts[0], ("LINKA   ", "0003"))
        self.assertIn(("LINKA   ", "0000"), starts[1:])
        self.assertEqual(run.error_output().replace("\r\n", "\n"),
                         refused_line("LINKA", 0x0003, 0x00000F01))

    def test_a_bad_bound_ends_at_start_with_one_line(self):
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        for value in ("-1", "abc", "1e3"):
            with self.subTest(value=value):
                self.use_bound(value)
                run = self.start_tethra("A")
                self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1)
                run.assert_no_process_left()
                self.assert_output(run, HEADER)
                errors = run.error_output().replace("\r\n", "\n")
                self.assertEqual(errors.count("\n"), 1, errors)
                self.assertIn("TETHRA_NODE_TIMEOUT", errors)
                self.assertIn('"%s"' % value, errors)
                self.assertIn(run.restarter_status(), (None, 1))
        self.assertEqual(self.node_log(), [])

    def test_an_empty_bound_is_the_default(self):
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.use_bound("")
        run = self.start_tethra("/T1", "A")
        run.wait_for(WATCHING_A)
        self.wait_for_queries(3)
        self.assertEqual(run.error_output(), "")
