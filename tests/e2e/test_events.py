"""The event command: TETHRA_EVENT_COMMAND run through the system's shell at
every link event, with what happened in its environment."""

import datetime
import os
import shlex
import signal
import time
import unittest

from harness import EndToEndTest, STEP_TIMEOUT, native_posix
from texts import (HEADER, QUERY_FAILED_EXIT, attempting, lost, query_failed,
                   reconnected, state_line)

# A link name that the node accepts and TETHRA keeps as it is (nothing to
# upper-case), full of what a POSIX shell or cmd.exe would act on.
SHELL_NAME = "$(X)&%X%"
VARIABLES = ("TETHRA_EVENT", "TETHRA_LINK", "TETHRA_TIME", "TETHRA_TEXT", "TETHRA_PID")
SKIPPED_LINE = "TETHRA skipped the event command for %d event(s): 4 were still running\n"
SKIPPING_LINE = "TETHRA is skipping the event command for the restart event: 4 are still running\n"


def read_recorded_event(path):
    """The TETHRA_ variables that an event command wrote to `path`, or None
    while the file is not yet whole. cmd.exe's `set` writes the file a line
    at a time: a file is whole once it holds every variable and its last
    line has its end."""
    with open(path, "rb") as file:
        text = file.read().decode("latin-1").replace("\r\n", "\n")
    variables = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
    if not text.endswith("\n") or not all(key in variables for key in VARIABLES):
        return None
    return variables


def windows_path(path):
    """The path as a Windows program under Wine sees it."""
    return "Z:" + path.replace("/", "\\")



def _pid_max():
    try:
        with open("/proc/sys/kernel/pid_max") as file:
            return int(file.read())
    except (OSError, ValueError):
        return 32768


def _unwrapped(events):
    """Events sorted by their shell's process id, (id, variables) pairs, in
    the order in which their commands started. Ids are handed out in
    ascending order until they wrap around to the low ones at pid_max
    (32768 on many machines): where the ids of one test lie on both sides of
    the wrap, the low ones came after the high ones."""
    if len(events) < 2:
        return events
    largest_gap, after = max((events[k + 1][0] - events[k][0], k + 1)
                             for k in range(len(events) - 1))
    # The ids of one test span far less than half of all ids: a gap that
    # large is where they wrapped.
    if largest_gap > _pid_max() // 2:
        events = events[after:] + events[:after]
    return events

