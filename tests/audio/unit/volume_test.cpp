// volume_test.cpp: the playing line's percentage and the sink's clamp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "render/volume.h"

namespace kmr::audio {
namespace {

TEST(VolumePercent, RoundsHalvesToEvenAndKeepsTheUnclampedValue) {
    const struct {
        float volume;
        const char* percent;
    } cases[] = {
        {0.3f, "30"},   {0.125f, "12"}, {0.375f, "38"}, {-0.2f, "-20"}, {1.5f, "150"},
        {1.0f, "100"},  {0.0f, "0"},    {0.005f, "0"},  {0.3333f, "33"}, {0.666f, "67"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(volume_percent(c.volume), c.percent) << "volume " << c.volume;
    }
}

// Infinity ends at full volume and NaN, which compares false with both limits, at silence. Values
// within the range must come back exactly equal.
TEST(ClampVolume, KeepsTheSinkBetweenSilenceAndFull) {
    const struct {
        float volume;
        float clamped;
    } cases[] = {
        {1.7f, 1.0f}, {-0.5f, 0.0f}, {0.42f, 0.42f}, {1.0f, 1.0f}, {0.0f, 0.0f},
        {std::numeric_limits<float>::infinity(), 1.0f}, {std::nanf(""), 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clamp_volume(c.volume), c.clamped) << "volume " << c.volume;
    }
}

}  // namespace
}  // namespace kmr::audio
