// The sharing server and its clients against the simulated module: the module sits on a
// pty behind a serial link that the server serves; clients are client links over ZeroMQ
// on loopback, inside a private network namespace.
#include <czmq.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Cindervex2/classes/Module.h"
#include "Cindervex2/classes/SystemClass.h"
#include "Cindervex2/common/LanvexConfig.h"
#include "Cindervex2/common/qDiscovery.h"
#include "Cindervex2/common/qLink.h"
#include "Cindervex2/common/qLinkRecord.h"
#include "Cindervex2/common/qServer.h"
#include "Cindervex2/common/qServerRecord.h"
#include "Cindervex2/common/qStream.h"
#include "Cindervex2/common/qUEI.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/NetLab.h"
#include "tests/unit/support/SimModule.h"
#include "tests/unit/support/SkipOrFail.h"

namespace {

using cvtest::operator<<;

using Bytes = std::vector<uint8_t>;

// kModule is the address every packet here goes to, and the first byte of each raw wire-form frame
// below.
constexpr uint8_t kModule = 0x04;
// The simulator gets this serial as the hex text "5EA7C0DE", so a serial read through the server
// must equal this value.
constexpr uint32_t kServedSerial = 0x5EA7C0DE;
constexpr uint8_t kEcho = 23;
constexpr uint8_t kSample = 12;
// The option of the sample entity that sUpload writes and whose reply the upload test compares.
constexpr uint8_t kSampleBytes = 5;
// Default wait in ms for a reply; checks that expect no reply pass shorter waits.
constexpr uint32_t kReplyMs = 5000;
// Also handed to the simulator as its name; the fallback test reads it back through the server and
// compares the whole string.
constexpr char kName[] = "a shared module whose name fills two packets";

// Set at most once by PrivateNetTest::SetUpTestSuite; when non-empty, every later test in the
// program skips or fails in SetUp.
std::string gSkipReason;

// Wraps data in a packet addressed to kModule; the caller owns the result and must destroy it.
qPacket* sPacket(const Bytes& data) { return qPacket_CreateWithData(kModule, uint8_t(data.size()), data.data()); }

// Frees the local packet whether or not the put worked; the result is true only on qErrNone.
bool sPut(uint32_t link, const Bytes& data)
{
    qPacket* p = sPacket(data);
    bool ok = qLink_PutPacket(link, p) == qErrNone;
    qPacket_Destroy(&p);
    return ok;
}

Bytes sData(const qPacket* p) { return Bytes(p->data, p->data + p->length); }

// Filter for qLink_AwaitFirst and qLink_DrainPackets that selects only packets the UEI code counts
// as stream packets; the reference argument is unused.
uint8_t sIsStream(const qPacket* p, void*) { return qUEI_isStreamPacket(p) ? 1 : 0; }

// The next packet whose data begins with `prefix`, waiting up to `ms`; empty when none came.
Bytes sAwaitPrefix(uint32_t link, Bytes prefix, uint32_t ms = kReplyMs)
{
    // True when the packet is at least as long as the prefix and starts with it, so an empty
    // prefix would match any packet.
    auto match = [](const qPacket* p, void* ref) -> uint8_t {
        const Bytes& want = *static_cast<Bytes*>(ref);
        return p->length >= want.size() && std::equal(want.begin(), want.end(), p->data);
    };
    // prefix is a by-value parameter, so the pointer handed to the filter stays valid for the
    // whole wait.
    qPacket* p = qLink_AwaitFirst(link, match, &prefix, ms);
    Bytes got = p ? sData(p) : Bytes{};
    qPacket_Destroy(&p);
    return got;
}

// This process's peak resident memory since the last sResetPeak, in kB.
long sPeakKb()
{
    // Finds the VmHWM line, the kernel's high-water mark of resident memory; stol parses what
    // follows the 6-character tag, skipping the blanks and stopping at " kB".
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    // Zero when no VmHWM line was found.
    return 0;
}

// Lowers the peak to what the process holds now.
bool sResetPeak()
{
    // On Linux, writing "5" to clear_refs resets the VmHWM peak to the current resident size.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    // The buffered write reaches the kernel only on close, so failure is checked after it.
    return !clear.fail();
}

// The packets of a byte-array upload of `size` bytes to the sample entity's byte option.
std::vector<Bytes> sUpload(size_t size, uint8_t fill)
{
    std::vector<Bytes> packets;
    uint8_t sequence = 0;
    // Each pass takes one chunk of at most UEI_BYTES_CHUNK bytes; the loop ends once all size
    // bytes are assigned, so size 0 gives no packets.
    for (size_t sent = 0; sent < size; sequence++) {
        size_t chunk = std::min<size_t>(UEI_BYTES_CHUNK, size - sent);
        sent += chunk;
        bool more = sent < size;
        // A set request on the sample entity's byte option, followed by the chunk and a one-byte
        // trailer.
        Bytes data = {kSample, UEI_OPTION_SET | kSampleBytes, UEI_SPEC_REQUEST};
        data.insert(data.end(), chunk, fill);
        // High bit set while more chunks follow, low seven bits a wrapping sequence: 2.5 chunks
        // give trailers 0x80, 0x81, 0x02, and 150 chunks give sequences 0..127 then 0..21.
        data.push_back(uint8_t((more ? 0x80 : 0) | (sequence & 0x7F)));
        packets.push_back(data);
    }
    return packets;
}

// Everything here talks TCP on loopback: the whole program moves into a private network
// namespace before its first socket.
class PrivateNetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // SetUpTestSuite runs once for each derived suite, but this static lets only the first
        // call enter the namespace; later suites reuse the same gSkipReason.
        static bool entered = false;
        // A failure that gives no reason still needs a non-empty reason so that SetUp skips.
        if (!entered && !EnterPrivateNetwork(&gSkipReason) && gSkipReason.empty())
            gSkipReason = "no private network";
        entered = true;
    }
    void SetUp() override
    {
        if (!gSkipReason.empty())
            SKIP_OR_FAIL(gSkipReason);
    }
};

