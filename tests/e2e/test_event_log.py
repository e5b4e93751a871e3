"""TETHRA_EVENT_LOG: the link events in the Windows Event Log, under the
event source it names.

Wine's ReportEventW is a stub that shows each call on its debug channel
"advapi" (as a fixme, with the entry's type and ID) and each insertion
string on the channel "eventlog" (errors on err, warnings on warn, the rest
on trace). So tethra.exe runs here with those channels on, and its standard
error shows every report: type, ID and strings."""

import re
import unittest

from harness import EndToEndTest, native_posix
from texts import (HEADER, NOT_RUNNING, QUERY_FAILED_EXIT, attempting, lost, reconnected,
                   state_line)

EVENT_LOG_CHANNELS = "fixme+advapi,err+eventlog,warn+eventlog,trace+eventlog"
# ReportEventW (handle,type,category,id,...): stub
REPORT_CALL = re.compile(r"^(?:[0-9a-f]+:)?fixme:advapi:ReportEventW \([0-9A-Fa-f]+,0x([0-9a-f]{4}),"
                         r"0x[0-9a-f]{4},0x([0-9a-f]{8}),")
REPORT_STRING = re.compile(r'^(?:[0-9a-f]+:)?(?:err|warn|trace):eventlog:ReportEventW L"(.*)"$')
# The entry types as ReportEventW takes them.
ERROR, WARNING, INFORMATION = 1, 2, 4


def reports_in(text):
    """The reports that Wine's debug lines in `text` show, in order: (type,
    ID, [strings])."""
    found = []
    for line in text.replace("\r\n", "\n").split("\n"):
        call = REPORT_CALL.match(line)
        if call:
            found.append((int(call.group(1), 16), int(call.group(2), 16), []))
            continue
        string = REPORT_STRING.match(line)
        if string and found:
            found[-1][2].append(string.group(1))
    return found


class EventLogTest(EndToEndTest):

    def reports(self, run):
        return reports_in(run.error_output())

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
            (WARNING, 1001, ["A", "- Lost link A        at " + stamps[0]]),
            (INFORMATION, 1003, ["A", "Attempting to restart link A       "]),
            (INFORMATION, 1002, ["A", "- Reconnected link A        at " + stamps[1]]),
            (ERROR, 1006, ["", QUERY_FAILED_EXIT]),
        ])
        self.assertTrue(run.output.endswith(NOT_RUNNING + QUERY_FAILED_EXIT), run.output)
        self.assertEqual(run.own_error_output(), "")

    def test_a_node_call_past_its_bound_is_reported_as_the_end(self):
        if native_posix():
            self.skipTest("the Event Log is Windows's; on POSIX the variable is not read")
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.env = dict(self.env, TETHRA_EVENT_LOG="TETHRA", TETHRA_NODE_TIMEOUT="3")
        run = self.start_tethra("/T1", "/Q", "A", wine_debug=EVENT_LOG_CHANNELS)
        run.wait_for(HEADER + state_line("A", "active"))
        # Far longer than the test waits: only the bound ends it.
        self.sim("hang", "--verb", "query", "30")
        self.assertEqual(run.wait_for_end(15), 1)
        run.assert_no_process_left()
        line = "TETHRA's call to the node has not returned in 3 seconds, TETHRA is exiting."
        self.assertEqual(run.own_error_output(), line + "\n")
        self.assertEqual(self.reports(run), [(ERROR, 1006, ["", line])])

    def test_unset_or_empty_reports_nothing(self):
        for value in (None, ""):
            with self.subTest(value=value):
                self.use_new_node()
                run = self.run_a_drop_and_an_end(
                    **({} if value is None else {"TETHRA_EVENT_LOG": value}))
                self.assertEqual(self.reports(run), [])
                self.assertEqual(run.own_error_output(), "")

    def test_unset_or_empty_neither_opens_a_source_nor_reports_a_node_call_past_its_bound(self):
        # The bound's expiry is made ready before each call: with the
        # variable unset or empty, no source is opened for it, and none is
        # reported to.
        if native_posix():
            self.skipTest("the Event Log is Windows's; on POSIX the variable is not read")
        for value in (None, ""):
            with self.subTest(value=value):
                self.use_new_node()
                self.sim("start")
                self.sim("define", "A", "--state", "active")
                self.env = dict(self.env, TETHRA_NODE_TIMEOUT="2")
                self.env.pop("TETHRA_EVENT_LOG", None)
                if value is not None:
                    self.env["TETHRA_EVENT_LOG"] = value
                run = self.start_tethra("/T1", "/Q", "A", wine_debug=EVENT_LOG_CHANNELS)
                run.wait_for(HEADER + state_line("A", "active"))
                self.sim("hang", "--verb", "query", "30")
                self.assertEqual(run.wait_for_end(15), 1)
                run.assert_no_process_left()
                self.assertEqual(self.reports(run), [])
                self.assertNotIn("RegisterEventSource", run.error_output())

    def test_posix_does_not_read_the_variable(self):
        if not native_posix():
            self.skipTest("the programs run under Windows here")
        run = self.run_a_drop_and_an_end(TETHRA_EVENT_LOG="TETHRA")
        self.assertEqual(run.error_output(), "")


if __name__ == "__main__":
    unittest.main()
