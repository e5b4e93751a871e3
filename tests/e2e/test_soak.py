"""A soak of the monitoring cycle: checks back to back (/T0) against the
simulated node for a bounded time, with a link that keeps dropping and
coming back. Memory must not grow: with AddressSanitizer, LeakSanitizer finds
nothing when both processes end; in a plain build on Linux, the resident
size of both processes stays flat.

TETHRA_SOAK_SECONDS sets the time (default 15 seconds)."""

import os
import time
import unittest

from harness import (STEP_TIMEOUT, EndToEndTest, native_posix, resident_kib)
from texts import HEADER, NOT_RUNNING, QUERY_FAILED_EXIT, attempting, lost, reconnected, state_line

SOAK_SECONDS = float(os.environ.get("TETHRA_SOAK_SECONDS", "15"))
# Time for the processes to reach their working size before the first sample.
SETTLE_SECONDS = 3.0
# What the resident size may grow by after settling: a few pages for the C
# library's own bookkeeping. A leak of one link record a query grows by
# hundreds of KiB a second at this pace.
GROWTH_LIMIT_KIB = 64


def is_sanitized(program):
    """True when the program was built with AddressSanitizer (linked to its
    run-time library, or with it inside)."""
    with open(program, "rb") as binary:
        return b"__asan_init" in binary.read()


class SoakTest(EndToEndTest):

    def test_cycle_at_full_speed_keeps_its_memory(self):
        self.sim("start")
        # A drops two seconds after it comes up and is restarted; B stays up.
        self.sim("define", "A", "--state", "active", "--drop-after", "2",
                 "--activation-delay", "1")
        self.sim("define", "B", "--state", "active")
        run = self.start_tethra("/T0", "/W1", "/Q", "A", "B")
        selected = HEADER + state_line("A", "active") + state_line("B", "active") + "\n\n"
        run.wait_for(selected)

        measure = native_posix() and not is_sanitized(os.environ["TETHRA_BIN"])
        if measure:
            pids = {"monitor": run.process.pid, "restarter": run.restarter_pid()}
        time.sleep(SETTLE_SECONDS)
        samples = {}
        deadline = time.monotonic() + SOAK_SECONDS
        while time.monotonic() < deadline:
            self.assertIsNone(run.process.poll(), "TETHRA ended" + run.describe())
            if measure:
                for role, pid in pids.items():
                    samples.setdefault(role, []).append(resident_kib(pid))
            time.sleep(1.0)

        # A stopped node ends the monitor through its failed query, and the
        # restarter at the end of the channel: both exit normally, so that
        # LeakSanitizer looks at what they still hold.
        self.sim("stop")
        self.assertEqual(run.wait_for_end(STEP_TIMEOUT), 1)
        run.assert_no_process_left()
        self.assertNotIn("Sanitizer", run.error_output())

        # The cycle turned: A was lost, restarted and back, again and again.
        output = run.masked_output()
        self.assertTrue(output.startswith(selected), output[:400])
        self.assertTrue(output.endswith(NOT_RUNNING + QUERY_FAILED_EXIT), output[-400:])
        turn = lost("A") + attempting("A") + reconnected("A")
        self.assertGreaterEqual(output.count(turn), 2, output[-400:])

        for role, sizes in samples.items():
            with self.subTest(process=role):
                self.assertNotIn(None, sizes)
                self.assertLessEqual(max(sizes) - sizes[0], GROWTH_LIMIT_KIB,
                                     "resident sizes in KiB, a second apart: %r" % sizes)


if __name__ == "__main__":
    unittest.main()