class ShareTest : public PrivateNetTest {
protected:
    // Starts the simulated module on a pty, opens a serial link to it and serves that link; the
    // port is only read after qServer_Start.
    void SetUp() override
    {
        PrivateNetTest::SetUp();
        // A skip in the base SetUp only ends that call, so this one must stop before building
        // anything.
        if (IsSkipped())
            return;
        // The simulator gets kServedSerial as hex text and a name; the path of its pty is read
        // back with word("path").
        sim = std::make_unique<SimModule>(
            std::vector<std::string>{"--pty", "--heartbeat-ms", "0", "--serial", "5EA7C0DE", "--name", kName});
        ASSERT_TRUE(sim->ready());
        served = qLink_CreateSerial(kServedSerial, sim->word("path").c_str(), 115200);
        ASSERT_NE(served, 0u);
        server = qServer_Create(served, 0, 1);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(qServer_Start(server), qErrNone);
        ASSERT_EQ(qServer_GetPort(server, &port), qErrNone);
    }

    // Destroys in reverse order of creation: client links first, then the server, then the link it
    // serves.
    void TearDown() override
    {
        for (uint32_t& c : clients)
            qLink_Destroy(&c);
        qServer_Destroy(&server);
        qLink_Destroy(&served);
    }

    uint32_t client()
    {
        // Each client connects to the server's port on loopback; ids are kept so TearDown destroys
        // them.
        uint32_t id = qLink_CreateClient(LANVEX_LOOPBACK_ADDRESS, port, 0);
        clients.push_back(id);
        return id;
    }

    // Each of `links` sends `count` echo requests tagged with its index without waiting,
    // from its own thread, and must get exactly its own echoes back, in order.
    void expectOwnEchoesInOrder(const std::vector<uint32_t>& links, int count)
    {
        std::vector<std::thread> threads;
        // Each thread writes only its own slot, and the EXPECTs run on the test's thread after
        // every join.
        std::vector<std::string> failures(links.size());
        for (size_t i = 0; i < links.size(); i++) {
            threads.emplace_back([&, i] {
                // All requests go out before any reply is read; with count 40, client 1 must then
                // get {kEcho,1,0,0xA5} through {kEcho,1,39,0xA5} in that order.
                for (int n = 0; n < count; n++)
                    sPut(links[i], {kEcho, uint8_t(i), uint8_t(n), 0xA5});
                // Reading stops at the first wrong or missing echo, so one failure does not add a
                // timeout for every later echo.
                for (int n = 0; n < count && failures[i].empty(); n++) {
                    Bytes got = sAwaitPrefix(links[i], {kEcho});
                    if (got != Bytes{kEcho, uint8_t(i), uint8_t(n), 0xA5})
                        failures[i] =
                            "client " + std::to_string(i) + " echo " + std::to_string(n) + " wrong or missing";
                }
            });
        }
        for (auto& t : threads)
            t.join();
        for (const auto& f : failures)
            EXPECT_EQ(f, "");
    }

