"""The alert rules shipped for the metrics file (packaging/prometheus/
tethra-rules.yml), checked with promtool and tested with `promtool test
rules` on the files that TETHRA wrote in real scenarios (recordings/, made by
record_scenarios.py), replayed at scrape intervals of 15 s, 30 s, 1 m and
2 m with rules evaluated every minute. Healthy scenarios must fire nothing,
at any minute; each failure must page (severity critical) within its time
and fire nothing else. The rules that README used to show are run against
the same scenarios and must fail them."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import yaml

import replay

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
RULES = os.path.join(ROOT, "packaging", "prometheus", "tethra-rules.yml")
ALERTS_DOC = os.path.join(ROOT, "docs", "alerts.md")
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
INTERVALS = (15, 30, 60, 120)
HOUR = 3600
MINUTE = 60


class Case:
    """A recording replayed for `length` seconds (its steady part stretched
    to fill them, unless `stretch` is false: then the file stays as the
    recording left it), and what must be seen."""

    def __init__(self, recording, length=HOUR, stretch=True, cut_at=None, exporter_down=(),
                 clock_offset=0.0, phases=(0.37,)):
        self.recording = recording
        self.length = length
        self.stretch = stretch
        self.cut_at = cut_at
        self.exporter_down = exporter_down
        self.clock_offset = clock_offset
        self.phases = phases
        self.checks = []  # (mark, seconds after it, query, expected samples)
        self.allowed = set()

    def quiet(self):
        """Nothing fires at any minute (what `tests` checks of every case
        for the alerts it was not told of)."""
        return self

    def pages(self, alert, mark, minutes, severity="critical", quiet_before=True, **labels):
        """`alert` with `severity` (and `labels`) fires by `minutes` after
        `mark` (the start when None); with `quiet_before`, nothing fired
        before the mark."""
        self.allowed.add(alert)
        matchers = "".join(',%s="%s"' % item for item in sorted(labels.items()))
        self.checks.append((mark, minutes * MINUTE, 'count(ALERTS{alertstate="firing",'
                            'alertname="%s",severity="%s"%s}) > bool 0'
                            % (alert, severity, matchers), [{"labels": "{}", "value": 1}]))
        if quiet_before and mark is not None:
            self.checks.append((mark, 0, 'count_over_time(ALERTS{alertstate="firing"}[%(at)ds])',
                                []))
        return self

    def may_fire(self, alert):
        """`alert` may fire too, or not."""
        self.allowed.add(alert)
        return self

    def nothing_firing(self, mark, minutes):
        """Nothing fires any more `minutes` after `mark`."""
        self.checks.append((mark, minutes * MINUTE, 'ALERTS{alertstate="firing"}', []))
        return self

    def tests(self, intervals=INTERVALS):
        recording = replay.load(self.recording)
        timeline = replay.Timeline(recording, self.length if self.stretch else 0, self.cut_at)
        for interval in intervals:
            for phase in self.phases:
                scrapes = replay.Scrapes(timeline, interval, max(self.length, timeline.seconds),
                                         phase * interval,
                                         self.exporter_down, self.clock_offset)
                yield ("%s at %ds scrapes, phase %.2f" % (self.recording, interval, phase),
                       self._test(scrapes))

    def _test(self, scrapes):
        end = (scrapes.count - 1) * scrapes.interval
        checks = []
        for mark, after, query, expected in self.checks:
            at = (scrapes.marks[mark] if mark is not None else 0) + after
            # The last evaluation by then: rules run on the minute.
            at = max(0, int(at // MINUTE * MINUTE))
            assert at <= end, "%s: a check at %d s, after the replay's end" % (self.recording, at)
            checks.append({"expr": query % {"at": max(at, 1)}, "eval_time": "%ds" % at,
                           "exp_samples": expected})
        # Nothing but what the scenario allows fires, at any minute.
        others = "|".join(sorted(self.allowed)) or "none"
        checks.append({"expr": 'count_over_time(ALERTS{alertstate="firing",alertname!~"%s"}[%ds])'
                       % (others, end), "eval_time": "%ds" % end, "exp_samples": []})
        return {"interval": "%ds" % scrapes.interval, "input_series": scrapes.input_series(),
                "promql_expr_test": checks}


def cases():
    four_phases = (0.1, 0.37, 0.62, 0.9)
    return [
        # Healthy, for an hour (/T600: four hours).
        Case("healthy_t5").quiet(),
        Case("healthy_t10", clock_offset=-90).quiet(),
        Case("healthy_t10", clock_offset=90).quiet(),
        Case("healthy_t600", length=4 * HOUR, cut_at="death").quiet(),
        # The exporter restarted (a scrape or two fail), and two minutes of
        # failed scrapes.
        Case("healthy_t10", exporter_down=[(20 * MINUTE, 20 * MINUTE + 20)]).quiet(),
        Case("healthy_t10", exporter_down=[(30 * MINUTE, 32 * MINUTE)]).quiet(),
        Case("supervisor_restart").quiet(),
        Case("reboot_3m").quiet(),
        Case("reboot_6m").quiet(),
        Case("ordered_failover").quiet(),
        # Failures.
        Case("file_removed", length=30 * MINUTE, stretch=False)
        .pages("TethraMetricsGone", "removed", 6),
        Case("dead_t10", length=30 * MINUTE, stretch=False)
        .pages("TethraNotChecking", "death", 17),
        Case("healthy_t600", length=2 * HOUR, stretch=False)
        .pages("TethraNotChecking", "death", 50),
        Case("link_down", phases=four_phases)
        .pages("TethraLinkDown", "lost", 6, severity="warning", link="B")
        .pages("TethraLinkDown", "lost", 10, link="B"),
        # Two minutes of failed scrapes while it is down change nothing.
        Case("link_down", exporter_down=[(3 * MINUTE, 5 * MINUTE)])
        .pages("TethraLinkDown", "lost", 10, link="B"),
        Case("starts_refused", length=70 * MINUTE)
        .pages("TethraLinkDown", "lost", 60, link="B")
        .pages("TethraLinkStartsRefused", "lost", 60, severity="warning", link="B"),
        Case("flapping", phases=four_phases)
        .pages("TethraLinkFlapping", "flapping", 20, link="B")
        # Down a third of the time: scrapes in step with the losses may see
        # it down at every scrape, others never.
        .may_fire("TethraLinkDown"),
        Case("ordered_all_down").pages("TethraNoLinkLeft", None, 10),
        Case("node_stopped").pages("TethraNodeNotAnswering", "stopped", 8)
        .pages("TethraNotChecking", "stopped", 30),
        Case("node_stopped", exporter_down=[(3 * MINUTE, 5 * MINUTE)])
        .pages("TethraNodeNotAnswering", "stopped", 8).may_fire("TethraNotChecking"),
        Case("queries_hang").pages("TethraNotChecking", "hanging", 23),
        # B down long enough to page, then TETHRA started again without it:
        # its alert ends once its last sample is 5 minutes old, nothing else
        # fires.
        Case("link_removed", length=30 * MINUTE)
        .pages("TethraLinkDown", "restarted", 0, quiet_before=False, link="B")
        .nothing_firing("restarted", 7),
        # B renamed in the node, TETHRA started again with the same command
        # line: B is named while it stays undefined.
        Case("link_renamed").pages("TethraLinkDown", "restarted", 20, link="B")
        .pages("TethraLinkDown", "restarted", 20, severity="warning", link="B"),
    ]


# A bound for a promtool that hangs, not a measure: the largest run, every
# scenario's hours of series at a 15 s scrape, takes a few seconds here
# (the whole module about ten).
PROMTOOL_BOUND = 120


class AlertRulesTest(unittest.TestCase):

    maxDiff = None

    def setUp(self):
        if shutil.which("promtool") is None:
            self.fail("promtool is needed (Debian package prometheus; scripts/run-tests "
                      "installs it)")
        self.folder = tempfile.mkdtemp(prefix="tethra-alerts-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def promtool_test(self, rules, tests):
        path = os.path.join(self.folder, "tests.yml")
        with open(path, "w", encoding="utf-8") as file:
            json.dump({"rule_files": [os.path.abspath(rules)], "evaluation_interval": "1m",
                       "tests": tests}, file)
        done = subprocess.run(["promtool", "test", "rules", path], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=PROMTOOL_BOUND, check=False)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def test_the_rules_are_valid(self):
        done = subprocess.run(["promtool", "check", "rules", RULES], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60, check=False)
        self.assertEqual(done.returncode, 0, done.stdout.decode("utf-8", "replace"))

    def test_every_alert_says_what_and_where_to_read_more(self):
        with open(RULES, encoding="utf-8") as file:
            rules = yaml.safe_load(file)["groups"][0]["rules"]
        with open(ALERTS_DOC, encoding="utf-8") as file:
            headings = {re.sub(r"[^a-z0-9 -]", "", line[3:].strip().lower()).replace(" ", "-")
                        for line in file if line.startswith("### ")}
        for rule in rules:
            with self.subTest(rule["alert"], severity=rule["labels"]["severity"]):
                annotations = rule["annotations"]
                self.assertEqual(sorted(annotations), ["description", "runbook_url", "summary"])
                self.assertIn(rule["labels"]["severity"], ("warning", "critical"))
                self.assertEqual(annotations["runbook_url"],
                                 "alerts.md#" + rule["alert"].lower())
                self.assertIn(rule["alert"].lower(), headings)

    def test_healthy_scenarios_are_quiet_and_each_failure_pages_in_time(self):
        tests, names = [], []
        for case in cases():
            for name, test in case.tests():
                names.append(name)
                tests.append(test)
        status, said = self.promtool_test(RULES, tests)
        self.assertEqual(status, 0, said)

    def test_the_old_rules_page_for_healthy_tethras(self):
        old = os.path.join(self.folder, "old-rules.yml")
        with open(old, "w", encoding="utf-8") as file:
            file.write(OLD_RULES)
        for case in (Case("healthy_t10"), Case("ordered_failover")):
            with self.subTest(case.recording):
                status, said = self.promtool_test(old, [test for _, test in case.tests((60,))])
                self.assertNotEqual(status, 0, said)


if __name__ == "__main__":
    unittest.main()
