#!/usr/bin/env python3
"""Records the metrics files that TETHRA writes in real scenarios, for the
alert rules' tests (test_alert_rules.py replays them through `promtool test
rules`).

Each scenario runs the built tethra against a simulated node of its own, in
real time, the way a node machine would see it: a supervisor that starts
TETHRA again 30 seconds after it ended (as packaging/tethra.service does),
links that drop, a node that stops or refuses starts, a machine that
reboots. A thread reads the metrics file every 50 ms and keeps every version
of it with the second at which it appeared, or that the file was gone. What
Prometheus's side does (the exporter down during a reboot) is recorded as
spans of time beside the versions.

A recording is one JSON file in recordings/:

    {"scenario": NAME, "what": TEXT, "command": [ARGS],
     "seconds": length of the recording,
     "versions": [[SECONDS, TEXT or null], ...],   # the file's samples, no comments
     "exporter_down": [[FROM, TO], ...],
     "marks": {NAME: SECONDS, ...},                 # when the scenario's steps came
     "steady_from": SECONDS}                        # where the part that repeats starts

Record again whenever the file's families change (the end-to-end test
test_recordings.py says when):

    tests/alerts/record_scenarios.py --tethra build/tethra --sim build/vantrel-sim

All scenarios run at once; the longest (/T600) takes about 21 minutes. Give
scenario names to record only those.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDINGS = os.path.join(HERE, "recordings")
RESTART_SECONDS = 30  # RestartSec of packaging/tethra.service
POLL_SECONDS = 0.05


def samples_of(text):
    """The file without its comment lines."""
    return "".join(line + "\n" for line in text.splitlines() if line and not line.startswith("#"))


class Recording:
    """One scenario: its node, its TETHRA runs and the versions of its file."""

    def __init__(self, name, what, tethra, sim, folder):
        self.name = name
        self.what = what
        self.tethra_bin = tethra
        self.sim_bin = sim
        self.folder = folder
        self.metrics = os.path.join(folder, "tethra.prom")
        self.env = dict(os.environ, VANTREL_SIM_NODE=os.path.join(folder, "node"),
                        TETHRA_METRICS_FILE=self.metrics)
        self.command = []
        self.versions = []
        self.exporter_down = []
        self.marks = {}
        self.steady_from = 0.0
        self.started = time.monotonic()
        self.process = None
        self.supervised = False
        self.runs = 0
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.poller = threading.Thread(target=self._poll, daemon=True)
        self.poller.start()
        self.supervisor = threading.Thread(target=self._supervise, daemon=True)

    def now(self):
        return time.monotonic() - self.started

    def _poll(self):
        last = ()
        while not self.done.is_set():
            try:
                with open(self.metrics, encoding="utf-8") as file:
                    text = samples_of(file.read())
            except FileNotFoundError:
                text = None
            if text != last:
                self.versions.append([round(self.now(), 3), text])
                last = text
            time.sleep(POLL_SECONDS)

    def sim(self, *args):
        subprocess.run([self.sim_bin] + [str(arg) for arg in args], env=self.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=30)

    def mark(self, name):
        self.marks[name] = round(self.now(), 3)

    def steady(self):
        """The part that repeats starts now."""
        self.steady_from = round(self.now(), 3)

    def start(self, *args, env=None):
        """Starts TETHRA with these arguments, in a session of its own."""
        self.command = list(args)
        self.runs += 1
        log = open(os.path.join(self.folder, "tethra-%d.out" % self.runs), "wb")
        self.process = subprocess.Popen([self.tethra_bin] + list(args), env=dict(self.env,
                                        **(env or {})), stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        log.close()

    def kill(self, sig=signal.SIGKILL):
        """Ends the TETHRA running now, with its restarter (its session)."""
        with self.lock:
            process = self.process
            self.process = None
        if process is None:
            return
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            pass
        process.wait()

    def supervise(self, *args, env=None):
        """Starts TETHRA and starts it again 30 seconds after each end, as
        systemd's Restart=on-failure does."""
        self.start(*args, env=env)
        self.supervised = True
        self.supervisor_args = (args, env)
        self.supervisor.start()

    def _supervise(self):
        while not self.done.is_set():
            with self.lock:
                process = self.process
            if process is not None and process.poll() is not None:
                # The restarter of an ended monitor goes with it.
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                if process.returncode == 3:
                    return
                with self.lock:
                    self.process = None
                if self.done.wait(RESTART_SECONDS):
                    return
                with self.lock:
                    if self.supervised:
                        self.start(*self.supervisor_args[0], env=self.supervisor_args[1])
            time.sleep(0.1)

    def stop_supervising(self):
        with self.lock:
            self.supervised = False

    def sleep(self, seconds):
        time.sleep(seconds)

    def until(self, seconds):
        """Waits until the recording is `seconds` long."""
        time.sleep(max(0.0, seconds - self.now()))

    def finish(self):
        self.stop_supervising()
        self.kill()
        self.done.set()
        self.poller.join()
        return {"scenario": self.name, "what": self.what, "command": self.command,
                "seconds": round(self.now(), 3), "versions": self.versions,
                "exporter_down": self.exporter_down, "marks": self.marks,
                "steady_from": self.steady_from}