    std::unique_ptr<SimModule> sim;
    uint32_t served = 0;
    qServer* server = nullptr;
    uint16_t port = 0;
    std::vector<uint32_t> clients;
};

TEST_F(ShareTest, TwoClientsEachGetTheirOwnRepliesInOrder) { expectOwnEchoesInOrder({client(), client()}, 40); }

TEST_F(ShareTest, UploadsOfTwoClientsAreNeverInterleaved)
{
    // Both write the same option: the module sees an interleaving as a broken sequence. 150
    // packets each, so the sequence numbers wrap after 127.
    const uint32_t a = client(), b = client(), chatter = client();
    // A third client keeps echo traffic going during both uploads; its 1000 ms wait lets it notice
    // the cleared flag soon after the uploads end.
    std::atomic<bool> uploading{true};
    std::thread noise([&] {
        for (uint8_t n = 0; uploading; n++) {
            sPut(chatter, {kEcho, 9, n, 0});
            sAwaitPrefix(chatter, {kEcho}, 1000);
        }
    });
    // Both uploads of 150 packets run at once from two threads and differ only in fill byte.
    std::thread second([&] {
        for (const Bytes& p : sUpload(150 * UEI_BYTES_CHUNK, 0xBB))
            sPut(b, p);
    });
    for (const Bytes& p : sUpload(150 * UEI_BYTES_CHUNK, 0xAA))
        sPut(a, p);
    second.join();
    // The reply each uploader must get for a complete upload; its second byte is compared exactly
    // as written here.
    const Bytes ok = {kSample, 0xC0 | kSampleBytes, 0};
    EXPECT_EQ(sAwaitPrefix(a, {kSample}), ok);
    EXPECT_EQ(sAwaitPrefix(b, {kSample}), ok);
    // Cleared only after both replies, so the chatter overlaps both entire uploads.
    uploading = false;
    noise.join();
}

TEST_F(ShareTest, StreamBatchesReachEveryStreamingClientOnce)
{
    const uint32_t a = client(), b = client(), quiet = client();
    const Bytes enable = {93, 0x81, 0, 0, 0, 0, 0};
    // `a` enables twice: it must still get each batch once.
    for (uint32_t link : {a, a, b}) {
        ASSERT_TRUE(sPut(link, enable));
        qPacket* reply = qLink_AwaitPacket(link, kReplyMs);
        ASSERT_NE(reply, nullptr) << "the enable request is answered";
        qPacket_Destroy(&reply);
    }
    // Five stream packets, a heartbeat that flushes them, then an end marker.
    for (uint8_t n = 1; n <= 5; n++)
        sim->command("insert 0405" + std::string("0C01") + "4" + std::to_string(n) + "AABB");
    sim->command("insert 04020007");
    sim->command("insert 04050C0140EEEE");
    sim->command("insert 04020009");
    for (uint32_t link : {a, b}) {
        // The nth inserted stream packet has n in the low nibble of its third data byte, which
        // seen counts; the end marker's fourth data byte is 0xEE.
        std::vector<int> seen(6, 0);
        // Reads stream packets until the end marker; if the marker never comes, the ASSERT fails
        // after kReplyMs.
        for (bool end = false; !end;) {
            qPacket* p = qLink_AwaitFirst(link, sIsStream, nullptr, kReplyMs);
            ASSERT_NE(p, nullptr) << "the end marker came";
            end = p->data[3] == 0xEE;
            if (!end)
                seen[p->data[2] & 0x0F]++;
            qPacket_Destroy(&p);
        }
        // Index 0 stays unused, and each batch 1..5 is seen exactly once even though a enabled
        // twice.
        EXPECT_EQ(seen, (std::vector<int>{0, 1, 1, 1, 1, 1}));
    }
    // Batches went out before the markers, which `quiet` would then also have seen.
    EXPECT_EQ(qLink_DrainPackets(quiet, sIsStream, nullptr), 0u);
}

