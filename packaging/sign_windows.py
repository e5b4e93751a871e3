#!/usr/bin/env python3
"""Signs what TETHRA's Windows packages hold, with the operator's certificate.

    sign_windows.py --settings FILE check
        Checks the certificate and key that FILE names before anything is
        signed: both can be read (the password right), the key is the
        certificate's, the certificate is valid today and allows code
        signing. Says what is wrong in one line.

    sign_windows.py --settings FILE sign [--strip PROGRAM] --into FOLDER FILE...
        Checks as above, then copies each FILE, strips it with PROGRAM when
        one is named, and signs it (Authenticode, SHA-256, with the
        description, URL and time stamp that FILE names). The signed files
        are moved into FOLDER only once every one is signed; before that any
        earlier copy of them there is removed, so a failure leaves none.

FILE (written by the build, see packaging/CMakeLists.txt) holds one
NAME=VALUE a line: certificate (a PEM certificate, or a PKCS#12 file when no
key is named), key (a PEM private key, or a PKCS#11 URI with
pkcs11_module), password_file, description, url, timestamp_url,
tsa_certificate and tsa_key (a time-stamping key of one's own, instead of a
server), osslsigncode and openssl (the programs). The password of the key
or the PKCS#12 file is the first line of password_file, else the
environment variable TETHRA_SIGN_PASSWORD; it reaches openssl and
osslsigncode on their standard input, never on a command line.

Ends with status 0 when all went well; otherwise prints one line,
"sign_windows.py: ...", on standard error and ends with status 1.
"""

import argparse
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = 300
SETTINGS = ("certificate", "key", "password_file", "pkcs11_module", "description", "url",
            "timestamp_url", "tsa_certificate", "tsa_key", "osslsigncode", "openssl")


class SigningError(Exception):
    """What is wrong, in one line."""


def read_settings(path):
    """The settings file as a dictionary of every name in SETTINGS."""
    settings = dict.fromkeys(SETTINGS, "")
    try:
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                name, equals, value = line.rstrip("\n").partition("=")
                if equals and name in settings:
                    settings[name] = value
    except OSError as error:
        raise SigningError("cannot read the signing settings %s: %s" % (path, error.strerror))
    for program in ("osslsigncode", "openssl"):
        settings[program] = settings[program] or program
    return settings


def password(settings):
    """The password of the key or the PKCS#12 file, or None when none is given."""
    if settings["password_file"]:
        try:
            with open(settings["password_file"], encoding="utf-8") as source:
                return source.readline().rstrip("\r\n")
        except OSError as error:
            raise SigningError("cannot read the password file %s: %s" % (
                settings["password_file"], error.strerror))
    return os.environ.get("TETHRA_SIGN_PASSWORD")


def run(command, stdin_line=None):
    """Runs a command with the line (a password) on its standard input: both
    openssl and osslsigncode read a password up to its line's end."""
    data = b"" if stdin_line is None else (stdin_line + "\n").encode("utf-8")
    try:
        return subprocess.run(command, input=data,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT,
                              check=False)
    except FileNotFoundError:
        raise SigningError("%s is not installed (it is needed to sign)" % command[0])
    except subprocess.TimeoutExpired:
        raise SigningError("%s did not finish within %d seconds" % (command[0], TIMEOUT))


def is_pkcs12(settings):
    return not settings["key"]


def uses_pkcs11(settings):
    return bool(settings["pkcs11_module"])


def pkcs12_part(settings, *options):
    """What `openssl pkcs12` gives of the PKCS#12 file with the options
    (its certificate, or its key unencrypted), as PEM text."""
    path = settings["certificate"]
    command = [settings["openssl"], "pkcs12", "-in", path, "-passin", "stdin"] + list(options)
    secret = password(settings) or ""
    done = run(command, secret)
    if done.returncode != 0 and b"unsupported" in done.stderr:
        # A PKCS#12 file made by older tools, with ciphers OpenSSL 3 keeps in
        # its legacy provider.
        done = run(command + ["-legacy"], secret)
    if done.returncode != 0:
        if b"invalid password" in done.stderr or b"mac verify failure" in done.stderr:
            raise SigningError("the password of the PKCS#12 file %s is wrong" % path)
        raise SigningError("%s is not a PKCS#12 file that can be read (name the key as well "
                           "for a PEM certificate)" % path)
    return done.stdout.decode("ascii", "replace")