def two_links(r, *states):
    r.sim("start")
    for name, state in zip(("A", "B"), states):
        r.sim("define", name, "--state", state)


# The scenarios: each a function of a Recording, and what it shows.

def healthy_t5(r):
    "Healthy at /T5: both links active."
    two_links(r, "active", "active")
    r.supervise("/Q", "/T5", "A", "B")
    r.sleep(20)
    r.steady()
    r.until(150)


def healthy_t10(r):
    "Healthy at /T10: both links active."
    two_links(r, "active", "active")
    r.supervise("/Q", "/T10", "A", "B")
    r.sleep(20)
    r.steady()
    r.until(200)


def healthy_t600(r):
    "Healthy at /T600 for three checks, then killed: TETHRA dead."
    two_links(r, "active", "active")
    r.supervise("/Q", "/T600", "A", "B")
    r.sleep(30)
    r.steady()
    r.until(1240)
    r.stop_supervising()
    r.mark("death")
    r.kill()
    r.until(1260)


def supervisor_restart(r):
    "Healthy at /T10, killed with SIGKILL and started again by the supervisor."
    two_links(r, "active", "active")
    r.supervise("/Q", "/T10", "A", "B")
    r.sleep(60)
    r.mark("killed")
    with r.lock:
        process = r.process
    os.killpg(process.pid, signal.SIGKILL)
    r.sleep(RESTART_SECONDS + 60)
    r.steady()
    r.sleep(60)


def reboot(minutes):
    def scenario(r):
        two_links(r, "active", "active")
        r.supervise("/Q", "/T10", "A", "B")
        r.sleep(60)
        # The machine goes down: TETHRA, the node and the exporter with it.
        r.mark("down")
        r.stop_supervising()
        r.kill()
        r.sim("stop")
        r.sleep(minutes * 60)
        # It comes up: the node with its links not yet started, then TETHRA.
        r.sim("set", "A", "--state", "inactive")
        r.sim("set", "B", "--state", "inactive")
        r.sim("start")
        r.mark("up")
        r.exporter_down.append([r.marks["down"], r.marks["up"]])
        with r.lock:
            r.supervised = True
            r.start(*r.supervisor_args[0])
        r.sleep(90)
        r.steady()
        r.sleep(60)
    scenario.__doc__ = "Healthy at /T10, then a reboot of %d minutes." % minutes
    return scenario


def ordered_failover(r):
    "Ordered mode, A kept, then lost for good: TETHRA fails over to B."
    two_links(r, "active", "active")
    r.supervise("/Q", "/O", "/T10", "A", "B")
    r.sleep(60)
    r.mark("lost")
    r.sim("set", "A", "--unreachable")
    r.sim("drop", "A")
    r.sleep(240)
    r.steady()
    r.sleep(60)


def file_removed(r):
    "Healthy at /T10, then TETHRA stopped and its file removed, the exporter up."
    two_links(r, "active", "active")
    r.supervise("/Q", "/T10", "A", "B")
    r.sleep(60)
    r.stop_supervising()
    r.kill(signal.SIGTERM)
    os.remove(r.metrics)
    r.mark("removed")
    r.sleep(30)


def dead_t10(r):
    "Healthy at /T10, then TETHRA killed and not started again: its file stays."
    two_links(r, "active", "active")
    r.supervise("/Q", "/T10", "A", "B")
    r.sleep(60)
    r.stop_supervising()
    r.mark("death")
    r.kill()
    r.sleep(30)


def link_down(r):
    "Normal mode at /T10: B lost and never back."
    two_links(r, "active", "active")
    r.supervise("/Q", "/T10", "A", "B")
    r.sleep(60)
    r.mark("lost")
    r.sim("set", "B", "--unreachable")
    r.sim("drop", "B")
    r.sleep(80)
    r.steady()
    r.sleep(180)


def starts_refused(r):
    "Normal mode at /T10: B lost, and the node refuses every start of it."
    two_links(r, "active", "active")
    r.supervise("/Q", "/T10", "A", "B")
    r.sleep(60)
    for call in range(1, 101):
        r.sim("fail", "--call", call, "--verb", "start", "0x0003", "0x0F01")
    r.mark("lost")
    r.sim("drop", "B")
    r.sleep(80)
    r.steady()
    r.sleep(240)


