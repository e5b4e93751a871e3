"""Ordered mode: one link of a list watched at a time, restarted in two
stages, given up when it does not come back.

With a check interval of 1 second and a restart wait of 1 second, a restart
stage lasts three checks and sends its request at its first check."""

import unittest

from harness import EndToEndTest
from texts import (BUG_0001, HEADER, attempting, lost, name8, reconnected, state_line)

ACTIVE = ["--state", "active"]
DOWN_FOR_GOOD = ["--state", "inactive", "--unreachable"]

# The current link A lost and kept down: both restart stages (requests at
# the first and the fourth check), then the move to B at the seventh.
BOTH_STAGES = (lost("A") + attempting("A") + lost("A") + lost("A")
               + attempting("A"))
GIVE_UP_ON_A = "Giving up on link A       \n" + "Now using link B       \n"


class OrderedModeTest(EndToEndTest):

    def start_watching_a_then_b(self, b_options, b_state):
        """Starts tethra in ordered mode over A (active) and B; returns once
        the first check has found A active."""
        self.use_new_node()
        self.sim("start")
        # B is reported first: a query that meets the deletion of A between
        # its calls then still succeeds (the call after B finds no station).
        self.sim("define", "B", *b_options)
        self.sim("define", "A", *ACTIVE)
        run = self.start_tethra("/O", "/T1", "/W1", "A", "B")
        self.selected = (HEADER + state_line("A", "active") + state_line("B", b_state)
                         + "\n\n")
        run.wait_for(self.selected)
        self.wait_for_queries(3)
        return run

    def wait_for_one_more_check(self):
        self.wait_for_queries(self.queries_started() + 2)

    def starts_of(self, name):
        return [entry for entry in self.node_log()
                if entry[1:3] == ("StartLinkStation", name8(name))]

    def test_link_that_stays_down_is_given_up_for_the_next(self):
        # B's options and state, what follows the move to B.
        cases = [
            (ACTIVE, "active", state_line("B", "active")),
            # A next link that is down gets its first stage, without a
            # loss line.
            (DOWN_FOR_GOOD, "inactive", state_line("B", "inactive") + attempting("B")),
        ]
        for b_options, b_state, after in cases:
            with self.subTest(b_state=b_state):
                run = self.start_watching_a_then_b(b_options, b_state)
                self.sim("set", "A", *DOWN_FOR_GOOD)
                run.wait_for(BOTH_STAGES + GIVE_UP_ON_A + after, timeout=30)
                if b_state == "active":
                    self.wait_for_one_more_check()
                run.stop()
                self.assert_output(run, self.selected + BOTH_STAGES + GIVE_UP_ON_A + after,
                                   whole=b_state == "active")
                self.assertEqual(len(self.starts_of("A")), 2)
                run.assert_no_process_left()

    def test_link_back_during_a_stage(self):
        # What the stage printed before A came back, and the report of its
        # return: none in the first stage, a reconnection in the second.
        cases = [
            ("first", lost("A") + attempting("A"), ""),
            ("second", BOTH_STAGES, reconnected("A")),
        ]
        for stage, before, back in cases:
            with self.subTest(stage=stage):
                run = self.start_watching_a_then_b(ACTIVE, "active")
                self.sim("set", "A", *DOWN_FOR_GOOD)
                run.wait_for(before, timeout=20)
                self.sim("set", "A", "--reachable", "--state", "active")
                if back:
                    run.wait_for(back)
                self.wait_for_one_more_check()
                run.stop()
                self.assert_output(run, self.selected + before + back)

    def test_current_link_deleted_from_the_node(self):
        run = self.start_watching_a_then_b(ACTIVE, "active")
        self.sim("delete", "A")
        run.wait_for(BUG_0001)
        # B is the current link now, found active at the next check; its loss
        # sends TETHRA back to A, which the node no longer defines.
        self.wait_for_one_more_check()
        self.sim("drop", "B")
        change = lost("B") + attempting("A") + BUG_0001
        run.wait_for(change)
        run.stop()
        self.assert_output(run, self.selected + BUG_0001 + change, whole=False)


if __name__ == "__main__":
    unittest.main()
