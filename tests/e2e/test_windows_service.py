"""tethra-service.exe, the Windows service that runs tethra.exe, under the
service control manager: installed, started and stopped with `sc` and `net`
(under Wine, its own service manager in the test prefix), with its log in the
test's folder; one test after another, as service_case tells.
"""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from harness import STEP_TIMEOUT, _emulator, windows_path, wine_server
from service_case import (COMMAND_TIMEOUT, EVENT_SOURCE, PARAMETERS, PID, SERVICE_KEY,
                          WindowsServiceCase, _processes, address_layout_is_fixed, host_line,
                          programs_on_drive_c)
from test_event_log import ERROR, INFORMATION, WARNING, reports_in
from texts import HEADER, HELP, attempting, lost, reconnected, state_line

class WindowsServiceTest(WindowsServiceCase):

    def test_keeps_a_link_logs_it_and_stops_with_nothing_left(self):
        self.sim("start")
        self.sim("define", "A", "--state", "active", "--preferred")
        # Every event starts a command that would run for a minute.
        self.install("--env", "VANTREL_SIM_NODE=" + windows_path(self.node_file),
                     "--env", "TETHRA_NODE_LIBRARY=" + self.env.get("TETHRA_NODE_LIBRARY", ""),
                     "--env", "TETHRA_EVENT_COMMAND=C:\\windows\\system32\\ping.exe -n 60 127.0.0.1 > NUL",
                     "/Q", "/T1", "/W1", "A")
        self.assertEqual(self.query()[0], 1)  # SERVICE_STOPPED, not started yet
        # Registered to start with the system, as LocalSystem, with this
        # program and the word that makes it the service.
        status, output = self.command("reg", "query", PARAMETERS.rsplit("\\", 1)[0])
        self.assertEqual(status, 0, output)
        values = dict(re.findall(r"^\s+(\w+)\s+REG_\w+\s+(.*)$", output, re.M))
        shown = ("DisplayName", "Start", "ObjectName", "ImagePath")
        self.assertEqual(
            {name: values.get(name) for name in shown},
            {"DisplayName": "TETHRA link keeper", "Start": "0x2", "ObjectName": "LocalSystem",
             "ImagePath": '"%s" run-service' % windows_path(self.service_bin)})
        self.started_at = time.time()
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        end = self.wait_for_log(host_line("started tethra.exe /Q /T1 /W1 A (process %s)" % PID)
                                + HEADER + state_line("A", "active"))
        self.assertEqual(self.query()[0], 4)  # SERVICE_RUNNING
        processes = self.tethra_processes("/Q /T1 /W1 A")
        if os.path.isdir("/proc/self"):
            self.assertEqual(len(processes), 2, "the monitor and the restarter: %r" % processes)

        self.sim("drop", "A")
        end = self.wait_for_log(lost("A") + attempting("A"), end)
        self.wait_for_log(reconnected("A"), end, timeout=2 * STEP_TIMEOUT)
        if os.path.isdir("/proc/self"):
            # The event commands of the loss, the request and the
            # reconnection run beside the monitor and the restarter, each
            # in a process group (under Wine a session) of its own.
            deadline = time.monotonic() + STEP_TIMEOUT
            while True:
                commands = {pid: command for pid, (_, _, command) in _processes().items()
                            if "ping" in command.lower() and "127.0.0.1" in command}
                if commands or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertNotEqual(commands, {}, "no event command seen running" + self.describe_log())
            processes.update(commands)
            # Started through the service manager, the monitor, the restarter
            # and the commands still run with the fixed address layout that
            # keeps Wine's loader from failing at random (docs/builds.md).
            self.assertEqual({pid: command for pid, command in processes.items()
                              if not address_layout_is_fixed(pid)}, {})

        status, output = self.command("net", "stop", "TETHRA")
        self.assertEqual(status, 0, output)
        self.assertEqual(self.wait_until_stopped(), (1, 0, 0))
        self.assert_gone(processes)
        log = self.masked(self.read_log())
        self.assertTrue(log.endswith("\n" + host_line("stopped")), log)
        self.assertEqual(log.count("tethra-service: started"), 1, log)
        self.assertNotIn("ended with status", log)

        status, output = self.service("uninstall")
        self.assertEqual((status, output), (0, "Removed the service TETHRA.\n"))
        self.assertIsNone(self.query())
        status, output = self.service("uninstall")
        self.assertEqual((status, output),
                         (1, "tethra-service: the service TETHRA is not installed\n"))

    def test_install_registers_the_event_source_and_the_dependencies_and_uninstall_removes_them(
            self):
        status, output = self.service("install", "--log", windows_path(self.log_path),
                                      "--depend", "PlugPlay", "--depend", "RpcSs", "--delayed",
                                      "/Q", "A")
        self.assertEqual(status, 0, output)
        self.assertTrue(output.endswith("It starts after: PlugPlay, RpcSs.\n"
                                        "It starts with the system, delayed.\n"), output)
        program = windows_path(os.path.join(os.path.dirname(self.service_bin), "tethra.exe"))
        source = self.registry_values(EVENT_SOURCE)
        self.assertEqual(source, {"EventMessageFile": program, "TypesSupported": "0x7"})
        service = self.registry_values(SERVICE_KEY)
        self.assertEqual(service.get("DependOnService"), "PlugPlay\\0RpcSs")
        self.assertEqual(service.get("DelayedAutostart"), "0x1")
        self.assertEqual(service.get("Start"), "0x2")  # automatic

        # Installed again without them: neither is left.
        status, output = self.service("install", "--log", windows_path(self.log_path), "/Q", "A")
        self.assertEqual(status, 0, output)
        self.assertNotIn("It starts", output)
        service = self.registry_values(SERVICE_KEY)
        self.assertIn(service.get("DependOnService"), (None, ""))
        self.assertEqual(service.get("DelayedAutostart"), "0x0")
        self.assertEqual(self.registry_values(EVENT_SOURCE)["EventMessageFile"], program)

        status, output = self.service("uninstall")
        self.assertEqual((status, output), (0, "Removed the service TETHRA.\n"))
        self.assertIsNone(self.registry_values(EVENT_SOURCE))

    def test_a_dependency_on_a_service_that_is_not_there_is_refused(self):
        for dependency, said in (
                ("NoSuchService", "no service is named NoSuchService (--depend)"),
                ("TETHRA", "the service TETHRA cannot depend on itself")):
            with self.subTest(dependency=dependency):
                status, output = self.service("install", "--depend", dependency, "/Q", "A")
                self.assertEqual((status, output), (1, "tethra-service: %s\n" % said))
                self.assertIsNone(self.query())
                self.assertIsNone(self.registry_values(EVENT_SOURCE))

    def test_the_hosts_entries_and_tethras_link_events_reach_the_event_log(self):
        if not _emulator():
            self.skipTest("the Event Log is read here through Wine's debug channels")
        # Wine's ReportEventW shows each report on its debug channels (see
        # test_event_log). A service writes them where its service manager
        # writes: the standard error of the first program of the prefix,
        # whose environment (WINEDEBUG included) it also has. So this test
        # makes a prefix of its own and starts it with its standard error in
        # a file; the prefix's server stays up 10 s after its last program.
        prefix = os.path.join(self.folder, "prefix")
        seen_by_wine = os.path.join(self.folder, "services-stderr.txt")
        quiet = dict(self.env, WINEPREFIX=prefix, WINEDEBUG="-all")
        server = wine_server()
        subprocess.run([server, "-p10"], env=quiet, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=COMMAND_TIMEOUT, check=False)
        with open(seen_by_wine, "wb") as errors:
            subprocess.run(_emulator() + ["cmd", "/c", "exit"],
                           env=dict(quiet, WINEDEBUG="-all,fixme+advapi,err+eventlog,"
                                                      "warn+eventlog,trace+eventlog"),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                           timeout=3 * COMMAND_TIMEOUT, check=False)
        self.env = quiet
        self.use_prefix(prefix)

        def wait_for_server_end():
            subprocess.run([server, "-w"], env=quiet, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=COMMAND_TIMEOUT, check=False)
        # Runs after the service is removed (cleanups run last in, first out).
        self.addCleanup(wait_for_server_end)
        self.addCleanup(self.remove_service_if_there)

        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.install("--env", "VANTREL_SIM_NODE=" + windows_path(self.node_file),
                     "--env", "TETHRA_NODE_LIBRARY=" + self.env.get("TETHRA_NODE_LIBRARY", ""),
                     "/Q", "/T1", "/W1", "A")
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        end = self.wait_for_log(host_line("started tethra.exe /Q /T1 /W1 A (process %s)" % PID)
                                + HEADER + state_line("A", "active"))
        process = re.search(r"\(process (\d+)\)", self.read_log()).group(1)
        self.sim("drop", "A")
        self.wait_for_log(lost("A") + attempting("A") + reconnected("A"), end,
                          timeout=2 * STEP_TIMEOUT)
        status, output = self.command("net", "stop", "TETHRA")
        self.assertEqual(status, 0, output)
        self.wait_until_stopped()
        with open(seen_by_wine, "rb") as errors:
            reports = reports_in(errors.read().decode("latin-1"))
        # The host's start (arguments, process id) and stop; between them
        # tethra.exe's own reports, on by default under the service.
        self.assertEqual(reports[0], (INFORMATION, 2001, ["/Q /T1 /W1 A", process]), reports)
        self.assertEqual(reports[-1], (INFORMATION, 2005, []), reports)
        link_events = [(kind, number) for kind, number, _ in reports[1:-1]]
        self.assertEqual(link_events[:3], [(WARNING, 1001), (INFORMATION, 1003),
                                           (INFORMATION, 1002)], reports)
        self.assertNotIn(ERROR, [kind for kind, _, _ in reports])

        # A stored variable that is no NAME=VALUE, and a run that ends with
        # status 3: the settings' problem, the end and no new start.
        self.install("/T-1")
        status, output = self.command("reg", "add", PARAMETERS, "/v", "Environment", "/t",
                                      "REG_MULTI_SZ", "/d", "NOEQUALS", "/f")
        self.assertEqual(status, 0, output)
        before = len(reports)
        self.command("net", "start", "TETHRA")
        self.wait_until_stopped()
        with open(seen_by_wine, "rb") as errors:
            reports = reports_in(errors.read().decode("latin-1"))[before:]
        self.assertEqual([(kind, number) for kind, number, _ in reports], [
            (ERROR, 2008), (INFORMATION, 2001), (WARNING, 2002), (ERROR, 2004), (INFORMATION, 2005)],
            reports)
        self.assertIn("the value Environment holds", reports[0][2][0])
        self.assertIn("NOEQUALS", reports[0][2][0])
        self.assertEqual(reports[2][2], ["3"])
        self.assertEqual(reports[3][2], ["3"])

        # A log that cannot be written (a file where its folder should be),
        # then can: one entry for the whole run of failures, and one once it
        # is written again.
        blocker = os.path.join(os.path.dirname(self.log_path), "not-a-folder")
        with open(blocker, "w"):
            pass
        self.log_path = os.path.join(blocker, "tethra.log")
        self.install("--env", "VANTREL_SIM_NODE=" + windows_path(self.node_file),
                     "--env", "TETHRA_NODE_LIBRARY=" + self.env.get("TETHRA_NODE_LIBRARY", ""),
                     "/Q", "/T1", "/W1", "A")
        with open(seen_by_wine, "rb") as errors:
            before = len(reports_in(errors.read().decode("latin-1")))
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        deadline = time.monotonic() + STEP_TIMEOUT
        while self.query()[1] == 0 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.wait_for_queries(self.queries_started() + 2)
        os.remove(blocker)
        os.mkdir(blocker)
        self.sim("drop", "A")
        self.wait_for_log(lost("A"))
        status, output = self.command("net", "stop", "TETHRA")
        self.assertEqual(status, 0, output)
        self.wait_until_stopped()
        with open(seen_by_wine, "rb") as errors:
            reports = reports_in(errors.read().decode("latin-1"))[before:]
        numbers = [number for _, number, _ in reports]
        self.assertEqual((numbers.count(2006), numbers.count(2007)), (1, 1), reports)
        failed = reports[numbers.index(2006)]
        again = reports[numbers.index(2007)]
        self.assertLess(numbers.index(2006), numbers.index(2007))
        self.assertEqual(failed[0], ERROR)
        self.assertEqual(failed[2][0], windows_path(self.log_path).replace("\\", "\\\\"))
        self.assertEqual(again[:2], (INFORMATION, 2007))
        self.assertEqual(again[2], [failed[2][0]])

    def test_a_log_moved_or_removed_while_it_runs_is_begun_again_at_its_path(self):
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.install("--env", "VANTREL_SIM_NODE=" + windows_path(self.node_file),
                     "--env", "TETHRA_NODE_LIBRARY=" + self.env.get("TETHRA_NODE_LIBRARY", ""),
                     "/Q", "/T1", "/W1", "A")
        self.started_at = time.time()
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        self.wait_for_log(host_line("started tethra.exe /Q /T1 /W1 A (process %s)" % PID)
                          + HEADER + state_line("A", "active"))
        # Moved away, as an administrator may: what comes next is at the path.
        moved = self.log_path + ".moved"
        os.rename(self.log_path, moved)
        self.sim("drop", "A")
        self.wait_for_log(lost("A") + attempting("A"))
        self.assertIn(HEADER, self.masked(self.read_log(moved)))
        self.assertNotIn("Lost link", self.read_log(moved))
        # Removed: the same.
        self.wait_for_log(reconnected("A"), timeout=2 * STEP_TIMEOUT)
        os.remove(self.log_path)
        self.sim("drop", "A")
        self.wait_for_log(lost("A"))
        status, output = self.command("net", "stop", "TETHRA")
        self.assertEqual(status, 0, output)
        self.assertEqual(self.wait_until_stopped(), (1, 0, 0))
        self.assertTrue(self.masked(self.read_log()).endswith(host_line("stopped")))

    def test_status_3_stops_the_service_without_a_restart(self):
        self.install("/T-1")
        self.set_test_values(restart_wait=1, rotate_bytes=1000000)
        self.started_at = time.time()
        status, output = self.command("net", "start", "TETHRA")
        # ERROR_SERVICE_SPECIFIC_ERROR with TETHRA's status as its own code.
        self.assertEqual(self.wait_until_stopped(), (1, 1066, 3))
        # Long enough for a start again after the test's 1 s wait.
        time.sleep(2)
        self.assertEqual(self.masked(self.read_log()), (
            host_line("started tethra.exe /T-1 (process %s)" % PID) + HEADER
            + "You can not specify a negative number on the /T parameter\n"
            + host_line("tethra.exe ended with status 3")
            + host_line("not starting tethra.exe again after status 3")
            + host_line("stopped")))

    def install_keeping(self, *arguments):
        """Installs the service keeping link A of the test's node."""
        self.install("--env", "VANTREL_SIM_NODE=" + windows_path(self.node_file),
                     "--env", "TETHRA_NODE_LIBRARY=" + self.env.get("TETHRA_NODE_LIBRARY", ""),
                     *arguments)

    def start_keeping_a(self):
        """Installs and starts the service keeping link A (/Q /T1 A) of the
        test's node; returns its running processes (none where /proc cannot
        tell)."""
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.install_keeping("/Q", "/T1", "A")
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        end = self.wait_for_log(HEADER + state_line("A", "active"))
        running = self.tethra_processes("/Q /T1 A")
        if os.path.isdir("/proc/self"):
            self.assertNotEqual(running, {}, "tethra.exe not seen running")
        return running, end

    def test_install_again_over_a_running_service_takes_effect_at_its_next_start(self):
        first, end = self.start_keeping_a()
        status, output = self.service("install", "--log", windows_path(self.log_path),
                                      "--env", "VANTREL_SIM_NODE=" + windows_path(self.node_file),
                                      "--env", "TETHRA_NODE_LIBRARY="
                                      + self.env.get("TETHRA_NODE_LIBRARY", ""),
                                      "/Q", "/T2", "A")
        self.assertEqual(status, 0, output)
        self.assertIn("Updated the service TETHRA: ", output)
        self.assertIn("The new settings take effect when the service starts again.", output)
        # Still running, as it was.
        self.assertEqual(self.query()[0], 4)  # SERVICE_RUNNING
        self.assertEqual(self.tethra_processes("/Q /T1 A"), first)
        for command in (("net", "stop", "TETHRA"), ("net", "start", "TETHRA")):
            status, output = self.command(*command)
            self.assertEqual(status, 0, output)
        self.wait_for_log(host_line("started tethra.exe /Q /T2 A (process %s)" % PID), end)

    def test_what_tethra_receives_is_what_install_was_given(self):
        # Arguments with a blank, a quote and a backslash at the end, stored
        # as one command line and split again by tethra.exe's C runtime: the
        # names come back whole in its lines. A stored variable replaces the
        # host's of the same name in another case: one PATH, the stored one.
        environment = os.path.join(self.folder, "environment.txt")
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.install_keeping("--env", "path=C:\\windows\\system32;C:\\stored",
                             "--env", "TETHRA_EVENT_COMMAND=set > " + windows_path(environment),
                             "/T1", "A", "B C", 'D"E', "F\\")
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        self.wait_for_log("".join("Link %-8s is not defined\n" % name
                                  for name in ("B C", 'D"E', "F\\")))
        self.sim("drop", "A")
        deadline = time.monotonic() + STEP_TIMEOUT
        while "TETHRA_EVENT=" not in self.read_log(environment):
            if time.monotonic() > deadline:
                self.fail("no event command ran" + self.describe_log())
            time.sleep(0.2)
        paths = [line for line in self.read_log(environment).splitlines()
                 if line.lower().startswith("path=")]
        self.assertEqual(paths, ["path=C:\\windows\\system32;C:\\stored"])

    def test_a_host_that_is_killed_takes_both_of_tethras_processes_with_it(self):
        if not os.path.isdir("/proc/self"):
            self.skipTest("the test looks for processes in /proc")
        running, _ = self.start_keeping_a()
        self.assertEqual(len(running), 2, running)  # the monitor and its restarter
        # This test's host alone: by the whole path of its program.
        host = windows_path(self.service_bin) + " run-service"
        hosts = [pid for pid, (_, _, command) in _processes().items()
                 if command.endswith(host)]
        self.assertEqual(len(hosts), 1, hosts)
        # The host ends at once, with no say: the system closes its job,
        # which ends what is in it.
        os.kill(hosts[0], signal.SIGKILL)
        self.assert_gone(running)
        # Wine's service manager does not see the host's end (Windows's
        # would, and start it again 30 s later by its recovery actions): it
        # still shows the service running, so uninstall waits its 30 s for a
        # stop, then removes it all the same.
        self.service("uninstall")
        self.assertIsNone(self.query())

    def test_uninstall_while_it_runs_ends_tethra_and_removes_everything(self):
        running, _ = self.start_keeping_a()
        status, output = self.service("uninstall")
        self.assertEqual((status, output), (0, "Removed the service TETHRA.\n"))
        self.assertIsNone(self.query())
        self.assertIsNone(self.registry_values(PARAMETERS))
        self.assert_gone(running)
        self.assertTrue(self.read_log().endswith("tethra-service: stopped\n"), self.read_log())

    def test_a_stop_during_the_wait_before_a_new_start_ends_the_service_at_once(self):
        # A usage error ends tethra.exe with status 1; the host waits 60 s.
        self.install("/X")
        self.set_test_values(restart_wait=60, rotate_bytes=100000000)
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        self.wait_for_log(host_line("starting tethra.exe again in 60 s"))
        asked = time.monotonic()
        status, output = self.command("net", "stop", "TETHRA")
        self.assertEqual(status, 0, output)
        self.assertEqual(self.wait_until_stopped(), (1, 0, 0))
        self.assertLess(time.monotonic() - asked, 30)
        self.assertTrue(self.masked(self.read_log()).endswith(
            host_line("starting tethra.exe again in 60 s") + host_line("stopped")),
            self.read_log())

    def test_stored_settings_that_cannot_be_read_as_stored_start_nothing(self):
        # Arguments of another type than REG_SZ, a log name that is no text:
        # a line in the log, no tethra.exe with made-up arguments, and the
        # service's end says that its data is not valid (ERROR_INVALID_DATA).
        for value, kind, data, said in (
                ("Arguments", "REG_DWORD", "5", "the value Arguments is not a REG_SZ."),
                ("Arguments", None, None, "the value Arguments is missing."),
                ("LogFile", "REG_DWORD", "7",
                 "the value LogFile is not a REG_SZ or REG_EXPAND_SZ.")):
            with self.subTest(value=value, kind=kind):
                self.install("/Q", "A")
                if kind is None:
                    command = ("reg", "delete", PARAMETERS, "/v", value, "/f")
                else:
                    command = ("reg", "add", PARAMETERS, "/v", value, "/t", kind, "/d", data, "/f")
                status, output = self.command(*command)
                self.assertEqual(status, 0, output)
                logs = [self.log_path] if value != "LogFile" else self.default_logs()
                before = {log: len(self.read_log(log)) for log in logs}
                self.command("net", "start", "TETHRA")
                self.assertEqual(self.wait_until_stopped(), (1, 13, 0))
                if value == "LogFile":
                    logs = self.default_logs()
                written = "".join(self.read_log(log)[before.get(log, 0):] for log in logs)
                self.assertEqual(self.masked(written), (
                    host_line("stored settings: " + said)
                    + host_line("not starting tethra.exe without its stored settings")
                    + host_line("stopped")))

    def test_a_log_that_cannot_be_written_leaves_the_status_clean_and_the_service_goes_on(self):
        # A file where the log's folder should be: the log cannot be made,
        # until the file is gone.
        blocker = os.path.join(self.folder, "not-a-folder")
        with open(blocker, "w"):
            pass
        self.log_path = os.path.join(blocker, "tethra.log")
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.install("--env", "VANTREL_SIM_NODE=" + windows_path(self.node_file),
                     "--env", "TETHRA_NODE_LIBRARY=" + self.env.get("TETHRA_NODE_LIBRARY", ""),
                     "/Q", "/T1", "A")
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        # Running with no error as its exit code, as the service manager
        # expects of a running service (the failure goes to the Event Log);
        # TETHRA goes on querying the node.
        queries = self.queries_started()
        self.wait_for_queries(queries + 3)
        self.assertEqual(self.query(), (4, 0, 0))
        # The file gone: the host makes the folder, and the log goes on
        # with the next link event.
        os.remove(blocker)
        self.sim("drop", "A")
        self.wait_for_log(lost("A"), timeout=2 * STEP_TIMEOUT)
        self.assertTrue(os.path.isdir(blocker))
        # The host still answers: it stops as asked, and its end is a clean
        # one whatever the log went through.
        status, output = self.command("net", "stop", "TETHRA")
        self.assertEqual(status, 0, output)
        self.assertEqual(self.wait_until_stopped(), (1, 0, 0))
        self.assertTrue(self.masked(self.read_log()).endswith(host_line("stopped")))

    def test_a_default_log_folder_planted_as_a_link_is_refused_and_nothing_written_there(self):
        # An ordinary user may make folders in %ProgramData%: one that made
        # %ProgramData%\TETHRA a link to a folder of its own before install
        # would have the service write, rename and delete files there.
        if "WINEPREFIX" not in self.wine_env:
            self.skipTest("plants a link in Wine's prefix")
        default = os.path.join(self.wine_env["WINEPREFIX"], "drive_c", "ProgramData", "TETHRA")
        if os.path.lexists(default):
            aside = default + "-aside-%d" % os.getpid()
            os.rename(default, aside)
            self.addCleanup(os.rename, aside, default)
        target = os.path.join(self.folder, "the-users-folder")
        os.mkdir(target)
        os.symlink(target, default)
        self.addCleanup(os.remove, default)
        status, output = self.service("install", "/Q", "A")
        self.assertEqual(status, 1, output)
        self.assertRegex(output, r"^tethra-service: the log folder C:\\ProgramData\\TETHRA is not "
                                 r"safe for the service: it is a link \(a junction, symbolic link or "
                                 r"mount point\); remove it and run install again\n$")
        self.assertIsNone(self.query())
        self.assertEqual(os.listdir(target), [])

    def test_a_folder_above_the_log_or_the_programs_that_anyone_may_change_is_refused(self):
        # Wine shows a Linux folder's mode bits as its access list: one that
        # anyone may write lets Everyone rename what is in it.
        if not _emulator():
            self.skipTest("Wine shows mode bits as access lists")
        above = os.path.join(self.folder, "open")
        os.mkdir(above)
        os.chmod(above, 0o777)
        self.log_path = os.path.join(above, "logs", "tethra.log")
        status, output = self.service("install", "--log", windows_path(self.log_path), "/Q", "A")
        self.assertEqual(status, 1, output)
        self.assertIn("tethra-service: the log folder %s is not safe for the service: %s on its "
                      "way lets Everyone rename it or what is in it; secure it with: icacls" % (
                          windows_path(os.path.dirname(self.log_path)), windows_path(above)),
                      output)
        self.assertIsNone(self.query())
        self.assertFalse(os.path.exists(os.path.dirname(self.log_path)))
        # Installed while they were safe, then a folder above the programs
        # (not above the log) opened to everyone: the service's start
        # refuses it and starts no tethra.exe.
        self.service_bin = programs_on_drive_c(self.service_bin, under="tethra-e2e-above")
        programs_above = os.path.dirname(os.path.dirname(self.service_bin))
        self.addCleanup(shutil.rmtree, programs_above, ignore_errors=True)
        self.log_path = os.path.join(self.folder, "tethra.log")
        self.install("/Q", "/T1", "A")
        os.chmod(programs_above, 0o777)
        self.command("net", "start", "TETHRA")
        self.assertEqual(self.wait_until_stopped(), (1, 1066, 2011))
        self.assertIn("tethra-service: not starting tethra.exe: the program %s is not safe for "
                      "the service: %s on its way lets Everyone rename it or what is in it; "
                      "secure it with: icacls" % (windows_path(self.service_bin),
                                                  windows_path(programs_above)),
                      self.read_log())
        self.assertEqual(self.tethra_processes("/Q /T1 A"), {})

    def test_the_node_library_is_found_through_the_machines_path_and_judged(self):
        # A folder that users can change, on the machine's PATH ahead of the
        # node software's, holding a WINVTL32.dll: the service would load it
        # as LocalSystem.
        if not _emulator():
            self.skipTest("Wine shows mode bits as access lists")
        environment = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
        status, output = self.command("reg", "query", environment, "/v", "Path")
        self.assertEqual(status, 0, output)
        machine_path = re.search(r"^\s+Path\s+REG_\w+\s*(.*)$", output, re.M).group(1)
        self.addCleanup(self.command, "reg", "add", environment, "/v", "Path", "/t",
                        "REG_EXPAND_SZ", "/d", machine_path, "/f")
        planted = os.path.join(self.folder, "tools")
        os.mkdir(planted)
        os.chmod(planted, 0o777)
        shutil.copy2(os.environ["TETHRA_NODE_LIBRARY"], os.path.join(planted, "WINVTL32.dll"))
        status, output = self.command("reg", "add", environment, "/v", "Path", "/t",
                                      "REG_EXPAND_SZ", "/d",
                                      windows_path(planted) + ";" + machine_path, "/f")
        self.assertEqual(status, 0, output)
        status, output = self.service("install", "--log", windows_path(self.log_path),
                                      "--env", "VANTREL_SIM_NODE=" + windows_path(self.node_file),
                                      "/Q", "/T1", "A")
        self.assertEqual(status, 1, output)
        self.assertIn("tethra-service: the node library %s\\WINVTL32.dll is not safe for the "
                      "service: its folder %s: Everyone may change it; secure it with: icacls" % (
                          windows_path(planted), windows_path(planted)), output)
        self.assertIsNone(self.query())
        # Made safe: stored by its whole path, and loaded by it.
        os.chmod(planted, 0o755)
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.install("--env", "VANTREL_SIM_NODE=" + windows_path(self.node_file), "/Q", "/T1", "A")
        self.assertEqual(self.registry_values(PARAMETERS)["NodeLibrary"],
                         windows_path(planted) + "\\WINVTL32.dll")
        self.start_see_a_active_and_stop()

    def start_see_a_active_and_stop(self):
        """Starts the service, waits until its log shows link A active, and
        stops it: a clean stop."""
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        self.wait_for_log(HEADER + state_line("A", "active"))
        status, output = self.command("net", "stop", "TETHRA")
        self.assertEqual(status, 0, output)
        self.assertEqual(self.wait_until_stopped(), (1, 0, 0))

    def test_a_missing_log_folder_is_made_by_install_and_again_by_the_service(self):
        self.log_path = os.path.join(self.folder, "made", "by", "tethra", "tethra.log")
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.install_keeping("/Q", "/T1", "A")
        self.assertTrue(os.path.isdir(os.path.dirname(self.log_path)))
        # Gone again before the start: the host makes it.
        shutil.rmtree(os.path.join(self.folder, "made"))
        self.start_see_a_active_and_stop()

    def test_a_run_that_ends_on_its_own_leaves_nothing_to_the_next(self):
        # Every event starts a command that would run for a minute; TETHRA
        # then ends on its own (a failed query) and is started again.
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.install("--env", "VANTREL_SIM_NODE=" + windows_path(self.node_file),
                     "--env", "TETHRA_NODE_LIBRARY=" + self.env.get("TETHRA_NODE_LIBRARY", ""),
                     "--env", "TETHRA_EVENT_COMMAND=C:\\windows\\system32\\ping.exe -n 60 "
                     "127.0.0.1 > NUL",
                     "/Q", "/T1", "/W0", "A")
        self.set_test_values(restart_wait=1, rotate_bytes=100000000)
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        end = self.wait_for_log(HEADER + state_line("A", "active"))
        self.sim("drop", "A")
        end = self.wait_for_log(lost("A") + attempting("A"), end)
        if not os.path.isdir("/proc/self"):
            self.skipTest("the test looks for processes in /proc")
        first = self.tethra_processes("/Q /T1 /W0 A")
        deadline = time.monotonic() + STEP_TIMEOUT
        commands = {}
        while not commands and time.monotonic() < deadline:
            commands = {pid: command for pid, (_, _, command) in _processes().items()
                        if "ping" in command.lower() and "127.0.0.1" in command}
            time.sleep(0.2)
        self.assertNotEqual(commands, {}, "no event command seen running" + self.describe_log())
        first.update(commands)
        # The next query fails: TETHRA ends with status 1 and starts again,
        # once its commands, still running 10 s later, have been ended. The
        # step may take those 10 s more: the host's own wait for the last
        # alert, which these minute-long commands use up whole.
        self.sim("fail", "0x1A", "0x10")
        self.wait_for_log(host_line("ended what was left of tethra.exe's run 10 s after it "
                                    "ended: a process still held its output")
                          + host_line("tethra.exe ended with status 1")
                          + host_line("starting tethra.exe again in 1 s"), end,
                          timeout=STEP_TIMEOUT + 10)
        # Nothing of the first run is left, its event commands included.
        self.assert_gone(first)
        status, output = self.command("net", "stop", "TETHRA")
        self.assertEqual(status, 0, output)
        self.wait_until_stopped()

    def test_the_exiting_alert_runs_when_tethra_ends_on_its_own(self):
        # The alert takes a second before it writes its file: time that it
        # has only when the host waits for the rest of the run.
        alerts = os.path.join(self.folder, "alerts.txt")
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.install("--env", "VANTREL_SIM_NODE=" + windows_path(self.node_file),
                     "--env", "TETHRA_NODE_LIBRARY=" + self.env.get("TETHRA_NODE_LIBRARY", ""),
                     "--env", "TETHRA_EVENT_COMMAND=C:\\windows\\system32\\ping.exe -n 2 "
                     "127.0.0.1 > NUL & echo %TETHRA_EVENT%>> " + windows_path(alerts),
                     "/Q", "/T1", "A")
        self.set_test_values(restart_wait=60, rotate_bytes=100000000)
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        end = self.wait_for_log(HEADER + state_line("A", "active"))
        # The next query fails: TETHRA ends with status 1 and its exiting
        # event; the host starts it again only after its alert has run.
        self.sim("fail", "0x1A", "0x10")
        self.wait_for_log(host_line("tethra.exe ended with status 1")
                          + host_line("starting tethra.exe again in 60 s"), end)
        self.assertEqual(self.read_log(alerts).split(), ["exiting"])
        self.assertNotIn("ended what was left", self.read_log())
        status, output = self.command("net", "stop", "TETHRA")
        self.assertEqual(status, 0, output)
        self.wait_until_stopped()

    def test_fifty_starts_leave_the_host_no_handle_more(self):
        # A usage error ends tethra.exe with status 1 at once; it starts
        # again at once, and each start shows the host's handle count.
        self.install("/X")
        self.set_test_values(restart_wait=0, rotate_bytes=100000000)
        status, output = self.command("reg", "add", PARAMETERS, "/v", "TestShowHandleCount", "/t",
                                      "REG_DWORD", "/d", "1", "/f")
        self.assertEqual(status, 0, output)
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        started = re.compile(r"tethra-service: started tethra\.exe /X \(process \d+, host handles "
                             r"(\d+)\)\n")
        deadline = time.monotonic() + 12 * STEP_TIMEOUT
        while len(started.findall(self.read_log())) < 51:
            if time.monotonic() > deadline:
                self.fail("fewer than 51 starts%s" % self.describe_log())
            time.sleep(0.5)
        status, output = self.command("net", "stop", "TETHRA")
        self.assertEqual(status, 0, output)
        self.assertEqual(self.wait_until_stopped(), (1, 0, 0))
        log = self.read_log()
        counts = [int(count) for count in started.findall(log)]
        # The first runs settle what the host keeps for good; from then on a
        # run leaves nothing behind.
        self.assertLessEqual(max(counts[10:51]) - counts[10], 2, counts)
        # TETHRA's output of the fiftieth run is in the log, whole.
        fiftieth = [match.end() for match in started.finditer(log)][50]
        self.assertIn("/X is not a valid parameter\n", log[fiftieth:])

    def test_status_1_starts_again_and_the_rotated_log_keeps_every_byte(self):
        # A usage error ends tethra.exe with status 1 at once: a new start
        # every second, each logging the help text (about 1.4 KB). Then the
        # same with a folder where tethra.log.2 would go, which no rotation
        # can move or remove: the files move past it, and rotation goes on.
        limit = 1500
        for in_the_way in (None, 2):
            with self.subTest(in_the_way=in_the_way):
                self.log_path = os.path.join(self.folder, "log%s" % in_the_way, "tethra.log")
                os.makedirs(os.path.dirname(self.log_path))
                if in_the_way is not None:
                    self.hold_file(self.log_path + ".%d" % in_the_way)
                self.check_rotation(limit, [number for number in range(5, 0, -1)
                                            if number != in_the_way])

    def hold_file(self, path):
        """Holds `path` open, without sharing its deletion, until the test
        ends: a reader of an old log file."""
        holder = os.environ.get("TETHRA_TEST_HOLD_FILE", "")
        if not holder:
            self.skipTest("the program that holds a file is built only for Windows")
        process = subprocess.Popen(_emulator() + [holder, windows_path(path)], env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(process.stdout.close)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        self.assertEqual(process.stdout.readline().strip(), b"held")

    def check_rotation(self, limit, numbers):
        """Runs the service, starting again every second, until the log has
        been rotated into the third of `numbers` from the newest (oldest
        first); checks that no file went past `limit` and that every byte is
        there, in order."""
        self.install("/X", 'a "quoted" word')
        self.set_test_values(restart_wait=1, rotate_bytes=limit)
        self.started_at = time.time()
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        deadline = time.monotonic() + 3 * STEP_TIMEOUT
        while not os.path.exists(self.log_path + ".%d" % numbers[-3]):
            if time.monotonic() > deadline:
                self.fail("the log was not rotated three times%s" % self.describe_log())
            time.sleep(0.1)
        status, output = self.command("net", "stop", "TETHRA")
        self.assertEqual(status, 0, output)
        self.wait_until_stopped()

        names = [self.log_path + ".%d" % number for number in numbers] + [self.log_path]
        files = [self.read_log(name) for name in names if os.path.isfile(name)]
        self.assertFalse(os.path.exists(self.log_path + ".%d" % numbers[0]),
                         "too many rotations to see the first byte")
        for text in files[:-1]:
            self.assertTrue(0 < len(text.replace("\n", "\r\n")) <= limit, text)
        log = self.masked("".join(files))
        run = (host_line('started tethra.exe /X "a \\"quoted\\" word" (process %s)' % PID)
               + HEADER + "/X is not a valid parameter\n\n" + HELP
               + host_line("tethra.exe ended with status 1")
               + host_line("starting tethra.exe again in 1 s"))
        runs = log.count("tethra-service: started")
        self.assertGreaterEqual(runs, 3)
        # Every byte in order: whole runs, then the one that the stop cut
        # short, and the stop.
        whole = run * (runs - 1)
        self.assertEqual(log[:len(whole)], whole)
        last = log[len(whole):]
        self.assertTrue(last.endswith("\n" + host_line("stopped")), last)
        cut = last[:-len(host_line("stopped"))]
        # The stop line begins a line of its own: after a newline of the
        # host's when TETHRA's output ended in the middle of one.
        self.assertTrue(run.startswith(cut) or (
            run.startswith(cut[:-1]) and run[len(cut) - 1] != "\n"),
                        "the last run:\n%s" % last)

if __name__ == "__main__":
    unittest.main()
