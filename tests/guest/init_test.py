#!/usr/bin/env python3
"""The guest's job loop (init.py's serve), run on the host against a control
directory of the test's own: each job's status reaches that job, however
the jobs end; no more than SLOTS run at once; a job that ended before its
limit was acted on is never reported killed. The limits are read off a
clock the test sets (a file), and the loop is held still (SIGSTOP) where a
race must fall one way, so no result depends on timing.

  init_test.py
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

INIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "init.py")
# The loop in a process of its own: it reaps its jobs' orphans as the
# guest's first process would, and reads the time off the test's clock.
RUNNER = """
import ctypes, importlib.util, os, sys
spec = importlib.util.spec_from_file_location("guest_init", sys.argv[1])
init = importlib.util.module_from_spec(spec)
spec.loader.exec_module(init)
init.CONTROL, init.JOBS = sys.argv[2], os.path.join(sys.argv[2], "jobs")
init.clock = lambda: float(open(os.path.join(sys.argv[2], "clock")).read())
init.WORK = sys.argv[2]
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
init.serve()
"""


def wait_for(predicate, what, limit=60):
    """Polls until PREDICATE holds; the limit only guards against a hang."""
    end = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > end:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.02)


class JobLoop(unittest.TestCase):
    def setUp(self):
        self.control = tempfile.mkdtemp(prefix="brelk-init-test-")
        self.jobs = os.path.join(self.control, "jobs")
        os.makedirs(self.jobs)
        self.set_clock(0)
        self.loop = subprocess.Popen([sys.executable, "-c", RUNNER, INIT, self.control], stdin=subprocess.DEVNULL)

    def tearDown(self):
        os.kill(self.loop.pid, signal.SIGCONT)
        open(os.path.join(self.control, "stop"), "w").close()
        self.loop.wait(timeout=120)
        subprocess.run(["rm", "-rf", self.control])

    def path(self, name):
        return os.path.join(self.control, name)

    def set_clock(self, seconds):
        with open(self.path("clock.part"), "w") as f:
            f.write(str(seconds))
        os.rename(self.path("clock.part"), self.path("clock"))

    def submit(self, job_id, script, timeout=900):
        job = {"argv": ["sh", "-c", script, "sh", self.control], "env": {"PATH": "/usr/bin:/bin"}, "cwd": "/",
               "fresh_prefix": False, "timeout": timeout}
        with open(os.path.join(self.jobs, job_id + ".json.part"), "w") as f:
            json.dump(job, f)
        os.rename(os.path.join(self.jobs, job_id + ".json.part"), os.path.join(self.jobs, job_id + ".json"))

    def status(self, job_id):
        name = os.path.join(self.jobs, job_id + ".status")
        wait_for(lambda: os.path.exists(name), "the status of job " + job_id)
        with open(name) as f:
            return f.read().strip()

    def started(self, job_id):
        return os.path.exists(os.path.join(self.jobs, job_id + ".out"))

    def test_each_status_reaches_its_own_job(self):
        # Jobs ending at once, in every way: each status by its own job.
        cases = [("01", "exit 3", "3"), ("02", "exit 0", "0"), ("03", "kill -SEGV $$", "-11"),
                 ("04", "sleep 100017 & exit 7", "7"), ("05", "exec /nonexistent/program", "127")]
        for job_id, script, _ in cases:
            self.submit(job_id, script)
        for job_id, _, expected in cases:
            self.assertEqual(self.status(job_id), expected, job_id)
        # What a job left in its session ended with it.
        left = subprocess.run(["pgrep", "-f", "^sleep 100017$"], stdout=subprocess.PIPE, text=True).stdout
        self.assertEqual(left, "")

    def test_no_more_than_two_run_at_once_and_the_rest_start_in_order(self):
        hold = 'while [ ! -e "$1/release" ]; do sleep 0.02; done'
        for job_id in ("01", "02", "03"):
            self.submit(job_id, hold)
        wait_for(lambda: self.started("01") and self.started("02"), "the first two jobs to start")
        # Both slots taken: the third waits, however long they run.
        for _ in range(10):
            self.assertFalse(self.started("03"), "a third job ran beside two")
            time.sleep(0.2)
        open(self.path("release"), "w").close()
        for job_id in ("01", "02", "03"):
            self.assertEqual(self.status(job_id), "0", job_id)

    def test_job_past_its_limit_is_killed_with_its_session(self):
        self.submit("01", "sleep 100019 & exec sleep 100019", timeout=5)
        wait_for(lambda: self.started("01"), "the job to start")
        self.set_clock(6)
        self.assertEqual(self.status("01"), "killed")
        left = subprocess.run(["pgrep", "-f", "^sleep 100019$"], stdout=subprocess.PIPE, text=True).stdout
        self.assertEqual(left, "")

    def test_job_that_ended_before_its_limit_was_acted_on_is_not_killed(self):
        # The job ends, then its limit passes, both while the loop is held:
        # the loop sees the two at once when it goes on.
        self.submit("01", 'echo $$ >"$1/pid.part"; mv "$1/pid.part" "$1/pid"; '
                          'while [ ! -e "$1/go" ]; do sleep 0.02; done', timeout=5)
        wait_for(lambda: os.path.exists(self.path("pid")), "the job to start")
        with open(self.path("pid")) as f:
            pid = f.read().strip()
        os.kill(self.loop.pid, signal.SIGSTOP)
        open(self.path("go"), "w").close()

        def ended():
            with open("/proc/%s/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        wait_for(ended, "the job to end")
        self.set_clock(6)
        os.kill(self.loop.pid, signal.SIGCONT)
        self.assertEqual(self.status("01"), "0")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
