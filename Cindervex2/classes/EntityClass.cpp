/*
 * Implements the accessor for one module entity, sending each operation through the Link of the
 * Module given to init, addressed by that module's address and the stored entity class and index.
 * Gets try the Link's stream cache first and only then send a GET request and await its reply.
 * Sets send a SET request and await a reply whose option carries both the GET and SET flags.
 * Before each get and set request, queued replies for that option are dropped. Typed setters and
 * getters only fill a uei and funnel into setUEI or getUEI; byte-array gets gather continued
 * replies by sequence number through sUEIBytesFilter.
 */
#include "Cindervex2/classes/EntityClass.h"

#include <cstring>

#include "Cindervex2/classes/Module.h"
#include "Cindervex2/common/qUEI.h"

namespace Quorvel::Cindervex {

// Binding state set by init; the module is not owned, and entityClass and index stay 0 until init.
struct EntityClass::impl {
    EntityClass* entity;
    Module* module = nullptr;
    uint8_t entityClass = 0;
    uint8_t index = 0;

    // Null without a module, so every caller checks link() first; address() dereferences module
    // unconditionally and is only reached after that check.
    Link* link() const { return module ? module->getLink() : nullptr; }
    uint8_t address() const { return module->getModuleAddress(); }
};

namespace {

// A reply that arrived (qErrNone) but has UEI_SPEC_ERROR set carries the module's code in
// byteValue; a transport error from the receive is returned unchanged instead.
qErr sReplyCode(const uei& u, qErr received)
{
    if (received == qErrNone && (u.specifier & UEI_SPEC_ERROR))
        return qErr(u.byteValue);
    return received;
}

// A stale cached value still counts as a value, so typed getters copy it out and also return
// qErrStreamStale.
bool sCopies(qErr result) { return result == qErrNone || result == qErrStreamStale; }

} // namespace

EntityClass::EntityClass() : d(std::make_unique<impl>()) { d->entity = this; }
EntityClass::~EntityClass() = default;

void EntityClass::init(Module* module, uint8_t entityClass, uint8_t index)
{
    d->module = module;
    d->entityClass = entityClass;
    d->index = index;
}

uint8_t EntityClass::getIndex() const { return d->index; }

qErr EntityClass::getUEI(uint8_t option, uei* u)
{
    Link* link = d->link();
    if (!link)
        return qErrResource;
    if (!u)
        return qErrParam;
    // The caller picks the subindex form by setting the byte kind, with byteValue as the subindex;
    // the plain form looks up subindex 0 in the cache.
    bool subindexForm = u->type == ueiTypeByte;
    uint8_t subindex = subindexForm ? u->byteValue : 0;
    uint32_t cached = 0;
    // Only qErrNotFound means nothing is cached; any other result answers the get without bus
    // traffic, and the cached value lands in intValue whatever u->type is.
    qErr result = link->getStreamValue(d->address(), d->entityClass, option, d->index, subindex, &cached);
    if (result != qErrNotFound) {
        u->intValue = cached;
        return result;
    }
    u->module = d->address();
    u->command = d->entityClass;
    u->option = uint8_t(option | UEI_OPTION_GET);
    u->specifier = uint8_t(d->index | UEI_SPEC_REQUEST);
    // In the subindex form the byte kind is kept, so the request carries byteValue, the subindex.
    if (!subindexForm)
        u->type = ueiTypeVoid;
    // A reply that came after an earlier request timed out must not answer this one.
    result = drainUEI(option);
    if (result == qErrNone)
        result = link->sendUEI(*u);
    if (result != qErrNone)
        return result;
    // Replies are matched on the bare option and index, without the request flags that were added
    // for sending.
    u->option = option;
    u->specifier = d->index;
    u->intValue = 0; // a reply of another kind must not leave the request's bytes behind
    result = link->receiveUEI(u->module, u->command, u->option, u->specifier, u);
    return sReplyCode(*u, result);
}

qErr EntityClass::_set(uint8_t option, uei* u, const uint8_t* subindex)
{
    impl& e = *d;
    Link* link = e.link();
    if (!link)
        return qErrResource;
    if (!u)
        return qErrParam;
    u->module = e.address();
    u->command = e.entityClass;
    u->option = uint8_t(option | UEI_OPTION_SET);
    u->specifier = uint8_t(e.index | UEI_SPEC_REQUEST);
    // A set's reply carries both flags; the drain and the receive both use this option so stale
    // set replies are dropped and the fresh one is matched.
    uint8_t replyOption = uint8_t(option | UEI_OPTION_GET | UEI_OPTION_SET);
    qErr result = drainUEI(replyOption); // late replies of earlier requests
    if (result == qErrNone)
        result = subindex ? link->sendUEI(*u, *subindex) : link->sendUEI(*u);
    if (result != qErrNone)
        return result;
    u->option = replyOption;
    u->specifier = e.index;
    result = link->receiveUEI(u->module, u->command, u->option, u->specifier, u);
    return sReplyCode(*u, result);
}

qErr EntityClass::setUEI(uint8_t option, uei* u) { return _set(option, u, nullptr); }

qErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* u) { return _set(option, u, &subindex); }

