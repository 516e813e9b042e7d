#!/usr/bin/env python3
"""The guest runner's promises to the tests: a command's output and exit
status come back to the host, and a guest that hangs is ended at its time
limit and fails its test instead of hanging the run.

  run_test.py IMAGE-DIR
"""
import os
import subprocess
import sys
import unittest

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")
IMAGE = None


def guest(*args):
    return subprocess.run([sys.executable, RUN, "--image", IMAGE] + list(args), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=1200)


class GuestRun(unittest.TestCase):
    def test_status_and_output_come_back(self):
        r = guest("--timeout", "600", "--", "sh", "-c", "echo from the guest; uname -m; exit 3")
        self.assertEqual(r.returncode, 3, r.stdout)
        self.assertIn("from the guest\nx86_64\n", r.stdout)

    def test_hung_guest_is_ended_at_its_limit(self):
        # The limit is the guard under test; whether the guest has booted by
        # then or not, it must end with the runner's own failure status.
        r = guest("--timeout", "60", "--", "sleep", "100000")
        self.assertEqual(r.returncode, 125, r.stdout)
        self.assertIn("did not end within 60 s", r.stdout)


if __name__ == "__main__":
    IMAGE = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"])
