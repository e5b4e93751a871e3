"""The monitoring cycle in normal mode: losses, restarts through the
restarter, reconnections, and the ways in which TETHRA ends."""

import os
import time
import unittest

from harness import EndToEndTest, RESTARTER_MARKER, STEP_TIMEOUT
from texts import (ALL_LINKS, HEADER, NOT_RUNNING, QUERY_FAILED_EXIT, RESTARTER_ENDED,
                   attempting, lost, name8, query_failed, reconnected, state_line)

WATCHING_A = HEADER + state_line("A", "active") + "\n\n"


class MonitorCycleTest(EndToEndTest):

    def start_watching_a(self, *options):
        """Starts tethra on a node with the one active link A, watching A
        with a check interval of one second; returns once A is selected."""
        self.use_new_node()
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        run = self.start_tethra("/T1", *options, "A")
        run.wait_for(WATCHING_A)
        return run

    def starts(self):
        """The node's log lines of StartLinkStation calls."""
        return [entry for entry in self.node_log() if entry[1] == "StartLinkStation"]

    def test_dropped_link_is_restarted_after_the_restart_wait(self):
        run = self.start_watching_a("/W3")
        dropped_at = int(time.time())
        self.sim("drop", "A")
        change = lost("A") + attempting("A") + reconnected("A")
        run.wait_for(change, timeout=20)
        run.stop()
        self.assert_output(run, WATCHING_A + change)
        starts = self.starts()
        self.assertEqual([entry[1:] for entry in starts],
                         [("StartLinkStation", name8("A"), "0000")])
        # The request was made after the drop; the start waits out the
        # restart wait after it.
        self.assertGreaterEqual(starts[0][0], dropped_at + 3)
        run.assert_no_process_left()

    def test_link_that_stays_down_is_lost_once_and_restarted_again(self):
        run = self.start_watching_a("/W1")
        self.sim("set", "A", "--unreachable", "--state", "inactive")
        expected = WATCHING_A + lost("A") + attempting("A") * 3
        run.wait_for(lost("A") + attempting("A") * 3, timeout=20)
        run.stop()
        output = run.masked_output()
        self.assertEqual(output[:len(expected)], expected)
        rest = output[len(expected):]
        self.assertEqual(rest, attempting("A") * rest.count(attempting("A")))
        starts = [entry[1:] for entry in self.starts()]
        self.assertGreaterEqual(len(starts), 2)
        self.assertEqual(set(starts), {("StartLinkStation", name8("A"), "0000")})

    def test_links_lost_at_one_check_are_reported_in_list_order(self):
        # The node lists its stations in reverse, so B comes before A.
        self.sim("start")
        self.sim("define", "A", "B", "--state", "active", "--drop-after", "3", "--unreachable")
        run = self.start_tethra("/T1", "/W1", "A", "B")
        expected = (HEADER + state_line("A", "active") + state_line("B", "active") + "\n\n"
                    + lost("B") + attempting("B") + lost("A") + attempting("A"))
        run.wait_for(expected, timeout=20)
        run.stop()
        self.assert_output(run, expected, whole=False)

    def test_link_named_beside_all_links_is_watched_twice(self):
        # The named entry starts as inactive, so its first check finds the
        # link back; the entry of the defined link has nothing to report.
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        run = self.start_tethra("/T1", "A", "*")
        expected = HEADER + ALL_LINKS + state_line("A", "active") + reconnected("A")
        run.wait_for(expected)
        self.wait_for_queries(3)
        run.stop()
        self.assert_output(run, expected)

    def test_failed_query_in_the_cycle_ends_tethra(self):
        # What happens to the node, what the query prints.
        cases = [
            (["stop"], NOT_RUNNING),
            (["delete", "A"], ""),  # no link stations left
            (["fail", "0x1A", "0x10"], query_failed(0x1A, 0x10)),
        ]
        for action, message in cases:
            with self.subTest(action=action):
                run = self.start_watching_a()
                self.sim(*action)
                self.assertEqual(run.wait_for_end(15), 1)
                run.assert_no_process_left()
                self.assert_output(run, WATCHING_A + message + QUERY_FAILED_EXIT)

    def test_no_process_left_when_the_monitor_is_ended_from_outside(self):
        self.require_process_control("ends the monitor with a signal")
        for signal_name, restart_waiting in [("SIGTERM", False), ("SIGKILL", False),
                                             ("SIGKILL", True)]:
            with self.subTest(signal=signal_name, restart_waiting=restart_waiting):
                run = self.start_watching_a("/W1")
                if restart_waiting:
                    self.sim("set", "A", "--unreachable", "--state", "inactive")
                    run.wait_for(lost("A") + attempting("A"))
                run.send_signal_to_monitor(signal_name)
                run.assert_no_process_left()

    def test_monitor_ends_at_its_next_request_once_the_restarter_has_gone(self):
        self.require_process_control("kills the restarter")
        run = self.start_watching_a("/W1")
        # The restarter is this program, with the marker and the number of
        # the channel's read end.
        argv0, marker, read_end = run.restarter_command_line()
        self.assertEqual((argv0, marker), (run.argv0, RESTARTER_MARKER))
        self.assertRegex(read_end, r"^(0|[1-9][0-9]*)$")
        self.sim("set", "A", "--unreachable", "--state", "inactive")
        run.wait_for(lost("A") + attempting("A"))
        run.kill_restarter()
        # The next request is due two checks later.
        self.assertEqual(run.wait_for_end(15), 1)
        self.assert_output(run, WATCHING_A + lost("A") + attempting("A") + RESTARTER_ENDED)
        run.assert_no_process_left()

    def test_a_restarter_that_ends_is_not_left_a_zombie(self):
        self.require_process_control("kills the restarter")
        run = self.start_watching_a("/W1")
        pid = run.restarter_pid()
        run.kill_restarter()
        # No request is due, so the monitor does not ask after its restarter;
        # still nothing of it may stay behind in the process table.
        deadline = time.monotonic() + STEP_TIMEOUT
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists("/proc/%d" % pid),
                         "the ended restarter is still in the process table")
        self.assertIsNone(run.process.poll(), "the monitor goes on while no request is due")
        run.stop()


if __name__ == "__main__":
    unittest.main()
