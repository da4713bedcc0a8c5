// Discovery against simulated modules and sharing servers in private network namespaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "Cindervex2/classes/Module.h"
#include "Cindervex2/classes/SystemClass.h"
#include "Cindervex2/classes/zBeaconInterface.h"
#include "Cindervex2/common/LanvexConfig.h"
#include "Cindervex2/common/qDiscovery.h"
#include "Cindervex2/common/qMulticast.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/NetLab.h"
#include "tests/unit/support/SkipOrFail.h"

namespace {

using cvtest::operator<<;

using Clock = std::chrono::steady_clock;

// Collector passed to the discovery callbacks through their void pointer. It holds the records
// seen so far, in arrival order, and an optional cap.
struct Found {
    std::vector<linkSpec> specs;
    int stopAfter = 0; // 0: never stop
};

// Discovery callback: copies the record, marks it accepted, and returns whether the search should
// go on. With stopAfter 1, the first record makes the size 1; since 1 < 1 is false, the search is
// told to stop.
bool sCollect(const linkSpec* spec, bool* success, void* ref)
{
    auto* found = static_cast<Found*>(ref);
    found->specs.push_back(*spec);
    *success = true;
    return found->stopAfter == 0 || int(found->specs.size()) < found->stopAfter;
}

// Elapsed time on the steady clock, in fractional seconds, used for the timing bounds.
double sSecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns a pointer into found.specs, which stays valid only while that vector is not grown.
// Returns null when no record has the serial.
const linkSpec* sBySerial(const Found& found, uint32_t serial)
{
    for (const linkSpec& s : found.specs)
        if (s.serialNumber == serial)
            return &s;
    return nullptr;
}

// True when every byte from offset 32 to the end of the record is zero. Used where a malformed
// reply must leave that tail cleared.
bool sAllZeroFrom32(const linkSpec& spec)
{
    auto* bytes = reinterpret_cast<const uint8_t*>(&spec);
    for (int i = 32; i < LINKSPEC_SIZE; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// Set once for the whole suite. If it is non-empty, every test skips or fails with it instead of
// running without a private network.
std::string gSkipReason;

class DiscoveryNetnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // EnterPrivateNetwork may explain its own failure; only a silent failure gets the generic
        // reason.
        if (!EnterPrivateNetwork(&gSkipReason) && gSkipReason.empty())
            gSkipReason = "no private network";
    }
    void SetUp() override
    {
        if (!gSkipReason.empty())
            SKIP_OR_FAIL(gSkipReason);
    }
    // A peer namespace running the TCP/IP discovery responder with `extra` options.
    void startTcpipModule(int peer, const std::string& serial, std::vector<std::string> extra)
    {
        ASSERT_TRUE(lab.addPeer(peer));
        std::vector<std::string> args = {"--listen", NetLab::peerAddress(peer), "--serial", serial};
        args.insert(args.end(), extra.begin(), extra.end());
        // An empty result from start means the simulator could not be launched.
        ASSERT_NE(lab.start(peer, "sim/tcpip_discovery.py", args), "");
    }
    // Owns the peer namespaces and simulator processes of one test.
    NetLab lab;
};

TEST_F(DiscoveryNetnsTest, TcpipSearchFindsEveryModuleAndReadsShortReplies)
{
    // A full reply (the module also serves its TCP port), and replies cut after 12 and 3 bytes.
    startTcpipModule(1, "0F49589A", {"--module", "4", "--port", "8238", "--model", "17"});
    // The same peer also runs a module on port 8238, the port the first responder announces, so
    // the record can be followed below.
    ASSERT_NE(lab.start(1, "sim/module.py", {"--tcp", NetLab::peerAddress(1) + ":8238"}), "");
    startTcpipModule(2, "11223344", {"--module", "6", "--port", "700", "--length", "12"});
    startTcpipModule(3, "55667788", {"--module", "8", "--port", "0x1234", "--length", "3"});

    Found found;
    auto start = Clock::now();
    // All three replies count. The search lasts about two seconds after them, hence the 1.9 to 3.5
    // s window.
    EXPECT_EQ(qDiscovery_EnumerateModules(TCPIP, sCollect, &found, 0), 3);
    EXPECT_GE(sSecondsSince(start), 1.9);
    EXPECT_LT(sSecondsSince(start), 3.5);

    ASSERT_EQ(found.specs.size(), 3u);
    const linkSpec* full = sBySerial(found, 0x0F49589A);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->type, TCPIP);
    EXPECT_EQ(full->module, 4u);
    // In a direct TCP/IP record, the router fields repeat the module's own number and serial.
    EXPECT_EQ(full->router, 4u);
    EXPECT_EQ(full->routerSerialNumber, 0x0F49589Au);
    EXPECT_EQ(full->port, 8238u);
    EXPECT_EQ(full->model, 17u);
    EXPECT_EQ(full->ipAddress, NetLab::networkOrder(NetLab::peerAddress(1)));

