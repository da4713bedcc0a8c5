// Link: stream subscriptions, the stream filter (run by whichever thread reads the link), the cache of
// streamed values and the worker that runs stream callbacks.

#include <algorithm>

#include "Cindervex2/classes/LinkImpl.h"
#include "Cindervex2/common/qCommands.h"
#include "Cindervex2/common/qLink.h"
#include "Cindervex2/common/qUEI.h"

namespace Quorvel::Cindervex {

namespace {

// 255 in a key element is a wildcard. It matches every value in filterActiveStreamKeys,
// subscriptions store it as their subindex, and registerStreamCallback refuses it as a module.
constexpr uint8_t kAny = 255;
// These are the UEI options of the stream requests. Enable and disable await their option with
// 0x40 added, while the state query awaits its option masked with UEI_OPTION_MASK.
constexpr uint8_t kStreamEnable = 0x81;
constexpr uint8_t kStreamDisable = 0x82;
constexpr uint8_t kStreamStateGet = 0x41;
// This bounds how long the worker sleeps when no wake-up arrives.
constexpr auto kWorkerWakeCheck = std::chrono::milliseconds(1000);
// This is how long awaitGoneCallback waits for a callback of a removed or replaced subscription.
constexpr auto kCallbackEnd = std::chrono::milliseconds(5000);

bool sElementMatches(uint64_t key, STREAM_KEY element, uint8_t wanted)
{
    return wanted == kAny || qStreamKey_GetElement(key, element) == wanted;
}

bool sHasWildcard(uint64_t key)
{
    // The loop walks the STREAM_KEY values as integers from module address through subindex, and
    // any element equal to 255 makes the key a wildcard key.
    for (int e = STREAM_KEY_MODULE_ADDRESS; e <= STREAM_KEY_SUBINDEX; ++e)
        if (qStreamKey_GetElement(key, e) == kAny)
            return true;
    return false;
}

// Runs queued callbacks until told to stop. The only consumer of the ring.
void asyncWork(Link::impl* d, std::shared_ptr<AsyncSignal> signal)
{
    // The queue is drained before waiting, so items pushed while a callback ran are handled
    // without another wake-up.
    for (;;) {
        asyncPacket item;
        while (d->asyncQueue.pop(item)) {
            d->runAsyncCallback(item);
            // Resetting the item releases its packet copy and callback before the next pop or the
            // wait.
            item = asyncPacket();
        }
        std::unique_lock<std::mutex> lock(signal->mutex);
        // The predicate checks the queue under signal->mutex, which queueAsyncCallback also takes
        // before notifying. A push therefore cannot slip between this check and the sleep.
        signal->wake.wait_for(lock, kWorkerWakeCheck, [&] { return signal->stop || !d->asyncQueue.empty(); });
        // Items still queued when stop is seen are left in the ring. stopWorker empties it after
        // the join.
        if (signal->stop)
            return;
    }
}

} // namespace

// With no worker the thread id is empty, and it equals no running thread.
bool Link::impl::onWorker() const { return asyncThread.get_id() == std::this_thread::get_id(); }

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const qPacket* packet)
{
    if (!entry.callback)
        return;
    // The callback and ref are copied at queue time. The generation lets runAsyncCallback skip the
    // item if its subscription changed before it runs.
    asyncPacket item{entry.callback, entry.ref, qPacketPtr(qPacket_Copy(packet)), entry.key, entry.generation};
    if (!item.packet || !asyncQueue.push(item))
        return; // full: the callback is dropped, the value stays cached
    // A local reference keeps this signal alive even if stopWorker replaces asyncStop meanwhile.
    std::shared_ptr<AsyncSignal> signal = asyncStop;
    {
        // Taking and releasing the worker's mutex orders this push before the worker's predicate
        // check, so the notify is not lost.
        std::lock_guard<std::mutex> wakeOrder(signal->mutex);
    }
    signal->wake.notify_one();
}