TEST_F(ShareTest, DroppedRequestTimesOutAtItsClientAndTheOthersStayInStep)
{
    const uint32_t a = client(), b = client();
    expectOwnEchoesInOrder({a}, 1); // the module has taken everything sent before
    // The simulator is told to drop the next request it receives.
    ASSERT_EQ(sim->command("drop 1"), "ok");
    ASSERT_TRUE(sPut(a, {kEcho, 1, 1, 0}));
    // 3000 ms is shorter than kReplyMs but long enough to show that no answer came.
    EXPECT_EQ(sAwaitPrefix(a, {kEcho}, 3000), Bytes{}) << "the dropped request is answered by nothing";
    // Both clients, including the one whose request was dropped, must then get exactly their own
    // echoes, so the lost reply shifts no later reply.
    expectOwnEchoesInOrder({a, b}, 10);
}

// Odd packets that a client may send: none gets a reply, and none shifts the replies of the
// other clients.
struct OddCase {
    // The case's label, handed with the case to cvtest::CaseName at instantiation.
    const char* name;
    Bytes frame; /* sent as one raw frame, wire form or not */
};

class ShareOddFrameTest : public ShareTest, public ::testing::WithParamInterface<OddCase> {};

TEST_P(ShareOddFrameTest, GetsNoReplyAndShiftsNone)
{
    const uint32_t other = client();
    // A raw DEALER socket sends frames exactly as given, without a client link's framing, so
    // malformed frames reach the server.
    zsock_t* raw = zsock_new_dealer(("tcp://127.0.0.1:" + std::to_string(port)).c_str());
    ASSERT_NE(raw, nullptr);
    // A 2500 ms receive timeout makes zframe_recv return null instead of blocking when no reply
    // comes.
    zsock_set_rcvtimeo(raw, 2500);
    zframe_t* frame = zframe_new(GetParam().frame.data(), GetParam().frame.size());
    ASSERT_EQ(zframe_send(&frame, raw, 0), 0);
    const Bytes echo = {kEcho, 2, 3, 4};
    // A well-formed echo in wire form: address, length byte 4, then the four data bytes.
    zframe_t* rawEcho = zframe_new(Bytes{kModule, 4, kEcho, 7, 7, 7}.data(), 6);
    ASSERT_EQ(zframe_send(&rawEcho, raw, 0), 0);
    ASSERT_TRUE(sPut(other, echo));
    // The other client's echo, sent after the odd frame, must still be its own.
    EXPECT_EQ(sAwaitPrefix(other, {kEcho}), echo);
    zframe_t* first = zframe_recv(raw);
    ASSERT_NE(first, nullptr) << "the raw client's echo came";
    // The raw socket's first reply must be this echo, so the odd frame drew no reply of its own.
    EXPECT_EQ(Bytes(zframe_data(first), zframe_data(first) + zframe_size(first)), (Bytes{kModule, 4, kEcho, 7, 7, 7}))
        << "the raw client's first reply is its echo";
    zframe_destroy(&first);
    zsock_destroy(&raw);
    // The other client must stay in step after the raw socket is gone.
    expectOwnEchoesInOrder({other}, 3);
}

const OddCase kOddCases[] = {
    {"RouteSwitchIsBlocked", {0xAF, 1, 0}},
    {"RouteWithMoreDataIsForwardedUnanswered", {0xAF, 2, 0, 0}},
    {"ContinuedPacketWithoutUploadIsForwardedUnanswered",
     [] {
         // Length byte 28 counts 3 header bytes, 24 fill bytes and the trailer; trailer 0x85 marks
         // more to come at sequence 5 with no upload begun.
         Bytes b = {kModule, 28, kSample, UEI_OPTION_SET | kSampleBytes, UEI_SPEC_REQUEST};
         b.insert(b.end(), 24, 0x11);
         b.push_back(0x85);
         return b;
     }()},
    {"FrameOf31BytesIsDropped", Bytes(31, 0x04)},
    {"LengthBytePromisingMoreIsDropped", {kModule, 5, kEcho, 1}},
    {"LengthByteOfOneDataByteTooFew", {kModule, 1, kEcho, 1}},
    {"EmptyFrameIsDropped", {}},
};

