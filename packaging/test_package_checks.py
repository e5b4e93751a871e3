"""Tests of packaging/check-packages on packages that lack what they must
hold, and of what the two processors' MSI packages share.

MissingLicence: the Debian package, a Windows zip and an MSI package, each
without its licence or with a licence changed, fail the check, which names
what is missing. Environment: TETHRA_CHECKED_DEB, TETHRA_CHECKED_ZIP and
TETHRA_CHECKED_MSI, packages that pass the check as they are.

ProcessorPackages: the x86 and x64 packages are one product line (one
upgrade code, each replacing the same version, so that either replaces the
other) with components of their own. Environment: TETHRA_X86_MSI and
TETHRA_X64_MSI.

scripts/run-tests gives them.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(command, **options):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=600, check=False, **options)


def failed_checks(kind, package):
    """check-packages' status and its FAILED lines."""
    done = run([sys.executable, os.path.join(HERE, "check-packages"), kind, package])
    output = done.stdout.decode("utf-8", "replace")
    return done.returncode, [line for line in output.splitlines() if line.startswith("FAILED  ")]


class MissingLicence(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tethra-licence-")
        self.addCleanup(shutil.rmtree, self.folder)

    def package(self, variable):
        if not os.environ.get(variable):
            self.skipTest(variable + " names no package")
        return os.environ[variable]

    def assert_failed_with(self, kind, package, expected):
        status, failed = failed_checks(kind, package)
        self.assertEqual(status, 1, failed)
        for line in expected:
            self.assertIn("FAILED  " + line, failed)

    def test_a_deb_without_its_copyright_file(self):
        original = self.package("TETHRA_CHECKED_DEB")
        tree = os.path.join(self.folder, "tree")
        self.assertEqual(run(["dpkg-deb", "-R", original, tree]).returncode, 0)
        os.remove(os.path.join(tree, "usr", "share", "doc", "tethra", "copyright"))
        sums = os.path.join(tree, "DEBIAN", "md5sums")
        if os.path.exists(sums):
            with open(sums, encoding="utf-8") as lines:
                kept = [line for line in lines if not line.rstrip().endswith("/copyright")]
            with open(sums, "w", encoding="utf-8") as lines:
                lines.writelines(kept)
        package = os.path.join(self.folder, os.path.basename(original))
        built = run(["dpkg-deb", "--root-owner-group", "-b", tree, package])
        self.assertEqual(built.returncode, 0, built.stdout)
        self.assert_failed_with("deb", package, [
            "the package holds exactly the expected files, with their modes"])

    def changed_zip(self, change):
        original = self.package("TETHRA_CHECKED_ZIP")
        copy = os.path.join(self.folder, os.path.basename(original))
        with zipfile.ZipFile(original) as source, zipfile.ZipFile(copy, "w") as target:
            for item in source.infolist():
                data = change(item.filename, source.read(item))
                if data is not None:
                    target.writestr(item, data)
        return copy

    def test_a_zip_without_its_licence_or_with_another(self):
        top = os.path.basename(self.package("TETHRA_CHECKED_ZIP"))[:-len(".zip")]
        cases = [
            ("without", lambda name, data: None if name.endswith("/LICENSE") else data,
             "the zip holds exactly %s/LICENSE, %s/README.md, " % (top, top)),
            ("another", lambda name, data: data.replace(b"MIT License", b"Another License")
             if name.endswith("/LICENSE") else data, "the zip's LICENSE is the licence"),
        ]
        for what, change, words in cases:
            with self.subTest(what):
                status, failed = failed_checks("zip", self.changed_zip(change))
                self.assertEqual(status, 1, failed)
                self.assertTrue(any(words in line for line in failed), failed)

    def test_an_msi_without_its_licence(self):
        package = os.path.join(self.folder, os.path.basename(self.package("TETHRA_CHECKED_MSI")))
        shutil.copyfile(os.environ["TETHRA_CHECKED_MSI"], package)
        done = run(["msibuild", package, "-q", "DELETE FROM `File` WHERE `File` = 'Licence'"])
        self.assertEqual(done.returncode, 0, done.stdout)
        status, failed = failed_checks("msi", package)
        self.assertEqual(status, 1, failed)
        self.assertTrue(any(line.startswith("FAILED  the package holds exactly LICENSE, ")
                            for line in failed), failed)


def msi_rows(package, table):
    done = run(["msiinfo", "export", package, table])
    return [line.split("\t") for line in done.stdout.decode("utf-8", "replace").splitlines()[3:]]


class ProcessorPackages(unittest.TestCase):
    def setUp(self):
        for variable in ("TETHRA_X86_MSI", "TETHRA_X64_MSI"):
            if not os.environ.get(variable):
                self.skipTest(variable + " names no package")
        self.packages = (os.environ["TETHRA_X86_MSI"], os.environ["TETHRA_X64_MSI"])

    def test_one_product_line_whose_packages_replace_each_other(self):
        x86, x64 = ({row[0]: row[1] for row in msi_rows(package, "Property") if len(row) == 2}
                    for package in self.packages)
        self.assertEqual(x86["UpgradeCode"], x64["UpgradeCode"])
        self.assertEqual(x86["ProductVersion"], x64["ProductVersion"])
        self.assertNotEqual(x86["ProductCode"], x64["ProductCode"])
        # Each finds the other, of the same version, as one to replace.
        for package in self.packages:
            replaced = [row for row in msi_rows(package, "Upgrade")
                        if row[-1] == "WIX_UPGRADE_DETECTED"]
            self.assertEqual(len(replaced), 1, package)
            self.assertEqual(replaced[0][2], x86["ProductVersion"], package)
            self.assertTrue(int(replaced[0][4]) & 0x200, "the version itself: %r" % replaced)

    def test_no_component_is_shared(self):
        x86, x64 = ({row[0]: row[1] for row in msi_rows(package, "Component")}
                    for package in self.packages)
        self.assertEqual(set(x86), set(x64))
        self.assertEqual(set(x86.values()) & set(x64.values()), set())


if __name__ == "__main__":
    unittest.main()
