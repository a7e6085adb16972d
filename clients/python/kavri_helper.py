"""A client of kavri-secure-helper: the model for an application in any language.

It does what docs/protocol.md describes, and nothing more:

- the exchange: start the helper by its absolute path, write the request,
  close its standard input, read one line, wait for the process;
- a deadline per request, after which the helper is withdrawn (SIGTERM, a
  short grace, SIGKILL);
- the revision loop, with a bounded number of attempts and a jittered backoff
  between them;
- the check that tells whether a compare-and-swap whose answer was lost took
  place;
- the guide's categories of error texts, as exception types.

Python 3, standard library only.
"""

import copy
import json
import os
import random
import signal
import subprocess
import time
import uuid

# Where the Debian package installs the helper.
DEFAULT_HELPER = "/usr/libexec/kavri/kavri-secure-helper"

# Deadlines in seconds, per kind of request (docs/protocol.md, "Deadlines").
STORE_DEADLINE = 30.0
APPROVE_DEADLINE = 300.0
# How long a withdrawn helper has between SIGTERM and SIGKILL.
GRACE = 2.0
# How many update ids a marker member keeps: more than the updates that may
# come between one update and its check.
MARKER_IDS = 16


class HelperError(Exception):
    """An answer with "ok" false, or no answer. `text` is the helper's text."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


class ReloadAndRetry(HelperError):
    """The store changed since the application read it; nothing was changed."""

    def __init__(self, text):
        super().__init__(text)
        words = text.split()
        # "Companion store changed from revision E to S; reload and retry."
        self.expected = int(words[5])
        self.stored = int(words[7].rstrip(";"))


class PersonMustAct(HelperError):
    """The person's desktop: a locked or absent credential store, no display."""


class RequestFault(HelperError):
    """The application sent something the helper cannot take: fix the application."""


class StoreUnreadable(HelperError):
    """The stored state cannot be opened with the key the credential store holds."""


class SystemFailure(HelperError):
    """The system refused a step; retrying may help when the cause was passing."""


class HelperFailed(HelperError):
    """No line, another exit status, or a signal: whether a change took place is unknown."""


class DeadlineExceeded(HelperFailed):
    """The helper did not answer in time and was withdrawn."""


class OutcomeUnknown(HelperFailed):
    """A compare-and-swap's answer was lost and the store cannot tell whether it took place."""


class GaveUp(HelperError):
    """Every attempt of the revision loop lost its race; `last` is the last conflict."""

    def __init__(self, attempts, last):
        super().__init__(f"gave up after {attempts} attempts: {last.text}")
        self.last = last


# The texts of each category by their stable prefix, as the guide lists them.
_REQUEST_FAULTS = (
    "Invalid helper request: ",
    "Unable to read helper request: stream did not contain valid UTF-8",
    "Companion state must be a JSON object.",
    "Unable to open the approval dialog: the title or message holds a NUL character.",
    "Unable to open the approval dialog: the title or message is not UTF-8 text.",
)
_UNREADABLE = (
    "The companion encryption key is missing from the operating-system credential store.",
    "Companion state authentication failed",
    "Stored companion state is truncated.",
    "Stored companion state is invalid: ",
    "The companion encryption key is invalid.",
    "The companion encryption key has an invalid length.",
)
_PERSON = (
    "Unable to read the operating-system credential store: ",
    "Unable to open the operating-system credential store: ",
    "Unable to store the companion encryption key: ",
    "Unable to delete companion state: ",
    "Unable to open the approval dialog: ",
    "Unable to open the macOS approval dialog: ",
    "Unable to write the macOS approval request",
    "Unable to read the macOS approval dialog's answer: ",
    "Unable to wait for the macOS approval dialog: ",
    "Unable to wait for the approval dialog: ",
)


def error_for(text):
    """The exception of the guide's category for an error text."""
    if text.startswith("Companion store changed from revision ") and text.endswith("; reload and retry."):
        return ReloadAndRetry(text)
    for prefixes, kind in ((_REQUEST_FAULTS, RequestFault), (_UNREADABLE, StoreUnreadable), (_PERSON, PersonMustAct)):
        if text.startswith(prefixes):
            return kind(text)
    return SystemFailure(text)


