"""The alert rules shipped for the metrics file (packaging/prometheus/
tethra-rules.yml), checked with promtool and tested with `promtool test
rules` against scenarios built from metrics files that TETHRA writes here:
each scenario takes the series of a real file and lays them out over an hour
of scrapes a minute apart, as a Prometheus server at its default intervals
would see them, then says which alerts must and must not fire and when. The
rules that README used to show are run against the same scenarios and must
fail them."""

import json
import os
import re
import subprocess
import time
import unittest

from harness import STEP_TIMEOUT, EndToEndTest, windows_path
from test_metrics import parse, require_tool
from texts import HEADER

RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                     "prometheus", "tethra-rules.yml")
# The rules README showed before, which paged for healthy TETHRAs.
OLD_RULES = """groups:
  - name: tethra
    rules:
      - alert: TethraLinkDown
        expr: tethra_link_active == 0
        for: 5m
      - alert: TethraNotChecking
        expr: time() - tethra_last_check_time_seconds > 3 * tethra_check_interval_seconds
        for: 1m
"""
ALERTS = ("TethraNotChecking", "TethraLinkDown", "TethraNoLinkLeft", "TethraNodeNotAnswering",
          "TethraMetricsUnreadable", "TethraMetricsGone")
TARGET = {"instance": "node-machine:9100", "job": "node"}
SCRAPES = 61  # one a minute, 0 to 60 minutes
# Where a must-not-fire scenario is looked at: scrapes out of phase with
# the evaluations, and the end of the hour.
QUIET_TIMES = ("20m", "35m30s", "59m")
SAMPLE_NAME = re.compile(r"^([a-z_]+)(?:\{(.*)\})?$")
LABEL = re.compile(r'([a-z_]+)="((?:[^"\\]|\\.)*)"')
SUMMARIES = {
    "TethraNotChecking": "TETHRA on {instance} has made no check for 15 minutes or more",
    "TethraLinkDown": "Link {link} kept by TETHRA on {instance} is down",
    "TethraNoLinkLeft": "TETHRA on {instance} has no link of its list active",
    "TethraNodeNotAnswering": "The node on {instance} does not answer TETHRA's queries",
    "TethraMetricsUnreadable": "The textfile collector on {instance} cannot read its files",
    "TethraMetricsGone": "TETHRA's metrics are no longer served by {instance}",
}
SEVERITIES = {"TethraNotChecking": "critical", "TethraLinkDown": "warning",
              "TethraNoLinkLeft": "critical", "TethraNodeNotAnswering": "critical",
              "TethraMetricsUnreadable": "warning", "TethraMetricsGone": "critical"}


def selector(name, labels):
    """A series as promtool's input takes it."""
    inner = ",".join('%s="%s"' % (key, value.replace("\\", "\\\\").replace('"', '\\"'))
                     for key, value in labels.items())
    return "%s{%s}" % (name, inner)


def series_of(samples):
    """The series of a metrics file: (name, labels, value), each with the
    scrape target's labels added."""
    found = []
    for key, value in samples.items():
        match = SAMPLE_NAME.match(key)
        labels = {name: re.sub(r"\\(.)", r"\1", text)
                  for name, text in LABEL.findall(match.group(2) or "")}
        labels.update(TARGET)
        found.append((match.group(1), labels, value))
    return found


def counted(seconds_per_check, phase=17.0):
    """tethra_checks_total at each scrape for a TETHRA whose checks come
    every `seconds_per_check` (the interval and the query), scraped out of
    phase with them."""
    return [int((scrape * 60 + phase) / seconds_per_check) for scrape in range(SCRAPES)]


