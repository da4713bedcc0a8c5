// The sharing client stream: a DEALER connected to a sharing server's ROUTER. ZeroMQ sockets
// belong to one thread each, and a link reads and writes from two, so a client thread owns
// the DEALER and meets the link's reader and writer through two in-process channels: the
// writer sends one frame per packet into the outgoing channel, the reader takes the frames
// of the incoming one byte by byte (a server frame holds one reply or a stream batch).
// A monitor tells the client thread when the connection to the server ends; reads then
// fail, so the link shows the loss instead of waiting for replies that cannot come.
#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "Cindervex2/common/qStream.h"
#include "Cindervex2/common/qZmqProcess.h"

#define qCLIENT_STATE_TAG 0xC11E

namespace {

constexpr int kPollMs = 1000;
constexpr uint32_t kGetWaitMs = 1000;
constexpr int kSendWaitMs = 100; /* a full channel's time to drain before the frame is lost */

struct ClientState {
    uint16_t tag;
    zsock_t* server;    /* DEALER: the client thread's */
    zsock_t* outWriter; /* outgoing channel: the link's writer sends here */
    zsock_t* outReader; /* the client thread's */
    zsock_t* inWriter;  /* incoming channel: the client thread's */
    zsock_t* inReader;  /* the link's reader takes frames here */
    zpoller_t* poller;  /* on inReader, the reader's */
    zactor_t* monitor;  /* events of the DEALER's connection, the client thread's */
    zactor_t* thread;
    std::atomic<bool> lost; /* the server dropped the connection; ZeroMQ may make it again */
    zframe_t* frame;        /* the frame being read, the reader's */
    size_t position;
};

bool sValid(const ClientState* state) { return state != nullptr && state->tag == qCLIENT_STATE_TAG; }

// Blocks for at most the channel's send time-out (kSendWaitMs), which its socket carries.
void sSendPatiently(zframe_t** frame, zsock_t* socket)
{
    zframe_send(frame, socket, 0);
    zframe_destroy(frame); // still here when it was not taken
}

void sOnMonitorEvent(ClientState* state)
{
    zmsg_t* event = zmsg_recv(state->monitor);
    char* name = event ? zmsg_popstr(event) : nullptr;
    if (name != nullptr && strcmp(name, "DISCONNECTED") == 0)
        state->lost = true;
    else if (name != nullptr && strcmp(name, "CONNECTED") == 0)
        state->lost = false;
    zstr_free(&name);
    zmsg_destroy(&event);
}

void sClientThread(zsock_t* pipe, void* args)
{
    ClientState* state = static_cast<ClientState*>(args);
    zpoller_t* poller = zpoller_new(pipe, state->server, state->outReader, state->monitor, nullptr);
    zsock_signal(pipe, 0);
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kPollMs);
        if (which == pipe || zpoller_terminated(poller))
            break;
        if (which == state->server) {
            zframe_t* frame = zframe_recv(state->server);
            sSendPatiently(&frame, state->inWriter);
        } else if (which == state->outReader) {
            zframe_t* frame = zframe_recv(state->outReader);
            if (frame != nullptr && zframe_send(&frame, state->server, ZFRAME_DONTWAIT) != 0)
                zframe_destroy(&frame); // lost: the request's sender times out
        } else if (which == state->monitor) {
            sOnMonitorEvent(state);
        }
    }
    zpoller_destroy(&poller);
}

// Makes sure a frame is being read, waiting up to `waitMs` for one.
qErr sNextFrame(ClientState* state, uint32_t waitMs)
{
    if (state->frame != nullptr)
        return qErrNone;
    if (state->lost && (zsock_events(state->inReader) & ZMQ_POLLIN) == 0)
        return qErrConnection; // what came before the loss is read first
    if (zpoller_wait(state->poller, int(waitMs)) != state->inReader)
        return qErrNotReady;
    state->frame = zframe_recv(state->inReader);
    state->position = 0;
    if (state->frame == nullptr)
        return qErrIO;
    if (zframe_size(state->frame) == 0) {
        zframe_destroy(&state->frame);
        return qErrIndexRange;
    }
    return qErrNone;
}

void sConsumed(ClientState* state, size_t count)
{
    state->position += count;
    if (state->position >= zframe_size(state->frame))
        zframe_destroy(&state->frame);
}

qErr sGet(uint8_t* byte, void* reference)
{
    ClientState* state = static_cast<ClientState*>(reference);
    if (!sValid(state) || byte == nullptr)
        return qErrParam;
    qErr result = sNextFrame(state, kGetWaitMs);
    if (result != qErrNone)
        return result;
    *byte = zframe_data(state->frame)[state->position];
    sConsumed(state, 1);
    return qErrNone;
}

