// The TCP client stream. The link's reader (get, wait) and writer (write) both use the
// socket and either may find the connection broken and reconnect, so the descriptor and
// the connected flag are only touched with the state's lock held; no call that can block
// for long runs under it except a connect, which is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "Cindervex2/common/qStream.h"
#include "Cindervex2/platform/qPlatform.h"

#define qSOCKET_STATE_TAG 0xDEAD

namespace {

constexpr int kConnectTimeoutMs = 2000;
// A peer that accepts and closes at once must not make the reader reconnect in a loop.
constexpr uint64_t kReconnectGapMs = 100;
// Connections a write may start over on before it gives up.
constexpr int kWriteRestarts = 10;
// Bounds a write, also to a peer that takes a byte at a time.
constexpr uint64_t kWriteLimitMs = 1000;

struct SocketState {
    uint16_t tag;
    uint16_t port;
    sockaddr_in address;
    qMutex* lock;
    int fd; // -1 when closed: descriptor 0 is a valid socket when stdin was closed
    bool connected;
    uint64_t lastAttemptMs;
    qErr lastAttempt;     // the result of the last connection attempt
    uint32_t connections; // counts connections made, to tell a new one from the last
    int waitFd;           // the waiter's own duplicate of the socket, -1 when none
    uint32_t waitFor;     // the connection that waitFd duplicates
    int wake;             // ends the waiter's wait: a stopping reader need not wait it out
};

bool sValid(const SocketState* state) { return state && state->tag == qSOCKET_STATE_TAG; }

// Lock held. shutdown first: a waiter polling a duplicate of the descriptor wakes at once.
void sCloseLocked(SocketState* state)
{
    state->connected = false;
    if (state->fd < 0)
        return;
    shutdown(state->fd, SHUT_RDWR);
    close(state->fd);
    state->fd = -1;
}

bool sIsConnectionFailure(int error)
{
    return error == ECONNREFUSED || error == ECONNRESET || error == ETIMEDOUT || error == EAGAIN ||
           error == EHOSTUNREACH || error == ENETUNREACH;
}

// Connects the non-blocking socket `fd`, waiting at most kConnectTimeoutMs.
int sConnectWithin(int fd, const sockaddr_in& address)
{
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    pollfd writable = {fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&writable, 1, kConnectTimeoutMs)) < 0 && errno == EINTR) {}
    if (ready == 0)
        return ETIMEDOUT;
    if (ready < 0)
        return errno;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno;
    return error;
}

qErr sApplyOptions(int fd)
{
    int on = 1;
    timeval noTimeout = {0, 0};
    linger reset = {1, 0}; // close resets the connection at once, no lingering in TIME_WAIT
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0)
        return qErrIO;
    return qErrNone;
}

// Lock held. One connection attempt.
qErr sAttemptLocked(SocketState* state)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return qErrIO;
    int error = sConnectWithin(fd, state->address);
    if (error != 0) {
        close(fd);
        return sIsConnectionFailure(error) ? qErrConnection : qErrIO;
    }
    state->fd = fd;
    state->connected = true;
    state->connections++;
    qErr result = sApplyOptions(fd);
    if (result != qErrNone)
        sCloseLocked(state);
    return result;
}

// Lock held. Milliseconds until the next connection attempt is allowed.
uint64_t sGapLeftLocked(const SocketState* state)
{
    uint64_t since = qTime_GetMonotonicMS() - state->lastAttemptMs;
    return since < kReconnectGapMs ? kReconnectGapMs - since : 0;
}

// Lock held. Closes any open socket and connects a new one; qErrNotReady while the gap
// after the last attempt lasts, so that nobody sleeps with the lock held.
qErr sConnectLocked(SocketState* state)
{
    sCloseLocked(state);
    if (sGapLeftLocked(state) > 0)
        return qErrNotReady;
    state->lastAttemptMs = qTime_GetMonotonicMS();
    state->lastAttempt = sAttemptLocked(state);
    return state->lastAttempt;
}

bool sIsBroken(int error) { return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == EPIPE; }

