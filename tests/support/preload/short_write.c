/* Preloaded into krelenc by the tests of its output rules: a file system that
 * loses data without saying so. The first fwrite of more than one byte to a
 * temporary output file (a name holding ".krelenc-") stores one byte fewer
 * than it was given and reports them all as written; every other call is the
 * C library's own. The output must then be refused, not renamed into place. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

typedef size_t (*fwrite_fn)(const void*, size_t, size_t, FILE*);

static int short_write_done;

static int is_temporary_output(FILE* stream) {
    char link[64];
    char target[4096];
    const int fd = fileno(stream);
    if (fd < 0) return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    return strstr(target, ".krelenc-") != NULL;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    static fwrite_fn real;
    if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "fwrite");
    if (real == NULL) return 0;
    const size_t bytes = size * count;
    if (!short_write_done && size > 0 && bytes > 1 && is_temporary_output(stream)) {
        short_write_done = 1;
        if (real(data, 1, bytes - 1, stream) != bytes - 1) return 0;
        return count;
    }
    return real(data, size, count, stream);
}
