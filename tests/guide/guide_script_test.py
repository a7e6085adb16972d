"""The guide's script (the bash and jq revision loop in docs/protocol.md), run
exactly as printed there against the built helper (KAVRI_HELPER), inside a
private keyring session: several copies at once on one store, and the ways
it has to give up."""

import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
HELPER = os.environ.get("KAVRI_HELPER", "")
FENCE = "```bash add-connection"


def guide_script():
    """The block of docs/protocol.md fenced as `bash add-connection`."""
    lines = (SOURCE_DIR / "docs/protocol.md").read_text().splitlines()
    start = lines.index(FENCE) + 1
    end = lines.index("```", start)
    return "\n".join(lines[start:end]) + "\n"


@unittest.skipUnless(os.path.isabs(HELPER), "KAVRI_HELPER names no built helper")
class GuideScriptTest(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp(prefix="kavri-guide-script."))
        self.home = self.scratch / "home"
        self.home.mkdir()
        self.script = self.program("add-connection", guide_script())

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def program(self, name, text):
        path = self.scratch / name
        path.write_text(text)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
        return path

    def env(self, helper=HELPER, home=None):
        env = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=str(home or self.home), KAVRI_HELPER=str(helper))
        return env

    def start(self, name, host, **env):
        return subprocess.Popen([str(self.script), name, host], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, env=self.env(**env), text=True)

    def test_copies_at_once_each_make_their_change_or_say_why_not(self):
        copies = [(f"c{i}", self.start(f"c{i}", f"host{i}.example.org")) for i in range(12)]
        stored = []
        for name, copy in copies:
            out, err = copy.communicate(timeout=120)
            with self.subTest(name):
                if copy.returncode == 0:
                    answer = json.loads(out)
                    self.assertTrue(answer["ok"], out)
                    self.assertIn(name, answer["result"]["state"]["connections"])
                    stored.append(name)
                else:
                    self.assertEqual(out, "")
                    self.assertTrue(err.startswith("add-connection: "), err)
        read = subprocess.run([HELPER], input='{"action":"read_state"}', capture_output=True, text=True,
                              env=self.env())
        connections = json.loads(read.stdout)["result"]["state"]["connections"]
        for name in stored:
            self.assertEqual(connections.get(name), {"host": f"host{name[1:]}.example.org"}, name)
        self.assertTrue(stored, "no copy made its change")

    def test_it_gives_up_with_a_message_and_a_failing_status(self):
        always_behind = self.program("always-behind", f"""#!{sys.executable}
import sys
if "read_state" in sys.stdin.read():
    print('{{"ok":true,"result":{{"state":{{"revision":0,"schemaVersion":1}}}}}}')
else:
    print('{{"ok":false,"error":"Companion store changed from revision 0 to 1; reload and retry."}}')
""")
        silent = self.program("silent", "#!/bin/sh\nexit 3\n")
        cases = [
            # name, helper, home, the start of its message
            ("every attempt overtaken", always_behind, None,
             "add-connection: gave up after 8 attempts: Companion store changed from revision 0 to 1"),
            ("no line", silent, None, "add-connection: the helper gave no answer"),
            ("an error other than a conflict", HELPER, "/dev/null",
             "add-connection: Unable to create companion data directory: "),
        ]
        for name, helper, home, message in cases:
            with self.subTest(name):
                copy = self.start("b", "example.org", helper=helper, home=home)
                out, err = copy.communicate(timeout=120)
                self.assertNotEqual(copy.returncode, 0)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith(message), err)

    @unittest.skipUnless(shutil.which("shellcheck"), "no shellcheck")
    def test_it_is_clean_under_shellcheck(self):
        result = subprocess.run(["shellcheck", str(self.script)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
