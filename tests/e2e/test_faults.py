"""Faults and bad input: the node failing in the middle of a query, TETHRA
ended from outside at different moments, its restarter killed, a damaged
node file, and the control tool changing the node while TETHRA queries it.
TETHRA keeps working or ends with its message; it never crashes or hangs, and
no process of it is left behind."""

import os
import random
import re
import threading
import unittest

from harness import STEP_TIMEOUT, EndToEndTest
from texts import (HEADER, NOT_RUNNING, QUERY_FAILED_EXIT, RESTARTER_ENDED, attempting,
                   lost, name8, query_failed, state_line)

QUERY = "QueryLinkStations"
START = "StartLinkStation"
# What the simulated node answers when it cannot read its node file.
UNREADABLE = query_failed(0x0FFF, 0x00000001)

WATCHING_A = HEADER + state_line("A", "active") + "\n\n"


class QueryFaultTest(EndToEndTest):

    def test_node_stopped_at_each_call_of_a_query_in_the_cycle(self):
        # Three stations make four calls a query. The first query (calls 1
        # to 4) selects; the fault hits call N of the cycle's first query,
        # which then makes no further call.
        for call in range(1, 5):
            with self.subTest(call=call):
                self.use_new_node()
                self.sim("start")
                self.sim("define", "A", "B", "C", "--state", "active")
                self.sim("fail", "--call", 4 + call, "0x04F0")
                run = self.start_tethra("/R1", "/T1", "A")
                self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1)
                run.assert_no_process_left()
                self.assert_output(run, WATCHING_A + NOT_RUNNING + QUERY_FAILED_EXIT)
                names = ["", "", name8("A"), name8("B")]
                calls = [(QUERY, name, "0000") for name in names]
                calls += [(QUERY, name, "0000") for name in names[:call - 1]]
                calls.append((QUERY, names[call - 1], "04F0"))
                self.assertEqual([entry[1:] for entry in self.node_log()], calls)

    def test_node_stopped_while_queried_back_to_back(self):
        # With /T0 the stop meets the monitor at any call of a query, or
        # between two; the end is the same.
        for mode in (["A"], ["/O", "A", "B"]):
            with self.subTest(mode=mode):
                self.use_new_node()
                self.sim("start")
                self.sim("define", "A", "B", "--state", "active")
                run = self.start_tethra("/T0", *mode)
                selected = HEADER + "".join(
                    state_line(name, "active") for name in mode if name != "/O") + "\n\n"
                run.wait_for(selected)
                self.wait_for_queries(5)
                self.sim("stop")
                self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1)
                run.assert_no_process_left()
                self.assert_output(run, selected + NOT_RUNNING + QUERY_FAILED_EXIT)


class EndedFromOutsideTest(EndToEndTest):
    """The monitor killed (SIGKILL), ended (SIGTERM) or interrupted with
    Ctrl+C (SIGINT to every process of TETHRA) at different moments."""

    def reach(self, moment):
        """Starts tethra and brings it to `moment`; returns the run."""
        self.use_new_node()
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        if moment == "retrying the first query":
            self.sim("stop")
            run = self.start_tethra("/R0", "/T1", "A")
            run.wait_for(HEADER + NOT_RUNNING)
        elif moment == "between two checks":
            run = self.start_tethra("/T1", "A")
            run.wait_for(WATCHING_A)
        elif moment == "checking back to back":
            run = self.start_tethra("/T0", "A")
            run.wait_for(WATCHING_A)
            self.wait_for_queries(5)
        elif moment == "restart waiting":
            # The request is on the channel before its line is printed; the
            # restarter holds it for the restart wait.
            run = self.start_tethra("/T1", "/W2", "A")
            run.wait_for(WATCHING_A)
            self.sim("drop", "A")
            run.wait_for(lost("A") + attempting("A"))
        else:
            raise AssertionError(moment)
        return run

    def test_no_process_left_and_the_node_still_usable(self):
        self.require_process_control("ends TETHRA with signals")
        moments = ["retrying the first query", "between two checks", "checking back to back",
                   "restart waiting"]
        for signal_name in ("SIGKILL", "SIGTERM", "SIGINT"):
            for moment in moments:
                with self.subTest(signal=signal_name, moment=moment):
                    run = self.reach(moment)
                    if signal_name == "SIGINT":
                        run.send_signal_to_group(signal_name)
                    else:
                        run.send_signal_to_monitor(signal_name)
                    run.assert_no_process_left()
                    # No lock is left held and the node file is whole.
                    self.assertIn("A", self.sim("show"))
                    starts = [entry[1:] for entry in self.node_log() if entry[1] == START]
                    if moment == "restart waiting" and signal_name != "SIGINT":
                        # The restarter carries out the request it holds
                        # before it ends: nothing asked for is lost.
                        self.assertEqual(starts, [(START, name8("A"), "0000")])
                    elif moment != "restart waiting":
                        self.assertEqual(starts, [])


