"""Runs the built tethra and vantrel-sim for the end-to-end tests.

The programs come from the environment: TETHRA_BIN, VANTREL_SIM_BIN, and
TETHRA_EMULATOR, a command line put in front of both (wine for the Windows
build; empty for native programs). Every test gets its own folder and its own
node file, named by VANTREL_SIM_NODE in the environment of every process that
it starts.

Everything that depends on the operating system (signals, process sessions,
exit statuses of processes that are not our children) lives here; a test that
needs it asks with require_process_control() and is skipped where it cannot
apply.

A started tethra runs in a session of its own, with its restarter, which
inherits tethra's standard output. Once the monitor has ended, standard output
reaching its end means that the restarter has ended too.
"""

import ctypes
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import texts

RESTARTER_MARKER = "/%^&"

# How long a quick step may take: a command of the control tool, the end of
# the restarter once the monitor has gone.
STEP_TIMEOUT = 10.0

_DAY_NAMES = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")  # tm_wday order
_MONTH_NAMES = ("Jan", "Feb", "Mar", "Apr", "May", "Jun",
                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
TIME_STAMP_PATTERN = re.compile(
    r"(%s) (%s) (\d\d) (\d\d):(\d\d):(\d\d) (\d{4})\n"
    % ("|".join(_DAY_NAMES), "|".join(_MONTH_NAMES)))

LOG_LINE_PATTERN = re.compile(r'(\d+) (QueryLinkStations|StartLinkStation) "(.*)" ([0-9A-F]{4})')


# A line of Wine's debug channels: "0024:err:module:...", "0024:warn:seh:...",
# or, before the first thread has an id, "err:virtual:...".
WINE_DEBUG_LINE = re.compile(rb"^(?:[0-9a-f]{4,8}:)?(err|warn|fixme|trace):")

def _emulator():
    return shlex.split(os.environ.get("TETHRA_EMULATOR", ""))


def wine_server():
    """The Wine server that goes with the emulator's Wine loader (the last
    word of the emulator: the words before it only set how it runs)."""
    return shutil.which("wineserver") or os.path.join(
        os.path.dirname(_emulator()[-1]), "wineserver")


def wine_prefix():
    """The Wine prefix the Windows programs run in: the one named, or the
    one that scripts/run-tests makes for the Windows build."""
    return os.environ.get("WINEPREFIX") or os.path.join(
        os.path.dirname(os.environ["TETHRA_BIN"]), "wineprefix")


def wine_drive_c():
    """Where the prefix's drive C: is on this machine."""
    return os.path.join(wine_prefix(), "drive_c")


def windows_path(path):
    """A path of this machine as the Windows programs see it under Wine: one
    on the prefix's drive C: there, any other on Z:, the root of this file
    system."""
    if _emulator() and path.startswith("/"):
        drive_c = wine_drive_c()
        for root in {drive_c, os.path.realpath(drive_c)}:
            if path.startswith(root + "/"):
                return "C:" + path[len(root):].replace("/", "\\")
        return "Z:" + path.replace("/", "\\")
    return path


def native_posix():
    """True when the programs run as native processes of this POSIX machine."""
    return not _emulator() and os.name == "posix"


def _become_subreaper():
    # A restarter outlives the monitor that started it; as a subreaper this
    # process inherits it and can read its exit status.
    if not sys.platform.startswith("linux"):
        return False
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(36, 1, 0, 0, 0) == 0  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        return False


_SUBREAPER = _become_subreaper()
# Our own children started with Popen, by process id; never reaped here.
_popens = {}
# Exit statuses of orphans that we reaped, by their session id.
_orphan_statuses = {}


def _session_of(pid):
    """The session id of a process (also of a zombie), or None."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[3])
    except (OSError, IndexError, ValueError):
        return None


def _reap_orphans():
    """Reaps every child that ended and is not one of our Popen children."""
    if not _SUBREAPER:
        return
    for popen in list(_popens.values()):
        popen.poll()
    while True:
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return
        if info is None:
            return
        if info.si_pid in _popens:
            _popens[info.si_pid].poll()
            continue
        session = _session_of(info.si_pid)
        os.waitpid(info.si_pid, 0)
        status = info.si_status if info.si_code == os.CLD_EXITED else -info.si_status
        _orphan_statuses.setdefault(session, []).append(status)


def _processes_in_session(session):
    """Process ids of the live (not zombie) processes of a session."""
    if shutil.which("pgrep") is None:
        return []
    found = subprocess.run(["pgrep", "-s", str(session)], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, timeout=STEP_TIMEOUT, check=False)
    pids = [int(word) for word in found.stdout.split()]
    live = []
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except (OSError, IndexError):
            if not os.path.isdir("/proc/self"):
                live.append(pid)
            continue
        live.append(pid)
    return live


def _command_line_of(pid):
    """The command line the program was started with. A 32-bit program that
    the kernel hands to qemu-user through binfmt_misc (the P flag keeps its
    argument 0) shows the emulator and the program's path in front of it."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            parts = [part.decode("latin-1") for part in cmdline.read().split(b"\0")[:-1]]
        executable = os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None
    if os.path.basename(executable).startswith("qemu-") and len(parts) >= 2:
        parts = parts[2:]
    return parts


def resident_kib(pid):
    """The resident size of a live process in KiB, or None where this machine
    cannot tell."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (OSError, IndexError, ValueError):
        pass
    return None


def to_pattern(expected):
    """A regular expression for a text in which TS stands for a time stamp."""
    return re.compile(TIME_STAMP_PATTERN.pattern.join(
        re.escape(part) for part in expected.split(texts.TS)))


def mask_time_stamps(text, earliest, latest):
    """Puts TS in place of every time stamp text that shows a local time from
    `earliest` to `latest` (seconds since the epoch, whole seconds around them
    allowed) with its right day name; others are marked as wrong."""
    def replace(match):
        day, month, mday, hour, minute, second, year = match.groups()
        fields = (int(year), _MONTH_NAMES.index(month) + 1, int(mday),
                  int(hour), int(minute), int(second), 0, 0, -1)
        try:
            when = time.mktime(fields)
            weekday = time.localtime(when).tm_wday
        except (OverflowError, ValueError):
            return "<bad time stamp %r>\n" % match.group(0)
        if _DAY_NAMES[weekday] != day or not int(earliest) - 1 <= when <= latest + 1:
            return "<time stamp out of place %r>\n" % match.group(0)
        return texts.TS
    return TIME_STAMP_PATTERN.sub(replace, text)


class TethraRun:
    """One tethra started in the background, with a thread that collects its
    standard output."""

    def __init__(self, test, args, env, folder, through_path, launcher=()):
        self.test = test
        self.args = list(args)
        program = os.environ["TETHRA_BIN"]
        if through_path:
            env = dict(env, PATH=os.path.dirname(program) + os.pathsep + env.get("PATH", ""))
            program = os.path.basename(program)
        self.argv0 = program
        self.started_at = time.time()
        self._stderr = open(os.path.join(folder, "tethra-stderr-%d.txt" % id(self)), "w+b")
        # The launcher, a command line of its own, starts the program in
        # the same session, e.g. with standard descriptors closed.
        self.process = subprocess.Popen(
            list(launcher) + _emulator() + [program] + self.args, cwd=folder, env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr,
            start_new_session=True)
        _popens[self.process.pid] = self.process
        self.session = self.process.pid
        self.status = None
        self._chunks = []
        self._eof = False
        self._cursor = 0
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            with self._changed:
                if chunk:
                    self._chunks.append(chunk.decode("latin-1"))
                else:
                    self._eof = True
                self._changed.notify_all()
            if not chunk:
                return

    @property
    def output(self):
        """Everything printed so far, newlines as on POSIX."""
        with self._changed:
            text = "".join(self._chunks)
        if not native_posix():
            text = text.replace("\r\n", "\n")
        return text

    def masked_output(self):
        """The output with TS in place of each time stamp text."""
        return mask_time_stamps(self.output, self.started_at, time.time())

    def describe(self):
        self._stderr.seek(0)
        errors = self._stderr.read().decode("latin-1")
        return "\n--- tethra %s printed:\n%s\n--- on standard error:\n%s" % (
            " ".join(self.args), self.output, errors)

    def wait_for(self, expected, timeout=STEP_TIMEOUT):
        """Waits until the output after the previous match holds `expected`
        (a text in which TS stands for a time stamp, or a compiled regular
        expression); returns the match."""
        pattern = expected if isinstance(expected, re.Pattern) else to_pattern(expected)
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                text = "".join(self._chunks)
                if not native_posix():
                    text = text.replace("\r\n", "\n")
                match = pattern.search(text, self._cursor)
                if match:
                    self._cursor = match.end()
                    return match
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    break
                self._changed.wait(left)
        self.test.fail("%s did not show %r within %.0f s%s" % (
            "TETHRA ended and" if self._eof else "TETHRA", expected, timeout, self.describe()))

    def wait_for_end(self, timeout):
        """Waits until the monitor has ended; returns its exit status."""
        try:
            self.status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.test.fail("TETHRA did not end within %.0f s%s" % (timeout, self.describe()))
        return self.status

    def _wait_for_eof(self, timeout):
        deadline = time.monotonic() + timeout
        with self._changed:
            while not self._eof:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
        return True

    def stop(self):
        """Asks the monitor to end (SIGTERM), waits for it and for the end
        of its output; returns its exit status."""
        if self.process.poll() is None:
            if os.name == "posix":
                os.kill(self.process.pid, signal.SIGTERM)
            else:
                self.process.terminate()
        self.wait_for_end(STEP_TIMEOUT)
        self._wait_for_eof(STEP_TIMEOUT)
        return self.status

    def send_signal_to_monitor(self, name):
        """Sends the signal of this name to the monitor alone."""
        self.test.require_process_control("sends a POSIX signal to the monitor")
        os.kill(self.process.pid, getattr(signal, name))

    def send_signal_to_group(self, name):
        """Sends the signal of this name to every process of TETHRA, as
        Ctrl+C at a terminal does."""
        self.test.require_process_control("sends a POSIX signal to TETHRA's processes")
        os.killpg(self.session, getattr(signal, name))

    def error_output(self):
        """What both processes printed on standard error so far."""
        # A file of its own: the processes share the position of ours.
        with open(self._stderr.name, "rb") as errors:
            return errors.read().decode("latin-1")

    def own_error_output(self):
        """What both processes printed on standard error so far, Wine's own
        debug lines left out, newlines as on POSIX."""
        said = "".join(line for line in self.error_output().splitlines(keepends=True)
                       if not WINE_DEBUG_LINE.match(line.encode("latin-1")))
        return said if native_posix() else said.replace("\r\n", "\n")

    def restarter_pid(self):
        """The process id of the restarter, found by the marker in its
        command line."""
        self.test.require_process_control("looks for the restarter among the processes")
        found = subprocess.run(
            ["pgrep", "-s", str(self.session), "-f", re.escape(RESTARTER_MARKER)],
            stdout=subprocess.PIPE, timeout=STEP_TIMEOUT, check=False)
        pids = [int(word) for word in found.stdout.split()]
        self.test.assertEqual(len(pids), 1, "restarters found: %r%s" % (pids, self.describe()))
        return pids[0]

    def restarter_command_line(self):
        self.test.require_process_control("reads the restarter's command line")
        return _command_line_of(self.restarter_pid())

    def kill_restarter(self):
        os.kill(self.restarter_pid(), signal.SIGKILL)

    def assert_no_process_left(self, timeout=STEP_TIMEOUT):
        """Asserts that the monitor has ended and that the restarter ends
        within `timeout` seconds."""
        self.wait_for_end(timeout)
        if not self._wait_for_eof(timeout):
            self.test.fail("a process of TETHRA still holds its standard output %.0f s "
                           "after the monitor ended%s" % (timeout, self.describe()))
        if native_posix():
            deadline = time.monotonic() + timeout
            while True:
                _reap_orphans()
                left = _processes_in_session(self.session)
                if not left or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.test.assertEqual(
                left, [], "processes of TETHRA left: %r%s" % (
                    [_command_line_of(pid) for pid in left], self.describe()))

    def restarter_status(self, timeout=STEP_TIMEOUT):
        """The exit status of the restarter once it has ended, or None where
        this machine cannot tell."""
        if not (native_posix() and _SUBREAPER):
            return None
        deadline = time.monotonic() + timeout
        while True:
            _reap_orphans()
            statuses = _orphan_statuses.get(self.session, [])
            if statuses or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.test.assertEqual(len(statuses), 1, "ended restarters: %r%s" % (
            statuses, self.describe()))
        return statuses[0]

    def end_everything(self):
        """Kills whatever is left of this run; never fails."""
        if os.name == "posix":
            try:
                os.killpg(self.session, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            # A launcher may have put the program in a process group of its own.
            for pid in _processes_in_session(self.session):
                try:
                    os.kill(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
        if self.process.poll() is None:
            self.process.kill()
        try:
            self.process.wait(STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
        _popens.pop(self.process.pid, None)
        self._reader.join(STEP_TIMEOUT)
        self.process.stdout.close()
        self._stderr.close()
        if native_posix():
            deadline = time.monotonic() + STEP_TIMEOUT
            while _processes_in_session(self.session) and time.monotonic() < deadline:
                time.sleep(0.05)
            _reap_orphans()
            _orphan_statuses.pop(self.session, None)


class EndToEndTest(unittest.TestCase):
    """A test that runs the built programs, in a folder of its own, against
    a node file of its own."""

    maxDiff = None

    def setUp(self):
        for variable in ("TETHRA_BIN", "VANTREL_SIM_BIN"):
            if not os.environ.get(variable):
                self.fail("%s must name the built program" % variable)
        self.folder = tempfile.mkdtemp(prefix="tethra-e2e-", dir=self.folders_root())
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self._nodes = 0
        self.use_new_node()
        self._runs = []
        self.addCleanup(self._end_runs)

    def folders_root(self):
        """Where the test's own folder is made; None for the system's
        temporary folder."""
        return None

    def use_new_node(self):
        """Names a node file that does not exist yet for every process
        started from now on: a node whose software is not running."""
        self._nodes += 1
        self.node_file = os.path.join(self.folder, "node%d" % self._nodes)
        self.env = dict(os.environ, VANTREL_SIM_NODE=self.node_file)
        # The node library that the build names for its tests (on Windows the
        # simulated node's; natively nothing, and tethra finds it beside
        # itself), as the programs see it.
        if self.env.get("TETHRA_NODE_LIBRARY"):
            self.env["TETHRA_NODE_LIBRARY"] = windows_path(self.env["TETHRA_NODE_LIBRARY"])

    def _end_runs(self):
        for run in self._runs:
            run.end_everything()

    def require_process_control(self, what):
        """Skips the test where the programs do not run as native POSIX
        processes of this machine."""
        if not native_posix() or shutil.which("pgrep") is None:
            self.skipTest("the test %s, which needs native POSIX processes" % what)

    # The control tool.

    def _run_sim(self, args):
        env = self.env
        if _emulator():
            # Wine's own complaints (errors, and the exceptions it sees) are
            # kept apart from what vantrel-sim says: a run that fails without
            # a word of its own then shows what Wine saw. They cost nothing
            # while nothing goes wrong.
            env = dict(self.env, WINEDEBUG="-all,err+all,warn+seh,warn+process")
        done = subprocess.run(
            _emulator() + [os.environ["VANTREL_SIM_BIN"]] + [str(arg) for arg in args],
            cwd=self.folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=STEP_TIMEOUT, check=False)
        if not _emulator():
            return done
        own, wine = [], []
        for line in done.stderr.splitlines(keepends=True):
            (wine if WINE_DEBUG_LINE.match(line) else own).append(line)
        # vantrel-sim says why whenever it fails.
        if done.returncode != 0 and not done.stdout and not own:
            self.fail("vantrel-sim %s ended with status %d and said nothing; Wine said:\n%s" % (
                " ".join(map(str, args)), done.returncode,
                b"".join(wine).decode("latin-1") or "(nothing)"))
        return subprocess.CompletedProcess(done.args, done.returncode, done.stdout, b"".join(own))

    def sim(self, *args):
        """Runs `vantrel-sim ARGS`, asserts that it succeeds, returns what it
        printed."""
        done = self._run_sim(args)
        self.assertEqual(done.returncode, 0, "vantrel-sim %s failed: %s" % (
            " ".join(map(str, args)), done.stderr.decode("latin-1")))
        text = done.stdout.decode("latin-1")
        return text if native_posix() else text.replace("\r\n", "\n")

    def sim_fails(self, *args):
        """Runs `vantrel-sim ARGS` and asserts that it fails; returns what it
        printed on standard error."""
        done = self._run_sim(args)
        self.assertNotEqual(done.returncode, 0, "vantrel-sim %s succeeded" % " ".join(args))
        return done.stderr.decode("latin-1")

    def node_log(self):
        """The node's call log as tuples (seconds, verb, name, return code)."""
        lines = self.sim("log").splitlines()
        entries = []
        for line in lines:
            match = LOG_LINE_PATTERN.fullmatch(line)
            self.assertIsNotNone(match, "log line %r" % line)
            entries.append((int(match.group(1)),) + match.group(2, 3, 4))
        return entries

    def queries_started(self):
        """How many queries the node has seen begin: each query begins with
        two calls without a start name."""
        return sum(1 for _, verb, name, _ in self.node_log()
                   if verb == "QueryLinkStations" and name == "") // 2

    def wait_for_queries(self, count, timeout=STEP_TIMEOUT):
        """Waits until `count` queries have begun. The monitor queries and
        checks in turn, so once query n + 1 has begun, the check of query n
        is over."""
        deadline = time.monotonic() + timeout
        while self.queries_started() < count:
            if time.monotonic() > deadline:
                self.fail("the node saw fewer than %d queries within %.0f s" % (count, timeout))
            time.sleep(0.1)

    # TETHRA itself.

    def start_tethra(self, *args, through_path=False, launcher=(), wine_debug=""):
        """Starts tethra with these arguments in the background, through
        the command line `launcher` when one is given; under Wine with the
        debug channels `wine_debug` shown on standard error as well."""
        env = self.env
        if _emulator():
            # Wine's loader says on standard error when it cannot start a
            # program (an event command's cmd.exe among them): a test that
            # then misses that program's work shows why.
            env = dict(self.env, WINEDEBUG="-all,err+virtual" + (
                "," + wine_debug if wine_debug else ""))
        run = TethraRun(self, args, env, self.folder, through_path, launcher)
        self._runs.append(run)
        return run

    def run_tethra(self, *args, timeout=30.0, through_path=False):
        """Runs tethra to its end, asserts that no process of it is left, and
        returns its output, time stamps masked, and its exit status. The
        restarter's exit status is left in self.restarter_status (None where
        it cannot be seen)."""
        run = self.start_tethra(*args, through_path=through_path)
        status = run.wait_for_end(timeout)
        run.assert_no_process_left()
        self.restarter_status = run.restarter_status()
        return run.masked_output(), status

    def bring_a_lost_link_back(self):
        """Starts a node whose one link, LINKA, is active and preferred, and
        tethra /T1 /W1 /Q; drops the link, waits for the loss, the restart
        request and the reconnection, and asserts that the node started the
        link. Returns the run, still going."""
        self.sim("start")
        self.sim("define", "LINKA", "--state", "active", "--preferred")
        run = self.start_tethra("/T1", "/W1", "/Q")
        run.wait_for("Preferred network node link is LINKA   \nLink LINKA    is active\n")
        self.sim("drop", "LINKA")
        run.wait_for(texts.lost("LINKA") + texts.attempting("LINKA"))
        run.wait_for(texts.reconnected("LINKA"), timeout=2 * STEP_TIMEOUT)
        # The restarter's start, and perhaps a second request's, if the first
        # came later than the next check.
        starts = {entry[2:] for entry in self.node_log() if entry[1] == "StartLinkStation"}
        self.assertEqual(starts, {("LINKA   ", "0000")})
        return run

    def assert_output(self, run, expected, whole=True):
        """Asserts that the output (time stamps masked) is `expected`, or,
        with whole=False, begins with it."""
        text = run.masked_output() if isinstance(run, TethraRun) else run
        if not whole:
            text = text[:len(expected)]
        self.assertEqual(text, expected)
