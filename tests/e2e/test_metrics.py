"""The metrics file: TETHRA_METRICS_FILE rewritten in one step after every
check, in the text format that Prometheus's textfile collectors read, read
here as a monitoring system would: by a reader that never stops, by promtool
and by a real node exporter."""

import os
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest
import urllib.request

from harness import EndToEndTest, STEP_TIMEOUT, _emulator, native_posix, windows_path
from texts import HEADER, attempting, lost, reconnected, state_line

FAMILIES = ("tethra_info", "tethra_start_time_seconds", "tethra_last_check_time_seconds",
            "tethra_checks_total", "tethra_check_interval_seconds", "tethra_node_up",
            "tethra_last_query_duration_seconds", "tethra_link_active", "tethra_link_state",
            "tethra_link_losses_total", "tethra_link_restart_requests_total",
            "tethra_link_restarts_refused_total", "tethra_link_last_change_time_seconds",
            "tethra_link_last_loss_time_seconds")
# The families with one series for every link; a link's last loss time is
# there once it was lost.
LINK_FAMILIES = tuple(family for family in FAMILIES[7:]
                      if family not in ("tethra_link_state", "tethra_link_last_loss_time_seconds"))
ORDERED_FAMILIES = FAMILIES + ("tethra_ordered_current_link", "tethra_ordered_link_position")
STATES = ("inactive", "pending_activation", "active", "pending_deactivation", "not_listed")
SAMPLE = re.compile(r'^([a-z_]+)(\{(?:[a-z_]+="(?:[^"\\\n]|\\[\\"n])*",?)*\})? (\S+)$')


def parse(text):
    """The samples of a metrics file as {series: value}, and its families in
    order; raises ValueError for anything that is not a whole file."""
    if not text.endswith("\n"):
        raise ValueError("the file does not end with a line end: %r" % text[-80:])
    if "\r" in text:
        raise ValueError("a carriage return in the file")
    samples, families = {}, []
    for line in text[:-1].split("\n"):
        if line.startswith("# HELP "):
            families.append(line.split(" ")[2])
            continue
        if line.startswith("# TYPE "):
            if line.split(" ")[2] != families[-1]:
                raise ValueError("TYPE without its HELP: %r" % line)
            continue
        match = SAMPLE.match(line)
        if not match or match.group(1) != families[-1]:
            raise ValueError("not a sample of the family before it: %r" % line)
        samples[match.group(1) + (match.group(2) or "")] = float(match.group(3))
    return samples, families


def link(family, name, state=None):
    """The series of a link's family, its name escaped as the format says;
    with `state`, the series of that state of tethra_link_state."""
    escaped = name.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    if state is not None:
        return '%s{link="%s",state="%s"}' % (family, escaped, state)
    return '%s{link="%s"}' % (family, escaped)


def state_of(samples, name):
    """The state that tethra_link_state gives the link `name`."""
    states = [state for state in STATES if samples.get(link("tethra_link_state", name, state)) == 1]
    return states[0] if len(states) == 1 else states


def require_tool(test, program, package):
    if shutil.which(program) is None:
        test.fail("%s is needed (Debian package %s; scripts/run-tests installs it)"
                  % (program, package))


class FileReader:
    """Reads the file over and over on a thread of its own, as a collector
    that scrapes at any moment would, and keeps every distinct text."""

    def __init__(self, path):
        self.path = path
        self.reads = 0
        # Reads that found no file once there had been one.
        self.missing = 0
        self.texts = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                with open(self.path, "rb") as file:
                    text = file.read().decode("utf-8")
            except FileNotFoundError:
                self.missing += 1 if self.reads else 0
            else:
                self.reads += 1
                if not self.texts or self.texts[-1] != text:
                    self.texts.append(text)
            time.sleep(0.002)

    def stop(self):
        self._stop.set()
        self._thread.join()


