/*
 * Implements the qStream object: a tagged record of the kind's function pointers, its state
 * pointer and a pushback ring, on which every public call first checks the tag. Reads take bytes
 * from the ring before asking the kind, and paths that stop early push what they took back to the
 * ring's front, so the next read sees the same bytes in the same order. Record reads feed bytes
 * one at a time into a scanner that splits data from the delimiter and returns unused bytes the
 * same way. Destroy calls the kind's delete and zeroes the tag before freeing.
 */
#include "Cindervex2/common/qStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "Cindervex2/common/qPushbackRing.h"
#include "Cindervex2/platform/qPlatform.h"

// Per-stream state; the function pointers and reference come from the kind, and the setters below
// fill wait, getSome and interrupt afterwards.
struct qStream {
    qStreamGetFunction get;
    qStreamPutFunction put;
    qStreamWriteFunction write;
    qStreamDeleteFunction del;
    void* reference;
    // Bytes given back to the reader; every read path drains this before calling get or getSome.
    qPushbackRing pushback;
    qStreamWaitFunction wait;
    // Holds qSTREAM_TAG from creation until qStream_Destroy zeroes it; sValid rejects any other
    // value and a null pointer.
    uint16_t tag;
    qStreamGetSomeFunction getSome;
    qStreamInterruptFunction interrupt;
    bool nonBlocking;
};

static bool sValid(const qStream* stream) { return stream && stream->tag == qSTREAM_TAG; }

// Kinds without a wait function nap this long at most when asked to wait.
static constexpr uint32_t kFallbackWaitMs = 10;

qStream* qStream_Create(qStreamGetFunction get, qStreamPutFunction put, qStreamWriteFunction write,
                        qStreamDeleteFunction del, void* reference)
{
    // The braces follow field order: empty ring, no wait, the tag, no getSome or interrupt,
    // blocking. With nothrow the result is null instead of an exception when memory runs out.
    qStream* stream =
        new (std::nothrow) qStream{get, put, write, del, reference, {}, nullptr, qSTREAM_TAG, nullptr, nullptr, false};
    return stream;
}

qErr qStream_SetWaitFunction(qStream* stream, qStreamWaitFunction wait)
{
    if (!sValid(stream))
        return qErrParam;
    stream->wait = wait;
    return qErrNone;
}

qErr qStream_SetInterruptFunction(qStream* stream, qStreamInterruptFunction interrupt)
{
    if (!sValid(stream))
        return qErrParam;
    stream->interrupt = interrupt;
    return qErrNone;
}

qErr qStream_Interrupt(qStream* stream)
{
    if (!sValid(stream))
        return qErrParam;
    // A kind without an interrupt function gets qErrNone, because there is nothing to end.
    return stream->interrupt ? stream->interrupt(stream->reference) : qErrNone;
}

qErr qStream_SetNonBlocking(qStream* stream)
{
    if (!sValid(stream))
        return qErrParam;
    stream->nonBlocking = true;
    return qErrNone;
}

bool qStream_IsNonBlocking(const qStream* stream) { return sValid(stream) && stream->nonBlocking; }

qErr qStream_SetGetSomeFunction(qStream* stream, qStreamGetSomeFunction getSome)
{
    if (!sValid(stream))
        return qErrParam;
    stream->getSome = getSome;
    return qErrNone;
}

qErr qStream_CreateWaitable(qStreamGetFunction get, qStreamPutFunction put, qStreamWriteFunction write,
                            qStreamDeleteFunction del, qStreamWaitFunction wait, void* reference, qStream** stream)
{
    qStream* made = qStream_Create(get, put, write, del, reference);
    // Unlike qStream_Create, a failure here releases the state through del, so the caller owns
    // nothing afterwards.
    if (!made) {
        del(reference);
        return qErrResource;
    }
    made->wait = wait;
    *stream = made;
    return qErrNone;
}

qErr qStream_WaitReadable(qStream* stream, uint32_t timeoutMs)
{
    if (!sValid(stream))
        return qErrParam;
    if (!stream->get)
        return qErrMode;
    // Ring bytes are readable without asking the kind, so there is no need to wait.
    if (stream->pushback.count() > 0)
        return qErrNone;
    if (stream->wait)
        return stream->wait(timeoutMs, stream->reference);
    // The nap is the smaller of the two bounds: timeout 500 sleeps 10 ms, timeout 3 sleeps 3 ms.
    // It answers qErrNone whether or not a byte came, so the caller learns the truth only by
    // reading.
    qTime_MSSleep(std::min(timeoutMs, kFallbackWaitMs));
    return qErrNone;
}

