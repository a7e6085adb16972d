"""The reference client against the built helper (KAVRI_HELPER), inside a
private keyring session (scripts/with-keyring.sh). Each case has a home of
its own; the credential store's one key item is shared with the other suites
that run the helper, so ctest runs this one alone with them."""

import concurrent.futures
import fcntl
import os
import pathlib
import shutil
import stat
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kavri_helper as kh  # noqa: E402

HELPER = os.environ.get("KAVRI_HELPER", "")
# A helper built with AddressSanitizer cannot start under a limit of its address space.
SANITIZED = os.environ.get("KAVRI_SANITIZED") == "1"


def helper_env(home, **extra):
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY")}
    env["HOME"] = str(home)
    env.update(extra)
    return env


def helpers_running_in(home):
    """The processes whose environment names this home (a helper not yet ended)."""
    found = []
    needle = f"HOME={home}".encode()
    for entry in pathlib.Path("/proc").glob("[0-9]*"):
        try:
            if needle in (entry / "environ").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except OSError:
            pass
    return found


@unittest.skipUnless(os.path.isabs(HELPER), "KAVRI_HELPER names no built helper")
class ClientTest(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="kavri-client."))
        self.home = self.scratch / "home"
        self.home.mkdir()
        self.store = self.home / ".local/share/Kavri"
        self.helper = kh.Helper(HELPER, env=helper_env(self.home))

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def stub(self, name, body):
        """A program in the helper's place: Python, with REAL naming the built helper."""
        path = self.scratch / name
        path.write_text(f"#!{sys.executable}\nimport json, os, signal, subprocess, sys, time\nREAL = {HELPER!r}\n"
                        + textwrap.dedent(body))
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        return kh.Helper(str(path), env=self.helper.env)

    def test_concurrent_writers_lose_no_update(self):
        writers, increments = 6, 8

        def increment(_):
            for _ in range(increments):
                self.helper.update(lambda s: {**s, "counter": s.get("counter", 0) + 1}, attempts=100, marker="updates")

        with concurrent.futures.ThreadPoolExecutor(writers) as pool:
            list(pool.map(increment, range(writers)))
        state = self.helper.read_state()
        self.assertEqual(state["counter"], writers * increments)
        self.assertEqual(state["revision"], writers * increments)

    def test_a_conflict_is_retried_on_what_was_read_again(self):
        calls = []

        def add_b(state):
            calls.append(state["revision"])
            if len(calls) == 1:  # another copy of the application comes first
                self.helper.compare_and_swap(state["revision"], {**state, "connections": {"a": {}}})
            state.setdefault("connections", {})["b"] = {}
            return state

        stored = self.helper.update(add_b)
        self.assertEqual(calls, [0, 1])
        self.assertEqual(stored["connections"], {"a": {}, "b": {}})
        self.assertEqual(stored["revision"], 2)

    def test_the_loop_gives_up_after_its_last_attempt(self):
        def always_overtaken(state):
            self.helper.compare_and_swap(state["revision"], state)
            return state

        with self.assertRaises(kh.GaveUp) as raised:
            self.helper.update(always_overtaken, attempts=3, backoff=0.001)
        self.assertIsInstance(raised.exception.last, kh.ReloadAndRetry)
        self.assertEqual(self.helper.read_state()["revision"], 3)

    def test_a_deadline_withdraws_a_helper_that_waits_for_the_lock(self):
        self.helper.read_state()  # makes the store and its lock file
        with open(self.store / "companion-store.lock", "rb") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            waiting = kh.Helper(HELPER, env=self.helper.env, store_deadline=0.5)
            with self.assertRaises(kh.DeadlineExceeded):
                waiting.compare_and_swap(0, {"a": 1})
            self.assertEqual(helpers_running_in(self.home), [])
        self.assertEqual(self.helper.read_state()["revision"], 0)

    def test_a_helper_that_ignores_sigterm_is_killed_after_the_grace(self):
        stubborn = self.stub("stubborn", """
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            time.sleep(600)
        """)
        stubborn.store_deadline = 0.2
        with self.assertRaises(kh.DeadlineExceeded):
            stubborn.read_state()
        self.assertEqual(helpers_running_in(self.home), [])

    def test_a_lost_answer_is_resolved_from_the_store(self):
        # Runs the real helper and drops its answer to a compare-and-swap, as
        # a helper killed after the update would; on top of it, with "overtaken"
        # in the request, another update comes before the application reads again.
        losing = self.stub("losing", """
            request = sys.stdin.buffer.read()
            answer = subprocess.run([REAL], input=request, capture_output=True).stdout
            if b"compare_and_swap" not in request:
                sys.stdout.buffer.write(answer)
                sys.exit(0)
            sent = json.loads(request)
            if "overtaken" in sent["state"]:
                after = json.dumps(["compare_and_swap", sent["expected_revision"] + 1, {"other": 1}])
                subprocess.run([REAL], input=after.encode(), capture_output=True)
            sys.exit(1)
        """)
        cases = [
            # name, change, marker, what the update gives
            ("the same document stored", lambda s: {**s, "counter": 1}, None, "stored"),
            ("its marker stored", lambda s: {**s, "counter": 1}, "updates", "stored"),
            ("another update on top", lambda s: {**s, "overtaken": True}, None, kh.OutcomeUnknown),
        ]
        for name, change, marker, outcome in cases:
            with self.subTest(name):
                shutil.rmtree(self.store, ignore_errors=True)
                if outcome != "stored":
                    with self.assertRaises(outcome):
                        losing.update(change, marker=marker)
                    continue
                stored = losing.update(change, marker=marker)
                self.assertEqual((stored["counter"], stored["revision"]), (1, 1))
                self.assertEqual(len(stored.get(marker, [None])), 1)

    def test_took_place(self):
        sent = {"connections": {"b": {}}, "revision": 3}
        cases = [
            # stored, marker, update id, outcome
            ({"connections": {}, "revision": 3}, None, None, False),
            ({"connections": {"b": {}}, "revision": 4}, None, None, True),
            ({"connections": {"b": {}, "c": {}}, "revision": 5}, None, None, None),
            ({"connections": {"b": {}, "c": {}}, "revision": 5, "ids": ["x", "mine"]}, "ids", "mine", True),
            ({"connections": {"c": {}}, "revision": 4, "ids": ["x"]}, "ids", "mine", False),
        ]
        for stored, marker, update_id, outcome in cases:
            with self.subTest(stored=stored):
                self.assertIs(kh.took_place(sent, 3, stored, marker, update_id), outcome)

    def test_each_category_for_a_provoked_case(self):
        sealed = self.store / "canonical-state-v1.enc"

        def stale():
            self.helper.compare_and_swap(0, {})
            self.helper.compare_and_swap(0, {})

        def tampered():
            self.helper.compare_and_swap(0, {"a": 1})
            data = bytearray(sealed.read_bytes())
            data[-1] ^= 1
            sealed.write_bytes(bytes(data))
            self.helper.read_state()

        no_keyring = kh.Helper(HELPER, env=helper_env(self.home, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent"))
        unmakeable = kh.Helper(HELPER, env=helper_env("/dev/null"))
        silent = self.stub("silent", "sys.exit(3)")
        cases = [
            ("a stale revision", stale, kh.ReloadAndRetry, "Companion store changed from revision 0 to 1"),
            ("a trailing comma", lambda: self.helper.exchange(b'{"action":"read_state",}', 5), kh.RequestFault,
             "Invalid helper request: trailing comma"),
            ("a state that is not an object", lambda: self.helper.compare_and_swap(0, [1]), kh.RequestFault,
             "Companion state must be a JSON object."),
            ("a sealed file changed", tampered, kh.StoreUnreadable, "Companion state authentication failed"),
            ("no graphical session", lambda: self.helper.approve("Kavri", "Allow?"), kh.PersonMustAct,
             "Unable to open the approval dialog: no graphical session"),
            ("no keyring for a deletion", lambda: no_keyring.delete_state(0), kh.PersonMustAct,
             "Unable to delete companion state: Couldn't access platform secure storage: "),
            ("no keyring for an update", lambda: no_keyring.compare_and_swap(0, {}), kh.PersonMustAct,
             "Unable to read the operating-system credential store: Couldn't access platform secure storage: "),
            ("a home that is a device", unmakeable.read_state, kh.SystemFailure,
             "Unable to create companion data directory: "),
            ("no line", silent.read_state, kh.HelperFailed, "the helper ended by status 3 without an answer"),
        ]
        for name, provoke, category, text in cases:
            with self.subTest(name):
                shutil.rmtree(self.store, ignore_errors=True)
                with self.assertRaises(category) as raised:
                    provoke()
                self.assertTrue(raised.exception.text.startswith(text), raised.exception.text)
        with self.subTest("the conflict's revisions"):
            conflict = kh.error_for("Companion store changed from revision 4 to 9; reload and retry.")
            self.assertEqual((conflict.expected, conflict.stored), (4, 9))

    @unittest.skipIf(SANITIZED, "the sanitizer build's helper needs its whole address space")
    def test_out_of_memory_answers_a_system_failure_and_keeps_the_document(self):
        self.helper.compare_and_swap(0, {"a": 1})
        limited = self.stub("limited", """
            os.execv("/usr/bin/prlimit", ["prlimit", f"--as={64 << 20}", "--", REAL])
        """)
        request = b'{"action":"compare_and_swap","expected_revision":1,"state":{"a":2}}' + b" " * (80 << 20)
        with self.assertRaises(kh.SystemFailure) as raised:
            limited.exchange(request, 60)
        self.assertEqual(raised.exception.text, "Unable to read helper request: Cannot allocate memory (os error 12)")
        self.assertEqual(self.helper.read_state()["a"], 1)

    def test_the_helper_is_started_by_an_absolute_path(self):
        with self.assertRaises(ValueError):
            kh.Helper("kavri-secure-helper")


if __name__ == "__main__":
    unittest.main()