INSTANTIATE_TEST_SUITE_P(Frames, ShareOddFrameTest, ::testing::ValuesIn(kOddCases), cvtest::CaseName());

// A frame far beyond any packet is refused as it comes in, not taken in whole and then
// dropped: a client cannot make the server (here in this process) hold memory at will.
TEST_F(ShareTest, HugeFrameIsRefusedBeforeTheServerHoldsIt)
{
    // 64 MiB, that is 65536 kB, four times the 16 MiB of growth the check allows.
    constexpr size_t kHuge = size_t(64) << 20;
    const uint32_t other = client();
    expectOwnEchoesInOrder({other}, 1);
    zsock_t* raw = zsock_new(ZMQ_DEALER);
    ASSERT_NE(raw, nullptr);
    // Linger 0 lets zsock_destroy drop whatever part of the huge frame is still unsent.
    zsock_set_linger(raw, 0);
    zactor_t* monitor = zactor_new(zmonitor, raw);
    ASSERT_NE(monitor, nullptr);
    // The monitor reports only disconnects; zsock_wait blocks until it has started, so a
    // disconnect right after connect is not missed.
    zstr_sendx(monitor, "LISTEN", "DISCONNECTED", nullptr);
    zstr_sendx(monitor, "START", nullptr);
    zsock_wait(monitor);
    ASSERT_EQ(zsock_connect(raw, "tcp://127.0.0.1:%u", unsigned(port)), 0);
    // The sender's copy is resident before the peak is lowered, so what the peak gains is the server's.
    zframe_t* huge = zframe_new(nullptr, kHuge);
    ASSERT_NE(huge, nullptr);
    // Writing every byte makes the sender's copy resident now, before the peak is reset.
    memset(zframe_data(huge), kModule, kHuge);
    ASSERT_TRUE(sResetPeak());
    const long before = sPeakKb();
    ASSERT_EQ(zframe_send(&huge, raw, 0), 0);
    // The echo behind it is answered once the server has read the huge frame; a server that
    // refuses the frame drops the connection instead.
    zframe_t* echo = zframe_new(Bytes{kModule, 4, kEcho, 7, 7, 7}.data(), 6);
    ASSERT_EQ(zframe_send(&echo, raw, 0), 0);
    // Wakes on whichever comes first within 20 s: the echo's reply on raw or a disconnect event on
    // the monitor.
    zpoller_t* poller = zpoller_new(raw, monitor, nullptr);
    EXPECT_NE(zpoller_wait(poller, 20000), nullptr) << "the huge frame was neither read nor refused";
    // Growth under 16 MiB shows the server never buffered the 64 MiB frame.
    EXPECT_LT(sPeakKb() - before, 16 * 1024) << "kB the server gained from the huge frame";
    zpoller_destroy(&poller);
    zactor_destroy(&monitor);
    zsock_destroy(&raw);
    // A normal client must still be served after the refused connection.
    expectOwnEchoesInOrder({other}, 3);
}

TEST_F(ShareTest, RouteSwitchNeverReachesTheModule)
{
    const uint32_t a = client();
    // Empties the simulator's record of received bytes, so the search below sees only this test's
    // traffic.
    ASSERT_EQ(sim->command("clear"), "ok");
    // A route packet with one zero data byte, sent through an ordinary client link.
    qPacket* route = qPacket_CreateWithData(cmdFORCEROUTE, 1, Bytes{0}.data());
    ASSERT_EQ(qLink_PutPacket(a, route), qErrNone);
    qPacket_Destroy(&route);
    ASSERT_TRUE(sPut(a, {kEcho, 1, 2, 3}));
    // The echo sent after the route packet came back, so the module has already received anything
    // passed on before it.
    ASSERT_EQ(sAwaitPrefix(a, {kEcho}), (Bytes{kEcho, 1, 2, 3}));
    // "af0100" is the hex form of the bytes the RouteSwitchIsBlocked case sends, which must not
    // appear in what the module received.
    EXPECT_EQ(sim->value(sim->command("received")).find("af0100"), std::string::npos);
}