// One byte: from the pushback ring while it holds any, else from the kind.
static qErr sNextByte(qStream* stream, uint8_t* byte)
{
    // get is not checked here; every caller has already returned qErrMode when it is null.
    if (stream->pushback.popFront(byte))
        return qErrNone;
    return stream->get(byte, stream->reference);
}

qErr qStream_ReadAvailable(qStream* stream, uint8_t* destination, uint32_t capacity, uint32_t* got)
{
    if (got)
        *got = 0;
    // qErrMode is tested before the parameters, so a valid stream without get reports qErrMode
    // even when destination or got is null.
    if (sValid(stream) && !stream->get)
        return qErrMode;
    if (!sValid(stream) || !destination || !got || capacity == 0)
        return qErrParam;
    // Only ring bytes are served while any remain, even if fewer than capacity: a ring of 3 and
    // capacity 10 gives got 3 without calling the kind, which keeps given-back bytes ahead of new
    // ones.
    if (stream->pushback.count() > 0) {
        uint32_t n = 0;
        while (n < capacity && stream->pushback.popFront(&destination[n]))
            n++;
        *got = n;
        return qErrNone;
    }
    if (stream->getSome) {
        uint32_t n = 0;
        qErr result = stream->getSome(destination, capacity, &n, stream->reference);
        if (result == qErrNone)
            *got = std::min(n, capacity);
        // A getSome that reports success with zero bytes becomes qErrNotReady, keeping the rule
        // that qErrNone means at least one byte.
        return result == qErrNone && n == 0 ? qErrNotReady : result;
    }
    qErr result = stream->get(destination, stream->reference);
    if (result == qErrNone)
        *got = 1;
    return result;
}

qErr qStream_Read(qStream* stream, uint8_t* destination, uint32_t size)
{
    if (sValid(stream) && !stream->get)
        return qErrMode;
    if (!sValid(stream) || !destination)
        return qErrParam;
    // The link reader reads one byte at a time: small reads need no heap.
    uint8_t small[64];
    // Bytes are gathered in scratch, not destination, so destination stays untouched when the read
    // is undone. Sizes up to 64 use the stack; 65 or more need malloc.
    uint8_t* scratch = size <= sizeof small ? small : static_cast<uint8_t*>(malloc(size));
    if (!scratch)
        return qErrResource;
    uint32_t got = 0;
    qErr result = qErrNone;
    while (got < size && (result = sNextByte(stream, &scratch[got])) == qErrNone)
        got++;
    // pushFront puts the bytes back ahead of whatever the ring still holds, in the order they were
    // read.
    if (result == qErrNotReady) {
        // All or nothing: give the bytes back so the next read sees them first.
        qErr kept = stream->pushback.pushFront(scratch, got);
        if (kept != qErrNone)
            result = kept;
    } else if (result == qErrNone || result == qErrEOF) {
        memcpy(destination, scratch, got);
    }
    if (scratch != small)
        free(scratch);
    return result;
}

qErr qStream_Write(qStream* stream, const uint8_t* data, uint32_t count)
{
    if (!sValid(stream) || !data)
        return qErrParam;
    if (!stream->write && !stream->put)
        return qErrMode;
    // One byte goes to put when both functions exist; write handles longer blocks, or every block
    // when there is no put. Count 0 calls nothing and gives qErrNone on either path.
    if (stream->write && (count > 1 || !stream->put))
        return count ? stream->write(data, count, stream->reference) : qErrNone;
    for (uint32_t i = 0; i < count; i++) {
        qErr result = stream->put(&data[i], stream->reference);
        if (result != qErrNone)
            return result;
    }
    return qErrNone;
}

qErr qStreamBufferChar(qStream* stream, uint8_t byte)
{
    if (!sValid(stream))
        return qErrParam;
    return stream->pushback.pushBack(byte);
}