class MetricsFileTest(EndToEndTest):

    def setUp(self):
        super().setUp()
        self.metrics_folder = os.path.join(self.folder, "metrics")
        self.metrics_path = os.path.join(self.metrics_folder, "tethra.prom")

    def use_metrics_file(self):
        self.env = dict(self.env, TETHRA_METRICS_FILE=windows_path(self.metrics_path))

    def read_metrics(self):
        with open(self.metrics_path, "rb") as file:
            return file.read().decode("utf-8")

    def wait_for_metrics(self, condition, what, timeout=STEP_TIMEOUT):
        """Waits until the file's samples meet `condition`; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                samples, _ = parse(self.read_metrics())
            except FileNotFoundError:
                samples = None
            if samples is not None and condition(samples):
                return samples
            if time.monotonic() > deadline:
                self.fail("the metrics file never showed %s; last %r" % (what, samples))
            time.sleep(0.05)

    def assert_promtool_accepts(self, text):
        require_tool(self, "promtool", "prometheus")
        checked = subprocess.run(["promtool", "check", "metrics"], input=text.encode("utf-8"),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 timeout=STEP_TIMEOUT, check=False)
        self.assertEqual(checked.returncode, 0,
                         "promtool: %s\n%s" % (checked.stdout.decode("utf-8", "replace"), text))

    def test_a_drop_shows_at_its_check_and_a_reader_never_sees_part_of_a_file(self):
        self.sim("start")
        self.sim("define", "B", "--state", "active")
        self.sim("define", "A", "--state", "active")
        os.mkdir(self.metrics_folder)
        self.use_metrics_file()
        started = time.time()
        reader = FileReader(self.metrics_path)
        self.addCleanup(reader.stop)
        run = self.start_tethra("/T1", "/W1", "/Q", "A", "B")
        run.wait_for(HEADER + state_line("A", "active") + state_line("B", "active"))
        self.wait_for_queries(3)
        self.sim("drop", "A")
        run.wait_for(lost("A") + attempting("A") + reconnected("A"), timeout=20)
        # A write made after this moment is a check's of a moment ago.
        before = self.wait_for_metrics(lambda s: s[link("tethra_link_active", "A")] == 1, "A up")
        after = self.wait_for_metrics(
            lambda s: s["tethra_checks_total"] > before["tethra_checks_total"], "a new check")
        self.assertLessEqual(abs(time.time() - after["tethra_last_check_time_seconds"]),
                             2 * after["tethra_check_interval_seconds"])
        run.stop()
        reader.stop()
        self.assertEqual(run.own_error_output(), "")
        # Hundreds of reads while TETHRA rewrote the file, each a whole file.
        self.assertGreaterEqual(reader.reads, 200)
        self.assertEqual(reader.missing, 0)
        parsed = [parse(text) for text in reader.texts]
        # Before the first query the file shows no link and no answer of the
        # node yet; every file after it shows both links.
        while parsed and link("tethra_link_active", "A") not in parsed[0][0]:
            samples, families = parsed.pop(0)
            self.assertNotIn("tethra_node_up", families)
            self.assertEqual(samples["tethra_checks_total"], 0)
        for samples, families in parsed:
            self.assertEqual(tuple(families), FAMILIES)
            self.assertEqual(samples["tethra_node_up"], 1)
            for family in LINK_FAMILIES:
                self.assertIn(link(family, "A"), samples)
                self.assertIn(link(family, "B"), samples)
        checks = [samples["tethra_checks_total"] for samples, _ in parsed]
        self.assertEqual(checks, sorted(checks))
        self.assertGreaterEqual(len(set(checks)), 5)
        first = parsed[0][0]
        self.assertEqual(first['tethra_info{version="1.8",mode="normal"}'], 1)
        self.assertAlmostEqual(first["tethra_start_time_seconds"], started, delta=5)
        self.assertEqual(first["tethra_check_interval_seconds"], 1)
        # The check that reported the loss shows the link down; a later one
        # up again, with the loss and the restart request counted.
        loss = next(samples for samples, _ in parsed
                    if samples[link("tethra_link_losses_total", "A")] == 1)
        self.assertEqual(loss[link("tethra_link_active", "A")], 0)
        self.assertEqual(state_of(loss, "A"), "inactive")
        self.assertEqual(loss[link("tethra_link_active", "B")], 1)
        self.assertGreater(loss[link("tethra_link_last_change_time_seconds", "A")],
                           first[link("tethra_link_last_change_time_seconds", "A")])
        # Its last loss time comes with the loss, and stays once it is back.
        self.assertNotIn(link("tethra_link_last_loss_time_seconds", "A"), first)
        self.assertEqual(loss[link("tethra_link_last_loss_time_seconds", "A")],
                         loss[link("tethra_link_last_change_time_seconds", "A")])
        last = parsed[-1][0]
        self.assertEqual(last[link("tethra_link_last_loss_time_seconds", "A")],
                         loss[link("tethra_link_last_loss_time_seconds", "A")])
        self.assertNotIn(link("tethra_link_last_loss_time_seconds", "B"), last)
        self.assertEqual(last[link("tethra_link_active", "A")], 1)
        self.assertEqual(last[link("tethra_link_losses_total", "A")], 1)
        self.assertGreaterEqual(last[link("tethra_link_restart_requests_total", "A")], 1)
        self.assertEqual(last[link("tethra_link_losses_total", "B")], 0)
        self.assertEqual(last[link("tethra_link_restart_requests_total", "B")], 0)
        for text in {reader.texts[0], reader.texts[-1], next(
                text for text, (samples, _) in zip(reader.texts, parsed) if samples is loss)}:
            self.assert_promtool_accepts(text)
        # Nothing but the file and its lock is left in its folder.
        self.assertEqual(sorted(os.listdir(self.metrics_folder)),
                         ["tethra.prom", "tethra.prom.lock"])

    def test_names_that_need_escaping_are_scraped_by_a_node_exporter(self):
        require_tool(self, "prometheus-node-exporter", "prometheus-node-exporter")
        names = ['Q"\\', "N\tX"]
        if native_posix():
            # Bytes that are no text of their own: a line end, Latin-1.
            names += ["L\nX", "B\xc1"]
        self.sim("start")
        for name in names:
            # As bytes on the command line: 0xC1 alone is no UTF-8.
            self.sim("define", name.encode("latin-1").decode("utf-8", "surrogateescape"),
                     "--state", "active")
        os.mkdir(self.metrics_folder)
        self.use_metrics_file()
        run = self.start_tethra("/T1", "/Q", "*")
        run.wait_for(HEADER + "TETHRA is keeping up all defined links.\n")
        samples = self.wait_for_metrics(lambda s: s["tethra_checks_total"] >= 1, "a check")
        shown = {"N\tX": "N\u2409X", "B\xc1": "B\u00c1"}
        for name in names:
            self.assertEqual(samples.get(link("tethra_link_active", shown.get(name, name))), 1, samples)
        self.assert_promtool_accepts(self.read_metrics())
        scraped = self.scrape(self.metrics_folder)
        run.stop()
        self.assertIn("\nnode_textfile_scrape_error 0\n", scraped)
        # Every family with a sample (no link was lost: the exporter serves
        # no family without one).
        for family in FAMILIES:
            if family != "tethra_link_last_loss_time_seconds":
                self.assertIn("\n# TYPE %s " % family, scraped)
        for name in names:
            self.assertIn("\n" + link("tethra_link_active", shown.get(name, name)) + " 1\n",
                          scraped)

    def scrape(self, folder):
        """What a node exporter with only its textfile collector, reading
        `folder`, serves on /metrics."""
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        log = open(os.path.join(self.folder, "node-exporter.txt"), "w+b")
        self.addCleanup(log.close)
        exporter = subprocess.Popen(
            ["prometheus-node-exporter", "--web.listen-address=127.0.0.1:%d" % port,
             "--collector.disable-defaults", "--collector.textfile",
             "--collector.textfile.directory=" + folder],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)

        def stop_exporter():
            if exporter.poll() is None:
                exporter.terminate()  # by its process id
                exporter.wait(STEP_TIMEOUT)
        self.addCleanup(stop_exporter)
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port,
                                            timeout=STEP_TIMEOUT) as page:
                    text = page.read().decode("utf-8")
                break
            except OSError as error:
                if exporter.poll() is not None or time.monotonic() > deadline:
                    log.seek(0)
                    self.fail("the node exporter did not answer (%s): %s"
                              % (error, log.read().decode("utf-8", "replace")))
                time.sleep(0.1)
        stop_exporter()
        return text

    def test_a_missing_folder_is_told_once_and_the_file_comes_once_it_is_made(self):
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.use_metrics_file()
        run = self.start_tethra("/T1", "/Q", "A")
        run.wait_for(HEADER + state_line("A", "active"))
        self.wait_for_queries(4)
        path = windows_path(self.metrics_path)
        said = run.own_error_output()
        self.assertRegex(said, r"^TETHRA cannot write the metrics file %s: [^\n]+\n$"
                         % re.escape(path))
        # The checks go on.
        self.sim("drop", "A")
        run.wait_for(lost("A"))
        os.mkdir(self.metrics_folder)
        samples = self.wait_for_metrics(lambda s: True, "anything")
        self.assertGreaterEqual(samples["tethra_checks_total"], 4)
        self.assertEqual(samples[link("tethra_link_losses_total", "A")], 1)
        self.assertEqual(run.own_error_output(),
                         said + "TETHRA writes the metrics file %s again\n" % path)
        run.stop()

    def test_ordered_mode_names_the_link_it_keeps_through_a_failover(self):
        self.sim("start")
        self.sim("define", "B", "--state", "active")
        self.sim("define", "A", "--state", "active", "--unreachable")
        os.mkdir(self.metrics_folder)
        self.use_metrics_file()
        run = self.start_tethra("/O", "/T1", "/W0", "/Q", "A", "B")
        run.wait_for(HEADER + state_line("A", "active") + state_line("B", "active"))
        samples = self.wait_for_metrics(lambda s: s["tethra_checks_total"] >= 1, "a check")
        self.assertEqual(samples['tethra_info{version="1.8",mode="ordered"}'], 1)
        self.assertEqual(samples[link("tethra_ordered_current_link", "A")], 1)
        self.assertEqual(samples[link("tethra_ordered_current_link", "B")], 0)
        self.assertEqual(samples[link("tethra_ordered_link_position", "A")], 1)
        self.assertEqual(samples[link("tethra_ordered_link_position", "B")], 2)
        self.assert_promtool_accepts(self.read_metrics())
        # A drops for good (its starts have no effect): ordered mode gives
        # up on it and keeps B.
        self.sim("drop", "A")
        run.wait_for(re.compile(r"Now using link B       \n"), timeout=3 * STEP_TIMEOUT)
        samples = self.wait_for_metrics(
            lambda s: s[link("tethra_ordered_current_link", "B")] == 1, "B kept")
        run.stop()
        self.assertEqual(samples[link("tethra_ordered_current_link", "A")], 0)
        self.assertEqual(samples[link("tethra_link_active", "A")], 0)
        self.assertEqual(state_of(samples, "A"), "inactive")
        # Its loss line came at every check of its first stage: one outage.
        self.assertGreater(run.output.count("- Lost link A "), 1)
        self.assertEqual(samples[link("tethra_link_losses_total", "A")], 1)
        self.assert_promtool_accepts(self.read_metrics())

    def test_a_named_link_the_node_does_not_define_stays_in_the_file(self):
        # X is not defined: TETHRA says so and watches A alone, and the file
        # shows X as a link the node does not list, in ordered mode as well
        # (outside its order).
        self.sim("start")
        self.sim("define", "A", "B", "--state", "active")
        os.mkdir(self.metrics_folder)
        self.use_metrics_file()
        for mode in ((), ("/O",)):
            with self.subTest(mode=mode):
                run = self.start_tethra(*mode, "/T1", "/Q", "A", "X", "B")
                run.wait_for(HEADER + state_line("A", "active") + "Link X        is not defined\n")
                samples = self.wait_for_metrics(lambda s: s["tethra_checks_total"] >= 1,
                                                "a check")
                run.stop()
                self.assertEqual(samples[link("tethra_link_active", "X")], 0)
                self.assertEqual(state_of(samples, "X"), "not_listed")
                self.assertEqual(samples[link("tethra_link_losses_total", "X")], 0)
                self.assertEqual(samples[link("tethra_link_active", "B")], 1)
                self.assertNotIn(link("tethra_ordered_link_position", "X"), samples)
                self.assert_promtool_accepts(self.read_metrics())

    def test_a_second_tethra_on_the_same_file_writes_nothing_there_and_says_so(self):
        self.sim("start")
        self.sim("define", "A", "B", "--state", "active")
        os.mkdir(self.metrics_folder)
        self.use_metrics_file()
        first = self.start_tethra("/T1", "/Q", "A")
        first.wait_for(HEADER + state_line("A", "active"))
        self.wait_for_metrics(lambda s: s["tethra_checks_total"] >= 1, "the first's check")
        second = self.start_tethra("/T1", "/Q", "B")
        second.wait_for(HEADER + state_line("B", "active"))
        self.wait_for_queries(self.queries_started() + 4)
        # The first one's values stay: its link, its checks counting up.
        samples = self.wait_for_metrics(lambda s: s["tethra_checks_total"] >= 3, "more checks")
        self.assertIn(link("tethra_link_active", "A"), samples)
        self.assertNotIn(link("tethra_link_active", "B"), samples)
        path = windows_path(self.metrics_path)
        self.assertEqual(second.own_error_output(),
                         "TETHRA does not write the metrics file %s: another TETHRA writes it\n"
                         % path)
        self.assertEqual(first.own_error_output(), "")
        # It keeps its link all the same; once the first has ended, it takes
        # the file over.
        self.sim("drop", "B")
        second.wait_for(lost("B") + attempting("B"))
        first.stop()
        samples = self.wait_for_metrics(
            lambda s: link("tethra_link_active", "B") in s, "the second's file")
        self.assertNotIn(link("tethra_link_active", "A"), samples)
        self.assertEqual(samples[link("tethra_link_losses_total", "B")], 1)
        second.stop()
        self.assertEqual(second.own_error_output(),
                         "TETHRA does not write the metrics file %s: another TETHRA writes it\n"
                         "TETHRA writes the metrics file %s now: the other TETHRA has ended\n"
                         % (path, path))

    def test_a_strict_umask_still_leaves_the_file_readable_by_all(self):
        if not native_posix():
            self.skipTest("a POSIX umask")
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        os.mkdir(self.metrics_folder)
        self.use_metrics_file()
        run = self.start_tethra("/T1", "/Q", "A",
                                launcher=("sh", "-c", 'umask 077; exec "$0" "$@"'))
        run.wait_for(HEADER + state_line("A", "active"))
        self.wait_for_metrics(lambda s: s["tethra_checks_total"] >= 1, "a check")
        run.stop()
        self.assertEqual(os.stat(self.metrics_path).st_mode & 0o777, 0o644)

    def test_a_start_that_the_node_refuses_is_counted_for_its_link(self):
        self.sim("start")
        self.sim("define", "A", "B", "--state", "active")
        os.mkdir(self.metrics_folder)
        self.use_metrics_file()
        run = self.start_tethra("/T1", "/W0", "/Q", "A", "B")
        run.wait_for(HEADER + state_line("A", "active") + state_line("B", "active"))
        self.sim("fail", "--verb", "start", "0x0003", "0x00000F01")
        self.sim("drop", "A")
        run.wait_for(lost("A") + attempting("A"))
        samples = self.wait_for_metrics(
            lambda s: s[link("tethra_link_restarts_refused_total", "A")] == 1, "the refusal")
        self.assertEqual(samples[link("tethra_link_restarts_refused_total", "B")], 0)
        # The next request is accepted: the count stays, the link comes back.
        run.wait_for(reconnected("A"), timeout=2 * STEP_TIMEOUT)
        samples = self.wait_for_metrics(lambda s: s[link("tethra_link_active", "A")] == 1, "A up")
        self.assertEqual(samples[link("tethra_link_restarts_refused_total", "A")], 1)
        run.stop()

    def test_a_node_that_does_not_answer_the_first_query_is_shown_then_the_links(self):
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.sim("stop")
        os.mkdir(self.metrics_folder)
        # What an earlier run left: A up.
        with open(self.metrics_path, "w") as earlier:
            earlier.write("# HELP tethra_node_up .\n# TYPE tethra_node_up gauge\n"
                          "tethra_node_up 1\n"
                          "# HELP tethra_link_active .\n# TYPE tethra_link_active gauge\n"
                          'tethra_link_active{link="A"} 1\n')
        self.use_metrics_file()
        run = self.start_tethra("/R0", "/T1", "/Q", "A")
        samples = self.wait_for_metrics(lambda s: s.get("tethra_node_up") == 0, "no answer")
        self.assertNotIn(link("tethra_link_active", "A"), samples)
        self.assertEqual(samples["tethra_checks_total"], 0)
        self.assert_promtool_accepts(self.read_metrics())
        self.sim("start")
        run.wait_for(state_line("A", "active"))
        samples = self.wait_for_metrics(lambda s: s.get("tethra_node_up") == 1, "the answer")
        self.assertEqual(samples[link("tethra_link_active", "A")], 1)
        # Ending on its own, it writes the file once more: the node no longer
        # answers.
        self.sim("stop")
        self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1)
        samples, _ = parse(self.read_metrics())
        self.assertEqual(samples["tethra_node_up"], 0)

    def test_a_reader_holding_the_file_without_delete_sharing_costs_no_write(self):
        # Windows: a reader that opens the file as Go programs do (without
        # sharing its deletion) refuses the move over it while it holds it.
        holder = os.environ.get("TETHRA_TEST_HOLD_FILE", "")
        if not holder:
            self.skipTest("the program that holds a file is built only for Windows")
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        os.mkdir(self.metrics_folder)
        self.use_metrics_file()
        run = self.start_tethra("/T1", "/Q", "A")
        run.wait_for(HEADER + state_line("A", "active"))
        reader = subprocess.Popen(
            _emulator() + [holder, "--reads", "100", windows_path(self.metrics_path)],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        self.addCleanup(reader.stdout.close)
        self.addCleanup(reader.wait)
        self.addCleanup(reader.kill)
        self.assertEqual(reader.stdout.readline().strip(), b"reading")
        begun = self.wait_for_metrics(lambda s: True, "a file")["tethra_checks_total"]
        time.sleep(20)
        samples = self.wait_for_metrics(lambda s: True, "a file")
        run.stop()
        # Every check's file was put in place: no failure was told, and the
        # file kept up with the checks.
        self.assertEqual(run.own_error_output(), "")
        self.assertGreaterEqual(samples["tethra_checks_total"] - begun, 15)

    def test_unset_writes_no_file(self):
        self.sim("start")
        self.sim("define", "A", "--state", "active")
        self.env = dict(self.env, TETHRA_METRICS_FILE="")
        before = set(os.listdir(self.folder))
        run = self.start_tethra("/T1", "/Q", "A")
        run.wait_for(HEADER + state_line("A", "active"))
        self.wait_for_queries(3)
        run.stop()
        self.assertEqual(run.own_error_output(), "")
        created = {name for name in set(os.listdir(self.folder)) - before
                   if not name.startswith("tethra-stderr-")}
        self.assertEqual(created, set())


if __name__ == "__main__":
    unittest.main()
