"""Start-up and the command line: the usage exits, which end both processes
before any query is made."""

import unittest

from harness import EndToEndTest, RESTARTER_MARKER
from texts import HEADER, HELP

NEGATIVE_T = "You can not specify a negative number on the /T parameter\n"
NEGATIVE_W = "You can not specify a negative number on the /W parameter\n"
ORDERED_WITH_ALL = ("ERROR: You can not specify the /O option and the * option\n"
                    "  at the same time.\n\n")
ORDERED_TOO_FEW = ("ERROR: When using the /O option, you must provide \n"
                   "  the names of at least two links to keep active.\n\n")


class CommandLineExitTest(EndToEndTest):

    def test_usage_exits(self):
        # Arguments, what follows the start line, the exit status of both
        # processes.
        cases = [
            (["?"], HELP, 1),
            (["/?x"], HELP, 1),
            (["/X"], "/X is not a valid parameter\n\n" + HELP, 1),
            (["-5"], "-5 is not a valid parameter\n\n" + HELP, 1),
            (["/W-1"], NEGATIVE_W, 3),
            (["-t-5", "?"], NEGATIVE_T, 3),
            (["/T-5", "?"], NEGATIVE_T, 3),
            # Arguments after the one that ends the run are never read.
            (["A", "?", "B"], HELP, 1),
            (["?", "/T-5"], HELP, 1),
            (["/T5", "/X", "/W-1"], "/X is not a valid parameter\n\n" + HELP, 1),
            (["/O", "A"], ORDERED_TOO_FEW + HELP, 1),
            (["/O", "*", "A", "B"], ORDERED_WITH_ALL + HELP, 1),
            # The restarter's marker anywhere but exactly as the first
            # argument makes a monitor.
            ([RESTARTER_MARKER + "x"], RESTARTER_MARKER + "x is not a valid parameter\n\n" + HELP, 1),
            ([RESTARTER_MARKER[:-1]], RESTARTER_MARKER[:-1] + " is not a valid parameter\n\n" + HELP, 1),
            (["/T5", RESTARTER_MARKER], RESTARTER_MARKER + " is not a valid parameter\n\n" + HELP, 1),
        ]
        for args, expected, status in cases:
            with self.subTest(args=args):
                output, actual_status = self.run_tethra(*args)
                self.assertEqual(output, HEADER + expected)
                self.assertEqual(actual_status, status)
                if self.restarter_status is not None:
                    self.assertEqual(self.restarter_status, status, "restarter's exit status")

    def test_long_name_is_truncated_and_reading_goes_on(self):
        output, status = self.run_tethra("AbCdEfGhIj", "/X")
        self.assertEqual(output, HEADER
                         + "Link names can only be 8 characters. AbCdEfGhIj has been truncated\n\n"
                         + "/X is not a valid parameter\n\n" + HELP)
        self.assertEqual(status, 1)

    def test_at_most_512_names(self):
        names = ["L%03d" % number for number in range(1, 514)]
        cases = [
            (names[:512] + ["?"], HELP),
            (names, "TETHRA can watch at most 512 links; L513     is one too many\n\n" + HELP),
        ]
        for args, expected in cases:
            with self.subTest(names=len([a for a in args if a != "?"])):
                output, status = self.run_tethra(*args)
                self.assertEqual(output, HEADER + expected)
                self.assertEqual(status, 1)
                if self.restarter_status is not None:
                    self.assertEqual(self.restarter_status, 1, "restarter's exit status")

    def test_program_found_through_path_starts_its_restarter(self):
        # The restarter is this program's own executable, whatever argument 0
        # says; a failed start would print its message before the banner.
        self.require_process_control("looks the program up through PATH")
        output, status = self.run_tethra("?", through_path=True)
        self.assertEqual(output, HEADER + HELP)
        self.assertEqual(status, 1)
        self.assertEqual(self.restarter_status, 1, "restarter's exit status")


class RestarterRoleTest(EndToEndTest):

    def test_marker_without_a_usable_descriptor(self):
        for args in ([RESTARTER_MARKER], [RESTARTER_MARKER, "x3"], [RESTARTER_MARKER, "999"]):
            with self.subTest(args=args):
                run = self.start_tethra(*args)
                self.assertEqual(run.wait_for_end(10), 1)
                run.assert_no_process_left()
                self.assertEqual(run.output,
                                 "TETHRA's restarter was not given a usable descriptor number\n")


if __name__ == "__main__":
    unittest.main()
