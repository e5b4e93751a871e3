"""The first query of the node's link stations, with its retries, against the
simulated node."""

import unittest

from harness import STEP_TIMEOUT, EndToEndTest
from texts import (HEADER, NOT_RUNNING, QUERY_FAILED_EXIT, name8, query_failed, retry,
                   state_line)

QUERY = "QueryLinkStations"


class FirstQueryTest(EndToEndTest):

    def test_node_not_running(self):
        # How the node is set up, the arguments, the query attempts made.
        cases = [
            ("stopped", ["/R3", "/T0"], 3),
            ("no node file", ["/R3", "/T0"], 3),
            ("stopped", ["/T0"], 6),  # six attempts by default
            ("no node file", ["/R1"], 1),
        ]
        for node, args, attempts in cases:
            with self.subTest(node=node, args=args):
                self.use_new_node()
                if node == "stopped":
                    self.sim("start")
                    self.sim("define", "A", "--state", "active")
                    self.sim("stop")
                output, status = self.run_tethra(*args)
                expected = HEADER + "".join(
                    NOT_RUNNING + retry(attempts - attempt) for attempt in range(1, attempts))
                self.assertEqual(output, expected + NOT_RUNNING)
                self.assertEqual(status, 1)
                if node == "stopped":
                    # Each attempt ends at its first call.
                    self.assertEqual([entry[1:] for entry in self.node_log()],
                                     [(QUERY, "", "04F0")] * attempts)

    def test_node_without_link_stations_fails_silently(self):
        self.sim("start")
        output, status = self.run_tethra("/R3", "/T0")
        self.assertEqual(output, HEADER + retry(2) + retry(1))
        self.assertEqual(status, 1)
        # The size-asking call and the first-entry call of each attempt.
        self.assertEqual([entry[1:] for entry in self.node_log()], [(QUERY, "", "0000")] * 6)

    def test_failed_call_fails_the_attempt_and_the_next_attempt_succeeds(self):
        # A query of the three stations A, B, C makes four calls; the fault
        # hits one of them.
        calls = [(QUERY, "", "0000"), (QUERY, "", "0000"),
                 (QUERY, name8("A"), "0000"), (QUERY, name8("B"), "0000")]
        # Call number, primary and secondary return code, message.
        cases = [
            (1, 0x1A, 0x10, query_failed(0x1A, 0x10)),           # size-asking call
            (2, 0xABCD, 0xFFFFFFFF, query_failed(0xABCD, 0xFFFFFFFF)),  # first-entry call
            (3, 0x1A, 0x10, query_failed(0x1A, 0x10)),           # follow-up after A
            (4, 0x04F0, 0, NOT_RUNNING),                         # follow-up after B
        ]
        for call, primary, secondary, message in cases:
            with self.subTest(call=call):
                self.use_new_node()
                self.sim("start")
                self.sim("define", "A", "B", "C", "--state", "active")
                self.sim("fail", "--call", call, hex(primary), hex(secondary))
                run = self.start_tethra("/R3", "/T1", "A")
                expected = HEADER + message + retry(2) + state_line("A", "active") + "\n\n"
                run.wait_for(expected)
                run.stop()
                self.assert_output(run, expected)
                failed = calls[:call]
                failed[-1] = failed[-1][:2] + ("%04X" % primary,)
                log = [entry[1:] for entry in self.node_log()]
                self.assertEqual(log[:call + 4], failed + calls)

    def test_a_query_that_fails_after_lists_were_freed_leaves_nothing_held(self):
        # Lists made and freed by the cycle, then the first follow-up call
        # of the third query fails (calls 9 to 12): TETHRA ends through exit,
        # and in the sanitizer build LeakSanitizer then finds nothing that
        # either process still holds.
        self.sim("start")
        self.sim("define", "A", "B", "C", "--state", "active")
        self.sim("fail", "--verb", "query", "--call", "11", "0x1A", "0x10")
        run = self.start_tethra("/T0", "/Q", "A")
        self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1, run.describe())
        run.assert_no_process_left()
        self.assert_output(run, HEADER + state_line("A", "active") + "\n\n"
                           + query_failed(0x1A, 0x10) + QUERY_FAILED_EXIT)
        self.assertNotIn("Sanitizer", run.error_output())
        self.assertEqual(self.node_log()[-1][1:], (QUERY, name8("A"), "001A"))

    def test_retrying_for_ever_until_the_node_runs(self):
        # A negative /R means no limit, and no retry message.
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.sim("stop")
        run = self.start_tethra("/R-2", "/T1")
        run.wait_for(NOT_RUNNING + NOT_RUNNING)
        self.sim("start")
        tail = "Only link defined is A       \n" + state_line("A", "active")
        run.wait_for(tail)
        run.stop()
        output = run.masked_output()
        failures = output.count(NOT_RUNNING)
        self.assertGreaterEqual(failures, 2)
        self.assertEqual(output, HEADER + NOT_RUNNING * failures + tail)


if __name__ == "__main__":
    unittest.main()