    const linkSpec* twelve = sBySerial(found, 0x11223344);
    ASSERT_NE(twelve, nullptr);
    EXPECT_EQ(twelve->model, 255u) << "byte 12 missing";
    EXPECT_EQ(twelve->port, 700u);

    // With only three bytes the serial is zero, so the record is looked up under serial 0. The
    // announced port 0x1234 comes back as 0x34.
    const linkSpec* three = sBySerial(found, 0x00000000);
    ASSERT_NE(three, nullptr) << "bytes 4-7 missing count as zero";
    EXPECT_EQ(three->module, 8u);
    EXPECT_EQ(three->port, 0x34u) << "byte 3 missing counts as zero";
    EXPECT_EQ(three->model, 255u);

    // The record leads to the module: it answers the address query on the announced port.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = full->ipAddress;
    to.sin_port = htons(uint16_t(full->port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // A two-second receive timeout turns a silent module into a failed read instead of a hung
    // test.
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const uint8_t query[2] = {0xAD, 0x00};
    ASSERT_EQ(write(fd, query, 2), 2);
    uint8_t answer[2] = {};
    EXPECT_EQ(read(fd, answer, 2), 2);
    EXPECT_EQ(answer[0], 4);
    EXPECT_EQ(answer[1], 0);
    close(fd);
}

// Bounds for one timing case. The responder sends count replies gapMs apart, and both the number
// reported and the duration must fall inside the ranges.
struct TimingCase {
    const char* name;
    int count;
    int gapMs;
    size_t minReplies, maxReplies;
    double minSeconds, maxSeconds;
};

class TcpipTimingTest : public DiscoveryNetnsTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(TcpipTimingTest, SearchEndsTwoSecondsAfterTheLastReplyWithinItsLimit)
{
    const TimingCase& c = GetParam();
    startTcpipModule(1, "0A0B0C0D", {"--count", std::to_string(c.count), "--gap-ms", std::to_string(c.gapMs)});
    Found found;
    auto start = Clock::now();
    qDiscovery_EnumerateModules(TCPIP, sCollect, &found, 0);
    double took = sSecondsSince(start);
    EXPECT_GE(found.specs.size(), c.minReplies);
    EXPECT_LE(found.specs.size(), c.maxReplies);
    EXPECT_GE(took, c.minSeconds);
    EXPECT_LE(took, c.maxSeconds);
}

// With 50 ms gaps, about 20 replies arrive each second, so roughly 200 arrive before the 10 s
// cut-off, inside 100 to 255. With 5 ms gaps the 255th reply comes after about 1.3 s, so the count
// cap ends the search first.
INSTANTIATE_TEST_SUITE_P(Replies, TcpipTimingTest,
                         ::testing::Values(
                             // Every reply reported, duplicates included; the last at ~3 s, the end at ~5 s.
                             TimingCase{"RepliesSpreadOverThreeSeconds", 3, 1500, 3, 3, 4.7, 6.0},
                             // A sender that never stops is cut off after about 10 s.
                             TimingCase{"EndlessRepliesAreCutOff", 100000, 50, 100, 255, 9.8, 11.0},
                             // ... or after 255 replies, whichever comes first.
                             TimingCase{"FastFloodIsCappedInCount", 100000, 5, 255, 255, 0.5, 4.0}),
                         cvtest::CaseName());

TEST_F(DiscoveryNetnsTest, TcpipSearchStopsWhenTheCallbackSaysSo)
{
    // Five replies are offered but the callback stops after one. The search returns 1 and ends
    // well within the two-second wait that otherwise follows a reply.
    startTcpipModule(1, "0A0B0C0D", {"--count", "5"});
    Found found;
    found.stopAfter = 1;
    auto start = Clock::now();
    EXPECT_EQ(qDiscovery_EnumerateModules(TCPIP, sCollect, &found, 0), 1);
    EXPECT_LT(sSecondsSince(start), 1.5);
}

TEST_F(DiscoveryNetnsTest, FindModuleTakesTheMatchingSerialOrNothing)
{
    startTcpipModule(1, "0A0B0C0D", {"--module", "2"});
    startTcpipModule(2, "01020304", {"--module", "6"});

    // FindModule returns a record the caller owns and must release with qLinkSpec_Destroy. It
    // returns null for a serial that no module reports.
    linkSpec* spec = qDiscovery_FindModule(TCPIP, 0x01020304, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->module, 6u);
    EXPECT_EQ(spec->ipAddress, NetLab::networkOrder(NetLab::peerAddress(2)));
    EXPECT_EQ(qLinkSpec_Destroy(&spec), qErrNone);

    EXPECT_EQ(qDiscovery_FindModule(TCPIP, 0x99999999, 0), nullptr);
}

TEST_F(DiscoveryNetnsTest, InterfacesListTheVethAddresses)
{
    ASSERT_TRUE(lab.addPeer(1));
    ASSERT_TRUE(lab.addPeer(2));
    uint32_t list[8] = {};
    // The host-side addresses of both veth links must appear among the interfaces. Only as many
    // entries as the returned count are read.
    int n = qDiscovery_GetIPv4Interfaces(list, 8);
    std::vector<uint32_t> got(list, list + n);
    EXPECT_NE(std::find(got.begin(), got.end(), NetLab::networkOrder(NetLab::hostAddress(1))), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), NetLab::networkOrder(NetLab::hostAddress(2))), got.end());
    // A capacity of 1 yields exactly one address, and a null list yields 0.
    EXPECT_EQ(qDiscovery_GetIPv4Interfaces(list, 1), 1);
    EXPECT_EQ(qDiscovery_GetIPv4Interfaces(nullptr, 8), 0);
}

