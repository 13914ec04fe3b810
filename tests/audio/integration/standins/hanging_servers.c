/* hanging_servers.c: stand-ins for the JACK and sndio client libraries, put
   in front of the real ones with LD_PRELOAD. Each open call writes its name
   to the file KMR_STANDIN_LOG names, then waits for ever, as a JACK client
   does on a server's stale state. A program that never tries these backends
   never reaches them. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void record_and_hang(const char* name) {
    const char* path = getenv("KMR_STANDIN_LOG");
    FILE* log = path != NULL ? fopen(path, "a") : NULL;
    if (log != NULL) {
        fprintf(log, "%s\n", name);
        fclose(log);
    }
    for (;;) pause();
}

void* jack_client_open(const char* name, int options, int* status, ...) {
    (void)name;
    (void)options;
    (void)status;
    record_and_hang("jack_client_open");
    return NULL;
}

void* sio_open(const char* name, unsigned mode, int nonblocking) {
    (void)name;
    (void)mode;
    (void)nonblocking;
    record_and_hang("sio_open");
    return NULL;
}
