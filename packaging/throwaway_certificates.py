#!/usr/bin/env python3
"""Throwaway certificates for the tests of signing, made with openssl.

    throwaway_certificates.py FOLDER

makes in FOLDER a self-signed code-signing certificate and its key
(signer.pem, signer-key.pem), the two in a PKCS#12 file (signer.p12) whose
password is the first line of signer-password.txt, and a time-stamping
certificate and key of one's own (tsa.pem, tsa-key.pem), valid for a day:
what a test or a CI run signs with when it has no certificate of an
organisation. The functions
make others: without code signing among their uses, expired, in a PKCS#12
file.
"""

import os
import subprocess
import sys

# openssl ca, which alone sets any start and end date, needs a database
# and a configuration.
CA_CONFIG = """[ca]
default_ca = throwaway
[throwaway]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
[usage]
%s
"""


def openssl(*args, cwd=None, stdin_line=None):
    subprocess.run(["openssl"] + list(args), cwd=cwd,
                   input=b"" if stdin_line is None else (stdin_line + "\n").encode(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)


def make_certificate(folder, name, usage="extendedKeyUsage = codeSigning",
                     start="-1d", end="+1d"):
    """A self-signed certificate NAME.pem and its key NAME-key.pem, with the
    extension lines `usage` (empty for none), valid from `start` to `end`
    ("-1d", "+1d": days from now; or openssl's YYYYMMDDHHMMSSZ). Returns
    the two paths."""
    import datetime  # pylint: disable=import-outside-toplevel

    def when(text):
        if text[0] in "+-":
            moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(
                days=int(text[:-1]))
            return moment.strftime("%Y%m%d%H%M%SZ")
        return text

    work = os.path.join(folder, name + ".ca")
    os.makedirs(work)
    with open(os.path.join(work, "ca.cnf"), "w", encoding="ascii") as config:
        config.write(CA_CONFIG % usage)
    open(os.path.join(work, "index.txt"), "w", encoding="ascii").close()
    with open(os.path.join(work, "serial"), "w", encoding="ascii") as serial:
        serial.write(os.urandom(8).hex() + "\n")
    key = os.path.join(folder, name + "-key.pem")
    certificate = os.path.join(folder, name + ".pem")
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
            os.path.join(work, "request.csr"), "-subj", "/CN=TETHRA throwaway " + name)
    openssl("ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", key,
            "-in", "request.csr", "-out", certificate, "-startdate", when(start),
            "-enddate", when(end), "-notext", *(["-extensions", "usage"] if usage else []),
            cwd=work)
    return certificate, key


def make_pkcs12(folder, name, certificate, key, password):
    """NAME.p12 of the certificate and key, under the password."""
    path = os.path.join(folder, name + ".p12")
    openssl("pkcs12", "-export", "-in", certificate, "-inkey", key, "-out", path,
            "-passout", "stdin", stdin_line=password)
    return path


def make_signing_set(folder):
    """The code-signing and time-stamping pairs that a signed build uses."""
    certificate, key = make_certificate(
        folder, "signer", "extendedKeyUsage = codeSigning\nkeyUsage = digitalSignature")
    password = os.urandom(12).hex()
    descriptor = os.open(os.path.join(folder, "signer-password.txt"),
                         os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w", encoding="ascii") as secret:
        secret.write(password + "\n")
    make_pkcs12(folder, "signer", certificate, key, password)
    make_certificate(folder, "tsa", "extendedKeyUsage = critical, timeStamping")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: throwaway_certificates.py FOLDER")
    os.makedirs(sys.argv[1], exist_ok=True)
    make_signing_set(sys.argv[1])