TEST_F(ShareTest, ServerFilterIsTheServedLinksUserFilter)
{
    // The registry entry shows the server installed as the served link's user filter, with the
    // server itself as the reference.
    qLinkRef link = qLinkRegistry_GetLink(served);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->userFilter, &qServer_StreamFilter);
    EXPECT_EQ(link->userFilterReference, server);
    // So a stream packet never reaches the served link's own queue.
    sim->command("insert 04050C0140AABB");
    sim->command("insert 04020007");
    const uint32_t a = client();
    // The echo round trip gives the served link time to read the inserted packets, which come
    // before it.
    ASSERT_TRUE(sPut(a, {kEcho, 1, 2, 3}));
    ASSERT_EQ(sAwaitPrefix(a, {kEcho}), (Bytes{kEcho, 1, 2, 3}));
    // None of those stream packets may be left on the served link's own queue.
    EXPECT_EQ(qLink_DrainPackets(served, sIsStream, nullptr), 0u);
}

TEST_F(ShareTest, ClientLinksRefusePooledMode)
{
    const uint32_t a = client();
    // Client links reject pooled mode with qErrMode, and the flag stays clear.
    EXPECT_EQ(qLink_EnablePooledPackets(a, 1), qErrMode);
    EXPECT_EQ(qLinkRegistry_GetLink(a)->pooled, 0);
    // The serial link accepts it, and switching it back restores the state TearDown expects.
    EXPECT_EQ(qLink_EnablePooledPackets(served, 1), qErrNone) << "other kinds keep it";
    EXPECT_EQ(qLink_EnablePooledPackets(served, 0), qErrNone);
}

TEST_F(ShareTest, ResetClientLinkTalksAgain)
{
    const uint32_t a = client();
    // A reset client link must still send and receive.
    EXPECT_EQ(qLink_Reset(a), qErrNone);
    ASSERT_TRUE(sPut(a, {kEcho, 5, 5, 5}));
    EXPECT_EQ(sAwaitPrefix(a, {kEcho}), (Bytes{kEcho, 5, 5, 5}));
}

TEST_F(ShareTest, StoppedServerEndsItsClientLinksWithAnError)
{
    const uint32_t a = client();
    ASSERT_TRUE(sPut(a, {kEcho, 1, 1, 1}));
    ASSERT_EQ(sAwaitPrefix(a, {kEcho}), (Bytes{kEcho, 1, 1, 1}));
    qServer_Destroy(&server);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 20 ms, for up to 5 s, until the client link reports an I/O error.
    while (qLink_GetStatus(a) != kLinkStatusIOError && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(qLink_GetStatus(a), uint32_t(kLinkStatusIOError));
    // The put itself still succeeds on the failed link.
    ASSERT_TRUE(sPut(a, {kEcho, 1, 1, 2}));
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(sAwaitPrefix(a, {kEcho}), Bytes{});
    // The empty result must come well before kReplyMs, with no wait for a reply.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500)) << "no wait for a reply";
}

TEST_F(ShareTest, ModuleFoundByFallbackReadsNameAndSerialThroughTheServer)
{
    // A non-zero model; the discovery case with model 0 shows that such a server stays silent.
    ASSERT_EQ(qServer_SetModel(server, 19), qErrNone);
    Quorvel::Cindervex::Module module(kModule, uint8_t(0));
    // Asked for a USB module with the served serial, the Module ends up on a Lanvex link to the
    // server, as the spec type below shows.
    ASSERT_EQ(module.discoverAndConnect(USB, kServedSerial), qErrNone);
    linkSpec spec{};
    ASSERT_EQ(module.getLinkSpecifier(&spec), qErrNone);
    EXPECT_EQ(spec.type, uint32_t(LANVEX));
    Quorvel::Cindervex::SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), qErrNone);
    EXPECT_EQ(serial, kServedSerial);
    // The 64-byte buffer holds kName, which the simulator sends over two packets.
    uint8_t name[64] = {};
    size_t length = 0;
    EXPECT_EQ(system.getName(name, sizeof name, &length), qErrNone);
    EXPECT_EQ(std::string(name, name + length), kName);
}

