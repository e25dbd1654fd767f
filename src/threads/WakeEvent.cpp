/*
 * Wraps an eventfd counter: Signal adds one, which keeps the descriptor readable until Reset reads
 * the count back to zero.
 */
#include "threads/WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "net/Sockets.h"

namespace VortanThreads {

WakeEvent::WakeEvent() : mDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (mDescriptor < 0) VortanHelper::ProcessSocketError();
}

WakeEvent::~WakeEvent() {
    if (mDescriptor >= 0) close(mDescriptor);
}

void WakeEvent::Signal() {
    if (mDescriptor < 0) return;
    const uint64_t one = 1;
    // Only a counter at its maximum refuses, and that is readable already.
    [[maybe_unused]] const ssize_t written = write(mDescriptor, &one, sizeof(one));
}

void WakeEvent::Reset() {
    if (mDescriptor < 0) return;
    uint64_t count;
    // One read clears any number of signals; with none pending, the non-blocking descriptor makes
    // it return at once.
    [[maybe_unused]] const ssize_t read = ::read(mDescriptor, &count, sizeof(count));
}

}  // namespace VortanThreads
