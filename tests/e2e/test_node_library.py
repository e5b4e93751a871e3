"""The node library, loaded at run time: the one that TETHRA_NODE_LIBRARY
names, else the platform's default (WINVTL32.dll on Windows, the simulated
node's library beside the program on POSIX); a library that cannot be used is
one line and status 1, with nothing left behind, and help and usage errors
need no library at all."""

import os
import re
import shutil
import unittest

from harness import EndToEndTest, native_posix, windows_path
from texts import HEADER, HELP

# A library that every machine of the platform has, without WinVTL.
LIBRARY_WITHOUT_ENTRY = "libc.so.6" if native_posix() else "kernel32.dll"


def load_failure(library):
    return re.escape("TETHRA could not load the node library %s: " % library) + r"[^\n]+\n"


def entry_missing(library):
    return (re.escape("TETHRA could not find the entry point WinVTL in the node library %s: "
                      % library) + r"[^\n]+\n")


class NodeLibraryTest(EndToEndTest):

    def simulated_node_library(self):
        """The simulated node's library of this build, as a path of this
        machine."""
        named = os.environ.get("TETHRA_NODE_LIBRARY")
        if named:
            return named
        return os.path.join(os.path.dirname(os.environ["TETHRA_BIN"]), "libvantrel-node.so")

    def assert_ends_with_line(self, line_pattern):
        self.sim("start")
        self.sim("define", "LINKA", "--state", "active", "--preferred")
        output, status = self.run_tethra("/T1", "LINKA")
        self.assertTrue(output.startswith(HEADER), output)
        self.assertRegex(output[len(HEADER):], "^" + line_pattern + "$")
        self.assertEqual(status, 1)
        if self.restarter_status is not None:
            self.assertEqual(self.restarter_status, 1, "restarter's exit status")
        # Neither process called the node.
        self.assertEqual(self.node_log(), [])

    def test_a_library_that_cannot_be_used_ends_tethra(self):
        missing = windows_path(os.path.join(self.folder, "no-such-node-library"))
        cases = [
            (missing, load_failure(missing)),
            (LIBRARY_WITHOUT_ENTRY, entry_missing(LIBRARY_WITHOUT_ENTRY)),
        ]
        # WinVTL there, but a symbol it needs is defined nowhere: refused at
        # load, not at the first verb.
        unresolved = os.environ.get("TETHRA_TEST_UNRESOLVED_LIBRARY")
        if unresolved:
            cases.append((unresolved, load_failure(unresolved)))
        for library, line in cases:
            with self.subTest(library=library):
                self.use_new_node()
                self.env["TETHRA_NODE_LIBRARY"] = library
                self.assert_ends_with_line(line)

    def unset_node_library(self, empty):
        """Leaves TETHRA_NODE_LIBRARY out of the environment, or set but
        empty, which must count the same."""
        self.env.pop("TETHRA_NODE_LIBRARY", None)
        if empty:
            self.env["TETHRA_NODE_LIBRARY"] = ""

    def test_windows_default_is_the_node_softwares_library(self):
        if native_posix():
            self.skipTest("a POSIX tethra's default is the simulated node's library beside it")
        # No WINVTL32.dll on this machine: the line names it. Set but empty
        # is the same as not set.
        for empty in (False, True):
            with self.subTest(empty=empty):
                self.use_new_node()
                self.unset_node_library(empty)
                self.assert_ends_with_line(load_failure("WINVTL32.dll"))

    def test_posix_default_is_the_simulated_node_beside_the_program(self):
        if not native_posix():
            self.skipTest("a Windows tethra loads WINVTL32.dll unless told otherwise")
        # Set but empty is the same as not set.
        for empty in (False, True):
            with self.subTest(empty=empty):
                self.use_new_node()
                self.unset_node_library(empty)
                self.sim("start")
                self.sim("define", "LINKA", "--state", "active", "--preferred")
                run = self.start_tethra("/T1", "/Q")
                run.wait_for("Preferred network node link is LINKA   \nLink LINKA    is active\n")
                run.stop()
                run.assert_no_process_left()

    def test_help_and_usage_errors_need_no_node_library(self):
        self.env["TETHRA_NODE_LIBRARY"] = windows_path(os.path.join(self.folder, "none"))
        if not native_posix():
            # Nor the default one.
            self.env.pop("TETHRA_NODE_LIBRARY")
        for args, expected in ((["?"], HELP), (["/X"], "/X is not a valid parameter\n\n" + HELP)):
            with self.subTest(args=args):
                output, status = self.run_tethra(*args)
                self.assertEqual(output, HEADER + expected)
                self.assertEqual(status, 1)

    def test_named_library_serves_both_processes(self):
        # A copy of the simulated node's library under a name of its own, with
        # a blank in it: the monitor queries through it and the restarter
        # starts the lost link through it.
        copy = os.path.join(self.folder, "node library" + os.path.splitext(
            self.simulated_node_library())[1])
        shutil.copyfile(self.simulated_node_library(), copy)
        self.env["TETHRA_NODE_LIBRARY"] = windows_path(copy)
        run = self.bring_a_lost_link_back()
        run.stop()
        run.assert_no_process_left()


if __name__ == "__main__":
    unittest.main()
