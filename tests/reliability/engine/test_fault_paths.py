"""Every misbehaviour of the fault server, played through the console driver.
Per path: the documented lines and outcomes, the driver alive, its threads
and descriptors back to their idle count after `stop`, and the good stream
heard on the next `play`. At the end the driver exits with status 0."""

import dataclasses
import os
import random
import tempfile
import threading
import time

from driver_case import DriverCase, main
from kmrtest import procs

import faultserver as fs
import media

CLIP_HZ = 660  # the fault material's tone
CLIP_SECONDS = 2.5  # long enough to be heard on a busy machine
CHANGED_HZ = 880  # the part after a sample rate change
TRICKLE_LIMIT = 5.0  # seconds a play whose server trickles bytes holds up a stop
GIVE_WAY_MARGIN = 1.0  # seconds: the engine's 0.1 s poll and a loaded 2-core machine

CONNECT_ERROR = "[KMR] Stream connection error: "
DECODER_ERROR = "[KMR] MP3 decoder error: "
CONNECTED = ["[KMR] Connected! Status: 200", "[KMR] Stream content-type: audio/mpeg",
             "[KMR] Creating MP3 decoder..."]


@dataclasses.dataclass
class Case:
    name: str
    url: str
    # Outcomes expected before `stop` is sent ("failed" stands for
    # "failed: " + the description on the error line).
    outcomes: list
    error: str = None  # prefix of the one error line, for failing paths
    describes: str = None  # words the failure description must contain
    progress: list = ()  # engine lines expected after the connecting line
    hear: tuple = ()  # frequencies heard, in order, before stop
    hold: float = 0.0  # seconds to wait before stop when no outcome is due
    late: list = ()  # outcomes that come only after stop
    late_within: tuple = None  # (earliest, latest) seconds from stop to them
    check: object = None  # check(test) after the play, for what else must hold
    release: object = None  # release() after the row, passed or failed: ends its connection


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