struct DiscoveryCase {
    const char* name;
    uint8_t model;
    uint8_t found;
};

class ShareDiscoveryTest : public ShareTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(ShareDiscoveryTest, LocalMulticastSearchFindsTheServer)
{
    ASSERT_EQ(qServer_SetModel(server, GetParam().model), qErrNone);
    std::vector<linkSpec> found;
    // Copies each spec found into found and reports success for it.
    auto collect = [](const linkSpec* spec, bool* success, void* ref) {
        static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
        *success = true;
        return true;
    };
    // The count returned must match the case: 1 for a known model, 0 for model 0.
    EXPECT_EQ(qDiscovery_Enumerate_LanvexModules(collect, &found, LANVEX_LOOPBACK_ADDRESS), GetParam().found);
    if (GetParam().found) {
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].type, uint32_t(LANVEX));
        EXPECT_EQ(found[0].serialNumber, kServedSerial);
        EXPECT_EQ(found[0].model, GetParam().model);
        // Found at the loopback address that was searched and on this server's own port.
        EXPECT_EQ(found[0].ipAddress, LANVEX_LOOPBACK_ADDRESS);
        EXPECT_EQ(found[0].port, port);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ShareDiscoveryTest,
                         ::testing::Values(DiscoveryCase{"KnownModelAnswers", 0x42, 1},
                                           DiscoveryCase{"ModelZeroStaysSilent", 0, 0}),
                         cvtest::CaseName());

// A server on a network interface answers the beacon search, for 2 s after each request.
TEST_P(ShareDiscoveryTest, BeaconSearchFindsTheServerOnItsInterface)
{
    // NetLab adds peer 1; the server is bound to the host's address on that link, in network byte
    // order.
    NetLab lab;
    ASSERT_TRUE(lab.addPeer(1));
    const uint32_t interface = NetLab::networkOrder(NetLab::hostAddress(1));
    qServer_Destroy(&server); // the served link carries one server's filter at a time
    qServer* onNetwork = qServer_Create(served, interface, 0);
    ASSERT_NE(onNetwork, nullptr);
    ASSERT_EQ(qServer_Start(onNetwork), qErrNone);
    uint16_t networkPort = 0;
    ASSERT_EQ(qServer_GetPort(onNetwork, &networkPort), qErrNone);
    ASSERT_EQ(qServer_SetModel(onNetwork, GetParam().model), qErrNone);
    std::vector<linkSpec> found;
    auto collect = [](const linkSpec* spec, bool* success, void* ref) {
        static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
        *success = true;
        return true;
    };
    EXPECT_EQ(qDiscovery_Enumerate_LanvexModules(collect, &found, interface), GetParam().found);
    if (GetParam().found) {
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].serialNumber, kServedSerial);
        EXPECT_EQ(found[0].ipAddress, interface);
        EXPECT_EQ(found[0].port, networkPort);
        // The answer stops about 2 s after the request.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls for up to 5 s; publishing must clear about 2 s after the search.
        while (onNetwork->publishing && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(onNetwork->publishing);
    }
    qServer_Destroy(&onNetwork);
}

using ShareClientStreamTest = PrivateNetTest;

TEST_F(ShareClientStreamTest, NullOutIsParam)
{
    // A null out-pointer gives qErrParam.
    EXPECT_EQ(qStream_CreateClient(LANVEX_LOOPBACK_ADDRESS, 1, nullptr), qErrParam);
}

TEST_F(ShareClientStreamTest, WithoutServerReadsAreNotReady)
{
    qStream* stream = nullptr;
    // Creating a client stream to port 9, where nothing listens, still succeeds.
    ASSERT_EQ(qStream_CreateClient(LANVEX_LOOPBACK_ADDRESS, 9, &stream), qErrNone);
    const uint8_t packet[] = {kModule, 0};
    EXPECT_EQ(qStream_Write(stream, packet, sizeof packet), qErrNone);
    uint8_t byte = 0;
    // With no server, a write is accepted but a read returns qErrNotReady.
    EXPECT_EQ(qStream_Read(stream, &byte, 1), qErrNotReady);
    EXPECT_EQ(qStream_Destroy(&stream), qErrNone);
}

} // namespace
