"""The installed programs: an installed tree holds the programs, the
simulated node's library, the manual pages, the README, the licence (as
Debian's copyright file) and the service examples, and the programs run from there through PATH, with nothing else on
it and no node library named.

The tree is TETHRA_PREFIX when that is set (where a package was unpacked, or
/usr once the Debian package is installed). Otherwise TETHRA_INSTALL_FROM
names a build folder, which `cmake --install` (the cmake that TETHRA_CMAKE
names) puts in a temporary prefix first. The end-to-end harness comes from
tests/e2e, on PYTHONPATH.
"""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest
from unittest import mock

from harness import EndToEndTest
from texts import HEADER, HELP

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# What stands for the programs, and for the simulated node's library, among
# the sources below.
PROGRAM = None
LIBRARY = ""

# Installed path, relative to the prefix, and the source file it copies.
INSTALLED = {
    "bin/tethra": PROGRAM,
    "bin/vantrel-sim": PROGRAM,
    "lib/tethra/libvantrel-node.so": LIBRARY,
    "share/man/man1/tethra.1": "packaging/tethra.1",
    "share/man/man1/vantrel-sim.1": "packaging/vantrel-sim.1",
    "share/doc/tethra/README.md": "README.md",
    "share/doc/tethra/copyright": "packaging/copyright",
    "share/doc/tethra/examples/tethra.service": "packaging/tethra.service",
    "share/doc/tethra/examples/tethra.env": "packaging/tethra.env",
    "share/doc/tethra/examples/tethra-rules.yml": "packaging/prometheus/tethra-rules.yml",
}

prefix = None
installed_here = False


def setUpModule():
    global prefix, installed_here
    prefix = os.environ.get("TETHRA_PREFIX")
    if prefix:
        return
    build = os.environ.get("TETHRA_INSTALL_FROM")
    if not build:
        raise RuntimeError("TETHRA_PREFIX or TETHRA_INSTALL_FROM must be set")
    prefix = tempfile.mkdtemp(prefix="tethra-install-")
    unittest.addModuleCleanup(shutil.rmtree, prefix, ignore_errors=True)
    done = subprocess.run(
        [os.environ.get("TETHRA_CMAKE", "cmake"), "--install", build, "--prefix", prefix],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        timeout=120, check=False)
    if done.returncode != 0:
        raise RuntimeError("cmake --install failed:\n" + done.stdout.decode("latin-1"))
    installed_here = True


class InstalledFilesTest(unittest.TestCase):

    def test_files_in_place(self):
        for path, source in INSTALLED.items():
            with self.subTest(path=path):
                full = os.path.join(prefix, path)
                self.assertTrue(os.path.isfile(full), full + " is missing")
                mode = stat.S_IMODE(os.stat(full).st_mode)
                if source is PROGRAM:
                    self.assertEqual(mode & 0o555, 0o555, "%s has mode %o" % (full, mode))
                elif source == LIBRARY:
                    # Loaded, never run: readable by all, executable by none.
                    self.assertEqual(mode & 0o555, 0o444, "%s has mode %o" % (full, mode))
                else:
                    self.assertEqual(mode & 0o444, 0o444, "%s has mode %o" % (full, mode))
                    with open(full, "rb") as copy, open(os.path.join(SOURCE, source), "rb") as ours:
                        self.assertEqual(copy.read(), ours.read(), full + " differs from " + source)

    def test_nothing_else_installed(self):
        if not installed_here:
            self.skipTest("the tree was not installed by this test")
        found = set()
        for folder, _, files in os.walk(prefix):
            for name in files:
                found.add(os.path.relpath(os.path.join(folder, name), prefix).replace(os.sep, "/"))
        self.assertEqual(found, set(INSTALLED))


class InstalledProgramsTest(EndToEndTest):
    """The installed programs, found through a PATH that holds nothing but the
    installed bin folder."""

    @classmethod
    def setUpClass(cls):
        # The harness runs these names; the PATH of setUp finds them.
        names = mock.patch.dict(os.environ, TETHRA_BIN="tethra", VANTREL_SIM_BIN="vantrel-sim")
        names.start()
        cls.addClassCleanup(names.stop)

    def setUp(self):
        super().setUp()
        self.env["PATH"] = os.path.join(prefix, "bin")
        # The simulated node's library is found beside the installed
        # programs with nothing set.
        self.env.pop("TETHRA_NODE_LIBRARY", None)

    def test_tethra_starts_its_restarter_and_both_end(self):
        # A restarter that could not be started would print its message
        # before the banner; the restarter's exit status shows that it ran.
        output, status = self.run_tethra("?")
        self.assertEqual(output, HEADER + HELP)
        self.assertEqual(status, 1)
        if self.restarter_status is not None:
            self.assertEqual(self.restarter_status, 1, "restarter's exit status")

    def test_restarter_brings_a_lost_link_back(self):
        run = self.bring_a_lost_link_back()
        run.stop()
        run.assert_no_process_left()

    def test_vantrel_sim_prints_its_usage(self):
        for command in ("help", "--help"):
            with self.subTest(command=command):
                self.assertTrue(self.sim(command).startswith("usage: vantrel-sim COMMAND [ARGS]\n"))


if __name__ == "__main__":
    unittest.main()