class FaultPathTest(DriverCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = fs.FaultServer()
        cls.addClassCleanup(cls.server.close)
        cls.listeners = {}
        for scheme in ("ftp", "gopher"):
            cls.listeners[scheme] = fs.Listener()
            cls.addClassCleanup(cls.listeners[scheme].close)
        cls.tmp = tempfile.TemporaryDirectory(prefix="kmr-faults-")
        cls.addClassCleanup(cls.tmp.cleanup)

    def cases(self):
        s = self.server
        clip = media.tone(CLIP_HZ, CLIP_SECONDS)
        long_clip = media.tone(CLIP_HZ, 4)
        local_mp3 = os.path.join(self.tmp.name, "local.mp3")
        with open(local_mp3, "wb") as f:
            f.write(clip)
        rate_change = media.tone(CLIP_HZ, 1.5) + media.tone(CHANGED_HZ, 2, rate=48000)
        ftp, gopher = self.listeners["ftp"], self.listeners["gopher"]
        drip_cut = threading.Event()
        return [
            # A stop gives way at once to a play whose server is silent, and
            # to one whose server still trickles bytes after 5 s.
            Case("stall after the headers", s.add("/stall-headers", fs.stall()), [], DECODER_ERROR,
                 "abandoned for a newer command while the server was silent", CONNECTED, hold=2.0,
                 late=["failed"], late_within=(0.0, GIVE_WAY_MARGIN)),
            Case("stall mid-frame", s.add("/stall-frame", fs.stall(media.cut_mid_frame(long_clip, 1.0))),
                 ["playing"], hear=(CLIP_HZ,)),
            Case("reset mid-frame", s.add("/reset", fs.reset(media.cut_mid_frame(long_clip, 1.0))),
                 ["playing", "ended"], hear=(CLIP_HZ,)),
            Case("close after the burst", s.add("/burst", fs.body(clip)), ["playing", "ended"],
                 hear=(CLIP_HZ,)),
            Case("redirect chain of 5 hops", fs.add_redirect_chain(s, "five", 5, s.add("/clip", fs.body(clip))),
                 ["playing", "ended"], hear=(CLIP_HZ,)),
            Case("redirect loop of 6 hops", self.redirect_loop(6), ["failed"], CONNECT_ERROR, "redirects", [],
                 check=lambda t: t.assertEqual(len([p for p in s.requests if p.startswith("/loop/")]), 6,
                                               "the first request and 5 redirects followed")),
            Case("redirect to file:///etc/passwd", s.add("/to-passwd", fs.redirect("file:///etc/passwd")),
                 ["failed"], CONNECT_ERROR, None, []),
            Case("redirect to a local MP3 file", s.add("/to-file", fs.redirect("file://" + local_mp3)),
                 ["failed"], CONNECT_ERROR, None, []),
            Case("redirect to ftp://", s.add("/to-ftp", fs.redirect(f"ftp://127.0.0.1:{ftp.port}/a.mp3")),
                 ["failed"], CONNECT_ERROR, None, [], check=lambda t: t.assertNotContacted(ftp)),
            Case("redirect to gopher://", s.add("/to-gopher", fs.redirect(f"gopher://127.0.0.1:{gopher.port}/1")),
                 ["failed"], CONNECT_ERROR, None, [], check=lambda t: t.assertNotContacted(gopher)),
            Case("play of a local MP3 file", "file://" + local_mp3, ["failed"], CONNECT_ERROR, None, []),
            Case("64 KiB header line", s.add("/long-header", fs.long_header_line(clip, 64 * 1024)),
                 ["playing", "ended"], hear=(CLIP_HZ,)),
            Case("endless headers", s.add("/endless-headers", fs.endless_headers()), ["failed"],
                 CONNECT_ERROR, None, []),
            Case("gzip-encoded body", s.add("/gzip", fs.gzip_body(clip)), ["playing", "ended"],
                 hear=(CLIP_HZ,)),
            Case("chunked, bad chunk size first", s.add("/chunked-bad-first", fs.chunked(clip, bad_after=0)),
                 ["failed"], DECODER_ERROR, None, CONNECTED),
            Case("chunked, bad chunk size after 16 KiB",
                 s.add("/chunked-bad-later", fs.chunked(clip, bad_after=16384)),
                 ["playing", "ended"], hear=(CLIP_HZ,)),
            Case("200 with no body", s.add("/empty", fs.empty_200()), ["failed"], DECODER_ERROR, None,
                 CONNECTED),
            Case("10 MiB ID3 tag before the audio",
                 s.add("/id3", fs.body(media.id3v2_padding_tag(10 << 20) + clip)),
                 ["playing", "ended"], hear=(CLIP_HZ,)),
            Case("sample rate 44.1 kHz then 48 kHz", s.add("/rate-change", fs.body(rate_change)),
                 ["playing", "ended"], hear=(CLIP_HZ, CHANGED_HZ)),
            Case("mono", s.add("/mono", fs.body(media.tone(CLIP_HZ, CLIP_SECONDS, channels=1))),
                 ["playing", "ended"], hear=(CLIP_HZ,)),
            Case("MPEG-2, 22.05 kHz, 32 kbps",
                 s.add("/mpeg2-32k", fs.body(media.tone(CLIP_HZ, CLIP_SECONDS, rate=22050, bitrate="32k"))),
                 ["playing", "ended"], hear=(CLIP_HZ,)),
            Case("MPEG-2, 16 kHz, 8 kbps mono",
                 s.add("/mpeg2-8k", fs.body(media.tone(CLIP_HZ, CLIP_SECONDS, rate=16000, channels=1, bitrate="8k"))),
                 ["playing", "ended"], hear=(CLIP_HZ,)),
            Case("MPEG-2.5, 8 kHz, 8 kbps mono",
                 s.add("/mpeg25-8k", fs.body(media.tone(CLIP_HZ, CLIP_SECONDS, rate=8000, channels=1, bitrate="8k"))),
                 ["playing", "ended"], hear=(CLIP_HZ,)),
            Case("VBR", s.add("/vbr", fs.body(media.tone(CLIP_HZ, CLIP_SECONDS, vbr_quality=4))),
                 ["playing", "ended"], hear=(CLIP_HZ,)),
            # These random bytes hold a false frame header: the decoder
            # starts, finds no frame after it and ends before any sound.
            Case("random bytes", s.add("/random", fs.body(random_bytes(256 * 1024, 6))), ["ended"]),
            Case("valid stream that turns into random bytes",
                 s.add("/turns-random", fs.body(clip + random_bytes(512 * 1024, 7))),
                 ["playing", "ended"], hear=(CLIP_HZ,)),
            # Last: a driver that a drip holds up cannot spoil the other rows.
            Case("slow drip, a byte every 0.25 s", s.add("/drip", fs.drip(clip, cut=drip_cut)), [],
                 DECODER_ERROR, "abandoned for a newer command while the server was too slow", CONNECTED,
                 hold=2.0, late=["failed"], late_within=(TRICKLE_LIMIT, TRICKLE_LIMIT + GIVE_WAY_MARGIN),
                 release=drip_cut.set),
        ]

    def redirect_loop(self, hops):
        """/loop/1 .. /loop/hops, the last pointing back at the first."""
        first = self.server.url("/loop/1")
        for hop in range(1, hops + 1):
            nxt = self.server.url(f"/loop/{hop + 1}") if hop < hops else first
            self.server.add(f"/loop/{hop}", fs.redirect(nxt))
        return first

    def test_every_fault_path_is_survived_and_the_good_stream_plays_next(self):
        self.start_driver()
        idle = self.idle_holdings()
        survived = []
        for case in self.cases():
            with self.subTest(case.name):
                try:
                    self.play_fault(case)
                    if case.check:
                        case.check(self)
                    stopped = self.stop()
                    self.check_late_outcomes(case, stopped)
                    seen = "; ".join(self.outcomes_since())
                    self.assertAlive()
                    self.assertBackTo(idle)
                    self.play_good()
                    self.stop()
                    self.assertBackTo(idle)
                    survived.append(f"{case.name}: {seen}")
                finally:
                    if case.release:
                        case.release()
                        # A stop held up by the row is handled now.
                        self.driver.stdout.wait_for("[KMR] Audio stopped", 15, self._mark[0])
        self.quit()
        print(f"fault paths survived: {len(survived)}\n  " + "\n  ".join(survived))

    def assertNotContacted(self, listener):
        # Called once the play has failed: a redirect followed would have
        # connected before that.
        self.assertFalse(listener.connected.is_set(), "the redirect to another scheme was followed")

    def play_fault(self, case):
        """Plays the fault path and checks what comes before `stop`."""
        d = self.driver
        self._mark = d.mark()
        sent = time.monotonic()
        d.play(case.url, 1.0)
        if case.outcomes[:1] == ["playing"]:
            self.assertEqual(self.wait_outcomes(1), ["playing"], self.describe())
            for hz in case.hear:
                self.assertHeard(hz, sent)
        self.assertEqual(self.wait_outcomes(len(case.outcomes)), self.expected(case, case.outcomes),
                         self.describe())
        if case.hold:
            time.sleep(case.hold)
            self.assertEqual(self.outcomes_since(), [], "no outcome while the server holds the stream back")
        if case.error and "failed" in case.outcomes:
            self.check_error_line(case)

    def check_late_outcomes(self, case, stopped):
        """Outcomes of a play that the stop sent at `stopped` made give way."""
        if not case.late:
            return
        self.assertEqual(self.wait_outcomes(len(case.late)), self.expected(case, case.late), self.describe())
        if case.late_within:
            given_way = self.driver.stdout.wait_for("outcome: ", 0, self._mark[0])
            earliest, latest = case.late_within
            self.assertGreaterEqual(given_way.time - stopped, earliest, given_way.text)
            self.assertLessEqual(given_way.time - stopped, latest, given_way.text)
        self.check_error_line(case)
        lines = [t for t in self.driver.stdout.texts()[self._mark[0]:] if not t.startswith("outcome: ")]
        self.assertEqual(lines[-1], "[KMR] Audio stopped", "the stop is handled after the abandoned play")

    def outcomes_since(self):
        return [t[len("outcome: "):] for t in self.driver.stdout.texts()[self._mark[0]:]
                if t.startswith("outcome: ")]

    def wait_outcomes(self, count, timeout=20):
        procs.wait_until(lambda: len(self.outcomes_since()) >= count, timeout, 0.05)
        return self.outcomes_since()

    def expected(self, case, outcomes):
        """The outcome lines of `outcomes`, "failed" completed with the
        description on the error line."""
        if "failed" not in outcomes:
            return list(outcomes)
        line = self.wait_line(self.driver.stderr, "[KMR] ", self._mark[1], timeout=15)
        return [("failed: " + line.text[len(case.error):]) if o == "failed" else o for o in outcomes]

    def check_error_line(self, case):
        d, mark = self.driver, self._mark
        errors = [t for t in d.stderr.texts()[mark[1]:] if t.startswith("[KMR] ")]
        self.assertEqual(len(errors), 1, self.describe())
        self.assertTrue(errors[0].startswith(case.error), errors[0])
        description = errors[0][len(case.error):]
        self.assertTrue(description.strip(), "the error line describes the failure")
        if case.describes:
            self.assertIn(case.describes, description)
        lines = [t for t in d.stdout.texts()[mark[0]:] if not t.startswith("outcome: ")]
        if lines[-1:] == ["[KMR] Audio stopped"]:
            lines.pop()
        self.assertEqual(lines, ["[KMR] Connecting to stream: " + case.url, *case.progress], self.describe())


if __name__ == "__main__":
    main()
