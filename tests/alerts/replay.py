"""Turns a recording of record_scenarios.py into what Prometheus would have
stored from it, as `promtool test rules` takes it: one series for each
sample of the file, scraped every so many seconds out of phase with TETHRA's
checks, with `up` and the textfile collector's error beside them.

A recording is minutes long; a scenario may need hours. Its steady part (from
its `steady_from` to its next mark, or to its end) is stretched by
repeating one period of it: from a version of the file to the last one of the
part that shows the same links in the same states. Each repetition comes one
period later, its counters and times (`_total` and `_time_seconds` families)
raised by what one period raised them, as the run would have gone on.

What Prometheus does as it scrapes is Prometheus's, as the server does it:
a series missing from a scrape, or every series of a scrape that failed, gets
a staleness marker, and is absent until it comes back; a failed scrape has
`up` 0.
"""

import json
import math
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDINGS = os.path.join(HERE, "recordings")
TARGET = {"instance": "node-machine:9100", "job": "node"}
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def load(name):
    with open(os.path.join(RECORDINGS, name + ".json"), encoding="utf-8") as file:
        return json.load(file)


def unescape(value):
    """A label value as the text format escapes it, unescaped."""
    return re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), value)


def samples(text):
    """{(family, ((label, value), ...)): value} of a file's sample lines."""
    found = {}
    for line in text.splitlines():
        match = SAMPLE.match(line)
        if not match:
            raise ValueError("not a sample line: %r" % line)
        labels = tuple(sorted((key, unescape(value))
                              for key, value in LABEL.findall(match.group(2) or "")))
        found[(match.group(1), labels)] = float(match.group(3))
    return found


def moves(family):
    """Whether a family's values move on with time in a steady run."""
    return family.endswith("_total") or family.endswith("_time_seconds")


def shape(version):
    """What must be equal in two versions for one to follow where the other
    was: every series, and the values of those that do not move on."""
    if version is None:
        return None
    return tuple(sorted((key, value if not moves(key[0]) else None)
                        for key, value in version.items()
                        if key[0] != "tethra_last_query_duration_seconds"))


class Timeline:
    """The versions of a recording, stretched, as [(seconds, samples or None)],
    and its marks."""

    def __init__(self, recording, length, cut_at=None):
        """`length`: the seconds that the timeline must cover, its steady
        part repeated as often as needed (0: as recorded); `cut_at`: a mark
        from which the recording is left out."""
        versions = [(t, None if text is None else samples(text))
                    for t, text in recording["versions"]]
        marks = dict(recording["marks"])
        end = recording["seconds"]
        if cut_at is not None:
            end = marks.pop(cut_at)
            versions = [v for v in versions if v[0] < end]
            marks = {name: t for name, t in marks.items() if t < end}
        steady_from = recording["steady_from"]
        steady_to = min([t for t in marks.values() if t > steady_from] + [end])
        inside = [k for k, (t, _) in enumerate(versions) if steady_from <= t < steady_to]
        last = inside[-1]
        first = next(k for k in inside if k < last and
                     shape(versions[k][1]) == shape(versions[last][1]))
        period = versions[last][0] - versions[first][0]
        repeats = max(0, math.ceil((length - end) / period))
        delta = {key: value - versions[first][1][key]
                 for key, value in versions[last][1].items() if moves(key[0])}
        run_of = versions[last][1].get(("tethra_start_time_seconds", ()))

        def later(version, times):
            if version is None or version.get(("tethra_start_time_seconds", ())) != run_of:
                return version
            return {key: value + times * delta.get(key, 0.0) for key, value in version.items()}

        self.versions = versions[:last + 1]
        for times in range(1, repeats + 1):
            self.versions += [(t + times * period, later(v, times))
                              for t, v in versions[first + 1:last + 1]]
        shift = repeats * period
        self.versions += [(t + shift, later(v, repeats)) for t, v in versions[last + 1:]]
        self.marks = {name: t + (shift if t >= steady_to else 0) for name, t in marks.items()}
        self.exporter_down = [[a + (shift if a >= steady_to else 0),
                               b + (shift if b >= steady_to else 0)]
                              for a, b in recording["exporter_down"]]
        self.seconds = end + shift
        # The node machine's clock at the recording's start: TETHRA's start
        # time, less the moment its first file came.
        first = next((t, v) for t, v in versions if v is not None)
        self.clock_at_start = first[1][("tethra_start_time_seconds", ())] - math.floor(first[0])


def selector(family, labels):
    inner = ",".join('%s="%s"' % (key, value.replace("\\", "\\\\").replace('"', '\\"')
                                  .replace("\n", "\\n"))
                     for key, value in labels)
    return "%s{%s}" % (family, inner)


def number(value):
    return repr(value) if value != int(value) else str(int(value))


class Scrapes:
    """A timeline scraped every `interval` seconds for `length` seconds:
    scrape k at Prometheus's second k * interval sees the recording at
    second k * interval + phase. `exporter_down` adds spans of Prometheus's
    seconds in which scrapes fail. The times the file holds are put on
    Prometheus's clock (its second 0 is the recording's start), as if each
    scrape came half an interval before the second it is stored at (promtool
    stores scrapes on the evaluations' seconds, a real server does not), then
    `clock_offset` puts the node machine's clock that far from it."""

    def __init__(self, timeline, interval, length, phase, exporter_down=(), clock_offset=0.0):
        self.interval = interval
        self.phase = phase
        self.count = int(length // interval) + 1
        down = [(a - phase, b - phase) for a, b in timeline.exporter_down] + list(exporter_down)
        index = 0
        self.scrapes = []  # per scrape: None (failed) or {series: value}
        versions = timeline.versions
        shown = None
        for k in range(self.count):
            when = k * interval
            while index < len(versions) and versions[index][0] <= when + phase:
                shown = versions[index][1]
                index += 1
            if any(a <= when < b for a, b in down):
                self.scrapes.append(None)
                continue
            # The collector's own error flag comes with every scrape.
            scraped = {("node_textfile_scrape_error", ()): 0.0}
            for (family, labels), value in (shown or {}).items():
                if family.endswith("_time_seconds"):
                    value += clock_offset - timeline.clock_at_start - phase - interval / 2
                scraped[(family, labels)] = value
            self.scrapes.append(scraped)
        self.marks = {name: t - phase for name, t in timeline.marks.items()}

    def input_series(self):
        target = tuple(sorted(TARGET.items()))
        keys = []
        for scraped in self.scrapes:
            for key in scraped or ():
                if key not in keys:
                    keys.append(key)
        series = []
        for family, labels in keys:
            values, before = [], False
            for scraped in self.scrapes:
                if scraped is not None and (family, labels) in scraped:
                    values.append(number(scraped[(family, labels)]))
                    before = True
                else:
                    values.append("stale" if before else "_")
                    before = False
            series.append({"series": selector(family, labels + target),
                           "values": " ".join(values)})
        up = ["0" if scraped is None else "1" for scraped in self.scrapes]
        series.append({"series": selector("up", target), "values": " ".join(up)})
        return series