def certificate_pem(settings):
    """The signing certificate (the first of a PEM file, or the PKCS#12 file's
    own), as PEM text."""
    path = settings["certificate"]
    if not os.path.isfile(path):
        raise SigningError("no certificate file %s" % path)
    if is_pkcs12(settings):
        text = pkcs12_part(settings, "-nokeys", "-clcerts")
    else:
        with open(path, encoding="ascii", errors="replace") as source:
            text = source.read()
    begin = text.find("-----BEGIN CERTIFICATE-----")
    end = text.find("-----END CERTIFICATE-----", begin)
    if begin < 0 or end < 0:
        raise SigningError("%s holds no PEM certificate" % path)
    return text[begin:end + len("-----END CERTIFICATE-----")] + "\n"


def certificate_field(settings, pem, *options):
    done = run([settings["openssl"], "x509", "-noout", "-nameopt", "compat"] + list(options),
               pem)
    if done.returncode != 0:
        raise SigningError("the certificate in %s cannot be read" % settings["certificate"])
    return done.stdout.decode("utf-8", "replace")


def public_key_of_key(settings):
    """The public half of the private key, as PEM text."""
    openssl = settings["openssl"]
    secret = password(settings)
    if is_pkcs12(settings):
        key = pkcs12_part(settings, "-nocerts", "-nodes")
        if "PRIVATE KEY" not in key:
            raise SigningError("the PKCS#12 file %s holds no private key" %
                               settings["certificate"])
        done = run([openssl, "pkey", "-pubout"], key)
    else:
        path = settings["key"]
        try:
            with open(path, "rb") as source:
                encrypted = b"ENCRYPTED" in source.read()
        except OSError as error:
            raise SigningError("cannot read the key %s: %s" % (path, error.strerror))
        # An empty password, where none is given, so that openssl never asks.
        done = run([openssl, "pkey", "-in", path, "-pubout", "-passin", "stdin"], secret or "")
        if done.returncode != 0 and encrypted and secret is None:
            raise SigningError("the key %s is encrypted and no password is given "
                               "(TETHRA_SIGN_PASSWORD or a password file)" % path)
        if done.returncode != 0 and encrypted:
            raise SigningError("the password of the key %s is wrong" % path)
        if done.returncode != 0:
            raise SigningError("%s is not a private key that can be read" % path)
    if done.returncode != 0:
        raise SigningError("the private key cannot be read")
    return done.stdout.decode("ascii", "replace")


def parse_time(text):
    """A time as openssl prints it: "Jan  4 01:57:04 2027 GMT"."""
    return datetime.datetime.strptime(" ".join(text.split()),
                                      "%b %d %H:%M:%S %Y GMT").replace(
                                          tzinfo=datetime.timezone.utc)


def check_usage(settings, pem):
    """The certificate is valid now and may sign code."""
    path = settings["certificate"]
    dates = dict(line.split("=", 1) for line in
                 certificate_field(settings, pem, "-dates").splitlines() if "=" in line)
    now = datetime.datetime.now(datetime.timezone.utc)
    if parse_time(dates["notAfter"]) <= now:
        raise SigningError("the certificate in %s expired on %s" % (path, dates["notAfter"]))
    if parse_time(dates["notBefore"]) > now:
        raise SigningError("the certificate in %s is not valid before %s" % (
            path, dates["notBefore"]))
    # A certificate with no extended key usage may be used for anything;
    # one with it must name code signing.
    usage = certificate_field(settings, pem, "-ext", "extendedKeyUsage").splitlines()[1:]
    usages = [item.strip() for line in usage for item in line.split(",") if item.strip()]
    if usages and "Code Signing" not in usages:
        raise SigningError("the certificate in %s may not sign code: its extended key usage "
                           "is %s, without Code Signing" % (path, ", ".join(usages)))
    key_usage = certificate_field(settings, pem, "-ext", "keyUsage").splitlines()[1:]
    key_usages = [item.strip() for line in key_usage for item in line.split(",") if item.strip()]
    if key_usages and "Digital Signature" not in key_usages:
        raise SigningError("the certificate in %s may not sign: its key usage is %s, without "
                           "Digital Signature" % (path, ", ".join(key_usages)))


