"""What the end-to-end tests of the Windows service share: the service
TETHRA under Wine's service manager (or Windows'), its registry keys and its
log, and the commands that reach it (`sc`, `net`, `reg`, tethra-service.exe).

The service TETHRA is one per machine (per Wine prefix): the tests that use
it run one after another, each removing it again. Under Wine an automatic
service starts whenever the prefix's server starts: the tests keep that
server up while they run (`wineserver -p30`, which ends by itself half a
minute after the last program of the prefix), so that no start of its own
comes between install and `net start`.
"""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (STEP_TIMEOUT, TIME_STAMP_PATTERN, EndToEndTest, _emulator,
                     mask_time_stamps, windows_path, wine_drive_c, wine_prefix, wine_server)
from texts import TS

# Placeholders in expected log texts: the date and time that begins each of
# the host's own lines, and a process id.
HOST = "<host stamp> "
PID = "<pid>"
HOST_STAMP_PATTERN = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
COMMAND_TIMEOUT = 60
PARAMETERS = r"HKLM\SYSTEM\CurrentControlSet\Services\TETHRA\Parameters"
SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\TETHRA"
EVENT_SOURCE = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\TETHRA"


def log_pattern(expected):
    """A regular expression for a log text with TS, HOST and PID in it."""
    pattern = re.escape(expected)
    for placeholder, regex in ((TS, TIME_STAMP_PATTERN.pattern), (HOST, HOST_STAMP_PATTERN),
                               (PID, r"\d+")):
        pattern = pattern.replace(re.escape(placeholder), regex)
    return re.compile(pattern)


def host_line(text):
    return HOST + "tethra-service: " + text + "\n"