// The rest of the current frame, or of the next one already there; never waits.
qErr sGetSome(uint8_t* data, uint32_t capacity, uint32_t* got, void* reference)
{
    ClientState* state = static_cast<ClientState*>(reference);
    if (!sValid(state) || data == nullptr || got == nullptr || capacity == 0)
        return qErrParam;
    *got = 0;
    qErr result = sNextFrame(state, 0);
    if (result != qErrNone)
        return result;
    size_t count = std::min<size_t>(capacity, zframe_size(state->frame) - state->position);
    memcpy(data, zframe_data(state->frame) + state->position, count);
    *got = uint32_t(count);
    sConsumed(state, count);
    return qErrNone;
}

qErr sWait(uint32_t timeoutMs, void* reference)
{
    ClientState* state = static_cast<ClientState*>(reference);
    if (!sValid(state))
        return qErrParam;
    if (state->frame != nullptr || state->lost || zpoller_wait(state->poller, int(timeoutMs)) == state->inReader)
        return qErrNone;
    return qErrTimeout;
}

qErr sPut(const uint8_t*, void*) { return qErrUnimplemented; }

// One frame per write: the server takes exactly one packet per frame. A frame that cannot be
// handed on is lost like a packet on the wire; its request times out at the sender.
qErr sWrite(const uint8_t* data, uint32_t count, void* reference)
{
    ClientState* state = static_cast<ClientState*>(reference);
    if (!sValid(state) || data == nullptr)
        return qErrParam;
    zframe_t* frame = zframe_new(data, count);
    if (frame != nullptr)
        sSendPatiently(&frame, state->outWriter);
    return qErrNone;
}

qErr sDelete(void* reference)
{
    ClientState* state = static_cast<ClientState*>(reference);
    if (!sValid(state))
        return qErrParam;
    zactor_destroy(&state->thread);
    zactor_destroy(&state->monitor);
    zpoller_destroy(&state->poller);
    zsock_destroy(&state->server);
    zsock_destroy(&state->outWriter);
    zsock_destroy(&state->outReader);
    zsock_destroy(&state->inWriter);
    zsock_destroy(&state->inReader);
    zframe_destroy(&state->frame);
    state->tag = 0;
    delete state;
    return qErrNone;
}

qErr sOpen(ClientState* state, uint32_t address, uint16_t port)
{
    state->outWriter = zsys_create_pipe(&state->outReader);
    state->inWriter = zsys_create_pipe(&state->inReader);
    state->server = zsock_new(ZMQ_DEALER);
    if (state->outWriter == nullptr || state->inWriter == nullptr || state->server == nullptr)
        return qErrMemory;
    zsock_set_maxmsgsize(state->server, int(qZMQ_MAX_FRAME));
    zsock_set_sndtimeo(state->outWriter, kSendWaitMs);
    zsock_set_sndtimeo(state->inWriter, kSendWaitMs);
    state->monitor = zactor_new(zmonitor, state->server);
    if (state->monitor == nullptr)
        return qErrMemory;
    zstr_sendx(state->monitor, "LISTEN", "CONNECTED", "DISCONNECTED", nullptr);
    zstr_sendx(state->monitor, "START", nullptr);
    zsock_wait(state->monitor);
    char text[INET_ADDRSTRLEN];
    in_addr where{address};
    // ZeroMQ connects in the background: a missing server shows later, as missing replies.
    if (inet_ntop(AF_INET, &where, text, sizeof text) == nullptr ||
        zsock_connect(state->server, "tcp://%s:%u", text, unsigned(port)) != 0)
        return qErrConnection;
    state->poller = zpoller_new(state->inReader, nullptr);
    state->thread = state->poller ? zactor_new(sClientThread, state) : nullptr;
    return state->thread != nullptr ? qErrNone : qErrMemory;
}

} // namespace

qErr qStream_CreateClient(uint32_t address, uint16_t port, qStream** stream)
{
    if (stream == nullptr)
        return qErrParam;
    *stream = nullptr;
    ClientState* state = new (std::nothrow) ClientState{};
    if (state == nullptr)
        return qErrMemory;
    state->tag = qCLIENT_STATE_TAG;
    qZmq_Prepare();
    qErr result = sOpen(state, address, port);
    if (result != qErrNone) {
        sDelete(state);
        return result;
    }
    result = qStream_CreateWaitable(sGet, sPut, sWrite, sDelete, sWait, state, stream);
    if (result == qErrNone)
        qStream_SetGetSomeFunction(*stream, sGetSome);
    return result == qErrNone ? qErrNone : qErrResource;
}