namespace {

// Splits a byte sequence into record data and a delimiter. Bytes that begin the delimiter
// are held back until it either completes or turns out to be data; in that case only the
// first held byte is data for sure: the rest (and the byte that broke the match) are
// examined again, since they may begin the delimiter themselves.
class RecordScanner {
public:
    // The reserve may throw std::bad_alloc, which qStream_ReadRecord turns into qErrResource.
    RecordScanner(uint32_t maximum, const uint8_t* delimiter, uint32_t length)
        : maximum_(maximum), delimiter_(delimiter), length_(length)
    {
        stored_.reserve(maximum);
    }

    // Feeds one byte; true once the record is complete.
    bool feed(uint8_t byte)
    {
        replay_.push_back(byte);
        while (!replay_.empty()) {
            uint8_t next = replay_.front();
            replay_.pop_front();
            // held_ always equals the first held_.size() bytes of the delimiter and stays shorter
            // than length_, so the index is in range. For delimiter "ab" and input "aab": the
            // first 'a' is held, the second breaks the match, so the held 'a' is stored and the
            // second 'a' is replayed and held again; 'b' then completes the delimiter, and the
            // record is "a".
            if (next == delimiter_[held_.size()]) {
                held_.push_back(next);
                if (held_.size() == length_)
                    return true;
                continue;
            }
            if (!held_.empty()) {
                replay_.push_front(next);
                // The rest of the held bytes go before the breaking byte, keeping stream order for
                // the replay.
                replay_.insert(replay_.begin(), held_.begin() + 1, held_.end());
                next = held_.front();
                held_.clear();
            }
            stored_.push_back(next);
            // The record can fill up with bytes still in replay_; unused() hands them back to the
            // stream.
            if (stored_.size() == maximum_)
                return true;
        }
        return false;
    }

    // At end of input the held bytes are data after all.
    void finishAtEnd()
    {
        // feed returns false only with replay_ empty, so replay_ here can receive only the held
        // bytes that do not fit after maximum.
        std::vector<uint8_t> rest(held_.begin(), held_.end());
        held_.clear();
        for (uint8_t byte : rest) {
            if (stored_.size() == maximum_) {
                replay_.push_back(byte);
            } else {
                stored_.push_back(byte);
            }
        }
    }

    // Everything taken from the stream so far, in order.
    std::vector<uint8_t> everything() const
    {
        // Data, then held delimiter bytes, then the replay: the order in which they came from the
        // stream.
        std::vector<uint8_t> all(stored_);
        all.insert(all.end(), held_.begin(), held_.end());
        all.insert(all.end(), replay_.begin(), replay_.end());
        return all;
    }

    const std::vector<uint8_t>& stored() const { return stored_; }
    // Bytes taken from the stream but not part of the record: they go back to the stream.
    std::vector<uint8_t> unused() const { return std::vector<uint8_t>(replay_.begin(), replay_.end()); }

private:
    uint32_t maximum_;
    const uint8_t* delimiter_;
    uint32_t length_;
    std::vector<uint8_t> stored_;
    std::deque<uint8_t> held_;
    std::deque<uint8_t> replay_;
};

qErr sGiveBack(qStream* stream, const std::vector<uint8_t>& bytes)
{
    return stream->pushback.pushFront(bytes.data(), bytes.size());
}

qErr sScanRecord(qStream* stream, RecordScanner& scanner)
{
    for (;;) {
        uint8_t byte;
        // One byte per call, through qStream_Read, so ring bytes come first.
        qErr result = qStream_Read(stream, &byte, 1);
        if (result == qErrNotReady) {
            // Giving back every byte read so far makes the record read all or nothing; a retry
            // starts from the same bytes.
            qErr kept = sGiveBack(stream, scanner.everything());
            return kept == qErrNone ? qErrNotReady : kept;
        }
        if (result == qErrEOF) {
            scanner.finishAtEnd();
            // finishAtEnd has moved held bytes into the record, so it is empty only when no byte
            // was read at all.
            if (scanner.stored().empty())
                return qErrEOF;
            return sGiveBack(stream, scanner.unused());
        }
        // Other failures drop the bytes read so far.
        if (result != qErrNone)
            return result;
        if (scanner.feed(byte))
            return sGiveBack(stream, scanner.unused());
    }
}

} // namespace

