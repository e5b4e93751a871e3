"""The MSI package, tethra-VERSION-x64.msi, installed with msiexec as the
README tells: a silent install whose properties become the service's
settings, an upgrade that keeps them, a repair, a refused downgrade and an
uninstall that leaves only the log. Packages of other versions are built in
the test from the same programs (packaging/make-msi).

Under Wine's msiexec, in the Windows build's prefix; skipped where the build
made no MSI package.
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

from harness import STEP_TIMEOUT, _emulator, windows_path
from service_case import (COMMAND_TIMEOUT, EVENT_SOURCE, PARAMETERS, PID, SERVICE_KEY,
                          WindowsServiceCase, host_line)
from texts import state_line

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
# What the test appends to the programs of the newer package, to tell them
# from the older ones once installed.
NEWER_MARK = b"TETHRA-TEST-NEWER-PACKAGE"


class WindowsInstallerTest(WindowsServiceCase):

    @classmethod
    def setUpClass(cls):
        if not os.environ.get("TETHRA_MSI"):
            raise unittest.SkipTest("this build made no MSI package (Windows builds with wixl do)")
        super().setUpClass()
        if "WINEPREFIX" not in cls.wine_env:
            raise unittest.SkipTest("the installed files are looked at in Wine's prefix")
        cls.programs_folder = os.path.join(cls.wine_env["WINEPREFIX"], "drive_c",
                                           "Program Files", "TETHRA")

    def setUp(self):
        super().setUp()
        self.packages = [os.environ["TETHRA_MSI"]]
        self.msiexec_runs = 0
        # Whatever failed, no product of a package of this test stays.
        self.addCleanup(self.uninstall_every_package)

    # Packages and msiexec.

    def make_package(self, version, mark=b"", build=""):
        """A package of `version` from the build's programs, with `mark`
        appended to tethra.exe and tethra-service.exe; `build` tells
        another build of the same version apart."""
        programs = os.path.join(self.folder, "programs-" + version + build)
        os.makedirs(programs)
        built = os.path.dirname(os.environ["TETHRA_SERVICE_BIN"])
        for name in ("tethra.exe", "tethra-service.exe", "tethra-package-actions.dll"):
            shutil.copyfile(os.path.join(built, name), os.path.join(programs, name))
            if mark and name.endswith(".exe"):
                with open(os.path.join(programs, name), "ab") as program:
                    program.write(mark)
        package = os.path.join(self.folder, "tethra-%s%s-x64.msi" % (version, build))
        done = subprocess.run([sys.executable, os.environ["TETHRA_MAKE_MSI"], "--arch", "x64",
                               "--version", version, "--programs", programs, "--output", package],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT, check=False)
        self.assertEqual(done.returncode, 0, done.stdout.decode("utf-8", "replace"))
        self.packages.append(package)
        return package

    def msiexec(self, *args):
        """Runs msiexec silently with a verbose log; its status. Its output
        goes to a file, never a pipe: a process that it starts and that
        lives on (the service, Wine's installer server) would hold a pipe
        open, and the wait for its end would never end."""
        self.msiexec_runs += 1
        log = os.path.join(self.folder, "msiexec-%d.log" % self.msiexec_runs)
        with open(log + ".out", "wb") as output:
            done = subprocess.run(_emulator() + ["msiexec"] + list(args) + [
                "/qn", "/l*v", windows_path(log)], cwd=self.folder, env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=output,
                                  stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT, check=False)
        return done.returncode

    def install_package(self, package, *properties):
        return self.msiexec("/i", windows_path(package), *properties)

    def uninstall_every_package(self):
        for package in reversed(self.packages):
            self.msiexec("/x", windows_path(package))

    # What is installed.

    def registration(self):
        """The service's keys, its Parameters and its Event Log source, as
        `reg query` shows every value."""
        shown = {}
        for key in (SERVICE_KEY, EVENT_SOURCE):
            status, output = self.command("reg", "query", key, "/s")
            shown[key] = output if status == 0 else None
        return shown

    def installed_versions(self):
        """The versions of TETHRA that Windows lists as installed."""
        output = self.command("reg", "query", UNINSTALL_KEY, "/s")[1]
        versions = []
        for entry in output.split("\n\n"):
            if re.search(r"^\s+DisplayName\s+REG_SZ\s+TETHRA$", entry, re.M):
                versions += re.findall(r"^\s+DisplayVersion\s+REG_SZ\s+(\S+)$", entry, re.M)
        return versions

    def installed_products(self):
        """The product codes of TETHRA that Windows lists as installed."""
        output = self.command("reg", "query", UNINSTALL_KEY, "/s")[1]
        products = []
        for entry in output.split("\n\n"):
            if re.search(r"^\s+DisplayName\s+REG_SZ\s+TETHRA$", entry, re.M):
                key = next((line for line in entry.split("\n") if line.strip()), "")
                products += re.findall(r"\\(\{[0-9A-Fa-f-]{36}\})\s*$", key)
        return products

    @staticmethod
    def product_code(package):
        """The package's ProductCode, from its Property table."""
        table = subprocess.run(["msiinfo", "export", package, "Property"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               timeout=COMMAND_TIMEOUT, check=True).stdout.decode("utf-8", "replace")
        return re.search(r"^ProductCode\t(\S+)\s*$", table, re.M).group(1)

    def installed_program(self, name):
        """The bytes of an installed program; None when it is not there."""
        try:
            with open(os.path.join(self.programs_folder, name), "rb") as program:
                return program.read()
        except FileNotFoundError:
            return None

    def wait_until_running(self):
        deadline = time.monotonic() + STEP_TIMEOUT
        while (self.query() or (0,))[0] != 4:  # SERVICE_RUNNING
            if time.monotonic() > deadline:
                self.fail("the service did not run: %r%s" % (self.query(), self.describe_log()))
            time.sleep(0.2)

    # The tests.

    def test_install_upgrade_repair_downgrade_and_uninstall_as_the_readme_tells(self):
        # One test, step by step, as an administrator goes through them.
        self.sim("start")
        self.sim("define", "A", "--state", "active", "--preferred")
        environment = "VANTREL_SIM_NODE=%s;TETHRA_NODE_LIBRARY=%s" % (
            windows_path(self.node_file), self.env.get("TETHRA_NODE_LIBRARY", ""))
        status = self.install_package(
            os.environ["TETHRA_MSI"], "ARGUMENTS=/Q /T1 A", "ENVIRONMENT=" + environment,
            "LOGFILE=" + windows_path(self.log_path), "DEPENDS=RpcSs", "DELAYED=1")
        self.assertEqual(status, 0, self.describe_log())
        # Started by the install, with the properties as its settings.
        started = host_line("started tethra.exe /Q /T1 A (process %s)" % PID)
        end = self.wait_for_log(started)
        self.wait_for_log(state_line("A", "active"), end)
        self.wait_until_running()
        installed = self.registration()
        image = re.search(r"^\s+ImagePath\s+REG_\w+\s+(.*)$", installed[SERVICE_KEY], re.M)
        self.assertEqual(image.group(1),
                         '"C:\\Program Files\\TETHRA\\tethra-service.exe" run-service')
        self.assertEqual(self.installed_versions(), ["1.8.0"])

        # The same registration as tethra-service install gives, value by
        # value, with the options that the properties stand for.
        status, output = self.command(
            os.path.join(self.programs_folder, "tethra-service.exe"), "install", "--log",
            windows_path(self.log_path), "--env", "VANTREL_SIM_NODE=" + windows_path(self.node_file),
            "--env", "TETHRA_NODE_LIBRARY=" + self.env.get("TETHRA_NODE_LIBRARY", ""),
            "--depend", "RpcSs", "--delayed", "/Q", "/T1", "A")
        self.assertEqual(status, 0, output)
        self.assertEqual(self.registration(), installed)

        # A run of the installed package itself, which Windows lets an
        # ordinary user start (the same package again, a repair), never
        # takes the settings given to it: the stored ones stay, and the log
        # says why; a service that runs is started again, whatever
        # TETHRASTOPPED is given. Wine's msiexec has no /fa for a product
        # code (and finds no product for a package's path): the repair that
        # /fa stands for is given by its properties.
        planted = ("ARGUMENTS=/Q B", "ENVIRONMENT=TETHRA_NODE_LIBRARY=C:\\x.dll",
                   "TETHRASTOPPED=1")
        package = windows_path(os.environ["TETHRA_MSI"])
        for run in (("/i", package), ("/i", package, "REINSTALL=ALL", "REINSTALLMODE=amus")):
            with self.subTest(run=run[2:] or "again"):
                status = self.msiexec(*run, *planted)
                self.assertEqual(status, 0, self.describe_log())
                self.assertEqual(self.registration(), installed)
                self.assertNotIn("x.dll", str(self.registration()))
                with open(os.path.join(self.folder, "msiexec-%d.log" % self.msiexec_runs),
                          "rb") as log:
                    self.assertIn(b"TETHRA: a repair or change of the installed package keeps "
                                  b"the service's settings", log.read().replace(b"\0", b""))
                self.wait_until_running()

        # An upgrade without properties: the settings and the log kept, the
        # newer programs running.
        newer = self.make_package("1.8.1", NEWER_MARK)
        log_before = self.read_log()
        self.assertEqual(self.install_package(newer), 0, self.describe_log())
        self.assertEqual(self.registration(), installed)
        self.assertEqual(self.installed_versions(), ["1.8.1"])
        for name in ("tethra.exe", "tethra-service.exe"):
            self.assertTrue(self.installed_program(name).endswith(NEWER_MARK), name)
        self.assertTrue(self.read_log().startswith(log_before))
        end = self.wait_for_log(started, len(log_before))
        self.wait_for_log(state_line("A", "active"), end)
        self.wait_until_running()

        # The same version again repairs a program that was deleted.
        os.remove(os.path.join(self.programs_folder, "tethra.exe"))
        self.assertEqual(self.install_package(newer), 0)
        self.assertTrue(self.installed_program("tethra.exe").endswith(NEWER_MARK))
        self.assertEqual(self.registration(), installed)

        # Another build of the same version, a product of its own, replaces
        # it: one TETHRA installed, running the rebuilt programs.
        rebuilt = self.make_package("1.8.1", b"rebuilt" + NEWER_MARK, build="-rebuilt")
        self.assertNotEqual(self.product_code(rebuilt), self.product_code(newer))
        self.assertEqual(self.install_package(rebuilt), 0, self.describe_log())
        self.assertEqual(self.installed_versions(), ["1.8.1"])
        self.assertEqual(self.installed_products(), [self.product_code(rebuilt)])
        for name in ("tethra.exe", "tethra-service.exe"):
            self.assertTrue(self.installed_program(name).endswith(b"rebuilt" + NEWER_MARK), name)
        self.assertEqual(self.registration(), installed)
        self.wait_until_running()

        # An older version is refused, and changes nothing.
        older = self.make_package("1.7.9")
        self.assertNotEqual(self.install_package(older), 0)
        self.assertEqual(self.installed_versions(), ["1.8.1"])
        self.assertTrue(self.installed_program("tethra-service.exe").endswith(NEWER_MARK))
        self.assertEqual(self.registration(), installed)

        # A service stopped on purpose stays stopped through an upgrade.
        status, output = self.command("net", "stop", "TETHRA")
        self.assertEqual(status, 0, output)
        self.wait_until_stopped()
        newest = self.make_package("1.8.2", NEWER_MARK)
        self.assertEqual(self.install_package(newest), 0)
        self.assertEqual(self.installed_versions(), ["1.8.2"])
        self.assertEqual(self.query()[0], 1)  # SERVICE_STOPPED
        self.assertEqual(self.registration(), installed)

        # Uninstall while it runs: no service, no programs, no event source;
        # the log stays.
        status, output = self.command("net", "start", "TETHRA")
        self.assertEqual(status, 0, output)
        self.wait_until_running()
        self.assertEqual(self.msiexec("/x", windows_path(newest)), 0)
        self.assertIsNone(self.query())
        self.assertEqual(self.registration(), {SERVICE_KEY: None, EVENT_SOURCE: None})
        self.assertFalse(os.path.exists(self.programs_folder))
        self.assertEqual(self.installed_versions(), [])
        self.assertTrue(self.read_log().startswith(log_before))

    def test_a_first_install_without_arguments_is_refused_and_leaves_nothing(self):
        self.assertNotEqual(self.install_package(os.environ["TETHRA_MSI"]), 0)
        self.assertIsNone(self.query())
        self.assertFalse(os.path.exists(self.programs_folder))
        self.assertEqual(self.installed_versions(), [])

    def msiexec_log(self):
        """The verbose log of the last msiexec run."""
        with open(os.path.join(self.folder, "msiexec-%d.log" % self.msiexec_runs), "rb") as log:
            return log.read().decode("latin-1")

    def test_settings_that_cannot_be_used_fail_before_anything_changes_saying_why(self):
        # The verbose log is what deployment tools keep: the reason is there,
        # naming the property, and the installation fails as a whole
        # (ERROR_INSTALL_FAILURE, 1603; a Linux parent sees Wine's status
        # cut to 8 bits, 67).
        cases = [
            ("DELAYED=2", 'TETHRA: the settings given cannot be used: --msi: DELAYED is 1 or '
                          'empty, not "2"'),
            ("LOGFILE=C:\\tlogs\\", "TETHRA: the settings given cannot be used: --msi: LOGFILE "
                                     "must name the log file, such as C:\\Logs\\tethra.log, not "
                                     'the folder "C:\\tlogs\\"'),
            ("LOGFILE=tethra.log", "TETHRA: the settings given cannot be used: --msi: LOGFILE must "
                                   "be a whole path, such as C:\\Logs\\tethra.log, not "
                                   '"tethra.log"'),
            ("ENVIRONMENT=NOEQUALS", 'TETHRA: the settings given cannot be used: --env needs '
                                     'NAME=VALUE, not "NOEQUALS"'),
        ]
        for setting, reason in cases:
            with self.subTest(setting=setting):
                status = self.install_package(os.environ["TETHRA_MSI"], "ARGUMENTS=/Q A", setting)
                self.assertIn(status, (1603, 1603 & 0xFF))
                self.assertIn(reason, self.msiexec_log())
                self.assertIsNone(self.query())
                self.assertEqual(self.installed_versions(), [])
                self.assertIsNone(self.installed_program("tethra.exe"))

    def test_a_first_install_that_fails_after_the_registration_leaves_nothing(self):
        # A copy of the package with a step that fails after the service is
        # registered (tethra-service.exe with a command it does not know, as
        # LocalSystem, before StartServices): Windows Installer undoes the
        # run, the rollback actions among it.
        package = os.path.join(self.folder, "tethra-failing-x64.msi")
        shutil.copyfile(os.environ["TETHRA_MSI"], package)
        for query in ("INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) "
                      "VALUES ('FailAfterRegistration', 3090, 'ServiceExe', 'no-such-command')",
                      "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) "
                      "VALUES ('FailAfterRegistration', 'NOT REMOVE', 5860)"):
            done = subprocess.run(["msibuild", package, "-q", query], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=COMMAND_TIMEOUT, check=False)
            self.assertEqual(done.returncode, 0, done.stdout)
        self.packages.append(package)
        status = self.install_package(package, "ARGUMENTS=/Q A",
                                      "LOGFILE=" + windows_path(self.log_path))
        self.assertNotEqual(status, 0)
        log = self.msiexec_log()
        self.assertIn("RegisterService", log)
        self.assertIsNone(self.query(), log)
        self.assertEqual(self.registration(), {SERVICE_KEY: None, EVENT_SOURCE: None})
        self.assertIsNone(self.installed_program("tethra.exe"))
        self.assertEqual(self.installed_versions(), [])

    def test_a_default_log_folder_that_a_user_made_first_is_refused_by_name(self):
        # Any user may make folders in %ProgramData%; Wine shows a folder
        # that anyone may write as one Everyone may change.
        default = os.path.join(self.wine_env["WINEPREFIX"], "drive_c", "ProgramData", "TETHRA")
        if os.path.lexists(default):
            aside = default + "-aside-%d" % os.getpid()
            os.rename(default, aside)
            self.addCleanup(os.rename, aside, default)
        os.mkdir(default)
        self.addCleanup(shutil.rmtree, default, ignore_errors=True)
        os.chmod(default, 0o777)
        status = self.install_package(os.environ["TETHRA_MSI"], "ARGUMENTS=/Q A")
        self.assertIn(status, (1603, 1603 & 0xFF))
        self.assertIn("TETHRA: the log folder C:\\ProgramData\\TETHRA is not safe for the service: "
                      "Everyone may change it; secure it with: icacls", self.msiexec_log())
        self.assertIsNone(self.query())

    def test_environment_entries_holding_a_semicolon_arrive_whole(self):
        status = self.install_package(os.environ["TETHRA_MSI"], "ARGUMENTS=/Q A",
                                      "ENVIRONMENT=P=C:\\a;C:\\b[~]X=1[~]",
                                      "LOGFILE=" + windows_path(self.log_path))
        self.assertEqual(status, 0, self.msiexec_log())
        # The host's own lines are in the installation's log.
        self.assertIn("Installed the service TETHRA: C:\\Program Files\\TETHRA\\tethra-service.exe "
                      "/Q A", self.msiexec_log())
        status, output = self.command("reg", "query", PARAMETERS, "/v", "Environment")
        self.assertEqual(status, 0, output)
        self.assertRegex(output, r"Environment\s+REG_MULTI_SZ\s+P=C:\\a;C:\\b\\0X=1")

    def test_a_link_name_outside_ascii_arrives_whole(self):
        # Wine reads the words of a Linux command line in the locale's
        # character set, and its console writes in the OEM code page.
        self.env["LC_ALL"] = "C.UTF-8"
        status = self.install_package(os.environ["TETHRA_MSI"], "ARGUMENTS=/Q B\u00c4",
                                      "LOGFILE=" + windows_path(self.log_path))
        self.assertEqual(status, 0, self.msiexec_log())
        done = subprocess.run(_emulator() + ["reg", "query", PARAMETERS, "/v", "Arguments"],
                              env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              timeout=COMMAND_TIMEOUT, check=False)
        self.assertRegex(done.stdout.decode("cp437"), r"Arguments\s+REG_SZ\s+/Q B\u00c4\r?\n")

    def test_a_program_folder_that_users_could_change_is_refused_before_a_file_is_copied(self):
        # An ordinary user may make folders under C:\; one made a link to a
        # folder of its own would have the service's programs, which run as
        # LocalSystem, where that user can replace them.
        planted = os.path.join(self.wine_env["WINEPREFIX"], "drive_c", "TethraTools")
        target = os.path.join(self.folder, "the-users-folder")
        os.mkdir(target)
        os.symlink(target, planted)
        self.addCleanup(os.remove, planted)
        self.assertNotEqual(self.install_package(
            os.environ["TETHRA_MSI"], "ARGUMENTS=/Q A", "INSTALLFOLDER=C:\\TethraTools\\TETHRA"), 0)
        self.assertEqual(os.listdir(target), [])
        self.assertIsNone(self.query())
        self.assertEqual(self.installed_versions(), [])
        with open(os.path.join(self.folder, "msiexec-%d.log" % self.msiexec_runs), "rb") as log:
            said = log.read().decode("latin-1")
        self.assertIn("TETHRA: the program folder C:\\TethraTools is not safe for the service: it is "
                      "a link (a junction, symbolic link or mount point); remove it and run "
                      "install again", said)

