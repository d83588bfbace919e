#include "mimejson/mapping.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace mimejson {

namespace {

// Files this small stay resident whole within the memory bound and are
// mapped plainly.
constexpr uint64_t kGuardFrom = 8 << 20;
constexpr size_t kWindow = 1 << 20;
constexpr int kOpenWindows = 4;

// The guarded mapping, read by the fault handler.
struct Guard {
    char *base;
    size_t size;
    size_t open[kOpenWindows]; // window numbers; empty slots hold SIZE_MAX
    int next;                  // the slot to reuse: the oldest window
};
volatile sig_atomic_t g_active = 0;
Guard g_guard;
struct sigaction g_previous;

// The mapping watched for SIGBUS (the file cut short), read by its handler.
volatile sig_atomic_t g_watching = 0;
volatile sig_atomic_t g_truncated = 0;
char *g_watch_base;
size_t g_watch_size;
uintptr_t g_page_size; // read at map(): sysconf is no call for a handler
struct sigaction g_previous_bus;

// Hands a fault that is not ours to the handler that was there before, or
// to the default action (the access faults again, fatally).
void pass_on(int signal, siginfo_t *info, void *context, const struct sigaction &previous)
{
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    sigaction(signal, &previous, nullptr);
}

void on_bus(int signal, siginfo_t *info, void *context)
{
    char *at = static_cast<char *>(info->si_addr);
    if (g_watching && at >= g_watch_base && at < g_watch_base + g_watch_size) {
        const int saved = errno;
        // From the page of the fault to the end: the file has no bytes
        // there any more.  Zero pages let the walk run to its end, and the
        // caller, told by truncated(), does not trust what it read.
        char *from = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(at) & ~(g_page_size - 1));
        const size_t length = static_cast<size_t>(g_watch_base + g_watch_size - from);
        void *zeros = mmap(from, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        errno = saved;
        if (zeros != MAP_FAILED) {
            g_truncated = 1;
            return; // the access is made again, now on zeros
        }
    }
    pass_on(signal, info, context, g_previous_bus);
}

size_t window_length(size_t window)
{
    const size_t start = window * kWindow;
    return g_guard.size - start < kWindow ? g_guard.size - start : kWindow;
}

void on_fault(int signal, siginfo_t *info, void *context)
{
    char *at = static_cast<char *>(info->si_addr);
    if (g_active && at >= g_guard.base && at < g_guard.base + g_guard.size) {
        const int saved = errno;
        const size_t old = g_guard.open[g_guard.next];
        if (old != SIZE_MAX) {
            char *p = g_guard.base + old * kWindow;
            madvise(p, window_length(old), MADV_DONTNEED);
            mprotect(p, window_length(old), PROT_NONE);
        }
        const size_t window = static_cast<size_t>(at - g_guard.base) / kWindow;
        if (mprotect(g_guard.base + window * kWindow, window_length(window), PROT_READ) == 0) {
#ifdef MADV_POPULATE_READ
            // The window's pages mapped in one call rather than a fault
            // every few pages; a kernel without it (or a file cut short)
            // leaves them to fault in one by one, as before.
            madvise(g_guard.base + window * kWindow, window_length(window), MADV_POPULATE_READ);
#endif
            g_guard.open[g_guard.next] = window;
            g_guard.next = (g_guard.next + 1) % kOpenWindows;
            errno = saved;
            return; // the access is made again, now readable
        }
        g_guard.open[g_guard.next] = SIZE_MAX;
    }
    // Not ours (or the window cannot be opened): the fault as it would
    // have been without this handler.
    pass_on(signal, info, context, g_previous);
}

} // namespace

bool Mapping::map(int fd, uint64_t size)
{
    unmap();
    if (size == 0)
        return true;
    const bool guard = size >= kGuardFrom && !g_active;
    void *p =
        mmap(nullptr, static_cast<size_t>(size), guard ? PROT_NONE : PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED)
        return false;
    data_ = static_cast<char *>(p);
    size_ = size;
    // Read ahead eagerly: the walk is sequential.
    madvise(data_, static_cast<size_t>(size_), MADV_SEQUENTIAL);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (!g_watching && page_size > 0) {
        g_page_size = static_cast<uintptr_t>(page_size);
        g_watch_base = data_;
        g_watch_size = static_cast<size_t>(size_);
        g_truncated = 0;
        struct sigaction action = {};
        action.sa_sigaction = on_bus;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGBUS, &action, &g_previous_bus) == 0) {
            watched_ = true;
            g_watching = 1;
        }
    }
    if (guard) {
        g_guard.base = data_;
        g_guard.size = static_cast<size_t>(size_);
        for (size_t &w : g_guard.open)
            w = SIZE_MAX;
        g_guard.next = 0;
        struct sigaction action = {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGSEGV, &action, &g_previous) != 0) {
            const int error = errno;
            munmap(data_, static_cast<size_t>(size_));
            data_ = nullptr;
            size_ = 0;
            errno = error;
            return false;
        }
        guarded_ = true;
        g_active = 1;
    }
    return true;
}

bool Mapping::truncated() const
{
    return watched_ && g_truncated != 0;
}

void Mapping::unmap()
{
    if (watched_) {
        g_watching = 0;
        sigaction(SIGBUS, &g_previous_bus, nullptr);
        watched_ = false;
    }
    if (guarded_) {
        g_active = 0;
        sigaction(SIGSEGV, &g_previous, nullptr);
        guarded_ = false;
    }
    if (data_ != nullptr)
        munmap(data_, static_cast<size_t>(size_));
    data_ = nullptr;
    size_ = 0;
}

} // namespace mimejson