class Scenario:
    """An hour of scrapes of one file that TETHRA wrote."""

    def __init__(self, samples, checks, clock_offset=0.0, ends_at=None, scrape_error=0):
        self.samples = samples
        self.checks = checks
        self.clock_offset = clock_offset
        self.ends_at = ends_at  # the scrape from which the file is no longer served
        self.scrape_error = scrape_error
        self.expected = []  # (alert, eval time, [labels of each alert])

    def values(self, name, value):
        """The value of the family `name` at each scrape, "_" once the
        file is gone."""
        shown = []
        for scrape in range(SCRAPES):
            if self.ends_at is not None and scrape >= self.ends_at:
                shown.append("_")
            elif name == "tethra_checks_total":
                shown.append(str(self.checks[scrape]))
            elif name == "tethra_last_check_time_seconds":
                # Its host's clock: when the last check counted was made, a
                # few seconds before a scrape that comes half a minute
                # before the evaluations (promtool puts both on the minute).
                first = self.checks.index(self.checks[scrape])
                shown.append("%.3f" % (first * 60 - 30 - 5 + self.clock_offset))
            elif name == "tethra_start_time_seconds":
                shown.append(str(self.clock_offset))
            else:
                shown.append(repr(value))
        return " ".join(shown)

    def input_series(self):
        series = [{"series": selector(name, labels), "values": self.values(name, value)}
                  for name, labels, value in series_of(self.samples)]
        series.append({"series": selector("node_textfile_scrape_error", TARGET),
                       "values": " ".join([str(self.scrape_error)] * SCRAPES)})
        return series

    def quiet(self, alerts=ALERTS):
        for alert in alerts:
            for moment in QUIET_TIMES:
                self.expected.append((alert, moment, []))
        return self

    def fires(self, alert, not_yet, by, *labels):
        self.expected.append((alert, not_yet, []))
        self.expected.append((alert, by, list(labels)))
        return self

    def test(self):
        cases = []
        for alert, moment, labels in self.expected:
            alerts = []
            for extra in labels:
                shown = dict(extra, **TARGET)
                alerts.append({
                    "exp_labels": dict(shown, severity=SEVERITIES[alert]),
                    "exp_annotations": {"summary": SUMMARIES[alert].format(**shown)}})
            cases.append({"alertname": alert, "eval_time": moment, "exp_alerts": alerts})
        return {"interval": "1m", "input_series": self.input_series(),
                "alert_rule_test": cases}


