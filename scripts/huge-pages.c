// Preloaded into the test command's builds. g++ takes its heap from mmap in 2 MiB blocks, not from malloc, so the
// malloc tunable the builds set does not reach it; where the machine's policy for transparent huge pages is
// "madvise" (Debian's default), it faults its gigabyte in 4 KiB pages and spends a sixth of its CPU on TLB misses and
// faults. This advises every large private anonymous mapping into huge pages. Reservations (MAP_NORESERVE) and
// thread stacks stay as they are, and a program that maps memory by its own system calls (a sanitizer) is untouched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

typedef void* (*Mmap)(void*, size_t, int, int, int, off_t);

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    static Mmap next;
    Mmap found = __atomic_load_n(&next, __ATOMIC_RELAXED);
    if (!found) {
        found = (Mmap)dlsym(RTLD_NEXT, "mmap");
        __atomic_store_n(&next, found, __ATOMIC_RELAXED);
    }
    // No next definition can only be a process built unlike any here: map as the C library would.
    void* mapped = found ? found(address, length, protection, flags, fd, offset)
                         : (void*)syscall(SYS_mmap, address, length, protection, flags, fd, offset);
    const int kind = MAP_PRIVATE | MAP_ANONYMOUS;
    if (mapped != MAP_FAILED && length >= (2u << 20) &&
        (flags & (kind | MAP_SHARED | MAP_STACK | MAP_NORESERVE)) == kind)
        madvise(mapped, length, MADV_HUGEPAGE);
    return mapped;
}