class EventCommandTest(EndToEndTest):

    def setUp(self):
        super().setUp()
        self.events_folder = os.path.join(self.folder, "events")
        os.mkdir(self.events_folder)

    def use_command(self, command):
        self.env = dict(self.env, TETHRA_EVENT_COMMAND=command, X="INJECTED")

    def use_recording_command(self):
        """Each event leaves a file with the command's TETHRA_ variables;
        natively named by the shell's process id, which grows with each
        start until the ids wrap around, so the files tell the order in which
        the commands started (see _unwrapped)."""
        if native_posix():
            folder = shlex.quote(self.events_folder)
            self.use_command(
                "env | grep '^TETHRA_' > %s/$$.tmp && mv %s/$$.tmp %s/$$.event"
                % (folder, folder, folder))
        else:
            # cmd.exe seeds %RANDOM% by the second: the event keeps apart
            # the names of events of one check.
            self.use_command('set TETHRA_> "%s\\%%TETHRA_EVENT%%-%%RANDOM%%.event"'
                             % windows_path(self.events_folder))

    def recorded_events(self):
        """The recorded events as dictionaries, in start order where it can
        be told (natively), else in the order of their time, and within a
        second in the order in which TETHRA prints them."""
        events = []
        for name in os.listdir(self.events_folder):
            if not name.endswith(".event"):
                continue
            variables = read_recorded_event(os.path.join(self.events_folder, name))
            if variables is None:
                return None  # still being written
            events.append((int(name.split(".")[0]) if native_posix() else 0, variables))
        if native_posix():
            events.sort(key=lambda pair: pair[0])
            events = _unwrapped(events)
        else:
            rank = ("lost", "restart", "give-up", "now-using", "reconnected", "exiting")
            events.sort(key=lambda pair: (pair[1]["TETHRA_TIME"],
                                          rank.index(pair[1]["TETHRA_EVENT"])))
        return [variables for _, variables in events]

    def wait_for_events(self, count, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            events = self.recorded_events()
            if events is not None and len(events) >= count:
                return events
            if time.monotonic() > deadline:
                said = "".join(run.describe() for run in self._runs)
                self.fail("%d events recorded, %d expected: %r%s" % (
                    len(events or []), count, events, said))
            time.sleep(0.05)

    def assert_event(self, event, kind, link, text, pid):
        self.assertEqual(event["TETHRA_EVENT"], kind)
        self.assertEqual(event["TETHRA_LINK"], link)
        self.assertEqual(event["TETHRA_TEXT"], text)
        self.assertEqual(event["TETHRA_PID"], str(pid))
        when = datetime.datetime.fromisoformat(event["TETHRA_TIME"])
        self.assertRegex(event["TETHRA_TIME"],
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
        self.assertLessEqual(abs(when.timestamp() - time.time()), 60)
        # Local time: the offset is this machine's at that moment.
        local = time.localtime(when.timestamp())
        self.assertEqual(when.utcoffset().total_seconds(), local.tm_gmtoff)

    def monitor_pid(self, run, events):
        """The monitor's process id: natively known; under Wine, the one
        that every event carries."""
        if native_posix():
            return run.process.pid
        return events[0]["TETHRA_PID"]

    def start_watching(self, name, *options):
        self.sim("start")
        self.sim("define", name, "--state", "active")
        run = self.start_tethra("/T1", "/W1", *options, "*")
        run.wait_for(HEADER + "TETHRA is keeping up all defined links.\n"
                     + state_line(name, "active"))
        return run

    def test_drop_shows_lost_restart_and_reconnected_with_the_name_as_data(self):
        self.use_recording_command()
        run = self.start_watching(SHELL_NAME)
        self.sim("drop", SHELL_NAME)
        run.wait_for(lost(SHELL_NAME) + attempting(SHELL_NAME) + reconnected(SHELL_NAME),
                     timeout=20)
        events = self.wait_for_events(3)
        run.stop()
        run.assert_no_process_left()
        stamps = [line.rsplit(" at ", 1)[1] for line in run.output.splitlines()
                  if line.startswith("- ")]
        pid = self.monitor_pid(run, events)
        self.assertEqual(len(events), 3, events)
        self.assert_event(events[0], "lost", SHELL_NAME,
                          "- Lost link %s at %s" % (SHELL_NAME, stamps[0]), pid)
        self.assert_event(events[1], "restart", SHELL_NAME,
                          "Attempting to restart link " + SHELL_NAME, pid)
        self.assert_event(events[2], "reconnected", SHELL_NAME,
                          "- Reconnected link %s at %s" % (SHELL_NAME, stamps[1]), pid)
        # The time is the time of the line.
        for event, stamp in ((events[0], stamps[0]), (events[2], stamps[1])):
            when = datetime.datetime.fromisoformat(event["TETHRA_TIME"])
            self.assertEqual(when.strftime("%H:%M:%S"), stamp.split()[3])
        # Nothing of the name ran or expanded.
        self.assertEqual(sorted(os.listdir(self.events_folder)),
                         sorted(name for name in os.listdir(self.events_folder)
                                if name.endswith(".event")))
        self.assertNotIn("INJECTED", run.output + run.error_output())

    def test_start_order_is_kept_where_process_ids_wrap(self):
        # Started in the order a to e, their ids wrapping after b.
        limit = _pid_max()
        started = [(limit - 9, "a"), (limit - 2, "b"), (301, "c"), (302, "d"), (4000, "e")]
        self.assertEqual(_unwrapped(sorted(started)), started)
        self.assertEqual(_unwrapped(sorted(started[2:])), started[2:])

    def test_ordered_mode_shows_give_up_and_now_using(self):
        self.use_recording_command()
        self.sim("start")
        self.sim("define", "B", "--state", "active")
        self.sim("define", "A", "--state", "active")
        run = self.start_tethra("/O", "/T1", "/W1", "A", "B")
        run.wait_for(HEADER + state_line("A", "active") + state_line("B", "active") + "\n\n")
        self.wait_for_queries(3)
        self.sim("set", "A", "--state", "inactive", "--unreachable")
        both_stages = lost("A") + attempting("A") + lost("A") + lost("A") + attempting("A")
        run.wait_for(both_stages + "Giving up on link A       \nNow using link B       \n",
                     timeout=30)
        events = self.wait_for_events(7)
        run.stop()
        run.assert_no_process_left()
        # One event per loss, request and move, in the order of the lines.
        kinds = [(event["TETHRA_EVENT"], event["TETHRA_LINK"]) for event in events]
        expected = [("lost", "A"), ("restart", "A"), ("lost", "A"), ("lost", "A"),
                    ("restart", "A"), ("give-up", "A"), ("now-using", "B")]
        if native_posix():
            self.assertEqual(kinds, expected)
        else:
            self.assertEqual(sorted(kinds), sorted(expected))
        self.assertEqual(events[-1]["TETHRA_TEXT"] if native_posix() else
                         [e for e in events if e["TETHRA_EVENT"] == "now-using"][0]["TETHRA_TEXT"],
                         "Now using link B       ")

    def test_failed_query_in_the_cycle_shows_exiting(self):
        self.use_recording_command()
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        run = self.start_tethra("/T1", "A")
        run.wait_for(HEADER + state_line("A", "active") + "\n\n")
        self.sim("fail", "0x1A", "0x10")
        self.assertEqual(run.wait_for_end(15), 1)
        # Started before the monitor ended, and not waited for.
        events = self.wait_for_events(1)
        run.assert_no_process_left()
        self.assert_output(run, HEADER + state_line("A", "active") + "\n\n"
                           + query_failed(0x1A, 0x10) + QUERY_FAILED_EXIT)
        self.assertEqual(len(events), 1)
        self.assert_event(events[0], "exiting", "", QUERY_FAILED_EXIT,
                          self.monitor_pid(run, events))

    def test_no_event_for_help_or_a_usage_error(self):
        self.use_recording_command()
        for args in (["?"], ["/X"]):
            with self.subTest(args=args):
                output, status = self.run_tethra(*args)
                self.assertEqual(status, 1)
        time.sleep(0.5)
        self.assertEqual(os.listdir(self.events_folder), [])

    def test_slow_commands_hold_nothing_up_and_the_fifth_is_skipped(self):
        self.require_process_control("ends the sleeping commands by their process ids")
        pids = os.path.join(self.folder, "pids")
        self.use_command("echo $$ >> %s; exec sleep 60" % shlex.quote(pids))
        run = self.start_watching("A")
        # Lost and restart, then reconnected: three commands asleep.
        self.sim("drop", "A")
        run.wait_for(lost("A") + attempting("A") + reconnected("A"), timeout=20)
        # Lost: the fourth; restart: skipped.
        self.sim("drop", "A")
        run.wait_for(lost("A") + attempting("A"), timeout=20)
        # The checks go on at their interval while four commands sleep.
        queries = self.queries_started()
        began = time.monotonic()
        self.wait_for_queries(queries + 3)
        self.assertLess(time.monotonic() - began, STEP_TIMEOUT)
        self.assertIsNone(run.process.poll())
        # The first skipped event is told at once, while the four still sleep.
        deadline = time.monotonic() + STEP_TIMEOUT
        while SKIPPING_LINE not in run.error_output() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(run.error_output(), SKIPPING_LINE)
        # The count follows when the run of skipped events is over: here at
        # the monitor's end, whose own event is skipped too.
        self.sim("fail", "0x1A", "0x10")
        self.assertEqual(run.wait_for_end(15), 1)
        with open(pids) as file:
            sleeping = [int(word) for word in file.read().split()]
        self.assertEqual(len(sleeping), 4)
        skipped = (run.output.count("Attempting") + run.output.count("- Lost")
                   + run.output.count("- Reconnected") + 1 - 4)
        self.assertEqual(run.error_output(), SKIPPING_LINE + SKIPPED_LINE % skipped)
        for pid in sleeping:
            os.kill(pid, signal.SIGTERM)
        run.assert_no_process_left()

    def test_quoted_program_in_a_folder_with_a_blank_gets_its_quoted_argument(self):
        # Typed as at a prompt: the shell (sh -c, cmd.exe /d /s /c) runs it
        # as written, quotes and all.
        folder = os.path.join(self.folder, "alert scripts \u0141ukasz")
        os.mkdir(folder)
        argument = os.path.join(self.folder, "argument")
        if native_posix():
            script = os.path.join(folder, "alert.sh")
            with open(script, "w") as file:
                file.write('#!/bin/sh\nprintf "%%s\\n" "$1" > %s\n' % shlex.quote(argument))
            os.chmod(script, 0o755)
        else:
            script = os.path.join(folder, "alert.cmd")
            with open(script, "w", newline="\r\n") as file:
                file.write('@echo off\n>"%s" echo %%~1\n' % windows_path(argument))
            script = windows_path(script)
        self.use_command('"%s" "arg one"' % script)
        run = self.start_watching("A")
        self.sim("drop", "A")
        run.wait_for(lost("A"))
        deadline = time.monotonic() + STEP_TIMEOUT
        text = ""
        while text.strip() != "arg one" and time.monotonic() < deadline:
            if os.path.exists(argument):
                with open(argument, "rb") as file:
                    text = file.read().decode("latin-1")
            time.sleep(0.05)
        self.assertEqual(text.strip(), "arg one", run.error_output())
        run.stop()
        run.assert_no_process_left()

    def test_command_that_does_not_exist_leaves_its_line_and_tethra_goes_on(self):
        self.use_command("tethra-no-such-command")
        run = self.start_watching("A")
        self.sim("drop", "A")
        run.wait_for(lost("A") + attempting("A") + reconnected("A"), timeout=20)
        self.wait_for_queries(self.queries_started() + 2)
        self.assertIsNone(run.process.poll())
        run.stop()
        run.assert_no_process_left()
        if native_posix():
            # The shell's own line, once per event.
            self.assertEqual(run.error_output().count("tethra-no-such-command"), 3,
                             run.error_output())


if __name__ == "__main__":
    unittest.main()
