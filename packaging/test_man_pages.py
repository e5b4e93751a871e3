"""The manual pages render without a warning, and they name every option and
command that the programs' own usage texts name.

Needs groff (TETHRA_GROFF, else groff from PATH), the built vantrel-sim
(VANTREL_SIM_BIN) for its usage text, and the end-to-end tests' texts module
(tests/e2e on PYTHONPATH) for TETHRA's help text.
"""

import os
import re
import subprocess
import unittest

import texts

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = ("tethra.1", "vantrel-sim.1")
TIMEOUT = 60


def groff():
    return os.environ.get("TETHRA_GROFF") or "groff"


def render_sections(page):
    """The page as plain text, by section name, each paragraph on one line
    (a line length beyond any paragraph, so nothing is hyphenated) and runs
    of blanks made one."""
    done = subprocess.run(
        [groff(), "-man", "-Tascii", "-P-c", "-P-b", "-P-u", "-rLL=2000n",
         os.path.join(HERE, page)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT, check=True)
    sections = {}
    name = None
    for line in done.stdout.decode("ascii").splitlines():
        if re.fullmatch(r"[A-Z][A-Z ]*", line):
            name = line
            sections[name] = ""
        elif name is not None:
            sections[name] += " " + " ".join(line.split())
    return sections


def vantrel_sim_usage():
    done = subprocess.run([os.environ["VANTREL_SIM_BIN"], "help"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT,
                          check=True)
    return done.stdout.decode("ascii")


def whole_word(word):
    """A pattern for the word, not as part of a longer one."""
    return r"(?<![\w-])%s(?![\w-])" % re.escape(word)


class ManPageTest(unittest.TestCase):

    def test_pages_render_without_warnings(self):
        for page in PAGES:
            with self.subTest(page=page):
                done = subprocess.run([groff(), "-man", "-ww", "-z", os.path.join(HERE, page)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=TIMEOUT, check=False)
                self.assertEqual(done.stderr.decode("latin-1"), "")
                self.assertEqual(done.returncode, 0)

    def test_tethra_page_names_every_option_of_the_help_text(self):
        # The option lines of the help text: "     /Tn     - check the ...".
        options = re.findall(r"^ {5}(\S+) +- ", texts.HELP, re.MULTILINE)
        self.assertIn("/Tn", options)
        described = render_sections("tethra.1")["OPTIONS"]
        for option in options:
            with self.subTest(option=option):
                self.assertRegex(described, whole_word(option.replace("(s)", "")))

    def test_vantrel_sim_page_names_every_command_and_option(self):
        usage = vantrel_sim_usage()
        commands_part = usage.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
        commands = re.findall(r"^  ([a-z]+)", commands_part, re.MULTILINE)
        self.assertIn("fail", commands)
        options = sorted(set(re.findall(r"--[a-z][a-z-]*", usage)))
        self.assertIn("--activation-delay", options)
        sections = render_sections("vantrel-sim.1")
        for command in commands:
            with self.subTest(command=command):
                self.assertRegex(sections["COMMANDS"], whole_word(command))
        # Options of commands (fail --call) and of define and set.
        described = sections["COMMANDS"] + "\n" + sections["OPTIONS"]
        for option in options:
            with self.subTest(option=option):
                self.assertRegex(described, whole_word(option))


if __name__ == "__main__":
    unittest.main()