void Link::impl::runAsyncCallback(asyncPacket& item)
{
    {
        std::lock_guard<std::mutex> lock(streamLock);
        auto entry = streams.find(item.key);
        // Unsubscribed or replaced since it was queued: its caller may have freed ref.
        if (entry == streams.end() || entry->second.generation != item.generation)
            return;
        // Recording key and generation lets awaitGoneCallback tell whose callback is running.
        runningKey = item.key;
        runningGeneration = item.generation;
    }
    // The callback runs without streamLock, so it may subscribe, unsubscribe or read cached values
    // on this Link.
    item.callback(item.packet.get(), item.ref);
    {
        std::lock_guard<std::mutex> lock(streamLock);
        // runningKey is left stale. A generation of 0 alone means no callback runs.
        runningGeneration = 0;
    }
    callbackEnded.notify_all();
}

qErr Link::impl::awaitGoneCallback()
{
    if (onWorker())
        return qErrNone; // from a callback: the one running is the caller's own
    std::unique_lock<std::mutex> lock(streamLock);
    // The wait ends when no callback runs or when the running one still belongs to the current
    // entry of its key. For example, it keeps waiting while a callback of generation 4 runs after
    // the entry was replaced with generation 5.
    bool ended = callbackEnded.wait_for(lock, kCallbackEnd, [this] {
        auto entry = streams.find(runningKey);
        return runningGeneration == 0 || (entry != streams.end() && entry->second.generation == runningGeneration);
    });
    return ended ? qErrNone : qErrBusy;
}