qErr EntityClass::callUEI(uint8_t option)
{
    // A call is a set whose value is void.
    uei u{};
    u.type = ueiTypeVoid;
    return setUEI(option, &u);
}

qErr EntityClass::setUEI8(uint8_t option, uint8_t value)
{
    uei u{};
    u.type = ueiTypeByte;
    u.byteValue = value;
    return setUEI(option, &u);
}

qErr EntityClass::setUEI16(uint8_t option, uint16_t value)
{
    uei u{};
    u.type = ueiTypeShort;
    u.shortValue = value;
    return setUEI(option, &u);
}

qErr EntityClass::setUEI32(uint8_t option, uint32_t value)
{
    uei u{};
    u.type = ueiTypeInt;
    u.intValue = value;
    return setUEI(option, &u);
}

qErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value)
{
    uei u{};
    u.type = ueiTypeByte;
    u.byteValue = value;
    return setUEI(option, subindex, &u);
}

qErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value)
{
    uei u{};
    u.type = ueiTypeShort;
    u.shortValue = value;
    return setUEI(option, subindex, &u);
}

qErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value)
{
    uei u{};
    u.type = ueiTypeInt;
    u.intValue = value;
    return setUEI(option, subindex, &u);
}

qErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length)
{
    // A null pointer is accepted only with length 0, which sends an empty array.
    if (!data && length)
        return qErrParam;
    uei u{};
    u.type = ueiTypeBytes;
    // ueiBytes::data is non-const because the receive path writes through it; the send path only
    // reads it.
    u.bytes.data = const_cast<uint8_t*>(data); // only read when sending
    u.bytes.length = length;
    return setUEI(option, &u);
}

// Typed gets: `subindex` null for the plain form.
template <typename T, typename Read>
static qErr sGet(EntityClass& entity, uint8_t option, const uint8_t* subindex, T* out, Read read)
{
    if (!out)
        return qErrParam;
    uei u{};
    // The subindex form is requested by the byte kind, as getUEI expects.
    u.type = subindex ? ueiTypeByte : ueiTypeVoid;
    if (subindex)
        u.byteValue = *subindex;
    qErr result = entity.getUEI(option, &u);
    if (sCopies(result))
        *out = read(u);
    return result;
}

qErr EntityClass::getUEI8(uint8_t option, uint8_t* out)
{
    // The narrow getters truncate intValue: a value of 0x1234 reads as 0x34 through getUEI8 and as
    // 0x1234 through getUEI16.
    return sGet(*this, option, nullptr, out, [](const uei& u) { return uint8_t(u.intValue); });
}

qErr EntityClass::getUEI16(uint8_t option, uint16_t* out)
{
    return sGet(*this, option, nullptr, out, [](const uei& u) { return uint16_t(u.intValue); });
}

qErr EntityClass::getUEI32(uint8_t option, uint32_t* out)
{
    return sGet(*this, option, nullptr, out, [](const uei& u) { return u.intValue; });
}

qErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* out)
{
    return sGet(*this, option, &subindex, out, [](const uei& u) { return uint8_t(u.intValue); });
}

qErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* out)
{
    return sGet(*this, option, &subindex, out, [](const uei& u) { return uint16_t(u.intValue); });
}

qErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* out)
{
    return sGet(*this, option, &subindex, out, [](const uei& u) { return u.intValue; });
}

// Returns 0 to leave a packet queued for others and 1 to take it and end the wait; errors are
// reported through the specifier and byteValue rather than the return value.
uint8_t EntityClass::sUEIBytesFilter(const qPacket* packet, void* reference)
{
    auto* u = static_cast<uei*>(reference);
    if (!uei_IsReplyTo(packet, *u))
        return 0;
    if (uei_TakeErrorReply(packet, *u)) {
        u->bytes.more = 0;
        return 1;
    }
    // Both the malformed case and an overflow are accepted as errors, so the wait ends at once
    // instead of timing out.
    const uint8_t* data = packet->data;
    // Without a trailer byte there is no payload: taken as a malformed reply.
    if (packet->length < UEI_BYTES_HEADER + 1) {
        u->specifier |= UEI_SPEC_ERROR;
        u->byteValue = qErrPacket;
        return 1;
    }
    // A reply out of sequence is left queued rather than taken, so a duplicate or late packet
    // cannot be appended twice.
    if (qUEI_getBytesSequence(packet) != u->bytes.sequence)
        return 0;
    size_t payload = packet->length - UEI_BYTES_HEADER - 1;
    // bytes.length is the whole capacity and *written the total so far, so this refuses any
    // payload that would pass the buffer's end; what was copied earlier stays.
    if (u->bytes.length < *u->bytes.written + payload) {
        u->specifier |= UEI_SPEC_ERROR;
        u->byteValue = qErrMemory;
        return 1;
    }
    if (payload) {
        memcpy(u->bytes.data, data + UEI_BYTES_HEADER, payload);
        // bytes.data advances so the next payload is appended after this one.
        u->bytes.data += payload;
    }
    *u->bytes.written += payload;
    u->bytes.more = qUEI_getBytesContinue(packet);
    return 1;
}

qErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count)
{
    Link* link = d->link();
    if (!link)
        return qErrResource;
    // Capacity 0 is refused because every continued reply must add bytes.
    if (!buffer || !count || capacity == 0)
        return qErrParam;
    *count = 0;
    uei u{};
    u.module = d->address();
    u.command = d->entityClass;
    u.option = uint8_t(option | UEI_OPTION_GET);
    u.specifier = uint8_t(d->index | UEI_SPEC_REQUEST);
    u.type = ueiTypeVoid;
    qErr result = drainUEI(option); // late replies of earlier requests
    if (result == qErrNone)
        result = link->sendUEI(u);
    if (result != qErrNone)
        return result;
    u.option = option;
    u.specifier = d->index;
    u.type = ueiTypeBytes;
    // Fields in order: data, sequence 0, more 0, capacity as length, and count as the written
    // counter.
    u.bytes = ueiBytes{buffer, 0, 0, capacity, count};
    // Every continued reply must bring bytes: then the buffer bounds the number of replies
    // (an overflow is qErrMemory), and a module that keeps answering without data cannot
    // hold the request for ever.
    for (;;) {
        size_t before = *count;
        result = link->receiveUEI(u.module, u.command, u.option, u.specifier, &u, sUEIBytesFilter);
        if (result != qErrNone)
            return result;
        if (u.specifier & UEI_SPEC_ERROR)
            return qErr(u.byteValue);
        if (!u.bytes.more)
            return qErrNone;
        if (*count == before)
            return qErrPacket;
        // Sequence numbers wrap within 7 bits: after 127 the next expected is 0.
        u.bytes.sequence = uint8_t((u.bytes.sequence + 1) & 0x7F);
    }
}

// Example: count 12 with unit 4 becomes 3; count 10 gives qErrMemory and leaves count at 10.
qErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit)
{
    if (!count || unit == 0)
        return qErrParam;
    if (*count % unit)
        return qErrMemory;
    *count /= unit;
    return qErrNone;
}

uint8_t EntityClass::getUEIBytesSequence(const qPacket* packet) { return qUEI_getBytesSequence(packet); }
uint8_t EntityClass::getUEIBytesContinue(const qPacket* packet) { return qUEI_getBytesContinue(packet); }

qErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data)
{
    Link* link = d->link();
    return link ? link->sendPacket(d->address(), command, length, data) : qErrResource;
}

qErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data)
{
    Link* link = d->link();
    return link ? link->receivePacket(d->address(), match, length, data) : qErrResource;
}

qErr EntityClass::dropPackets(const uint8_t* match, uint8_t length)
{
    Link* link = d->link();
    return link ? link->dropMatchingPackets(d->address(), match, length) : qErrResource;
}

// Sends nothing and drains nothing; it only waits for an int packet of this entity with the bare
// option, and an error reply gives its code.
qErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t)
{
    Link* link = d->link();
    if (!link)
        return qErrResource;
    if (!value)
        return qErrParam;
    uei u{};
    u.module = d->address();
    u.command = d->entityClass;
    u.option = option;
    u.specifier = d->index;
    u.type = ueiTypeInt;
    qErr result = sReplyCode(u, link->receiveUEI(u.module, u.command, u.option, u.specifier, &u));
    if (result == qErrNone)
        *value = u.intValue;
    return result;
}

// Drops queued packets the UEI filter would take for this entity with exactly this option.
qErr EntityClass::drainUEI(uint8_t option)
{
    Link* link = d->link();
    return link ? link->dropMatchingUEIPackets(d->address(), d->entityClass, option, d->index) : qErrResource;
}

qErr EntityClass::setStreamEnabled(bool enable)
{
    Link* link = d->link();
    // Option 255 covers every option of this entity.
    return link ? link->enableStream(d->address(), d->entityClass, 255, d->index, enable) : qErrResource;
}

qErr EntityClass::registerOptionCallback(uint8_t option, bool enable, StreamCallback callback, void* ref)
{
    Link* link = d->link();
    return link ? link->registerStreamCallback(d->address(), d->entityClass, option, d->index, enable,
                                               std::move(callback), ref)
                : qErrResource;
}

qErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count)
{
    Link* link = d->link();
    // Option and subindex 255 match any, so every cached value of this entity is listed.
    return link ? link->getStreamStatus(d->address(), d->entityClass, 255, d->index, 255, entries, capacity, count)
                : qErrResource;
}

} // namespace Quorvel::Cindervex