class RestarterKilledTest(EndToEndTest):
    """The restarter killed: the monitor ends with its message and status 1
    at its next restart request, and never hangs."""

    def test_monitor_ends_at_its_next_request(self):
        self.require_process_control("kills the restarter")
        # Arguments, the lines of the selection, what the next check prints
        # before the request that finds the restarter gone.
        cases = [
            (["/T1", "/W1", "A"], state_line("A", "active") + "\n\n", lost("A")),
            (["/O", "/T1", "/W1", "A", "B"],
             state_line("A", "active") + state_line("B", "active") + "\n\n", lost("A")),
            (["/T1", "/W1", "*"], "TETHRA is keeping up all defined links.\n"
             + state_line("B", "active") + state_line("A", "active"), lost("A")),
        ]
        for args, selected, before in cases:
            with self.subTest(args=args):
                self.use_new_node()
                self.sim("start")
                self.sim("define", "A", "B", "--state", "active")
                run = self.start_tethra(*args)
                run.wait_for(HEADER + selected)
                # Nothing is asked of the restarter while every link is up.
                run.kill_restarter()
                # Once the third query has begun, the first check has found
                # A up (in ordered mode too, where a link found down at the
                # first check is restarted without a loss line).
                self.wait_for_queries(3)
                self.sim("set", "A", "--state", "inactive", "--unreachable")
                self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1)
                run.assert_no_process_left()
                self.assert_output(run, HEADER + selected + before + RESTARTER_ENDED)
                self.assertNotIn(START, [entry[1] for entry in self.node_log()])


class DamagedNodeFileTest(EndToEndTest):
    """A node file that is cut short, filled with garbage, empty, or a folder:
    the control tool refuses it with one line and changes nothing; TETHRA's
    query fails with the node's codes, and TETHRA ends cleanly."""

    def damage(self, how):
        """Puts a damaged node file in place, in one step; returns its
        bytes, or None for a folder."""
        if how == "folder":
            os.remove(self.node_file)
            os.mkdir(self.node_file)
            return None
        with open(self.node_file, "rb") as node:
            whole = node.read()
        if how == "cut short":
            damaged = whole[:len(whole) // 2]
        elif how == "garbage":
            damaged = random.Random(6).randbytes(len(whole))
        else:
            damaged = b""
        replacement = self.node_file + ".damaged"
        with open(replacement, "wb") as node:
            node.write(damaged)
        os.replace(replacement, self.node_file)
        return damaged

    def assert_unchanged(self, damaged):
        if damaged is None:
            self.assertTrue(os.path.isdir(self.node_file))
            return
        with open(self.node_file, "rb") as node:
            self.assertEqual(node.read(), damaged)

    def test_control_tool_refuses_with_one_line(self):
        for how in ("cut short", "garbage", "empty", "folder"):
            self.use_new_node()
            self.sim("start")
            self.sim("define", "A", "B", "--state", "active")
            damaged = self.damage(how)
            for command in (["show"], ["start"], ["define", "X"], ["drop", "A"]):
                with self.subTest(how=how, command=command):
                    error = self.sim_fails(*command).replace("\r\n", "\n")
                    self.assertRegex(error, r"\Avantrel-sim: [^\n]+\n\Z")
                    self.assert_unchanged(damaged)

    def test_first_query_fails_with_the_nodes_codes(self):
        for how in ("cut short", "garbage", "empty", "folder"):
            with self.subTest(how=how):
                self.use_new_node()
                self.sim("start")
                self.sim("define", "A", "--state", "active")
                damaged = self.damage(how)
                output, status = self.run_tethra("/R1", "A")
                self.assertEqual(output, HEADER + UNREADABLE)
                self.assertEqual(status, 1)
                self.assert_unchanged(damaged)

    def test_query_in_the_cycle_fails_with_the_nodes_codes(self):
        for how in ("garbage", "folder"):
            with self.subTest(how=how):
                self.use_new_node()
                self.sim("start")
                self.sim("define", "A", "--state", "active")
                # The monitor sleeps two seconds after the query that it
                # printed: the node file is damaged between two queries.
                run = self.start_tethra("/T2", "A")
                run.wait_for(WATCHING_A)
                self.damage(how)
                self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1)
                run.assert_no_process_left()
                self.assert_output(run, WATCHING_A + UNREADABLE + QUERY_FAILED_EXIT)


class ConcurrentChangesTest(EndToEndTest):

    def test_four_control_tools_at_once_lose_no_change(self):
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        run = self.start_tethra("/T0", "A")
        run.wait_for(WATCHING_A)
        per_tool = 5
        failures = []

        def change(tool):
            # Each tool defines stations of its own and then changes each of
            # them, one command after another.
            try:
                names = ["T%dS%d" % (tool, number) for number in range(per_tool)]
                for name in names:
                    self.sim("define", name, "--state", "inactive", "--unreachable")
                for number, name in enumerate(names):
                    self.sim("set", name, "--state", str(100 + 10 * tool + number),
                             "--preferred-flag", str(number))
            except BaseException as error:  # reported by the main thread
                failures.append("tool %d: %s" % (tool, error))

        tools = [threading.Thread(target=change, args=(tool,)) for tool in range(4)]
        for tool in tools:
            tool.start()
        for tool in tools:
            tool.join(STEP_TIMEOUT * per_tool * 2)
        self.assertEqual(failures, [])
        self.assertFalse(any(tool.is_alive() for tool in tools), "a control tool hangs")

        # Every change is there.
        shown = {}
        for line in self.sim("show").splitlines():
            match = re.match(r'"(\S+) *" +(\S+) +(\d+) ', line)
            if match:
                shown[match.group(1)] = (match.group(2), int(match.group(3)))
        expected = {"A": ("active", 0)}
        for tool in range(4):
            for number in range(per_tool):
                expected["T%dS%d" % (tool, number)] = (str(100 + 10 * tool + number), number)
        self.assertEqual(shown, expected)

        # TETHRA queried all along without a failure, and goes on. (The log
        # keeps its last lines only; counting starts afresh.)
        self.sim("log", "--clear")
        self.wait_for_queries(2)
        self.assertIsNone(run.process.poll(), "TETHRA ended" + run.describe())
        run.stop()
        self.assert_output(run, WATCHING_A)


if __name__ == "__main__":
    unittest.main()