def _processes():
    """Every live process of this machine: pid -> (parent pid, session id,
    command line)."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % name, "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode("latin-1").strip()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z":
            found[int(name)] = (int(fields[1]), int(fields[3]), command)
    return found


def address_layout_is_fixed(pid):
    """Whether the process runs without a random address space layout
    (ADDR_NO_RANDOMIZE in its personality), or has ended."""
    try:
        with open("/proc/%d/personality" % pid) as personality:
            return int(personality.read(), 16) & 0x0040000 != 0
    except OSError:
        return True


def programs_on_drive_c(service_bin, under="tethra-e2e"):
    """Copies tethra-service.exe and tethra.exe beside it, and the node
    library that the build names for the tests, to the folder
    `under`\\programs of the Wine prefix's drive C:; the copy of
    tethra-service.exe."""
    programs = os.path.join(wine_drive_c(), under, "programs")
    shutil.rmtree(programs, ignore_errors=True)
    os.makedirs(programs, mode=0o755)
    for name in (os.path.basename(service_bin), "tethra.exe"):
        shutil.copy2(os.path.join(os.path.dirname(service_bin), name), programs)
    if os.environ.get("TETHRA_NODE_LIBRARY"):
        shutil.copy2(os.environ["TETHRA_NODE_LIBRARY"], programs)
    return os.path.join(programs, os.path.basename(service_bin))


class WindowsServiceCase(EndToEndTest):
    """A test of the service TETHRA, which it leaves removed."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.service_bin = os.environ.get("TETHRA_SERVICE_BIN", "")
        if not cls.service_bin:
            raise unittest.SkipTest("tethra-service.exe is built only for Windows, and this "
                                    "build is not one")
        cls.wine_env = {}
        if _emulator():
            # The prefix that scripts/run-tests makes for the Windows build,
            # unless another is named.
            cls.wine_env = {"WINEPREFIX": wine_prefix(),
                            "WINEDEBUG": os.environ.get("WINEDEBUG", "-all")}
            # The service judges every folder above its programs and its
            # log, as Windows shows them: Wine shows a Linux folder's mode
            # bits, and a temporary folder that anyone may write in (the
            # sticky bit has no Windows likeness) above the build or the
            # test's folder would be refused. The programs run from a
            # folder of the prefix's drive C:, and the tests' folders are
            # made there (folders_root).
            cls.service_bin = programs_on_drive_c(cls.service_bin)
            server = wine_server()
            subprocess.run([server, "-p30"], env=dict(os.environ, **cls.wine_env),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT, check=False)
        # The first program of a prefix starts its service manager, which
        # may take longer than a step of a test may.
        subprocess.run(_emulator() + ["sc", "query", "TETHRA"],
                       env=dict(os.environ, **cls.wine_env), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=COMMAND_TIMEOUT, check=False)

    def folders_root(self):
        if not _emulator():
            return None
        root = os.path.join(wine_drive_c(), "tethra-e2e")
        os.makedirs(root, mode=0o755, exist_ok=True)
        return root

    def use_new_node(self):
        super().use_new_node()
        # The node library the service loads, as it judges it: the copy
        # beside its programs.
        if self.env.get("TETHRA_NODE_LIBRARY") and _emulator():
            self.env["TETHRA_NODE_LIBRARY"] = windows_path(os.path.join(
                os.path.dirname(self.service_bin),
                os.path.basename(os.environ["TETHRA_NODE_LIBRARY"])))

    def use_prefix(self, prefix):
        """Runs the service in the Wine prefix `prefix`, made by the test,
        from there on: its programs and its log on that prefix's drive C:
        (paths of the other prefix's are then seen on Z:)."""
        saved = os.environ.get("WINEPREFIX")

        def restore():
            if saved is None:
                os.environ.pop("WINEPREFIX", None)
            else:
                os.environ["WINEPREFIX"] = saved
        os.environ["WINEPREFIX"] = prefix
        self.addCleanup(restore)
        self.service_bin = programs_on_drive_c(self.service_bin)
        if self.env.get("TETHRA_NODE_LIBRARY"):
            self.env["TETHRA_NODE_LIBRARY"] = windows_path(os.path.join(
                os.path.dirname(self.service_bin),
                os.path.basename(os.environ["TETHRA_NODE_LIBRARY"])))
        self.log_path = os.path.join(tempfile.mkdtemp(prefix="tethra-e2e-", dir=self.folders_root()),
                                     "tethra.log")

    def setUp(self):
        super().setUp()
        self.env.update(self.wine_env)
        self.log_path = os.path.join(self.folder, "tethra.log")
        self.started_at = time.time()
        # Never leave the service behind, whatever failed.
        self.addCleanup(self.remove_service_if_there)

    # Commands.

    def command(self, *args):
        """Runs a Windows command (through the emulator); returns its status
        and what it printed, newlines as on POSIX."""
        done = subprocess.run(_emulator() + list(args), cwd=self.folder, env=self.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT, check=False)
        return done.returncode, done.stdout.decode("latin-1").replace("\r\n", "\n")

    def service(self, *args):
        return self.command(windows_path(self.service_bin), *args)

    def install(self, *args):
        status, output = self.service("install", "--log", windows_path(self.log_path), *args)
        self.assertEqual(status, 0, output)
        self.assertIn("the service TETHRA", output)

    def default_logs(self):
        """The default logs, %ProgramData%\\TETHRA\\tethra.log, in Wine's prefix:
        where the host's %ProgramData% leads depends on the prefix (Wine gives
        services one of their own, C:\\users\\Public in some prefixes, and in
        a new one none at all, so that the name stays as it is, under the
        service's folder, system32)."""
        if "WINEPREFIX" not in self.wine_env:
            self.skipTest("the default log is found only in Wine's prefix")
        drive = os.path.join(self.wine_env["WINEPREFIX"], "drive_c")
        return sorted(glob.glob(os.path.join(drive, "**", "TETHRA", "tethra.log"),
                                recursive=True))

    def set_test_values(self, restart_wait, rotate_bytes):
        for name, value in (("TestRestartWaitSeconds", restart_wait),
                            ("TestLogRotateBytes", rotate_bytes)):
            status, output = self.command("reg", "add", PARAMETERS, "/v", name, "/t", "REG_DWORD",
                                          "/d", str(value), "/f")
            self.assertEqual(status, 0, output)

    def registry_values(self, key):
        """The values of a registry key as `reg query` shows them; None when
        the key is not there."""
        status, output = self.command("reg", "query", key)
        if status != 0:
            return None
        return dict(re.findall(r"^\s+(\w+)\s+REG_\w+\s*(.*)$", output, re.M))

    def query(self):
        """What `sc query TETHRA` shows: its state, exit code and service
        exit code; None when the service is not there."""
        status, output = self.command("sc", "query", "TETHRA")
        if status != 0:
            return None
        fields = dict(re.findall(r"^\s*(STATE|WIN32_EXIT_CODE|SERVICE_EXIT_CODE)\s*:\s*(\d+)",
                                 output, re.M))
        self.assertEqual(len(fields), 3, output)
        return int(fields["STATE"]), int(fields["WIN32_EXIT_CODE"]), int(
            fields["SERVICE_EXIT_CODE"])

    def wait_until_stopped(self, timeout=STEP_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            shown = self.query()
            if shown is not None and shown[0] == 1:  # SERVICE_STOPPED
                return shown
            if time.monotonic() > deadline:
                self.fail("the service did not stop within %.0f s: %r%s" % (
                    timeout, shown, self.describe_log()))
            time.sleep(0.2)

    def remove_service_if_there(self):
        if self.query() is not None:
            self.service("uninstall")

    # The log.

    def read_log(self, name=None):
        """A log file with newlines as on POSIX; empty when missing."""
        try:
            with open(name or self.log_path, "rb") as log:
                return log.read().decode("latin-1").replace("\r\n", "\n")
        except FileNotFoundError:
            return ""

    def describe_log(self):
        return "\n--- the service's log:\n" + self.read_log()

    def wait_for_log(self, expected, after=0, timeout=STEP_TIMEOUT):
        """Waits until the log from `after` on holds `expected` (with TS,
        HOST and PID); returns where the match ends."""
        pattern = log_pattern(expected)
        deadline = time.monotonic() + timeout
        while True:
            match = pattern.search(self.read_log(), after)
            if match:
                return match.end()
            if time.monotonic() > deadline:
                self.fail("the log did not show %r within %.0f s%s" % (
                    expected, timeout, self.describe_log()))
            time.sleep(0.2)

    def masked(self, text):
        """The text with TS in place of TETHRA's time stamps, HOST in place
        of the host's, PID in place of process ids."""
        text = mask_time_stamps(text, self.started_at, time.time())
        text = re.sub(r"^" + HOST_STAMP_PATTERN, HOST, text, flags=re.M)
        return re.sub(r"\(process \d+\)", "(process %s)" % PID, text)

    # Processes.

    def tethra_processes(self, arguments):
        """The live processes of the tethra.exe that runs with exactly these
        arguments (no other test runs it with them): the monitor, and the
        restarter in its session. Empty where /proc cannot tell."""
        if not os.path.isdir("/proc/self"):
            return {}
        processes = _processes()
        monitor = windows_path(os.path.join(os.path.dirname(self.service_bin),
                                            "tethra.exe")) + " " + arguments
        sessions = {session for _, session, command in processes.values()
                    if command == monitor}
        return {pid: command for pid, (_, session, command) in processes.items()
                if session in sessions}

    def assert_gone(self, processes):
        """Asserts that none of these processes is alive any more."""
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            alive = _processes()
            left = {pid: command for pid, command in processes.items()
                    if pid in alive and alive[pid][2] == command}
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(left, {}, "processes of TETHRA left after the service stopped")

