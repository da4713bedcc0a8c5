/*
 * Tests the qStream layer by driving it with a scripted stream kind. Script queues the results
 * that sGet and sGetSome return and records every put, write, delete and wait. StreamTest creates
 * a qStream over the script, with any of get, put and write left out. The tests check how Read,
 * ReadAvailable, ReadRecord and the C-string helpers use the script, how bytes are given back when
 * the source is slow, and how writes choose between put and write. qPushbackRing is tested on its
 * own for growth and for order across wrap-around.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "Cindervex2/common/qPushbackRing.h"
#include "Cindervex2/common/qStream.h"
#include "tests/unit/support/NamedCase.h"

namespace {

using cvtest::operator<<;

// A stream kind whose get answers from a script and whose put and write record calls.
struct Script {
    // Queued get results: a pair with qErrNone delivers its byte, and any other result is returned
    // once in place of a byte.
    std::deque<std::pair<qErr, uint8_t>> gets;
    // Returned when the queue is empty, without consuming anything; tests switch it to qErrEOF to
    // end the input.
    qErr whenEmpty = qErrNotReady;
    // Ordered log of put, write and getSome calls, such as "write 2"; failPutAt counts its index
    // over every entry here.
    std::vector<std::string> calls;
    // Bytes accepted by put and write, in order.
    std::string written;
    int failPutAt = -1; // index of the put call that fails with qErrIO
    int deletes = 0;
    qErr deleteResult = qErrNone;
    // Timeouts passed to sWait, in call order.
    std::vector<uint32_t> waits;

    // Queues each byte as a successful get.
    void feed(const std::string& bytes)
    {
        for (char c : bytes)
            gets.emplace_back(qErrNone, static_cast<uint8_t>(c));
    }
    // Queues one non-byte result, such as qErrEOF, after the bytes already fed.
    void then(qErr result) { gets.emplace_back(result, 0); }
};

// The kind's one-byte get: it answers from the front of the script and writes *byte only on
// success, so a failure leaves the caller's byte alone.
qErr sGet(uint8_t* byte, void* reference)
{
    Script* s = static_cast<Script*>(reference);
    if (s->gets.empty())
        return s->whenEmpty;
    auto [result, value] = s->gets.front();
    s->gets.pop_front();
    if (result == qErrNone)
        *byte = value;
    return result;
}

// The kind's many-byte read: the scripted bytes up to the first other result, in one call.
qErr sGetSome(uint8_t* data, uint32_t capacity, uint32_t* got, void* reference)
{
    Script* s = static_cast<Script*>(reference);
    s->calls.push_back("getSome " + std::to_string(capacity));
    *got = 0;
    // An empty queue returns whenEmpty with no bytes; a leading non-byte result is consumed and
    // returned alone.
    if (s->gets.empty())
        return s->whenEmpty;
    if (s->gets.front().first != qErrNone) {
        qErr result = s->gets.front().first;
        s->gets.pop_front();
        return result;
    }
    // Copies successful bytes up to the capacity and stops before a non-byte result, which stays
    // queued; "abc" then EOF with capacity 8 gives 3 bytes now and EOF on the next call.
    while (*got < capacity && !s->gets.empty() && s->gets.front().first == qErrNone) {
        data[(*got)++] = s->gets.front().second;
        s->gets.pop_front();
    }
    return qErrNone;
}

qErr sPut(const uint8_t* byte, void* reference)
{
    Script* s = static_cast<Script*>(reference);
    // The index is taken before logging, so failPutAt 1 fails the second logged call; the failing
    // put is still logged but adds nothing to written.
    int index = static_cast<int>(s->calls.size());
    s->calls.push_back("put");
    if (index == s->failPutAt)
        return qErrIO;
    s->written += static_cast<char>(*byte);
    return qErrNone;
}

// Many-byte write: it always succeeds and logs its count.
qErr sWrite(const uint8_t* data, uint32_t count, void* reference)
{
    Script* s = static_cast<Script*>(reference);
    s->calls.push_back("write " + std::to_string(count));
    s->written.append(reinterpret_cast<const char*>(data), count);
    return qErrNone;
}

qErr sDelete(void* reference)
{
    Script* s = static_cast<Script*>(reference);
    s->deletes++;
    return s->deleteResult;
}

// Records the requested timeout and always reports qErrTimeout, so a wait can succeed only on
// bytes already buffered.
qErr sWait(uint32_t timeoutMs, void* reference)
{
    static_cast<Script*>(reference)->waits.push_back(timeoutMs);
    return qErrTimeout;
}

class StreamTest : public ::testing::Test {
protected:
    // Destroys the stream unless the test already did, which Destroy marks by nulling the pointer.
    void TearDown() override
    {
        if (stream)
            qStream_Destroy(&stream);
    }
    // Replaces any earlier stream; the flags drop get, put or write so tests can reach the
    // qErrMode paths, while delete and the script are always supplied.
    qStream* make(bool get = true, bool put = true, bool write = true)
    {
        if (stream)
            qStream_Destroy(&stream);
        stream = qStream_Create(get ? sGet : nullptr, put ? sPut : nullptr, write ? sWrite : nullptr, sDelete, &script);
        return stream;
    }
    // Fills the destination with '.' first, so bytes the read did not touch stay visible in the
    // result.
    std::string read(uint32_t size, qErr want)
    {
        std::string out(size, '.');
        EXPECT_EQ(qStream_Read(stream, reinterpret_cast<uint8_t*>(out.data()), size), want);
        return out;
    }
    Script script;
    qStream* stream = nullptr;
};

TEST_F(StreamTest, ReadIsAllOrNothingWhileTheSourceIsSlow)
{
    make();
    script.feed("ab");
    // Only 2 of the 4 bytes are available; the read must neither copy them nor lose them.
    EXPECT_EQ(read(4, qErrNotReady), "....") << "destination untouched";
    script.feed("cd");
    // The 2 bytes taken earlier come back first, followed by the 2 new ones.
    EXPECT_EQ(read(4, qErrNone), "abcd");
}

TEST_F(StreamTest, ReadAtEndOfInputReturnsWhatItGot)
{
    make();
    script.feed("abc");
    script.then(qErrEOF);
    // End of input still reports qErrEOF, but the 3 bytes read before it are copied; only the
    // fourth slot stays '.'.
    EXPECT_EQ(read(4, qErrEOF), "abc.");
}

TEST_F(StreamTest, ReadFailureIsReturnedWithDestinationUntouched)
{
    make();
    script.feed("a");
    script.then(qErrIO);
    // A failure other than end of input leaves the whole destination untouched.
    EXPECT_EQ(read(2, qErrIO), "..");
}

TEST_F(StreamTest, ReadLargerThanTheSmallBufferGivesBytesBack)
{
    make();
    // The last byte differs, so the comparison below catches loss or reordering at the end.
    std::string big(300, 'x');
    big[299] = 'y';
    script.feed(big.substr(0, 150));
    // Only 150 bytes arrive; the read fails, and the next read shows that all 150 were kept in
    // order.
    read(300, qErrNotReady);
    script.feed(big.substr(150));
    EXPECT_EQ(read(300, qErrNone), big);
}

TEST_F(StreamTest, ReadChecksItsArguments)
{
    uint8_t byte;
    EXPECT_EQ(qStream_Read(nullptr, &byte, 1), qErrParam);
    make();
    EXPECT_EQ(qStream_Read(stream, nullptr, 1), qErrParam);
    make(false);
    // A stream made without get cannot be read.
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrMode);
}

struct WriteCase {
    const char* name;
    bool put, write;
    std::string data;
    // Index into Script::calls of the put that fails, or -1 for none.
    int failPutAt;
    qErr want;
    // Expected call log after the write.
    std::vector<std::string> calls;
};

class StreamWriteTest : public StreamTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(StreamWriteTest, ChoosesPutOrWrite)
{
    // One byte goes through put when put exists, and more bytes through a single write; without
    // write every byte is a put, and the first failing put ends the write with its error.
    const WriteCase& c = GetParam();
    make(true, c.put, c.write);
    script.failPutAt = c.failPutAt;
    EXPECT_EQ(
        qStream_Write(stream, reinterpret_cast<const uint8_t*>(c.data.data()), static_cast<uint32_t>(c.data.size())),
        c.want);
    EXPECT_EQ(script.calls, c.calls);
}

// In StopsAtTheFailingPut, failPutAt 1 fails the second put, so 'c' is never tried and exactly two
// calls are logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamWriteTest,
    ::testing::Values(WriteCase{"OneByteUsesPut", true, true, "a", -1, qErrNone, {"put"}},
                      WriteCase{"BlockUsesWrite", true, true, "ab", -1, qErrNone, {"write 2"}},
                      WriteCase{"PutOnlyGoesByteByByte", true, false, "abc", -1, qErrNone, {"put", "put", "put"}},
                      WriteCase{"WriteOnlyTakesOneByte", false, true, "a", -1, qErrNone, {"write 1"}},
                      WriteCase{"NothingToWrite", true, true, "", -1, qErrNone, {}},
                      WriteCase{"StopsAtTheFailingPut", true, false, "abc", 1, qErrIO, {"put", "put"}},
                      WriteCase{"NeitherPutNorWrite", false, false, "a", -1, qErrMode, {}}),
    cvtest::CaseName());

// Returns the bytes read, or the result's name when it is not qErrNone.
std::string sReadAvailable(qStream* stream, uint32_t capacity)
{
    std::string out(capacity, '.');
    // got starts at 99, so a failure that does not zero it shows as "count left set".
    uint32_t got = 99;
    qErr result = qStream_ReadAvailable(stream, reinterpret_cast<uint8_t*>(out.data()), capacity, &got);
    if (result != qErrNone)
        return got == 0 ? "error " + std::to_string(result) : "count left set";
    return out.substr(0, got);
}

TEST_F(StreamTest, ReadAvailableTakesPushbackFirstThenOneCallOfTheKind)
{
    make();
    ASSERT_EQ(qStream_SetGetSomeFunction(stream, sGetSome), qErrNone);
    script.feed("hello world");
    // Two bytes are given back before any read; P then Q come out in that order.
    qStreamBufferChar(stream, 'P');
    qStreamBufferChar(stream, 'Q');
    EXPECT_EQ(sReadAvailable(stream, 8), "PQ") << "given-back bytes come alone, before the source";
    // The given-back bytes alone answered the call, so getSome was never reached.
    EXPECT_TRUE(script.calls.empty());
    // With the pushback empty, one getSome call fills up to the capacity of 8, and the remaining 3
    // bytes come on the next call.
    EXPECT_EQ(sReadAvailable(stream, 8), "hello wo");
    EXPECT_EQ(sReadAvailable(stream, 8), "rld");
    EXPECT_EQ(script.calls, (std::vector<std::string>{"getSome 8", "getSome 8"}));
    // The emptied script answers with its default qErrNotReady, which is passed on with no bytes.
    EXPECT_EQ(sReadAvailable(stream, 8), "error " + std::to_string(qErrNotReady));
    script.then(qErrEOF);
    EXPECT_EQ(sReadAvailable(stream, 8), "error " + std::to_string(qErrEOF));
}

TEST_F(StreamTest, ReadAvailableOfAKindWithoutManyByteReadsGivesOneByte)
{
    make();
    script.feed("ab");
    // Without a getSome function each call falls back to one get, so only 'a' comes back despite
    // room for 8.
    EXPECT_EQ(sReadAvailable(stream, 8), "a");
    // Drops the queued 'b' so the next get meets the failure directly.
    script.gets.clear();
    script.then(qErrIO);
    EXPECT_EQ(sReadAvailable(stream, 8), "error " + std::to_string(qErrIO));
    uint8_t byte;
    uint32_t got;
    // Zero capacity, a null buffer, a null count and a null stream each give qErrParam.
    EXPECT_EQ(qStream_ReadAvailable(stream, &byte, 0, &got), qErrParam);
    EXPECT_EQ(qStream_ReadAvailable(stream, nullptr, 1, &got), qErrParam);
    EXPECT_EQ(qStream_ReadAvailable(stream, &byte, 1, nullptr), qErrParam);
    EXPECT_EQ(qStream_ReadAvailable(nullptr, &byte, 1, &got), qErrParam);
    make(false);
    EXPECT_EQ(qStream_ReadAvailable(stream, &byte, 1, &got), qErrMode);
}

TEST(PushbackRingTest, Holds511BeforeGrowingAndKeepsOrderAcrossWrap)
{
    qPushbackRing ring;
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(ring.pushBack(static_cast<uint8_t>(i)), qErrNone);
    uint8_t byte;
    for (int i = 0; i < 200; i++)
        ASSERT_TRUE(ring.popFront(&byte));
    // 100 held, head at 200: these wrap around the end before the ring grows.
    for (int i = 300; i < 711; i++)
        ASSERT_EQ(ring.pushBack(static_cast<uint8_t>(i)), qErrNone);
    // 100 left plus 411 pushed makes 511 held in a capacity of 512; pushing one more doubles the
    // capacity.
    EXPECT_EQ(ring.count(), 511u);
    EXPECT_EQ(ring.capacity(), 512u);
    ASSERT_EQ(ring.pushBack(static_cast<uint8_t>(711)), qErrNone);
    EXPECT_EQ(ring.capacity(), 1024u);
    const uint8_t front[] = {1, 2};
    // pushFront puts both bytes ahead of the held ones in their given order, so 1 comes out before
    // 2.
    ASSERT_EQ(ring.pushFront(front, 2), qErrNone);
    ASSERT_TRUE(ring.popFront(&byte));
    EXPECT_EQ(byte, 1);
    ASSERT_TRUE(ring.popFront(&byte));
    EXPECT_EQ(byte, 2);
    // The rest come out as 200 through 711 cut to a byte (256 reads as 0), which shows the order
    // survived both the wrap and the growth.
    for (int i = 200; i < 712; i++) {
        ASSERT_TRUE(ring.popFront(&byte));
        ASSERT_EQ(byte, static_cast<uint8_t>(i)) << i;
    }
    // An empty ring reports false instead of a byte.
    EXPECT_FALSE(ring.popFront(&byte));
}

TEST_F(StreamTest, BufferedBytesAreReadFirstInOrder)
{
    make();
    script.feed("z");
    // Given-back bytes are read in the order they were buffered, ahead of the source's 'z'.
    for (char c : std::string("xy"))
        ASSERT_EQ(qStreamBufferChar(stream, static_cast<uint8_t>(c)), qErrNone);
    EXPECT_EQ(read(3, qErrNone), "xyz");
    EXPECT_EQ(qStreamBufferChar(nullptr, 1), qErrParam);
}

struct RecordCase {
    const char* name;
    std::vector<std::string> chunks; // fed one after the other; NotReady between them
    // After the chunks the source switches to qErrEOF, and the read is tried once more if still
    // pending.
    bool endsInput;
    // Most bytes the record may hold; reaching it ends the record and leaves later bytes unread.
    uint32_t maximum;
    std::string delimiter;
    qErr want;
    std::string record;
    std::string rest; // what the stream yields afterwards
};

class ReadRecordTest : public StreamTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(ReadRecordTest, SplitsAtTheDelimiter)
{
    const RecordCase& c = GetParam();
    make();
    uint8_t record[64];
    // count starts at 999 so a stale value would show; it is checked only when a record is
    // expected.
    uint32_t count = 999;
    qErr result = qErrNotReady;
    const auto* delimiter = reinterpret_cast<const uint8_t*>(c.delimiter.data());
    // Each chunk is fed and then read at once, so a qErrNotReady between chunks tests that partial
    // bytes survive until the next call.
    for (const std::string& chunk : c.chunks) {
        script.feed(chunk);
        result =
            qStream_ReadRecord(stream, record, &count, c.maximum, delimiter, static_cast<uint32_t>(c.delimiter.size()));
        if (result != qErrNotReady)
            break;
    }
    if (c.endsInput) {
        script.whenEmpty = qErrEOF;
        if (result == qErrNotReady)
            result = qStream_ReadRecord(stream, record, &count, c.maximum, delimiter,
                                        static_cast<uint32_t>(c.delimiter.size()));
    }
    ASSERT_EQ(result, c.want);
    if (c.want == qErrNone) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(record), count), c.record);
    }
    // The remainder is drained by a read that ends on EOF; the zero-filled buffer lets c_str()
    // stop at the first unused byte, so rest is compared as text.
    script.whenEmpty = qErrEOF;
    std::string rest(64, '\0');
    uint8_t* to = reinterpret_cast<uint8_t*>(rest.data());
    qErr tail = qStream_Read(stream, to, 64);
    EXPECT_EQ(tail, qErrEOF);
    EXPECT_EQ(rest.c_str(), c.rest);
}

// In OverlappingDelimiter, "aab" starts at the second 'a' of "aaabz", so a matcher that restarted
// after the mismatch at the third byte would miss it; the record is "a". In
// HalfDelimiterBeyondMaximum, with maximum 3 the '\r' that could begin "\r\n" becomes record data
// and 'c' stays unread.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRecordTest,
    ::testing::Values(RecordCase{"Line", {"line\nrest"}, false, 64, "\n", qErrNone, "line", "rest"},
                      RecordCase{"MaximumReached", {"abcdef\n"}, false, 3, "\n", qErrNone, "abc", "def\n"},
                      RecordCase{"MaximumZeroReadsNothing", {"abc"}, false, 0, "\n", qErrNone, "", "abc"},
                      RecordCase{"EndOfInputEndsTheRecord", {"abc"}, true, 64, "\n", qErrNone, "abc", ""},
                      RecordCase{"EndOfInputBeforeAnyByte", {""}, true, 64, "\n", qErrEOF, "", ""},
                      RecordCase{"SlowSourceGivesBytesBack", {"ab", "c\nz"}, false, 64, "\n", qErrNone, "abc", "z"},
                      RecordCase{"TwoByteDelimiter", {"a\rb\r\nz"}, false, 64, "\r\n", qErrNone, "a\rb", "z"},
                      RecordCase{"OverlappingDelimiter", {"aaabz"}, false, 64, "aab", qErrNone, "a", "z"},
                      RecordCase{"DelimiterSplitBySlowSource", {"ab\r", "\nz"}, false, 64, "\r\n", qErrNone, "ab", "z"},
                      RecordCase{"HalfDelimiterAtEnd", {"ab\r"}, true, 64, "\r\n", qErrNone, "ab\r", ""},
                      RecordCase{"HalfDelimiterBeyondMaximum", {"ab\rc"}, false, 3, "\r\n", qErrNone, "ab\r", "c"}),
    cvtest::CaseName());

TEST_F(StreamTest, ReadRecordChecksItsArguments)
{
    make();
    uint8_t buffer[4];
    const uint8_t nl = '\n';
    // A null stream, a null record buffer, a null delimiter and an empty delimiter are each
    // refused; the count pointer is null in every call.
    EXPECT_EQ(qStream_ReadRecord(nullptr, buffer, nullptr, 4, &nl, 1), qErrParam);
    EXPECT_EQ(qStream_ReadRecord(stream, nullptr, nullptr, 4, &nl, 1), qErrParam);
    EXPECT_EQ(qStream_ReadRecord(stream, buffer, nullptr, 4, nullptr, 1), qErrParam);
    EXPECT_EQ(qStream_ReadRecord(stream, buffer, nullptr, 4, &nl, 0), qErrParam);
}

TEST_F(StreamTest, ReadCStringTerminatesAndGuardsSmallBuffers)
{
    make();
    script.feed(std::string("hi\0there\0", 9));
    char text[16] = "untouched";
    // A size of 0 leaves no room even for the terminator.
    EXPECT_EQ(qStream_ReadCString(stream, text, 0), qErrParam);
    // A 1-byte buffer gets only the terminator and consumes no input, since the next call still
    // reads "hi".
    EXPECT_EQ(qStream_ReadCString(stream, text, 1), qErrNone);
    EXPECT_STREQ(text, "") << "a 1-byte buffer holds the empty text";
    EXPECT_EQ(qStream_ReadCString(stream, text, sizeof text), qErrNone);
    EXPECT_STREQ(text, "hi");
    // Size 4 stops after three characters and adds the terminator, leaving "re" and its zero
    // unread.
    EXPECT_EQ(qStream_ReadCString(stream, text, 4), qErrNone);
    EXPECT_STREQ(text, "the");
    // With delimiter "e" the record ends at the 'e' of "re", giving "r".
    EXPECT_EQ(qStream_ReadCStringRecord(stream, text, sizeof text, "e"), qErrNone);
    EXPECT_STREQ(text, "r");
    // An empty or null delimiter is a parameter error.
    EXPECT_EQ(qStream_ReadCStringRecord(stream, text, sizeof text, ""), qErrParam);
    EXPECT_EQ(qStream_ReadCStringRecord(stream, text, sizeof text, nullptr), qErrParam);
}

TEST_F(StreamTest, WritesTextsAndRecords)
{
    make();
    EXPECT_EQ(qStream_WriteCString(stream, "hi"), qErrNone);
    EXPECT_EQ(qStream_WriteCStringRecord(stream, "ab", "\r\n"), qErrNone);
    const uint8_t data[] = {'x'};
    const uint8_t delimiter[] = {';'};
    EXPECT_EQ(qStream_WriteRecord(stream, data, 1, delimiter, 1), qErrNone);
    // WriteCString sends the terminating zero, WriteCStringRecord sends text, delimiter and then a
    // zero, and WriteRecord sends data then delimiter with no zero: 3 + 5 + 2 makes 10 bytes.
    EXPECT_EQ(script.written, std::string("hi\0ab\r\n\0x;", 10));
    // A zero-length delimiter, null data, null text and a null delimiter are all refused.
    EXPECT_EQ(qStream_WriteRecord(stream, data, 1, delimiter, 0), qErrParam);
    EXPECT_EQ(qStream_WriteRecord(stream, nullptr, 1, delimiter, 1), qErrParam);
    EXPECT_EQ(qStream_WriteCString(stream, nullptr), qErrParam);
    EXPECT_EQ(qStream_WriteCStringRecord(stream, "a", nullptr), qErrParam);
}

TEST_F(StreamTest, WriteRecordStopsAtTheFirstFailure)
{
    make(true, true, false);
    script.failPutAt = 0;
    const uint8_t data[] = {'x'};
    const uint8_t delimiter[] = {';'};
    // With put only and the first put failing, the write ends after one call and the delimiter is
    // never sent.
    EXPECT_EQ(qStream_WriteRecord(stream, data, 1, delimiter, 1), qErrIO);
    EXPECT_EQ(script.calls.size(), 1u);
}

TEST_F(StreamTest, FlushCopiesPushbackAndInputUntilTheEnd)
{
    make();
    Script sink;
    // A separate put-only stream with its own script serves as the flush destination; it has no
    // get.
    qStream* destination = qStream_Create(nullptr, sPut, nullptr, sDelete, &sink);
    ASSERT_EQ(qStreamBufferChar(stream, 'a'), qErrNone);
    script.feed("bc");
    script.then(qErrEOF);
    // Flush copies the given-back 'a' before the source's "bc" and treats end of input as success.
    EXPECT_EQ(qStream_Flush(stream, destination), qErrNone);
    EXPECT_EQ(sink.written, "abc");
    script.feed("d");
    script.then(qErrIO);
    // Any other read failure ends the flush with that error.
    EXPECT_EQ(qStream_Flush(stream, destination), qErrIO);
    EXPECT_EQ(qStream_Flush(destination, stream), qErrMode) << "the destination has no get";
    EXPECT_EQ(qStream_Flush(nullptr, stream), qErrParam);
    qStream_Destroy(&destination);
}

TEST_F(StreamTest, WaitReadableUsesPushbackThenTheKind)
{
    make();
    auto start = std::chrono::steady_clock::now();
    // With no wait function set, the call returns without blocking for the full 1000 ms.
    EXPECT_EQ(qStream_WaitReadable(stream, 1000), qErrNone) << "no wait function: a short nap";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    ASSERT_EQ(qStream_SetWaitFunction(stream, sWait), qErrNone);
    // The timeout reaches the kind unchanged, and the kind's result is returned.
    EXPECT_EQ(qStream_WaitReadable(stream, 25), qErrTimeout);
    EXPECT_EQ(script.waits, std::vector<uint32_t>{25});
    qStreamBufferChar(stream, 'x');
    // A buffered byte makes the stream readable at once, so the kind's wait is not called again.
    EXPECT_EQ(qStream_WaitReadable(stream, 25), qErrNone);
    EXPECT_EQ(script.waits.size(), 1u) << "bytes given back are ready at once";
    make(false);
    EXPECT_EQ(qStream_WaitReadable(stream, 1), qErrMode);
    EXPECT_EQ(qStream_WaitReadable(nullptr, 1), qErrParam);
}

TEST_F(StreamTest, DestroyCallsDeleteOnceAndClearsThePointer)
{
    make();
    script.deleteResult = qErrIO;
    // Destroy returns the kind's delete result, even a failure, and nulls the pointer anyway.
    EXPECT_EQ(qStream_Destroy(&stream), qErrIO);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(script.deletes, 1);
    // A second destroy sees the null pointer and returns qErrParam without calling delete again.
    EXPECT_EQ(qStream_Destroy(&stream), qErrParam);
    EXPECT_EQ(qStream_Destroy(nullptr), qErrParam);
}

} // namespace