def check(settings):
    """Every check of the certificate and the key; raises SigningError."""
    if not settings["certificate"]:
        raise SigningError("no certificate is named")
    if bool(settings["tsa_certificate"]) != bool(settings["tsa_key"]):
        raise SigningError("a time-stamping key of one's own needs both its certificate and "
                           "its key")
    if settings["tsa_certificate"] and settings["timestamp_url"]:
        raise SigningError("name a time stamp server or a time-stamping key of one's own, "
                           "not both")
    if uses_pkcs11(settings) and is_pkcs12(settings):
        raise SigningError("a key on a PKCS#11 token needs its URI as the key")
    for name in ("tsa_certificate", "tsa_key"):
        if settings[name] and not os.path.isfile(settings[name]):
            raise SigningError("no file %s" % settings[name])
    if shutil.which(settings["osslsigncode"]) is None:
        raise SigningError("%s is not installed (it is needed to sign)" % settings["osslsigncode"])
    pem = certificate_pem(settings)
    check_usage(settings, pem)
    if uses_pkcs11(settings):
        # The key stays on its token; osslsigncode itself finds out whether
        # it is the certificate's.
        return
    if public_key_of_key(settings) != certificate_field(settings, pem, "-pubkey"):
        raise SigningError("the key %s is not the key of the certificate in %s" % (
            settings["key"] or settings["certificate"], settings["certificate"]))


def sign_command(settings, source, target):
    """osslsigncode's command line for one file; the password goes on its
    standard input."""
    command = [settings["osslsigncode"], "sign"]
    if is_pkcs12(settings):
        command += ["-pkcs12", settings["certificate"]]
    else:
        if uses_pkcs11(settings):
            command += ["-pkcs11module", settings["pkcs11_module"]]
        command += ["-certs", settings["certificate"], "-key", settings["key"]]
    if is_pkcs12(settings) or password(settings) is not None:
        command += ["-readpass", "-"]
    command += ["-h", "sha256"]
    if settings["description"]:
        command += ["-n", settings["description"]]
    if settings["url"]:
        command += ["-i", settings["url"]]
    if settings["timestamp_url"]:
        command += ["-ts", settings["timestamp_url"]]
    if settings["tsa_certificate"]:
        command += ["-TSA-certs", settings["tsa_certificate"], "-TSA-key", settings["tsa_key"]]
    return command + ["-in", source, "-out", target]


# What osslsigncode prints on its way that says nothing of a failure.
PROGRESS = ("Failed", "Succeeded")
PROGRESS_BEGINNINGS = ("Engine ", "Connecting to ")


def reason(output):
    """osslsigncode's own reason for a failure, in one line: not the lines
    of the libraries under it, nor those of its progress."""
    text = output.decode("utf-8", "replace")
    if "PIN incorrect" in text:
        return "the token refused the PIN (the password given)"
    for line in text.splitlines():
        line = line.strip()
        if (line and ":error:" not in line and line not in PROGRESS
                and not line.startswith(PROGRESS_BEGINNINGS)):
            return line
    return "no reason given"


def sign_file(settings, source, target):
    """Signs source into target (a path that does not exist yet)."""
    done = run(sign_command(settings, source, target), password(settings) or "")
    if done.returncode != 0 or not os.path.isfile(target):
        raise SigningError("osslsigncode could not sign %s: %s" % (
            os.path.basename(target), reason(done.stdout + done.stderr)))


def sign_into(settings, files, folder, strip):
    """Strips and signs copies of the files, then moves them into the folder."""
    names = [os.path.basename(path) for path in files]
    for name in names:
        if os.path.lexists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))
    check(settings)
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=".signing-", dir=folder) as stage:
        os.makedirs(os.path.join(stage, "unsigned"))
        for path, name in zip(files, names):
            unsigned = os.path.join(stage, "unsigned", name)
            try:
                shutil.copyfile(path, unsigned)
            except OSError as error:
                raise SigningError("cannot copy %s: %s" % (path, error.strerror))
            if strip:
                done = run([strip, unsigned])
                if done.returncode != 0:
                    raise SigningError("%s could not strip %s: %s" % (
                        strip, name, reason(done.stdout + done.stderr)))
            sign_file(settings, unsigned, os.path.join(stage, name))
        for name in names:
            os.replace(os.path.join(stage, name), os.path.join(folder, name))


def main():
    parser = argparse.ArgumentParser(description="Signs TETHRA's Windows programs.")
    parser.add_argument("--settings", required=True)
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("check")
    signing = commands.add_parser("sign")
    signing.add_argument("--strip")
    signing.add_argument("--into", required=True)
    signing.add_argument("files", nargs="+")
    options = parser.parse_args()
    try:
        settings = read_settings(options.settings)
        if options.command == "check":
            check(settings)
        else:
            sign_into(settings, options.files, options.into, options.strip)
    except SigningError as error:
        print("sign_windows.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
