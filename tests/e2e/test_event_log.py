"""TETHRA_EVENT_LOG: the link events in the Windows Event Log, under the
event source it names.

Wine's ReportEventW writes each insertion string of a report to its debug
channel "eventlog": errors on err, warnings on warn, the rest on trace. So
tethra.exe runs here with those channels on, and its standard error shows
what it reported, the type of each report included."""

import re
import unittest

from harness import EndToEndTest, WINE_DEBUG_LINE, native_posix
from texts import (HEADER, NOT_RUNNING, QUERY_FAILED_EXIT, attempting, lost, reconnected,
                   state_line)

EVENT_LOG_CHANNELS = "err+eventlog,warn+eventlog,trace+eventlog"
REPORT_LINE = re.compile(r'^(?:[0-9a-f]+:)?(err|warn|trace):eventlog:ReportEventW L"(.*)"$', re.M)


class EventLogTest(EndToEndTest):

    def reports(self, run):
        """The strings that tethra reported, as (type, string) pairs in order."""
        return REPORT_LINE.findall(run.error_output().replace("\r\n", "\n"))

    def own_errors(self, run):
        return "".join(line for line in run.error_output().splitlines(keepends=True)
                       if not WINE_DEBUG_LINE.match(line.encode("latin-1")))

    def run_a_drop_and_an_end(self, **env):
        """Watches A, drops it until it is back, then ends the node so that
        TETHRA exits; returns the run."""
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.env = dict(self.env, **env)
        run = self.start_tethra("/T1", "/W1", "/Q", "A", wine_debug=EVENT_LOG_CHANNELS)
        run.wait_for(HEADER + state_line("A", "active"))
        self.sim("drop", "A")
        run.wait_for(lost("A") + attempting("A") + reconnected("A"), timeout=20)
        self.sim("stop")
        self.assertEqual(run.wait_for_end(15), 1)
        run.assert_no_process_left()
        return run

    def test_a_loss_a_restart_a_reconnection_and_the_end_are_reported(self):
        if native_posix():
            self.skipTest("the Event Log is Windows's; on POSIX the variable is not read")
        run = self.run_a_drop_and_an_end(TETHRA_EVENT_LOG="TETHRA")
        stamps = [line.rsplit(" at ", 1)[1] for line in run.output.splitlines()
                  if line.startswith("- ")]
        self.assertEqual(self.reports(run), [
            ("warn", "A"), ("warn", "- Lost link A        at " + stamps[0]),
            ("trace", "A"), ("trace", "Attempting to restart link A       "),
            ("trace", "A"), ("trace", "- Reconnected link A        at " + stamps[1]),
            ("err", ""), ("err", QUERY_FAILED_EXIT),
        ])
        self.assertTrue(run.output.endswith(NOT_RUNNING + QUERY_FAILED_EXIT), run.output)
        self.assertEqual(self.own_errors(run), "")

    def test_unset_or_empty_reports_nothing(self):
        for value in (None, ""):
            with self.subTest(value=value):
                self.use_new_node()
                run = self.run_a_drop_and_an_end(
                    **({} if value is None else {"TETHRA_EVENT_LOG": value}))
                self.assertEqual(self.reports(run), [])
                self.assertEqual(self.own_errors(run), "")

    def test_posix_does_not_read_the_variable(self):
        if not native_posix():
            self.skipTest("the programs run under Windows here")
        run = self.run_a_drop_and_an_end(TETHRA_EVENT_LOG="TETHRA")
        self.assertEqual(run.error_output(), "")


if __name__ == "__main__":
    unittest.main()
