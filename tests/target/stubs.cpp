// What GoogleTest and the C++ runtime ask of the system that a semihosted
// bare-metal image does not have: no working directory, no file system
// writes, no entropy source. Each reports failure as the C library would.
#include <errno.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

extern "C" {
void *__dso_handle = &__dso_handle;

char *getcwd(char *buf, size_t size) {
    (void)buf;
    (void)size;
    errno = ENOSYS;
    return nullptr;
}

int mkdir(const char *path, mode_t mode) {
    (void)path;
    (void)mode;
    errno = ENOSYS;
    return -1;
}

int getentropy(void *buf, size_t len) {
    (void)buf;
    (void)len;
    errno = ENOSYS;
    return -1;
}

// Called by the C library around the constructor and destructor tables.
void _init(void) {}
void _fini(void) {}
}