TEST_F(DiscoveryNetnsTest, LocalSearchReportsEachSharedModuleOnceAndOnlyTrustedRecords)
{
    // Every responder here runs in namespace 0 in local mode; the extra arguments follow the mode.
    auto responder = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--mode", "local"});
        return lab.start(0, "sim/lanvex_responder.py", args);
    };
    // Of the five servers started, only two records should come through: the first server with the
    // duplicated serial, and the garbage server, whose two repeats count once.
    ASSERT_NE(responder({"--serial", "40F5849A", "--port", "5001"}), "");
    ASSERT_NE(responder({"--serial", "40F5849A", "--port", "5002"}), "") << "same serial again";
    ASSERT_NE(responder({"--serial", "0000000B", "--address", "10.1.2.3"}), "") << "not local";
    ASSERT_NE(responder({"--serial", "0000000C", "--type", "2"}), "") << "not a LANVEX record";
    ASSERT_NE(responder({"--serial", "0000000D", "--garbage", "--repeat", "2"}), "");

    Found found;
    EXPECT_EQ(qDiscovery_EnumerateModules(LANVEX, sCollect, &found, 0), 2);
    ASSERT_EQ(found.specs.size(), 2u);
    const linkSpec* first = sBySerial(found, 0x40F5849A);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type, LANVEX);
    EXPECT_EQ(first->port, 5001u) << "the server on the lowest request port answers first";
    EXPECT_EQ(first->model, 19u);
    EXPECT_EQ(first->ipAddress, LANVEX_LOOPBACK_ADDRESS);
    const linkSpec* garbage = sBySerial(found, 0x0000000D);
    ASSERT_NE(garbage, nullptr);
    // The garbage server's record is still reported, with its tail from offset 32 cleared.
    EXPECT_TRUE(sAllZeroFrom32(*garbage));
}

