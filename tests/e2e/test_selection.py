"""The choice of the watched links after the first query: the preferred or
only link, a list of names, all links, and the command lines from which no
choice can be made."""

import unittest

from harness import EndToEndTest
from texts import (ALL_LINKS, HEADER, HELP, NO_DEFAULT_LINK_ERROR, NO_MATCH_ERROR,
                   ORDERED_TOO_FEW_FOUND_ERROR, not_defined, state_line)

ACTIVE = ["--state", "active"]
# A station stays pending activation only while its activation delay lasts.
PENDING = ["--state", "pending-activation", "--activation-delay", "3600"]


class SelectionTest(EndToEndTest):

    def define(self, stations):
        """Starts the node and defines the stations, in this report order;
        each is (name, options of `vantrel-sim define`)."""
        self.use_new_node()
        self.sim("start")
        for name, options in stations:
            self.sim("define", name, *options)

    def test_selections(self):
        # The links in the node's report order, the arguments, what the
        # selection prints. No watched link is inactive, so the checks that
        # follow print nothing.
        cases = [
            ("preferred link",
             [("A", ACTIVE), ("B", ACTIVE + ["--preferred"]), ("C", ACTIVE)], [],
             "Preferred network node link is B       \n" + state_line("B", "active")),
            ("of two preferred links, the one reported last",
             [("A", ACTIVE + ["--preferred"]), ("B", PENDING + ["--preferred"])],
             [],
             "Preferred network node link is B       \n" + state_line("B", "pending activation")),
            ("a preferred flag other than 1 does not count",
             [("B", ACTIVE + ["--preferred"]), ("A", ACTIVE + ["--preferred-flag", "2"])], [],
             "Preferred network node link is B       \n" + state_line("B", "active")),
            ("only link",
             [("A", ["--state", "pending-deactivation"])], [],
             "Only link defined is A       \n" + state_line("A", "pending deactivation")),
            ("named links in the order given",
             [("B", PENDING), ("A", ACTIVE)], ["A", "X", "B"],
             state_line("A", "active") + not_defined("X") + state_line("B", "pending activation")
             + "\n\n"),
            ("names upper-cased, and a prefix of a name is another name",
             [("ABC", ACTIVE)], ["abc", "AB"],
             state_line("ABC", "active") + not_defined("AB") + "\n\n"),
            ("a long name is truncated",
             [("LONGNAME", ACTIVE)], ["longname10"],
             "Link names can only be 8 characters. longname10 has been truncated\n\n"
             + state_line("LONGNAME", "active") + "\n\n"),
            ("all links in list order, names given beside them get no line",
             [("A", ACTIVE), ("B", PENDING), ("C", ACTIVE)],
             ["Q", "*", "r"],
             ALL_LINKS + state_line("C", "active") + state_line("B", "pending activation")
             + state_line("A", "active")),
            ("ordered mode with one defined link named twice",
             [("A", ACTIVE), ("B", ACTIVE)], ["/O", "A", "a"],
             state_line("A", "active") * 2 + "\n\n"),
        ]
        for title, stations, args, expected in cases:
            with self.subTest(title):
                self.define(stations)
                run = self.start_tethra("/T1", *args)
                run.wait_for(HEADER + expected)
                run.stop()
                self.assert_output(run, HEADER + expected)
                run.assert_no_process_left()

    def test_no_selection_can_be_made(self):
        cases = [
            ("none of the names is defined",
             [("A", ACTIVE)], ["X", "Y"],
             not_defined("X") + not_defined("Y") + "\n\n" + NO_MATCH_ERROR),
            ("none of the names is defined, in ordered mode",
             [("A", ACTIVE)], ["/O", "X", "Y"],
             not_defined("X") + not_defined("Y") + "\n\n" + NO_MATCH_ERROR),
            ("one of three names is defined, in ordered mode",
             [("A", ACTIVE), ("B", ACTIVE)], ["/O", "X", "A", "Y"],
             not_defined("X") + state_line("A", "active") + not_defined("Y") + "\n\n"
             + ORDERED_TOO_FEW_FOUND_ERROR),
            ("two links, none preferred",
             [("A", ACTIVE), ("B", ACTIVE)], [],
             NO_DEFAULT_LINK_ERROR),
            ("two links, one with a preferred flag other than 1",
             [("A", ACTIVE), ("B", ACTIVE + ["--preferred-flag", "0x81"])], [],
             NO_DEFAULT_LINK_ERROR),
        ]
        for title, stations, args, expected in cases:
            with self.subTest(title):
                self.define(stations)
                output, status = self.run_tethra("/T1", *args)
                self.assertEqual(output, HEADER + expected + HELP)
                self.assertEqual(status, 1)


if __name__ == "__main__":
    unittest.main()
