"""The recordings that the alert rules are tested on (tests/alerts/
recordings/) hold the families that TETHRA writes today: a family added,
renamed or dropped means recording them again."""

import glob
import json
import os
import re
import time
import unittest

from harness import STEP_TIMEOUT, EndToEndTest, windows_path
from texts import HEADER

RECORDINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "alerts",
                          "recordings")
FAMILY = re.compile(r"^([a-z_]+)[{ ]")


def recorded_families():
    found = set()
    for path in glob.glob(os.path.join(RECORDINGS, "*.json")):
        with open(path, encoding="utf-8") as file:
            for _, text in json.load(file)["versions"]:
                found.update(FAMILY.match(line).group(1) for line in (text or "").splitlines())
    return found


class RecordingsTest(EndToEndTest):

    def test_the_recordings_hold_every_family_tethra_writes(self):
        # Ordered mode, once the links are chosen, declares every family.
        self.sim("start")
        self.sim("define", "A", "B", "--state", "active")
        path = os.path.join(self.folder, "tethra.prom")
        self.env = dict(self.env, TETHRA_METRICS_FILE=windows_path(path))
        run = self.start_tethra("/Q", "/O", "/T1", "A", "B")
        run.wait_for(HEADER)
        # The first file after the first query: the one before it declares
        # the ordered families too, but not the node's.
        text = ""
        deadline = time.monotonic() + STEP_TIMEOUT
        while "\ntethra_ordered_current_link{" not in text and time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path, encoding="utf-8") as file:
                    text = file.read()
            time.sleep(0.05)
        run.stop()
        self.assertIn("\ntethra_ordered_current_link{", text, run.describe())
        written = {line.split(" ")[2] for line in text.splitlines() if line.startswith("# TYPE ")}
        self.assertEqual(
            recorded_families(), written,
            "the families of the recordings differ from TETHRA's: record them again with "
            "tests/alerts/record_scenarios.py (docs/alerts.md)")


if __name__ == "__main__":
    unittest.main()
