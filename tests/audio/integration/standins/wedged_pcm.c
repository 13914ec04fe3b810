/* wedged_pcm.c: an ALSA PCM plugin standing in for a sound card whose clock
   has stopped (a wedged driver, a device that went away without an error):
   it takes one buffer of frames and then never plays another, and its poll
   descriptor never becomes ready. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    int never_ready[2]; /* a pipe nothing is written to */
} wedged_t;

static int wedged_start(snd_pcm_ioplug_t *io) {
    (void)io;
    return 0;
}

static int wedged_stop(snd_pcm_ioplug_t *io) {
    (void)io;
    return 0;
}

/* The hardware position never moves: once the buffer is full, no frame fits. */
static snd_pcm_sframes_t wedged_pointer(snd_pcm_ioplug_t *io) {
    (void)io;
    return 0;
}

static snd_pcm_sframes_t wedged_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                         snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    (void)io;
    (void)areas;
    (void)offset;
    return (snd_pcm_sframes_t)size;
}

static int wedged_close(snd_pcm_ioplug_t *io) {
    wedged_t *wedged = io->private_data;
    close(wedged->never_ready[0]);
    close(wedged->never_ready[1]);
    free(wedged);
    return 0;
}

static const snd_pcm_ioplug_callback_t wedged_callbacks = {
    .start = wedged_start,
    .stop = wedged_stop,
    .pointer = wedged_pointer,
    .transfer = wedged_transfer,
    .close = wedged_close,
};

static int constrain(snd_pcm_ioplug_t *io) {
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int format[] = {SND_PCM_FORMAT_FLOAT};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 48000, 48000)) < 0) return err;
    if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 4096, 1 << 20)) < 0) return err;
    return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
}

SND_PCM_PLUGIN_DEFINE_FUNC(kmrwedged) {
    (void)root;
    (void)conf;
    wedged_t *wedged = calloc(1, sizeof *wedged);
    if (wedged == NULL) return -ENOMEM;
    if (pipe(wedged->never_ready) < 0) {
        free(wedged);
        return -errno;
    }
    wedged->io.version = SND_PCM_IOPLUG_VERSION;
    wedged->io.name = "a wedged sound card";
    wedged->io.callback = &wedged_callbacks;
    wedged->io.private_data = wedged;
    wedged->io.poll_fd = wedged->never_ready[0];
    wedged->io.poll_events = POLLIN;
    int err = snd_pcm_ioplug_create(&wedged->io, name, stream, mode);
    if (err < 0) {
        close(wedged->never_ready[0]);
        close(wedged->never_ready[1]);
        free(wedged);
        return err;
    }
    if ((err = constrain(&wedged->io)) < 0) {
        snd_pcm_ioplug_delete(&wedged->io);
        return err;
    }
    *pcmp = wedged->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(kmrwedged);