def flapping(r):
    "Normal mode at /T10 /W5: B drops 20 s after every start, lost about every 30 s."
    two_links(r, "active", "active")
    r.supervise("/Q", "/T10", "/W5", "A", "B")
    r.sleep(30)
    r.mark("flapping")
    r.sim("set", "B", "--drop-after", "20")
    r.sim("drop", "B")
    r.sleep(60)
    r.steady()
    r.sleep(240)


def ordered_all_down(r):
    "Ordered mode at /T10 with A and B down and unreachable from the start."
    r.sim("start")
    r.sim("define", "A", "B", "--state", "inactive", "--unreachable")
    r.supervise("/Q", "/O", "/T10", "A", "B")
    r.sleep(20)
    r.steady()
    r.sleep(600)


def node_stopped(r):
    "Normal mode at /T10, then the node software stopped for good."
    two_links(r, "active", "active")
    r.supervise("/Q", "/T10", "A", "B")
    r.sleep(60)
    r.mark("stopped")
    r.sim("stop")
    r.sleep(60)
    r.steady()
    r.sleep(300)


def queries_hang(r):
    "Normal mode at /T10, then every query hangs past the bound (120 s)."
    two_links(r, "active", "active")
    r.supervise("/Q", "/T10", "A", "B")
    r.sleep(60)
    for call in range(1, 41):
        r.sim("hang", "--call", call, "--verb", "query", 3600)
    r.mark("hanging")
    r.sleep(200)
    r.steady()
    r.sleep(330)


def link_removed(r):
    "B down at /T10, then TETHRA started again with A alone."
    two_links(r, "active", "inactive")
    r.sim("set", "B", "--unreachable")
    r.supervise("/Q", "/T10", "A", "B")
    r.sleep(20)
    r.steady()
    r.sleep(100)
    r.mark("restarted")
    r.stop_supervising()
    r.kill(signal.SIGTERM)
    with r.lock:
        r.supervisor_args = (("/Q", "/T10", "A"), None)
        r.supervised = True
        r.start("/Q", "/T10", "A")
    r.sleep(420)


def link_renamed(r):
    "B renamed B2 in the node, then TETHRA started again with the same command line."
    two_links(r, "active", "active")
    r.supervise("/Q", "/T10", "A", "B")
    r.sleep(40)
    r.mark("renamed")
    r.sim("delete", "B")
    r.sim("define", "B2", "--state", "active")
    r.sleep(40)
    r.mark("restarted")
    r.stop_supervising()
    r.kill(signal.SIGTERM)
    with r.lock:
        r.supervised = True
        r.start(*r.supervisor_args[0])
    r.sleep(30)
    r.steady()
    r.sleep(90)


SCENARIOS = {
    "healthy_t5": healthy_t5,
    "healthy_t10": healthy_t10,
    "healthy_t600": healthy_t600,
    "supervisor_restart": supervisor_restart,
    "reboot_3m": reboot(3),
    "reboot_6m": reboot(6),
    "ordered_failover": ordered_failover,
    "file_removed": file_removed,
    "dead_t10": dead_t10,
    "link_down": link_down,
    "starts_refused": starts_refused,
    "flapping": flapping,
    "ordered_all_down": ordered_all_down,
    "node_stopped": node_stopped,
    "queries_hang": queries_hang,
    "link_removed": link_removed,
    "link_renamed": link_renamed,
}


def record(name, tethra, sim):
    with tempfile.TemporaryDirectory(prefix="tethra-record-") as folder:
        scenario = SCENARIOS[name]
        recording = Recording(name, scenario.__doc__, tethra, sim, folder)
        try:
            scenario(recording)
        finally:
            result = recording.finish()
    path = os.path.join(RECORDINGS, name + ".json")
    with open(path, "w", encoding="utf-8") as file:
        json.dump(result, file, indent=0, sort_keys=True)
        file.write("\n")
    print("recorded %s: %d versions in %.0f s" % (name, len(result["versions"]),
                                                 result["seconds"]), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tethra", required=True, help="the built tethra")
    parser.add_argument("--sim", required=True, help="the built vantrel-sim")
    parser.add_argument("scenarios", nargs="*", metavar="SCENARIO",
                        help="the scenarios to record (all by default): " + ", ".join(SCENARIOS))
    args = parser.parse_args()
    unknown = sorted(set(args.scenarios) - set(SCENARIOS))
    if unknown:
        parser.error("no such scenario: " + ", ".join(unknown))
    os.makedirs(RECORDINGS, exist_ok=True)
    tethra, sim = os.path.abspath(args.tethra), os.path.abspath(args.sim)
    threads = [threading.Thread(target=record, args=(name, tethra, sim))
               for name in (args.scenarios or sorted(SCENARIOS))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


if __name__ == "__main__":
    sys.exit(main())