struct RecordLengthCase {
    const char* name;
    int length;
    int reported;
};

class LocalRecordLengthTest : public DiscoveryNetnsTest, public ::testing::WithParamInterface<RecordLengthCase> {};

// Only a reply of exactly 128 bytes yields a record; one byte fewer or one more yields none.
TEST_P(LocalRecordLengthTest, LocalSearchReportsOnlyAWholeRecord)
{
    ASSERT_NE(lab.start(0, "sim/lanvex_responder.py",
                        {"--mode", "local", "--serial", "40F5849A", "--length", std::to_string(GetParam().length)}),
              "");
    Found found;
    EXPECT_EQ(int(qDiscovery_EnumerateModules(LANVEX, sCollect, &found, 0)), GetParam().reported);
}

INSTANTIATE_TEST_SUITE_P(Answers, LocalRecordLengthTest,
                         ::testing::Values(RecordLengthCase{"OneByteShort", 127, 0}, RecordLengthCase{"Whole", 128, 1},
                                           RecordLengthCase{"OneByteLong", 129, 0}),
                         cvtest::CaseName());

TEST_F(DiscoveryNetnsTest, LocalSearchWithoutServersFindsNothingQuickly)
{
    Found found;
    auto start = Clock::now();
    // The LANVEX search is called directly with the loopback address. With no server running, it
    // must give up within a second.
    EXPECT_EQ(qDiscovery_Enumerate_LanvexModules(sCollect, &found, LANVEX_LOOPBACK_ADDRESS), 0);
    EXPECT_TRUE(found.specs.empty());
    EXPECT_LT(sSecondsSince(start), 1.0);
}

TEST_F(DiscoveryNetnsTest, BeaconSearchFindsSharingServersOnTheChosenInterface)
{
    // The sharing servers run on peer 1 and announce on that link's broadcast address.
    ASSERT_TRUE(lab.addPeer(1));
    auto beacon = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--mode", "beacon", "--address", NetLab::peerAddress(1), "--broadcast",
                                   NetLab::broadcastAddress(1)});
        return lab.start(1, "sim/lanvex_responder.py", args);
    };
    ASSERT_NE(beacon({"--serial", "40F5849A", "--port", "6001", "--garbage"}), "");
    // A record of type 1 is not a LANVEX record and must be dropped.
    ASSERT_NE(beacon({"--serial", "0000000C", "--type", "1"}), "");

    // The beacon interface setting is saved so the final check can show the search put it back.
    const std::string before = zBeaconInterface_get();
    Found found;
    auto start = Clock::now();
    // The host address of link 1 chooses the interface the beacon search listens on.
    uint8_t n = qDiscovery_EnumerateModules(LANVEX, sCollect, &found, NetLab::networkOrder(NetLab::hostAddress(1)));
    double took = sSecondsSince(start);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(found.specs.size(), 1u) << "one report per serial, only LANVEX records";
    EXPECT_EQ(found.specs[0].serialNumber, 0x40F5849Au);
    EXPECT_EQ(found.specs[0].port, 6001u);
    EXPECT_EQ(found.specs[0].ipAddress, NetLab::networkOrder(NetLab::peerAddress(1)));
    EXPECT_TRUE(sAllZeroFrom32(found.specs[0]));
    // 22 attempts of 100 ms bound the search at 2.2 s, under the 3 s limit.
    EXPECT_LT(took, 3.0) << "22 attempts of at most 100 ms";
    EXPECT_EQ(zBeaconInterface_get(), before) << "the interface setting is restored";
}