class AlertRulesTest(EndToEndTest):

    def setUp(self):
        super().setUp()
        require_tool(self, "promtool", "prometheus")

    def written_file(self, args, stations, downs=()):
        """The first metrics file with its links that TETHRA writes when
        started with `args` on a node of `stations`, the `downs` among them
        inactive and unreachable; as {series: value}."""
        self.use_new_node()
        self.sim("start")
        for name in stations:
            if name in downs:
                self.sim("define", name, "--state", "inactive", "--unreachable")
            else:
                self.sim("define", name, "--state", "active")
        self.files = getattr(self, "files", 0) + 1
        path = os.path.join(self.folder, "tethra-%d.prom" % self.files)
        self.env = dict(self.env, TETHRA_METRICS_FILE=windows_path(path))
        run = self.start_tethra("/Q", *args)
        run.wait_for(HEADER)
        samples = None
        for _ in range(int(STEP_TIMEOUT / 0.05)):
            if os.path.exists(path):
                with open(path, "rb") as file:
                    samples, _ = parse(file.read().decode("utf-8"))
                if any(key.startswith("tethra_link_active{") for key in samples):
                    break
            time.sleep(0.05)
        run.stop()
        self.assertTrue(samples and any(key.startswith("tethra_link_active{") for key in samples),
                        "no file with links: %r%s" % (samples, run.describe()))
        return samples

    def promtool_test(self, rules, scenarios):
        """Runs `promtool test rules` on the scenarios; returns its status
        and what it said."""
        tests = os.path.join(self.folder, "tests.yml")
        with open(tests, "w") as file:
            json.dump({"rule_files": [rules], "evaluation_interval": "1m",
                       "tests": [scenario.test() for scenario in scenarios]}, file, indent=1)
        done = subprocess.run(["promtool", "test", "rules", tests], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=6 * STEP_TIMEOUT, check=False)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def test_the_rules_are_valid(self):
        done = subprocess.run(["promtool", "check", "rules", RULES], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=STEP_TIMEOUT, check=False)
        self.assertEqual(done.returncode, 0, done.stdout.decode("utf-8", "replace"))

    def test_scenarios_page_only_when_something_is_wrong(self):
        healthy = self.written_file(["/T10", "A", "B"], ["A", "B"])
        back_to_back = self.written_file(["/T0", "A", "B"], ["A", "B"])
        minutely = self.written_file(["/T60", "A", "B"], ["A", "B"])
        b_down = self.written_file(["/T10", "A", "B"], ["A", "B"], downs=["B"])
        reserve_down = self.written_file(["/O", "/T10", "A", "B"], ["A", "B"], downs=["B"])
        all_down = self.written_file(["/O", "/T10", "A", "B"], ["A", "B"], downs=["A", "B"])
        self.assertEqual(b_down['tethra_link_active{link="B"}'], 0)
        self.assertEqual(reserve_down['tethra_ordered_current_link{link="A"}'], 1)
        self.assertEqual(all_down['tethra_link_active{link="A"}'], 0)

        every_ten = counted(10.05)
        must_not_fire = [
            # At Prometheus's defaults (a scrape and an evaluation a minute),
            # out of phase with the checks.
            Scenario(healthy, every_ten).quiet(),
            # Its host's clock a minute behind the server's.
            Scenario(healthy, every_ten, clock_offset=-60).quiet(),
            Scenario(back_to_back, counted(0.002)).quiet(),
            # /T60: now and then a scrape sees no new check.
            Scenario(minutely, counted(60.3)).quiet(),
            # Ordered mode keeps A; B, in reserve, is down.
            Scenario(reserve_down, every_ten).quiet(),
        ]
        frozen = every_ten[:11] + [every_ten[10]] * (SCRAPES - 11)
        must_fire = [
            # Dead or stuck after its check at 10 minutes, its file still
            # served: at most 15 minutes and a scrape later.
            Scenario(healthy, frozen).fires("TethraNotChecking", "24m", "26m", {})
            .quiet(["TethraLinkDown", "TethraMetricsGone"]),
            # A watched link down in normal mode, for 5 minutes.
            Scenario(b_down, every_ten).fires("TethraLinkDown", "4m", "6m", {"link": "B"})
            .quiet(["TethraNotChecking", "TethraNoLinkLeft"]),
            # Ordered mode with nothing to fail over to.
            Scenario(all_down, every_ten).fires("TethraNoLinkLeft", "4m", "6m", {"link": "A"})
            .quiet(["TethraLinkDown", "TethraNotChecking"]),
            # The exporter cannot read its folder's files.
            Scenario(healthy, every_ten, scrape_error=1)
            .fires("TethraMetricsUnreadable", "4m", "6m", {}),
            # The file is no longer served from 20 minutes on.
            Scenario(healthy, every_ten, ends_at=20)
            .fires("TethraMetricsGone", "22m", "31m", {"version": "1.8", "mode": "normal"})
            .quiet(["TethraNotChecking"]),
        ]
        status, said = self.promtool_test(RULES, must_not_fire + must_fire)
        self.assertEqual(status, 0, said)

        # README's old rules page for the healthy TETHRA and for ordered
        # mode's reserve.
        old = os.path.join(self.folder, "old-rules.yml")
        with open(old, "w") as file:
            file.write(OLD_RULES)
        quiet = [Scenario(healthy, every_ten).quiet(["TethraNotChecking"]),
                 Scenario(reserve_down, every_ten).quiet(["TethraLinkDown"])]
        status, said = self.promtool_test(old, quiet)
        self.assertNotEqual(status, 0, said)
        self.assertIn("alertname: TethraNotChecking", said)
        self.assertIn("alertname: TethraLinkDown", said)


if __name__ == "__main__":
    unittest.main()
