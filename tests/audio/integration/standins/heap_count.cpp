// heap_count.cpp: counts the bytes a process holds from malloc, put in front
// of the C library's allocator with LD_PRELOAD. On SIGUSR2 the count, in
// decimal, replaces the file KMR_HEAP_COUNT names (written beside it and
// renamed, so a reader never sees half of it).
//
// Unlike the resident set, this count does not depend on which pages the
// allocator happens to have touched before: memory kept for good shows up
// whole every time it is kept, and nothing else does.
#include <malloc.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<long long> held_bytes{0};
char count_path[512];
char scratch_path[520];

size_t size_of(void* block) {
    return block != nullptr ? malloc_usable_size(block) : 0;
}

void* counted(void* block) {
    held_bytes.fetch_add(static_cast<long long>(size_of(block)), std::memory_order_relaxed);
    return block;
}

void uncount(void* block) {
    held_bytes.fetch_sub(static_cast<long long>(size_of(block)), std::memory_order_relaxed);
}

// Async-signal-safe: no allocation, no stdio.
void write_count(int) {
    int saved_errno = errno;
    char digits[24];
    long long value = held_bytes.load(std::memory_order_relaxed);
    bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    char* end = digits + sizeof digits;
    char* at = end;
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--at = '-';
    int fd = open(scratch_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        bool whole = write(fd, at, static_cast<size_t>(end - at)) == end - at;
        close(fd);
        if (whole) rename(scratch_path, count_path);
    }
    errno = saved_errno;
}

__attribute__((constructor)) void answer_on_signal() {
    const char* path = getenv("KMR_HEAP_COUNT");
    if (path == nullptr || std::strlen(path) >= sizeof count_path) return;
    std::strcpy(count_path, path);
    std::snprintf(scratch_path, sizeof scratch_path, "%s.new", path);
    struct sigaction action {};
    action.sa_handler = write_count;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    return counted(__libc_malloc(size));
}

void* calloc(size_t count, size_t size) {
    return counted(__libc_calloc(count, size));
}

void* realloc(void* block, size_t size) {
    // Once realloc returns, the old block may belong to another thread.
    size_t before = size_of(block);
    void* moved = __libc_realloc(block, size);
    if (moved == nullptr && size != 0) return nullptr;
    held_bytes.fetch_add(static_cast<long long>(size_of(moved)) - static_cast<long long>(before),
                         std::memory_order_relaxed);
    return moved;
}

void free(void* block) {
    uncount(block);
    __libc_free(block);
}

void* memalign(size_t alignment, size_t size) {
    return counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) {
    return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *out = counted(block);
    return 0;
}

void* valloc(size_t size) {
    return counted(__libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size));
}

}  // extern "C"