def withdraw(process, grace=GRACE):
    """Ends a helper the application no longer wants: SIGTERM, then SIGKILL after `grace` seconds."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
    process.wait()


class Helper:
    """Runs one helper process per request."""

    def __init__(self, path=None, env=None, store_deadline=STORE_DEADLINE, approve_deadline=APPROVE_DEADLINE):
        self.path = path or os.environ.get("KAVRI_HELPER", DEFAULT_HELPER)
        if not os.path.isabs(self.path):
            raise ValueError(f"the helper is started by its absolute path, not {self.path!r}")
        self.env = env
        self.store_deadline = store_deadline
        self.approve_deadline = approve_deadline

    def exchange(self, request, deadline):
        """One request, one answer: the result of "ok" true, or the exception of its category."""
        data = request if isinstance(request, bytes) else json.dumps(request).encode()
        process = subprocess.Popen(
            [self.path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env
        )
        try:
            # Writes the request, closes standard input, reads to the end.
            out, err = process.communicate(data, timeout=deadline)
        except subprocess.TimeoutExpired:
            withdraw(process)
            process.communicate()
            raise DeadlineExceeded(f"the helper did not answer within {deadline} s and was withdrawn") from None
        except BaseException:
            withdraw(process)
            raise
        line, _, rest = out.partition(b"\n")
        if process.returncode != 0 or not out.endswith(b"\n") or rest:
            how = f"signal {-process.returncode}" if process.returncode < 0 else f"status {process.returncode}"
            raise HelperFailed(f"the helper ended by {how} without an answer: {err.decode(errors='replace')}")
        try:
            answer = json.loads(line)
        except ValueError:
            raise HelperFailed(f"the helper's line is not an answer: {line!r}") from None
        if answer["ok"]:
            return answer["result"]
        raise error_for(answer["error"])

    def read_state(self):
        return self.exchange({"action": "read_state"}, self.store_deadline)["state"]

    def compare_and_swap(self, expected_revision, state):
        """The stored document, with its new revision."""
        request = {"action": "compare_and_swap", "expected_revision": expected_revision, "state": state}
        return self.exchange(request, self.store_deadline)["state"]

    def delete_state(self, expected_revision):
        request = {"action": "delete_state", "expected_revision": expected_revision}
        return self.exchange(request, self.store_deadline)["revision"]

    def approve(self, title, message, deadline=None):
        """True only when the person approved. Past the deadline the question is withdrawn."""
        request = {"action": "approve", "title": title, "message": message}
        return self.exchange(request, deadline or self.approve_deadline)["approved"]

    def update(self, change, attempts=8, backoff=0.05, marker=None):
        """The revision loop: reads, applies `change` (a function from the document read to the
        new one), and sends it, until it is stored or `attempts` have lost their race.

        Between attempts it sleeps a random time up to `backoff` seconds (about one read and
        one update), a bound that doubles with each attempt up to 32 times `backoff`.
        A lost answer (no line) is resolved by `took_place`; with `marker` (the name of a member
        of the application's own) every update carries an id of its own in that member, which
        makes the check certain. Returns the document as stored."""
        last = None
        for attempt in range(attempts):
            if attempt:
                time.sleep(random.uniform(0, backoff * 2 ** min(attempt - 1, 5)))
            current = self.read_state()
            revision = current["revision"]
            sent = change(copy.deepcopy(current))
            update_id = None
            if marker is not None:
                update_id = uuid.uuid4().hex
                sent[marker] = (list(current.get(marker, []) or []) + [update_id])[-MARKER_IDS:]
            try:
                return self.compare_and_swap(revision, sent)
            except ReloadAndRetry as conflict:
                last = conflict
            except HelperFailed:
                stored = self.read_state()
                outcome = took_place(sent, revision, stored, marker, update_id)
                if outcome is None:
                    raise OutcomeUnknown(
                        f"the answer to the update from revision {revision} was lost and the store, "
                        f"now at revision {stored['revision']}, does not tell whether it took place"
                    ) from None
                if outcome:
                    return stored
                last = HelperFailed(f"the update from revision {revision} did not take place")
        raise GaveUp(attempts, last)


def took_place(sent, revision, stored, marker=None, update_id=None):
    """Whether a compare-and-swap of `sent` from `revision`, whose answer was lost, took place,
    judged from `stored`, the document read after it: True, False, or None (cannot tell).

    Without a marker, a stored document equal to the one sent counts as done: right for a change
    that is the same however often it is made, not for a counter or an append, which need one."""
    if stored["revision"] == revision:
        return False  # no update at all took place since the read
    if marker is not None:
        return update_id in (stored.get(marker) or [])
    if {k: v for k, v in stored.items() if k != "revision"} == {k: v for k, v in sent.items() if k != "revision"}:
        # The stored document is the one sent: this update, or another that made the same change.
        return True
    return None
