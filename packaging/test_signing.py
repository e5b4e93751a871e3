"""Tests of signing the Windows programs and packages (docs/signing.md).

Signing: packaging/sign_windows.py's checks of a certificate, its signing
step and a configure of a Windows build with a certificate that cannot sign.
Environment: TETHRA_SIGN_TEST_PROGRAM (a built Windows program to sign),
TETHRA_SIGN_TEST_TOOLCHAIN (the build's toolchain file) and TETHRA_CMAKE.

SignedPackages: a signed build's zip and MSI package, with one file changed
or signed by another, fail packaging/check-packages, which names the file.
Environment: TETHRA_SIGNED_ZIP, TETHRA_SIGNED_MSI, TETHRA_SIGNED_WITH (the
certificate) and TETHRA_SIGNED_TIMESTAMP_CA.
"""

import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest
import unittest.mock
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import sign_windows  # noqa: E402 pylint: disable=wrong-import-position
import throwaway_certificates as certificates  # noqa: E402 pylint: disable=wrong-import-position

PASSWORD = "correct horse"
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"


def run(command, **options):
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=600, check=False, **options)


def write_settings(folder, name, **settings):
    path = os.path.join(folder, name + ".settings")
    with open(path, "w", encoding="utf-8") as lines:
        for key, value in settings.items():
            lines.write("%s=%s\n" % (key, value))
    return path


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tethra-signing-")
        make = certificates.make_certificate
        f = cls.folder
        cls.good = make(f, "good", "extendedKeyUsage = codeSigning\nkeyUsage = digitalSignature")
        cls.no_usage = make(f, "no-usage", "")
        cls.server = make(f, "server", "extendedKeyUsage = serverAuth, clientAuth")
        cls.no_signature = make(f, "no-signature", "keyUsage = keyEncipherment")
        cls.expired = make(f, "expired", start="20200101000000Z", end="20210101000000Z")
        cls.future = make(f, "future", start="+2d", end="+3d")
        cls.tsa = make(f, "tsa", "extendedKeyUsage = critical, timeStamping")
        cls.pkcs12 = certificates.make_pkcs12(f, "good", cls.good[0], cls.good[1], PASSWORD)
        cls.password_file = os.path.join(f, "password")
        with open(cls.password_file, "w", encoding="utf-8") as password:
            password.write(PASSWORD + "\n")
        cls.wrong_password_file = os.path.join(f, "wrong-password")
        with open(cls.wrong_password_file, "w", encoding="utf-8") as password:
            password.write("battery staple\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def check(self, settings, environment=None):
        """sign_windows.py check: its status and standard error."""
        env = dict(os.environ)
        env.pop("TETHRA_SIGN_PASSWORD", None)
        env.update(environment or {})
        done = run([sys.executable, os.path.join(HERE, "sign_windows.py"), "--settings",
                    write_settings(self.folder, "check", **settings), "check"], env=env)
        return done.returncode, done.stderr.decode("utf-8", "replace")

    def test_certificates_are_judged_before_anything_is_signed(self):
        cases = [
            # (what, settings, environment, the reason's words, or None when it may sign)
            ("code signing", dict(certificate=self.good[0], key=self.good[1]), {}, None),
            ("no extended key usage at all", dict(certificate=self.no_usage[0],
                                                  key=self.no_usage[1]), {}, None),
            ("PKCS#12, password from a file", dict(certificate=self.pkcs12,
                                                   password_file=self.password_file), {}, None),
            ("PKCS#12, password from the environment", dict(certificate=self.pkcs12),
             {"TETHRA_SIGN_PASSWORD": PASSWORD}, None),
            ("server use only", dict(certificate=self.server[0], key=self.server[1]), {},
             "may not sign code: its extended key usage is TLS Web Server Authentication, "
             "TLS Web Client Authentication, without Code Signing"),
            ("key usage without signatures", dict(certificate=self.no_signature[0],
                                                  key=self.no_signature[1]), {},
             "may not sign: its key usage is Key Encipherment, without Digital Signature"),
            ("expired", dict(certificate=self.expired[0], key=self.expired[1]), {},
             "expired on Jan  1 00:00:00 2021 GMT"),
            ("not valid yet", dict(certificate=self.future[0], key=self.future[1]), {},
             "is not valid before"),
            ("another certificate's key", dict(certificate=self.good[0], key=self.server[1]), {},
             "is not the key of the certificate in " + self.good[0]),
            ("PKCS#12, wrong password", dict(certificate=self.pkcs12,
                                             password_file=self.wrong_password_file), {},
             "the password of the PKCS#12 file %s is wrong" % self.pkcs12),
            ("PKCS#12, no password", dict(certificate=self.pkcs12), {},
             "the password of the PKCS#12 file %s is wrong" % self.pkcs12),
            ("no such certificate", dict(certificate=self.good[0] + ".missing",
                                         key=self.good[1]), {}, "no certificate file"),
            ("a PEM certificate without its key", dict(certificate=self.good[0]), {},
             "is not a PKCS#12 file that can be read (name the key as well"),
            ("half a time-stamping key", dict(certificate=self.good[0], key=self.good[1],
                                              tsa_certificate=self.tsa[0]), {},
             "needs both its certificate and its key"),
        ]
        for what, settings, environment, words in cases:
            with self.subTest(what):
                status, error = self.check(settings, environment)
                if words is None:
                    self.assertEqual((status, error), (0, ""))
                else:
                    self.assertEqual(status, 1, error)
                    # One line of ours, none of the library's.
                    self.assertEqual(error.count("\n"), 1, error)
                    self.assertTrue(error.startswith("sign_windows.py: "), error)
                    self.assertIn(words, error)

    def sign(self, into=None, more=(), **settings):
        """Signs the test program and the files `more` into `into` (a new
        folder when None) that holds an earlier signed copy; returns it."""
        into = into or tempfile.mkdtemp(prefix="signed-", dir=self.folder)
        with open(os.path.join(into, "tethra.exe"), "wb") as earlier:
            earlier.write(b"an earlier signing's copy")
        sign_windows.sign_into(sign_windows.read_settings(write_settings(
            self.folder, "sign", **settings)),
            [os.environ["TETHRA_SIGN_TEST_PROGRAM"]] + list(more), into, None)
        return into

    def assert_signed(self, path, description):
        done = run(["osslsigncode", "verify", "-in", path, "-CAfile", self.good[0],
                    "-TSA-CAfile", self.tsa[0]])
        self.assertEqual(done.returncode, 0, done.stdout.decode())
        self.assertIn(b"Text description: " + description.encode(), done.stdout)
        self.assertIn(b"Timestamp Server Signature verification: ok", done.stdout)

    def test_signing_leaves_every_file_signed_or_none(self):
        into = self.sign(certificate=self.good[0], key=self.good[1], tsa_certificate=self.tsa[0],
                         tsa_key=self.tsa[1], description="TETHRA test")
        self.assert_signed(os.path.join(into, "tethra.exe"), "TETHRA test")

        not_a_program = os.path.join(self.folder, "vantrel-node.dll")
        with open(not_a_program, "wb") as text:
            text.write(b"not a program\n")
        # A port that nothing listens on, on this machine.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            closed = "http://127.0.0.1:%d/" % probe.getsockname()[1]
        cases = [
            ("the second file is no program", dict(more=[not_a_program]),
             "osslsigncode could not sign vantrel-node.dll: "),
            ("the time stamp server does not answer", dict(timestamp_url=closed),
             "osslsigncode could not sign tethra.exe: HTTP failure: "),
        ]
        for what, settings, words in cases:
            with self.subTest(what):
                into = tempfile.mkdtemp(prefix="signed-", dir=self.folder)
                with self.assertRaises(sign_windows.SigningError) as raised:
                    self.sign(into, certificate=self.good[0], key=self.good[1], **settings)
                self.assertIn(words, str(raised.exception))
                self.assertNotIn("\n", str(raised.exception))
                # Neither the new copies nor the earlier one are left.
                self.assertEqual(os.listdir(into), [])

    @unittest.skipUnless(shutil.which("softhsm2-util") and os.path.exists(SOFTHSM_MODULE),
                         "SoftHSM2 (packages softhsm2, libengine-pkcs11-openssl) is not installed")
    def test_a_key_on_a_token_signs_through_pkcs11(self):
        tokens = os.path.join(self.folder, "tokens")
        os.makedirs(tokens)
        config = os.path.join(self.folder, "softhsm2.conf")
        with open(config, "w", encoding="ascii") as lines:
            lines.write("directories.tokendir = %s\nobjectstore.backend = file\n" % tokens)
        environment = dict(os.environ, SOFTHSM2_CONF=config)
        key = os.path.join(self.folder, "token-key.pem")
        for command in (["softhsm2-util", "--init-token", "--free", "--label", "tethra",
                         "--pin", "1234", "--so-pin", "5678"],
                        ["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", self.good[1],
                         "-out", key],
                        ["softhsm2-util", "--import", key, "--token", "tethra", "--label",
                         "signer", "--id", "01", "--pin", "1234"]):
            done = run(command, env=environment)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        token = dict(certificate=self.good[0], pkcs11_module=SOFTHSM_MODULE,
                     key="pkcs11:token=tethra;object=signer;type=private",
                     tsa_certificate=self.tsa[0], tsa_key=self.tsa[1], description="on a token")
        with unittest.mock.patch.dict(os.environ, SOFTHSM2_CONF=config,
                                      TETHRA_SIGN_PASSWORD="1234"):
            self.assertEqual(self.check(token, {"SOFTHSM2_CONF": config}), (0, ""))
            into = self.sign(**token)
        self.assert_signed(os.path.join(into, "tethra.exe"), "on a token")
        with unittest.mock.patch.dict(os.environ, SOFTHSM2_CONF=config,
                                      TETHRA_SIGN_PASSWORD="9999"):
            with self.assertRaises(sign_windows.SigningError) as raised:
                self.sign(**token)
        self.assertEqual(str(raised.exception), "osslsigncode could not sign tethra.exe: "
                         "the token refused the PIN (the password given)")

    def test_the_password_reaches_the_signer_on_its_standard_input_only(self):
        # An osslsigncode that keeps its command line and its input.
        fake = os.path.join(self.folder, "osslsigncode")
        record = os.path.join(self.folder, "osslsigncode.record")
        with open(fake, "w", encoding="utf-8") as script:
            script.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > %s.args\ncat > %s.input\n"
                         "while [ $# -gt 1 ]; do shift; done\ncp %s \"$1\"\n" % (
                             record, record, os.environ["TETHRA_SIGN_TEST_PROGRAM"]))
        os.chmod(fake, os.stat(fake).st_mode | stat.S_IXUSR)
        settings = sign_windows.read_settings(write_settings(
            self.folder, "fake", certificate=self.pkcs12, password_file=self.password_file,
            osslsigncode=fake))
        sign_windows.sign_into(settings, [os.environ["TETHRA_SIGN_TEST_PROGRAM"]],
                               os.path.join(self.folder, "fake-signed"), None)
        with open(record + ".args", encoding="utf-8") as args:
            arguments = args.read()
        with open(record + ".input", encoding="utf-8") as given:
            self.assertEqual(given.read(), PASSWORD + "\n")
        self.assertNotIn("horse", arguments)
        self.assertIn("-readpass\n-\n", arguments)
        self.assertIn("-h\nsha256\n", arguments)

    def test_a_build_with_a_certificate_that_cannot_sign_stops_at_configure(self):
        cases = [
            ("server use only", self.server[0], self.server[1], "may not sign code"),
            ("another certificate's key", self.good[0], self.server[1],
             "is not the key of the certificate"),
        ]
        for what, certificate, key, words in cases:
            with self.subTest(what):
                build = tempfile.mkdtemp(prefix="build-", dir=self.folder)
                done = run([os.environ["TETHRA_CMAKE"], "-S", SOURCE, "-B", build,
                            "-DCMAKE_TOOLCHAIN_FILE=" + os.environ["TETHRA_SIGN_TEST_TOOLCHAIN"],
                            "-DTETHRA_TESTS=OFF", "-DTETHRA_SIGN_CERTIFICATE=" + certificate,
                            "-DTETHRA_SIGN_KEY=" + key])
                output = (done.stdout + done.stderr).decode("utf-8", "replace")
                self.assertNotEqual(done.returncode, 0, output)
                reasons = [line for line in output.splitlines() if "sign_windows.py: " in line]
                self.assertEqual(len(reasons), 1, output)
                self.assertIn(words, reasons[0])
                self.assertNotIn(":error:", output)
                self.assertFalse(os.path.exists(os.path.join(build, "Makefile")), output)