using DiscoveryNetnsDeathTest = DiscoveryNetnsTest;

// Ctrl+C still ends a program after a beacon search that made its first CZMQ sockets. The
// search runs in a fresh process (the threadsafe style re-executes the test), as CZMQ that
// earlier tests set up here would hide the fault.
TEST_F(DiscoveryNetnsDeathTest, InterruptEndsTheProgramAfterAnEmptyBeaconSearch)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto searchThenInterrupt = [] {
        alarm(30); // a hung search must not hang the test
        {
            NetLab peers; // gone before the signal: its namespace must not outlive the child
            // A failed peer setup exits with code 2, which is not death by SIGINT, so it fails the
            // test rather than passing it.
            if (!peers.addPeer(1))
                _exit(2);
            Found found;
            // No server runs on peer 1, so the search comes back empty after creating its sockets.
            qDiscovery_Enumerate_LanvexModules(sCollect, &found, NetLab::networkOrder(NetLab::hostAddress(1)));
        }
        raise(SIGINT);
    };
    // The child must die from SIGINT itself. If the search left a handler that catches the signal,
    // the child would not be killed by it and this expectation would fail.
    EXPECT_EXIT(searchThenInterrupt(), ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(DiscoveryNetnsTest, ModuleConnectsToAModuleFoundOnTheNetwork)
{
    startTcpipModule(1, "0F49589A", {"--module", "4", "--port", "5000"});
    ASSERT_NE(lab.start(1, "sim/module.py",
                        {"--tcp", NetLab::peerAddress(1) + ":5000", "--address", "4", "--serial", "0F49589A"}),
              "");
    Quorvel::Cindervex::Module module(2, uint8_t(0));
    // The module is found by serial over TCP/IP and then connected; its address must match the
    // --address given to the simulator.
    ASSERT_EQ(module.connect(TCPIP, 0x0F49589A), qErrNone);
    EXPECT_EQ(module.getModuleAddress(), 4);
    Quorvel::Cindervex::SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    // The serial read back over the connection must equal the one searched for.
    EXPECT_EQ(system.getSerialNumber(&serial), qErrNone);
    EXPECT_EQ(serial, 0x0F49589Au);
    // A zero serial is refused as a parameter error.
    EXPECT_EQ(module.connect(TCPIP, 0), qErrParam);
}

// One fallback case: the link type asked for, whether LanvexConfig allows falling back, and the
// expected result.
struct FallbackCase {
    const char* name;
    linkType type;
    bool fallback;
    qErr result;
};

class DiscoverFallbackTest : public DiscoveryNetnsTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(DiscoverFallbackTest, FallsBackBetweenUsbAndLanvexOnly)
{
    // A local LANVEX server announces the serial every case asks for, so only the link type and
    // the fallback setting decide the outcome.
    ASSERT_NE(lab.start(0, "sim/lanvex_responder.py", {"--mode", "local", "--serial", "0C0FFEE0"}), "");
    Quorvel::Cindervex::Link link("l");
    LanvexConfig config;
    config.fallback = GetParam().fallback ? 1 : 0;
    link.setConfig(config);
    EXPECT_EQ(link.discoverAndConnect(GetParam().type, 0x0C0FFEE0, 0), GetParam().result);
    linkSpec spec{};
    // The link spec is read only when the connection did not fail with qErrNotFound. In that case
    // the record found is the shared LANVEX one, even though USB was asked for.
    if (GetParam().result != qErrNotFound) {
        ASSERT_EQ(link.getLinkSpecifier(&spec), qErrNone);
        EXPECT_EQ(spec.type, LANVEX) << "the shared module was found";
    }
    // Status is checked in every case: 2 after a successful connection, 8 after a failed one.
    EXPECT_EQ(link.getStatus(), GetParam().result == qErrNone ? 2u : 8u);
}

INSTANTIATE_TEST_SUITE_P(Types, DiscoverFallbackTest,
                         ::testing::Values(
                             // Found by the LANVEX search; the client link runs while ZeroMQ connects.
                             FallbackCase{"UsbFallsBackToLanvex", USB, true, qErrNone},
                             FallbackCase{"NoFallbackWhenSwitchedOff", USB, false, qErrNotFound},
                             FallbackCase{"TcpipNeverFallsBack", TCPIP, true, qErrNotFound}),
                         cvtest::CaseName());

TEST_F(DiscoveryNetnsTest, MulticastReceiverGetsWhatASenderSends)
{
    const uint32_t group = NetLab::networkOrder("224.0.0.7");
    // The last argument picks the role: false for a receiver, true for a sender.
    qMulticast* receiver = qMulticast_Create(0, group, 9960, false);
    qMulticast* sender = qMulticast_Create(0, group, 9960, true);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(qMulticast_Create(0, group, 9960, false), nullptr) << "port held, no reuse";

    EXPECT_EQ(qMulticast_Send(sender, "hello", 5), 5);
    // Zeroed so the five received bytes, which carry no terminator, still read as a string.
    char buffer[16] = {};
    EXPECT_EQ(qMulticast_Receive(receiver, buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "hello");

    auto start = Clock::now();
    // With nothing queued, Receive waits about one second and returns -1.
    EXPECT_EQ(qMulticast_Receive(receiver, buffer, sizeof buffer), -1);
    EXPECT_NEAR(sSecondsSince(start), 1.0, 0.3);

    // Using a handle in the wrong role gives -3; a null handle gives -2.
    EXPECT_EQ(qMulticast_Send(receiver, "x", 1), -3);
    EXPECT_EQ(qMulticast_Receive(sender, buffer, sizeof buffer), -3);
    EXPECT_EQ(qMulticast_Send(nullptr, "x", 1), -2);
    EXPECT_EQ(qMulticast_Receive(nullptr, buffer, sizeof buffer), -2);
    // Destroy nulls the caller's pointer, so a second Destroy sees null and returns -2.
    EXPECT_EQ(qMulticast_Destroy(&receiver), 0);
    EXPECT_EQ(receiver, nullptr);
    EXPECT_EQ(qMulticast_Destroy(&receiver), -2);
    qMulticast_Destroy(&sender);
}

struct DatagramCase {
    const char* name;
    uint32_t sent;
    int64_t received;
};

class MulticastReceiveTest : public DiscoveryNetnsTest, public ::testing::WithParamInterface<DatagramCase> {};

TEST_P(MulticastReceiveTest, TakesOnlyADatagramThatFitsTheBuffer)
{
    const uint32_t group = NetLab::networkOrder("224.0.0.7");
    qMulticast* receiver = qMulticast_Create(0, group, 9961, false);
    qMulticast* sender = qMulticast_Create(0, group, 9961, true);
    ASSERT_NE(receiver, nullptr);
    ASSERT_NE(sender, nullptr);
    const uint8_t datagram[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(qMulticast_Send(sender, datagram, GetParam().sent), GetParam().sent);
    // With a four-byte buffer, datagrams of 3 and 4 bytes come back whole, while a 5-byte datagram
    // is refused with -1 rather than cut.
    uint8_t buffer[4] = {};
    EXPECT_EQ(qMulticast_Receive(receiver, buffer, sizeof buffer), GetParam().received);

    // Whatever the outcome, the datagram is gone: the next one is read next.
    const uint8_t next = 9;
    ASSERT_EQ(qMulticast_Send(sender, &next, 1), 1);
    EXPECT_EQ(qMulticast_Receive(receiver, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], next);
    qMulticast_Destroy(&sender);
    qMulticast_Destroy(&receiver);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MulticastReceiveTest,
                         ::testing::Values(DatagramCase{"Shorter", 3, 3}, DatagramCase{"Exact", 4, 4},
                                           DatagramCase{"Longer", 5, -1}),
                         cvtest::CaseName());

} // namespace