// Lock held. Receives what the socket holds, reconnecting once on a broken connection.
qErr sReceiveLocked(SocketState* state, uint8_t* data, uint32_t capacity, uint32_t* got)
{
    for (int attempt = 0;; attempt++) {
        ssize_t n = recv(state->fd, data, capacity, MSG_DONTWAIT);
        if (n > 0) {
            *got = static_cast<uint32_t>(n);
            return qErrNone;
        }
        if (n == 0) {
            // The peer closed: nothing more will come on this connection, start a new one.
            qErr result = sConnectLocked(state);
            return result == qErrNone ? qErrNotReady : result;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return qErrNotReady;
        if (!sIsBroken(errno))
            return qErrConnection;
        if (attempt > 0)
            return qErrNotReady;
        qErr result = sConnectLocked(state);
        if (result != qErrNone)
            return result;
    }
}

qErr sGetSome(uint8_t* data, uint32_t capacity, uint32_t* got, void* reference)
{
    SocketState* state = static_cast<SocketState*>(reference);
    *got = 0;
    if (!sValid(state))
        return qErrParam;
    qMutexGuard hold(state->lock);
    if (!hold.locked())
        return qErrIO;
    if (!state->connected) {
        qErr result = sConnectLocked(state);
        // Within the gap after a failed attempt the reader hears that failure again.
        if (result == qErrNotReady && state->lastAttempt != qErrNone)
            return state->lastAttempt;
        if (result != qErrNone)
            return result;
    }
    return sReceiveLocked(state, data, capacity, got);
}

qErr sGet(uint8_t* byte, void* reference)
{
    uint32_t got;
    return sGetSome(byte, 1, &got, reference);
}

// Lock held. True when the peer closed the connection and left nothing unread: bytes sent
// now would be acknowledged by the kernel and then lost.
bool sPeerClosedLocked(SocketState* state)
{
    uint8_t probe;
    return recv(state->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// What a send attempt found besides the bytes it sent.
struct SendOutcome {
    int error = 0;          /* errno of a failed send */
    qErr result = qErrNone; /* a failed (or deferred: qErrNotReady) reconnect */
    int fd = -1;            /* a duplicate of the socket to wait on, when it was full */
    uint64_t gapMs = 0;     /* the wait before a reconnect is allowed */
};

// One send attempt, under the lock; reconnects first when the connection is down.
// Returns the bytes sent, or -1 with the reason in `*outcome`.
ssize_t sSendOnce(SocketState* state, const uint8_t* data, size_t count, SendOutcome* outcome)
{
    qMutexGuard hold(state->lock);
    *outcome = SendOutcome{};
    if (!hold.locked())
        outcome->result = qErrIO;
    if (outcome->result == qErrNone && (!state->connected || sPeerClosedLocked(state)))
        outcome->result = sConnectLocked(state);
    if (outcome->result == qErrNotReady)
        outcome->gapMs = sGapLeftLocked(state);
    if (outcome->result != qErrNone)
        return -1;
    ssize_t n = send(state->fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        outcome->error = errno;
        if (sIsBroken(outcome->error))
            sCloseLocked(state);
        if (outcome->error == EAGAIN || outcome->error == EWOULDBLOCK)
            outcome->fd = fcntl(state->fd, F_DUPFD_CLOEXEC, 0);
    }
    return n;
}

// Waits, with no lock held, until the full socket `fd` takes bytes again or `deadline`.
void sAwaitRoom(int fd, uint64_t deadline)
{
    uint64_t now = qTime_GetMonotonicMS();
    if (fd < 0 || now >= deadline)
        return;
    pollfd writable = {fd, POLLOUT, 0};
    poll(&writable, 1, static_cast<int>(deadline - now));
}

qErr sWrite(const uint8_t* data, uint32_t count, void* reference)
{
    SocketState* state = static_cast<SocketState*>(reference);
    if (!sValid(state))
        return qErrParam;
    size_t sent = 0;
    int restarts = 0;
    uint64_t deadline = qTime_GetMonotonicMS() + kWriteLimitMs;
    while (sent < count) {
        SendOutcome outcome;
        ssize_t n = sSendOnce(state, data + sent, count - sent, &outcome);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (outcome.result == qErrNotReady) {
            qTime_MSSleep(static_cast<uint32_t>(std::min<uint64_t>(outcome.gapMs, kReconnectGapMs)));
        } else if (outcome.result != qErrNone) {
            return outcome.result;
        } else if (sIsBroken(outcome.error)) {
            // The block starts again on the next connection: a packet cut in two would
            // desynchronise the module.
            sent = 0;
            if (++restarts >= kWriteRestarts)
                return qErrTimeout;
        } else if (outcome.error == EAGAIN || outcome.error == EWOULDBLOCK) {
            sAwaitRoom(outcome.fd, deadline);
        } else if (outcome.error != EINTR) {
            return qErrIO;
        }
        if (outcome.fd >= 0)
            close(outcome.fd);
        if (sent < count && qTime_GetMonotonicMS() >= deadline)
            return qErrTimeout;
    }
    return qErrNone;
}

qErr sPut(const uint8_t* byte, void* reference) { return sWrite(byte, 1, reference); }

// Lock held. The descriptor the waiter polls: its duplicate of the current connection, made
// once per connection. Swaps out a duplicate of an earlier one to `*stale`, for the waiter to
// close outside the lock (it alone uses it); -1 while not connected.
int sWaitDescriptorLocked(SocketState* state, int* stale)
{
    if (state->waitFd >= 0 && (!state->connected || state->waitFor != state->connections)) {
        *stale = state->waitFd;
        state->waitFd = -1;
    }
    if (state->connected && state->waitFd < 0) {
        state->waitFd = fcntl(state->fd, F_DUPFD_CLOEXEC, 0);
        state->waitFor = state->connections;
    }
    return state->connected ? state->waitFd : -1;
}

// Polls the waiter's duplicate of the descriptor so the lock is not held while waiting; a
// reconnect by the writer meanwhile shuts the old socket down, which ends the poll. While no
// connection may be tried yet, it waits out that gap (within the bound) instead. One waiter
// at a time: whoever holds the link's read turn. An interrupt ends either wait.
qErr sWait(uint32_t timeoutMs, void* reference)
{
    SocketState* state = static_cast<SocketState*>(reference);
    if (!sValid(state))
        return qErrParam;
    int fd = -1, stale = -1;
    uint64_t gapMs = 0;
    {
        qMutexGuard hold(state->lock);
        if (!hold.locked())
            return qErrIO;
        fd = sWaitDescriptorLocked(state, &stale);
        if (!state->connected)
            gapMs = sGapLeftLocked(state);
    }
    if (stale >= 0)
        close(stale);
    if (fd < 0) {
        // get reconnects (or reports why it cannot) once the gap is over
        qWake_Poll(state->wake, -1, 0, static_cast<uint32_t>(std::min<uint64_t>(gapMs, timeoutMs)), nullptr);
        return qErrNone;
    }
    return qWake_Poll(state->wake, fd, POLLIN, timeoutMs, nullptr) == 0 ? qErrTimeout : qErrNone;
}

qErr sInterrupt(void* reference)
{
    SocketState* state = static_cast<SocketState*>(reference);
    if (!sValid(state))
        return qErrParam;
    qWake_Set(state->wake);
    return qErrNone;
}

void sFree(SocketState* state)
{
    state->tag = 0;
    qMutex_Destroy(&state->lock);
    qWake_Destroy(&state->wake);
    delete state;
}

qErr sDelete(void* reference)
{
    SocketState* state = static_cast<SocketState*>(reference);
    if (!sValid(state))
        return qErrIO;
    {
        qMutexGuard hold(state->lock);
        sCloseLocked(state);
        if (state->waitFd >= 0)
            close(state->waitFd); // no waiter is left when the stream goes
    }
    sFree(state);
    return qErrNone;
}

} // namespace

qErr qStream_CreateSocket(uint32_t address, uint16_t port, qStream** stream)
{
    if (!stream)
        return qErrParam;
    *stream = nullptr;
    SocketState* state = new (std::nothrow) SocketState{};
    if (!state)
        return qErrMemory;
    state->tag = qSOCKET_STATE_TAG;
    state->port = port;
    state->address.sin_family = AF_INET;
    state->address.sin_port = htons(port);
    state->address.sin_addr.s_addr = address;
    state->fd = -1;
    state->waitFd = -1;
    state->wake = qWake_Create();
    state->lock = qMutex_Create("qSocketStream");
    if (!state->lock || state->wake < 0) {
        sFree(state);
        return qErrMemory;
    }
    qErr result;
    {
        qMutexGuard hold(state->lock);
        result = sConnectLocked(state);
    }
    if (result != qErrNone) {
        sFree(state);
        return result;
    }
    result = qStream_CreateWaitable(sGet, sPut, sWrite, sDelete, sWait, state, stream);
    if (result == qErrNone) {
        qStream_SetGetSomeFunction(*stream, sGetSome);
        qStream_SetInterruptFunction(*stream, sInterrupt);
        qStream_SetNonBlocking(*stream);
    }
    return result;
}
