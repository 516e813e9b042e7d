#!/usr/bin/env python3
"""The guest machine's promises to the tests (machine.py), in the machine of
this test run: a job's output and exit status come back to the host; a job
that hangs is ended at its time limit, with everything it started, fails
with the reason, and the machine takes the next job (the guest ends it at
that limit even when no one is left to ask); each job that asks has
a Wine prefix of its own; a guest that does not come up is ended at its
limit instead of hanging the run.

  run_test.py STATE-DIR IMAGE-DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

MACHINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "machine.py")
STATE = IMAGE = None
PREFIX_ENV = ["--env", "WINEPREFIX=/var/lib/brelk/prefix"]


def machine(*args, timeout=1200):
    return subprocess.run([sys.executable, MACHINE] + list(args), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)


def job(*args):
    return machine("job", STATE, *args)


class GuestMachine(unittest.TestCase):
    def test_status_and_output_come_back(self):
        r = job("--timeout", "300", "--", "sh", "-c", "echo from the guest; uname -m; exit 3")
        self.assertEqual(r.returncode, 3, r.stdout)
        self.assertIn("from the guest\nx86_64\n", r.stdout)

    def test_hung_job_is_ended_at_its_limit_and_the_machine_goes_on(self):
        # The limit is the guard under test: the job never ends by itself.
        r = job("--timeout", "10", "--", "sh", "-c", "echo started; sleep 100017 & exec sleep 100017")
        self.assertEqual(r.returncode, 125, r.stdout)
        self.assertIn("started\n", r.stdout)
        self.assertIn("job did not end within 10 s", r.stdout)
        # Neither the job nor what it left in the background runs on (other
        # tests' jobs may run beside: the job's own are known by their argument).
        r = job("--timeout", "300", "--", "python3", "-c",
                "import os\n"
                "left = []\n"
                "for p in os.listdir('/proc'):\n"
                "    try:\n"
                "        if p.isdigit() and open('/proc/%s/cmdline' % p, 'rb').read() == b'sleep\\x00100017\\x00':\n"
                "            left.append(p)\n"
                "    except OSError:  # a process of another job, gone meanwhile\n"
                "        pass\n"
                "print('left running:', left)\n"
                "raise SystemExit(1 if left else 0)")
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_job_whose_host_side_is_gone_is_ended_at_its_limit(self):
        # Its test killed, no one asks the guest to end the job: the guest
        # ends it at its limit, so that it cannot hold a slot for ever.
        client = subprocess.Popen([sys.executable, MACHINE, "job", STATE, "--timeout", "10", "--", "sh", "-c",
                                   "echo started; exec sleep 100023"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.assertEqual(client.stdout.readline(), b"started\n")
        client.kill()
        client.wait()
        client.stdout.close()
        r = job("--timeout", "300", "--", "python3", "-c",
                "import os, time\n"
                "def running():\n"
                "    for p in os.listdir('/proc'):\n"
                "        try:\n"
                "            if p.isdigit() and open('/proc/%s/cmdline' % p, 'rb').read() == b'sleep\\x00100023\\x00':\n"
                "                return True\n"
                "        except OSError:\n"
                "            pass\n"
                "    return False\n"
                "for _ in range(1000):  # polls only until it is gone; the job's limit bounds the wait\n"
                "    if not running():\n"
                "        raise SystemExit(0)\n"
                "    time.sleep(0.25)\n"
                "raise SystemExit(1)")
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_fresh_prefix_is_the_jobs_own(self):
        mark = "brelk-run-test-mark"
        r = job("--timeout", "300", "--fresh-prefix", *PREFIX_ENV, "--", "sh", "-c",
                'test "$WINEPREFIX" != /var/lib/brelk/prefix && test -f "$WINEPREFIX/system.reg" '
                '&& touch "$WINEPREFIX/%s"' % mark)
        self.assertEqual(r.returncode, 0, r.stdout)
        r = job("--timeout", "300", "--fresh-prefix", *PREFIX_ENV, "--", "sh", "-c",
                'test ! -e "$WINEPREFIX/%s" && test ! -e "/var/lib/brelk/prefix/%s"' % (mark, mark))
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_shared_prefix_has_one_server_for_every_job(self):
        # The server of the shared prefix (known by its directory, which Wine
        # names by the prefix's device and inode; other jobs' servers may
        # run beside), named by its process and its start (a process ID
        # alone may be reused).
        servers = ("python3", "-c",
                   "import os\n"
                   "st = os.stat(os.environ['WINEPREFIX'])\n"
                   "want, found = 'server-%x-%x' % (st.st_dev, st.st_ino), []\n"
                   "for p in os.listdir('/proc'):\n"
                   "    try:\n"
                   "        if (p.isdigit() and open('/proc/%s/comm' % p).read().startswith('wineserver')\n"
                   "                and os.path.basename(os.readlink('/proc/%s/cwd' % p)) == want):\n"
                   "            found.append((p, open('/proc/%s/stat' % p).read().split()[21]))\n"
                   "    except OSError:  # a process of another job, gone meanwhile\n"
                   "        pass\n"
                   "print(sorted(found))")
        first = job("--timeout", "300", *PREFIX_ENV, "--", *servers)
        self.assertEqual(first.returncode, 0, first.stdout)
        self.assertNotEqual(first.stdout.strip(), "[]", "no Wine server runs for the shared prefix")
        second = job("--timeout", "300", *PREFIX_ENV, "--", *servers)
        self.assertEqual(second.stdout, first.stdout, "the shared prefix's server did not outlive a job")

    def test_guest_that_does_not_come_up_is_ended_at_its_limit(self):
        # No guest boots in one second under emulation: the start must give
        # up with the runner's status and leave no machine running.
        with tempfile.TemporaryDirectory() as tmp:
            state = os.path.join(tmp, "state")
            r = machine("start", state, "--image", IMAGE, "--boot-timeout", "1")
            self.assertEqual(r.returncode, 125, r.stdout)
            self.assertIn("did not come up within 1 s", r.stdout)
            r = machine("job", state, "--", "true")
            self.assertEqual(r.returncode, 125, r.stdout)
            self.assertIn("is not running", r.stdout)


if __name__ == "__main__":
    STATE, IMAGE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