qErr qStream_ReadRecord(qStream* stream, uint8_t* destination, uint32_t* count, uint32_t maximum,
                        const uint8_t* delimiter, uint32_t delimiterLength)
{
    if (!sValid(stream) || !destination || !delimiter || delimiterLength == 0)
        return qErrParam;
    if (!stream->get)
        return qErrMode;
    // maximum 0 returns before touching the stream or the scanner.
    if (maximum == 0) {
        if (count)
            *count = 0;
        return qErrNone;
    }
    try {
        RecordScanner scanner(maximum, delimiter, delimiterLength);
        qErr result = sScanRecord(stream, scanner);
        if (result != qErrNone)
            return result;
        // destination must hold up to maximum bytes; the delimiter is never copied.
        memcpy(destination, scanner.stored().data(), scanner.stored().size());
        if (count)
            *count = static_cast<uint32_t>(scanner.stored().size());
        return qErrNone;
    } catch (const std::bad_alloc&) {
        return qErrResource;
    }
}

qErr qStream_WriteRecord(qStream* stream, const uint8_t* data, uint32_t count, const uint8_t* delimiter,
                         uint32_t delimiterLength)
{
    if (!sValid(stream) || !data || !delimiter || delimiterLength == 0)
        return qErrParam;
    qErr result = qStream_Write(stream, data, count);
    return result == qErrNone ? qStream_Write(stream, delimiter, delimiterLength) : result;
}

static qErr sReadText(qStream* stream, char* buffer, uint32_t size, const uint8_t* delimiter, uint32_t length)
{
    if (!buffer || size == 0)
        return qErrParam;
    uint32_t count = 0;
    // maximum is size - 1 so the terminator fits: size 8 stores at most 7 characters and buffer[7]
    // at most.
    qErr result = qStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &count, size - 1, delimiter, length);
    if (result == qErrNone)
        buffer[count] = '\0';
    return result;
}

qErr qStream_ReadCString(qStream* stream, char* buffer, uint32_t size)
{
    static const uint8_t kNul = 0;
    return sReadText(stream, buffer, size, &kNul, 1);
}

qErr qStream_ReadCStringRecord(qStream* stream, char* buffer, uint32_t size, const char* delimiter)
{
    if (!delimiter)
        return qErrParam;
    // An empty delimiter gives length 0, which qStream_ReadRecord rejects with qErrParam.
    return sReadText(stream, buffer, size, reinterpret_cast<const uint8_t*>(delimiter),
                     static_cast<uint32_t>(strlen(delimiter)));
}

qErr qStream_WriteCString(qStream* stream, const char* text)
{
    if (!text)
        return qErrParam;
    // The + 1 writes the terminating 0x00, the delimiter that qStream_ReadCString looks for.
    return qStream_Write(stream, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(strlen(text) + 1));
}

qErr qStream_WriteCStringRecord(qStream* stream, const char* text, const char* delimiter)
{
    if (!text || !delimiter)
        return qErrParam;
    // The delimiter's length includes its 0x00, so that byte is written after its characters.
    return qStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(strlen(text)),
                               reinterpret_cast<const uint8_t*>(delimiter),
                               static_cast<uint32_t>(strlen(delimiter) + 1));
}

qErr qStream_Flush(qStream* source, qStream* destination)
{
    if (!sValid(source) || !sValid(destination))
        return qErrParam;
    if (!source->get || !destination->put)
        return qErrMode;
    for (;;) {
        uint8_t byte;
        // sNextByte is used directly, so a qErrNotReady ends the copy; a byte taken before a
        // failing put is not returned to the source.
        qErr result = sNextByte(source, &byte);
        if (result == qErrEOF)
            return qErrNone;
        if (result != qErrNone)
            return result;
        result = destination->put(&byte, destination->reference);
        if (result != qErrNone)
            return result;
    }
}

qErr qStream_Destroy(qStream** stream)
{
    if (!stream)
        return qErrParam;
    qStream* dying = *stream;
    *stream = nullptr;
    if (!sValid(dying))
        return qErrParam;
    qErr result = dying->del ? dying->del(dying->reference) : qErrNone;
    // The tag is zeroed before the memory is freed, so sValid no longer accepts this record.
    dying->tag = 0;
    delete dying;
    return result;
}
