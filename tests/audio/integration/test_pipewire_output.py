"""The output on PipeWire, the sound server most current desktops run: the
output stream's cases (properties, stop and volume timing, plays while
playing, the seams) and the server restarting, played against a private
pipewire, wireplumber and pipewire-pulse instead of the PulseAudio daemon."""

import unittest

import test_output_recovery
import test_output_stream
from engine_case import TONE_HZ, main
from kmrtest import pipewire, station


class OnPipeWire:
    """Mixed in before an EngineTestCase: its cases on a private PipeWire
    server. The server's monitor downmixes stereo to mono at a gain of its
    own, so the tone's level at volume 1 is what the sink is heard to carry
    of a reference tone at the station's amplitude, played once per class by
    another client (pacat), not the engine under test."""

    sound_server = pipewire.PipeWireServer

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.full_level = pipewire.tone_level_heard(cls.pulse, cls.recorder, TONE_HZ,
                                                   station.DemoStation.TONE_AMPLITUDE)


class PipeWireOutputStreamTest(OnPipeWire, test_output_stream.OutputStreamTest):
    pass


class PipeWireSinkWithoutRewindsTest(OnPipeWire, test_output_stream.SinkWithoutRewindsTest):
    pass


class PipeWireOutputRecoveryTest(OnPipeWire, test_output_recovery.OutputRecoveryTest):
    @unittest.skip("PipeWire's server has no limit of streams a sink to fill, so every sink can be opened")
    def test_a_default_sink_that_cannot_be_opened_gives_way_to_another_one(self):
        pass


if __name__ == "__main__":
    main()
