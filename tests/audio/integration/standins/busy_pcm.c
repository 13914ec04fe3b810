/* busy_pcm.c: an ALSA PCM plugin standing in for a sound card that another
   program holds. As the kernel does for a card in use, an open that may not
   block fails as busy at once, and one that may block waits until the card
   is free, here for ever. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <unistd.h>

SND_PCM_PLUGIN_DEFINE_FUNC(kmrbusy) {
    (void)pcmp;
    (void)name;
    (void)root;
    (void)conf;
    (void)stream;
    if (mode & SND_PCM_NONBLOCK) return -EBUSY;
    for (;;) pause();
}

SND_PCM_PLUGIN_SYMBOL(kmrbusy);