def check_packages(kind, package, *options):
    done = run([sys.executable, os.path.join(HERE, "check-packages"), kind, package,
                "--certificate", os.environ["TETHRA_SIGNED_WITH"],
                "--timestamp-ca", os.environ["TETHRA_SIGNED_TIMESTAMP_CA"]] + list(options))
    output = done.stdout.decode("utf-8", "replace")
    failed = [line for line in output.splitlines() if line.startswith("FAILED  ")]
    return done.returncode, failed, output


class SignedPackages(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tethra-signed-")
        self.addCleanup(shutil.rmtree, self.folder)

    def changed_zip(self, name, change):
        """A copy of the signed zip whose file `name` went through `change`."""
        original = os.environ["TETHRA_SIGNED_ZIP"]
        copy = os.path.join(self.folder, os.path.basename(original))
        with zipfile.ZipFile(original) as source, zipfile.ZipFile(copy, "w") as target:
            for item in source.infolist():
                data = source.read(item)
                if item.filename.endswith("/" + name):
                    data = change(data)
                target.writestr(item, data)
        return copy

    def test_the_signed_packages_pass(self):
        for kind, variable in (("zip", "TETHRA_SIGNED_ZIP"), ("msi", "TETHRA_SIGNED_MSI")):
            with self.subTest(kind):
                status, failed, output = check_packages(kind, os.environ[variable])
                self.assertEqual((status, failed), (0, []), output)

    def test_one_byte_changed_in_a_signed_program_names_it(self):
        def change(data):
            middle = len(data) // 2
            return data[:middle] + bytes([data[middle] ^ 0x01]) + data[middle + 1:]
        status, failed, output = check_packages("zip", self.changed_zip("tethra.exe", change))
        self.assertEqual(status, 1, output)
        self.assertEqual(failed, ["FAILED  tethra.exe is signed with the given certificate "
                                  "and time-stamped"], output)

    def test_a_library_signed_by_another_certificate_names_it(self):
        other = certificates.make_certificate(self.folder, "other")

        def resign(data):
            unsigned = os.path.join(self.folder, "unsigned.dll")
            signed = os.path.join(self.folder, "resigned.dll")
            with open(unsigned, "wb") as copy:
                copy.write(data)
            for command in (["osslsigncode", "remove-signature", "-in", unsigned,
                             "-out", unsigned + ".bare"],
                            ["osslsigncode", "sign", "-certs", other[0], "-key", other[1],
                             "-h", "sha256", "-in", unsigned + ".bare", "-out", signed]):
                done = run(command)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            with open(signed, "rb") as result:
                return result.read()
        package = self.changed_zip("vantrel-node.dll", resign)
        # Trusted or not: where both certificates are trusted, as under one
        # organisation's authority, the signer still is not the given one.
        trusting_both = os.path.join(self.folder, "both.pem")
        with open(trusting_both, "w", encoding="ascii") as both:
            for path in (os.environ["TETHRA_SIGNED_WITH"], other[0]):
                with open(path, encoding="ascii") as certificate:
                    both.write(certificate.read())
        for what, options in (("only the given one trusted", []),
                              ("both trusted", ["--ca", trusting_both])):
            with self.subTest(what):
                status, failed, output = check_packages("zip", package, *options)
                self.assertEqual(status, 1, output)
                self.assertEqual(failed, ["FAILED  vantrel-node.dll is signed with the given "
                                          "certificate and time-stamped"], output)
                self.assertIn("its signer is", output)

    def test_a_changed_custom_action_names_it_and_the_package(self):
        package = os.path.join(self.folder, os.path.basename(os.environ["TETHRA_SIGNED_MSI"]))
        shutil.copyfile(os.environ["TETHRA_SIGNED_MSI"], package)
        done = run(["msiinfo", "extract", package, "Binary.PackageActions"])
        self.assertEqual(done.returncode, 0)
        data = bytearray(done.stdout)
        data[len(data) // 2] ^= 0x01
        library = os.path.join(self.folder, "actions.dll")
        with open(library, "wb") as changed:
            changed.write(data)
        done = run(["msibuild", package, "-a", "Binary.PackageActions", library])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        status, failed, output = check_packages("msi", package)
        self.assertEqual(status, 1, output)
        self.assertEqual(sorted(failed), sorted([
            "FAILED  %s is signed with the given certificate and time-stamped" %
            os.path.basename(package),
            "FAILED  tethra-package-actions.dll is signed with the given certificate and "
            "time-stamped"]), output)


if __name__ == "__main__":
    unittest.main()