bool linkStreamFilter(const qPacket* packet, void* reference)
{
    auto* d = static_cast<Link::impl*>(reference);
    STREAM_PACKET kind;
    // Packets that are not stream packets return false and stay with the engine.
    if (!qStreamPacket_GetType(packet, &kind))
        return false;
    // Only subindex-type packets carry a subindex, in data[4]. All others are keyed with subindex
    // 0.
    uint8_t subindex = qStreamPacket_IsSubindexType(kind) ? packet->data[4] : 0;
    uint64_t key = qStreamKey_Create(packet->address, packet->data[0], packet->data[1] & UEI_OPTION_MASK,
                                     packet->data[2] & UEI_INDEX_MASK, subindex);
    uint32_t value = 0;
    // Only a packet that parses as a sample updates the cache. Other stream packets still queue
    // callbacks.
    bool sample = qStreamPacket_GetSample(packet, nullptr, &value, nullptr) == qErrNone;

    // Parsing happens before the lock, so streamLock is held only for the map work.
    std::lock_guard<std::mutex> lock(d->streamLock);
    auto exact = d->streams.find(key);
    if (exact != d->streams.end()) {
        d->queueAsyncCallback(exact->second, packet);
        if (sample) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    // A subindex or command of 255 in the packet gives one key under several masks.
    uint64_t looked[STREAM_KEY_MASK_COUNT + 1] = {key};
    size_t lookedCount = 1;
    bool wildcard = false;
    for (int m = 0; m < STREAM_KEY_MASK_COUNT; ++m) {
        // The key is widened with mask m. A widened key equal to one already tried is skipped.
        uint64_t general = key | qStreamKey_GenericMask(m);
        if (std::find(looked, looked + lookedCount, general) != looked + lookedCount)
            continue;
        looked[lookedCount++] = general;
        auto entry = d->streams.find(general);
        if (entry != d->streams.end()) {
            d->queueAsyncCallback(entry->second, packet);
            wildcard = true;
        }
    }
    // When only wildcard subscriptions matched, a cache entry for the exact key is created with no
    // callback and generation 0, so getStreamValue can read the value. Later packets update it
    // through the exact branch.
    if (exact == d->streams.end() && wildcard && sample)
        d->streams[key] = StreamEntry{key, true, {}, nullptr, value};
    return true; // every stream packet is consumed while the filter is installed
}

void Link::impl::stopWorker()
{
    if (!asyncThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(asyncStop->mutex);
        // The stop flag is set under the signal's mutex so the worker's predicate sees it.
        asyncStop->stop = true;
    }
    asyncStop->wake.notify_one();
    if (onWorker())
        return; // from a callback: joined by the next install or by the destructor
    // Leftover callbacks are dropped only after the join, because the worker is the ring's sole
    // consumer.
    asyncThread.join();
    asyncPacket left;
    while (asyncQueue.pop(left))
        left = asyncPacket();
    // A fresh signal with stop cleared keeps the next worker from exiting at once. When the stop
    // came from the worker itself, this step is skipped, and startWorker later sees the stop flag.
    asyncStop = std::make_shared<AsyncSignal>();
}

void Link::impl::startWorker()
{
    bool stopped;
    {
        std::lock_guard<std::mutex> lock(asyncStop->mutex);
        stopped = asyncStop->stop;
        // Its own callback subscribes again: the worker simply goes on.
        if (stopped && onWorker()) {
            asyncStop->stop = false;
            return;
        }
    }
    // A worker that was stopped from its own callback is still joinable, so it is joined before a
    // new one starts.
    if (asyncThread.joinable() && stopped)
        stopWorker(); // a worker stopped from its own callback: join it first
    // An already running, unstopped worker is kept.
    if (!asyncThread.joinable())
        asyncThread = std::thread(asyncWork, this, asyncStop);
}

qErr Link::impl::installStreamFilter(bool install)
{
    if (linkId == 0)
        return qErrConnection;
    if (install) {
        // The worker and its signal exist before the reader can queue a callback for them.
        startWorker();
        qErr result = qLink_InstallUserPacketFilter(linkId, linkStreamFilter, this);
        if (result != qErrNone) {
            // The worker stops only if no earlier install is still in place. A filter that is
            // already installed keeps its worker.
            if (!filterInstalled)
                stopWorker();
            return result;
        }
        filterInstalled = true;
        return qErrNone;
    }
    // Removing the filter is done by installing a null filter.
    qErr result = qLink_InstallUserPacketFilter(linkId, nullptr, this);
    if (result != qErrNone)
        return result;
    filterInstalled = false;
    {
        std::lock_guard<std::mutex> lock(streamLock);
        // The cache goes too, including entries created for wildcard matches.
        streams.clear();
    }
    stopWorker();
    return qErrNone;
}

qErr Link::impl::streamRequest(uint8_t module, uint8_t option, uint8_t replyOption, uei* u)
{
    // A reply that came after an earlier request timed out answers no later one.
    qErr result = owner->dropMatchingUEIPackets(module, cmdSTREAM, replyOption, 0);
    if (result != qErrNone)
        return result;
    u->module = module;
    u->command = cmdSTREAM;
    u->option = option;
    u->specifier = UEI_SPEC_REQUEST;
    result = owner->sendUEI(*u);
    if (result != qErrNone)
        return result;
    // The same uei is reused to receive the reply, with option and specifier set to what
    // receiveUEI should match.
    u->option = replyOption;
    u->specifier = 0;
    result = owner->receiveUEI(module, cmdSTREAM, replyOption, 0, u);
    // An error reply carries the module's code in byteValue.
    if (result == qErrNone && (u->specifier & UEI_SPEC_ERROR))
        return qErr(u->byteValue);
    return result;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock)
{
    // Passing false lets a caller that already holds streamLock use this method, since std::mutex
    // is not recursive.
    std::unique_lock<std::mutex> guard(d->streamLock, std::defer_lock);
    if (lock)
        guard.lock();
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : d->streams)
        if (sElementMatches(key, STREAM_KEY_MODULE_ADDRESS, module) && sElementMatches(key, STREAM_KEY_CMD, command) &&
            sElementMatches(key, STREAM_KEY_OPTION, option) && sElementMatches(key, STREAM_KEY_INDEX, index) &&
            sElementMatches(key, STREAM_KEY_SUBINDEX, subindex))
            keys.push_back(key);
    return keys;
}

qErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  StreamCallback callback, void* ref)
{
    // Odd module addresses and the wildcard 255 are refused.
    if ((module & 1) || module == kAny)
        return qErrParam;
    // Subscriptions are always stored with subindex kAny. The same key is sent, truncated, in the
    // request below.
    uint64_t key = qStreamKey_Create(module, command, option, index, kAny);
    auto removeMatching = [&] {
        std::lock_guard<std::mutex> lock(d->streamLock);
        for (uint64_t k : filterActiveStreamKeys(module, command, option, index, kAny, false))
            d->streams.erase(k);
        return d->streams.empty();
    };
    bool empty;
    if (enable) {
        std::lock_guard<std::mutex> lock(d->streamLock);
        // operator[] creates the entry or replaces it in place. The new generation makes callbacks
        // already queued for the old subscription skip.
        StreamEntry& entry = d->streams[key];
        entry.key = key;
        entry.callback = std::move(callback);
        entry.ref = ref;
        entry.generation = ++d->lastGeneration;
        empty = false;
    } else {
        // Disabling removes every entry matching module, command, option and index under any
        // subindex, including cache-only entries.
        empty = removeMatching();
    }
    // The filter stays installed while any entry remains. When the map is empty, both the filter
    // and the worker go.
    qErr result = d->installStreamFilter(!empty);
    if (result == qErrNone) {
        uei u{};
        u.type = ueiTypeInt;
        // Only the low 32 bits of the key go in the request.
        u.intValue = uint32_t(key);
        // The reply option is the request option with 0x40 added. For example, 0x81 is answered
        // under 0xC1.
        result = d->streamRequest(module, enable ? kStreamEnable : kStreamDisable,
                                  enable ? kStreamEnable | 0x40 : kStreamDisable | 0x40, &u);
    }
    // A failed first subscription must not leave the filter taking every stream packet.
    if (result != qErrNone && removeMatching() && d->filterInstalled)
        d->installStreamFilter(false);
    // The callback or ref given up here may be freed once this returns.
    qErr ended = d->awaitGoneCallback();
    // An error from the stream request takes precedence over qErrBusy from the wait.
    return result != qErrNone ? result : ended;
}

qErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable)
{
    // With an empty callback, matching packets update the cached value, and queueAsyncCallback
    // queues nothing for this key.
    return registerStreamCallback(module, command, option, index, enable, StreamCallback(), nullptr);
}

qErr Link::isLinkStreaming(uint8_t module, uint8_t* streaming)
{
    if (!streaming)
        return qErrParam;
    uei u{};
    u.type = ueiTypeVoid;
    qErr result = d->streamRequest(module, kStreamStateGet, kStreamStateGet & UEI_OPTION_MASK, &u);
    if (result == qErrNone)
        *streaming = u.byteValue;
    return result;
}

qErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value)
{
    if (!value)
        return qErrParam;
    std::lock_guard<std::mutex> lock(d->streamLock);
    // This is an exact five-element lookup. A subscription key is found only with 255 as its
    // subindex.
    auto entry = d->streams.find(qStreamKey_Create(module, command, option, index, subindex));
    if (entry == d->streams.end())
        return qErrNotFound;
    *value = entry->second.value;
    // A stale value is still written out. Reading clears fresh, so a second read without a new
    // sample returns qErrStreamStale.
    if (!entry->second.fresh)
        return qErrStreamStale;
    entry->second.fresh = false;
    return qErrNone;
}

qErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count)
{
    if (!d->connected())
        return qErrConnection;
    if (!entries || !count || capacity == 0)
        return qErrParam;
    // Keys are gathered under one lock and looked up again under another, because entries may go
    // between the two.
    std::vector<uint64_t> keys = filterActiveStreamKeys(module, command, option, index, subindex, true);
    std::lock_guard<std::mutex> lock(d->streamLock);
    *count = 0;
    for (uint64_t key : keys) {
        auto entry = d->streams.find(key);
        // Wildcard keys are subscriptions and are not reported. Only concrete keys with cached
        // values are.
        if (sHasWildcard(key) || entry == d->streams.end())
            continue;
        // On qErrSize, *count equals capacity and all those entries are filled.
        if (*count == capacity)
            return qErrSize;
        entries[(*count)++] = {key, entry->second.value};
    }
    return qErrNone;
}

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex)
{
    // This is the same encoding the filter and subscriptions use, so keys built here match cache
    // entries.
    return qStreamKey_Create(module, command, option, index, subindex);
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) { return qStreamKey_GetElement(key, element); }

bool Link::isStreamPacket(const qPacket* packet) { return qUEI_isStreamPacket(packet); }

bool Link::getStreamPacketType(const qPacket* packet, STREAM_PACKET* kind)
{
    return qStreamPacket_GetType(packet, kind);
}

bool Link::isStreamSample(const qPacket* packet) { return qStreamPacket_IsSample(packet); }

bool Link::isSubindexType(STREAM_PACKET kind) { return qStreamPacket_IsSubindexType(kind); }

qErr Link::getStreamSample(const qPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex)
{
    return qStreamPacket_GetSample(packet, timestamp, value, subindex);
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low)
{
    qStreamPacket_GetTimestampParts(timestamp, high, low);
}

} // namespace Quorvel::Cindervex
