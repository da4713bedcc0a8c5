// Link, Module and the entity accessors against the simulated module over TCP on loopback.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Cindervex2/classes/I2CClass.h"
#include "Cindervex2/classes/Module.h"
#include "Cindervex2/classes/SystemClass.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/SimModule.h"
#include "tests/unit/support/SimProcess.h"

using namespace Quorvel::Cindervex;
using namespace std::chrono_literals;

namespace {

using cvtest::operator<<;

constexpr uint8_t kSample = 12; // the simulated module's entity with every value kind

linkSpec sTcpSpec(const SimModule& sim)
{
    linkSpec spec{};
    spec.type = TCPIP;
    spec.ipAddress = htonl(INADDR_LOOPBACK);
    spec.port = uint32_t(std::stoi(sim.word("port")));
    return spec;
}

std::vector<uint8_t> sBytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

std::string sHex(const uint8_t* bytes, size_t n)
{
    std::string hex;
    char digits[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(digits, sizeof digits, "%02x", bytes[i]);
        hex += digits;
    }
    return hex;
}

// A simulated module at address 4 and a Module connected to it (starting from address 2,
// so that connecting must learn the address).
class ModuleSimTest : public ::testing::Test {
protected:
    virtual std::vector<std::string> simArgs() { return {}; }
    void SetUp() override
    {
        std::vector<std::string> args = {"--tcp",    "127.0.0.1:0", "--address", "4",
                                         "--serial", "40F5849A",    "--model",   "19"};
        std::vector<std::string> extra = simArgs();
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<SimModule>(args);
        ASSERT_TRUE(sim->ready());
        module = std::make_unique<Module>(2, uint8_t(0));
        ASSERT_EQ(module->connectFromSpec(sTcpSpec(*sim)), qErrNone);
        system.init(module.get(), 0);
        sample.init(module.get(), kSample, 0);
    }
    // Sends `hex` (wire form) from the module 500 ms from now: after a request made at once,
    // before its reply, which the module keeps behind it. Packets queued before a request are
    // dropped as stale replies.
    void sendBeforeNextReply(const std::string& hex)
    {
        sim->command("delay 500");
        sim->command("send " + hex);
        sim->command("delay 0");
    }
    // Hex of what the module received since the last call.
    std::string received()
    {
        std::string hex = sim->value("received");
        sim->command("clear");
        return hex;
    }
    std::unique_ptr<SimModule> sim;
    std::unique_ptr<Module> module;
    SystemClass system;
    EntityClass sample;
};

TEST_F(ModuleSimTest, ConnectingLearnsTheAddressAndASecondConnectIsRefused)
{
    EXPECT_EQ(module->getModuleAddress(), 4);
    EXPECT_TRUE(module->isConnected());
    EXPECT_EQ(module->getStatus(), 2u);
    EXPECT_EQ(module->getLink()->connect(), qErrConnection);
    EXPECT_EQ(module->connectFromSpec(sTcpSpec(*sim)), qErrBusy);
    EXPECT_EQ(module->disconnect(), qErrNone);
    EXPECT_EQ(module->getStatus(), 8u);
    EXPECT_EQ(module->reconnect(), qErrNone);
    EXPECT_TRUE(module->isConnected());
}

TEST_F(ModuleSimTest, AFailedLinkIsReleasedBeforeTheNextAttempt)
{
    ASSERT_NE(sim->command("close 300"), "");
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (module->isConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(module->isConnected());
    EXPECT_EQ(module->getLink()->connect(), qErrConnection) << "the failed link is still held";
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(module->reconnect(), qErrNone);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), qErrNone);
}

struct SystemCase {
    const char* name;
    std::function<qErr(SystemClass&, int64_t*)> call;
    qErr result;
    int64_t value;
};

class SystemSimTest : public ModuleSimTest, public ::testing::WithParamInterface<SystemCase> {
protected:
    std::vector<std::string> simArgs() override
    {
        return {"--uei-error", "3:41:29", "--version", "21234567", "--build", "4242"};
    }
};

TEST_P(SystemSimTest, AnswersEveryKindOfRequest)
{
    int64_t value = -1;
    EXPECT_EQ(GetParam().call(system, &value), GetParam().result);
    if (GetParam().result == qErrNone) {
        EXPECT_EQ(value, GetParam().value);
    }
}

template <typename T, typename F>
std::function<qErr(SystemClass&, int64_t*)> sGetter(F f)
{
    return [f](SystemClass& s, int64_t* out) {
        T v{};
        qErr r = (s.*f)(&v);
        *out = v;
        return r;
    };
}

INSTANTIATE_TEST_SUITE_P(
    Options, SystemSimTest,
    ::testing::Values(SystemCase{"SerialNumber", sGetter<uint32_t>(&SystemClass::getSerialNumber), qErrNone,
                                 0x40F5849A},
                      SystemCase{"Model", sGetter<uint8_t>(&SystemClass::getModel), qErrNone, 19},
                      SystemCase{"LegacyVersion", sGetter<uint32_t>(&SystemClass::getVersion), qErrNone, 0x21234567},
                      SystemCase{"BuildOption", sGetter<uint32_t>(&SystemClass::getBuild), qErrNone, 4242},
                      SystemCase{"SignedTemperature", sGetter<int32_t>(&SystemClass::getTemperature), qErrNone, -1250},
                      SystemCase{"ErrorReply", sGetter<uint32_t>(&SystemClass::getErrors), qErrInvalidOption, 0},
                      SystemCase{"LedSendsOneForNonzero",
                                 [](SystemClass& s, int64_t* out) {
                                     uint8_t led = 0;
                                     qErr r = s.setLED(5);
                                     if (r == qErrNone)
                                         r = s.getLED(&led);
                                     *out = led;
                                     return r;
                                 },
                                 qErrNone, 1},
                      SystemCase{"SetThenGet32",
                                 [](SystemClass& s, int64_t* out) {
                                     uint32_t v = 0;
                                     qErr r = s.setPowerLimitMax(0xA1B2C3D4);
                                     if (r == qErrNone)
                                         r = s.getPowerLimitMax(&v);
                                     *out = v;
                                     return r;
                                 },
                                 qErrNone, 0xA1B2C3D4},
                      SystemCase{"Call",
                                 [](SystemClass& s, int64_t* out) {
                                     *out = 0;
                                     return s.save();
                                 },
                                 qErrNone, 0},
                      SystemCase{"RouteToMe",
                                 [](SystemClass& s, int64_t* out) {
                                     *out = 0;
                                     return s.routeToMe(6);
                                 },
                                 qErrNone, 0}),
    cvtest::CaseName());

TEST_F(ModuleSimTest, SubindexFormsTravelAsByteValues)
{
    received();
    uint16_t v16 = 0;
    EXPECT_EQ(sample.getUEI16(7, 3, &v16), qErrNone);
    EXPECT_EQ(v16, 0x2122);
    EXPECT_EQ(received(), "04040c472003") << "get: subindex as the byte value";

    EXPECT_EQ(sample.setUEI32(8, 3, 0xCAFEF00D), qErrNone);
    EXPECT_EQ(received(), "04080c882003cafef00d") << "set: subindex before the value";
    uint32_t v32 = 0;
    EXPECT_EQ(sample.getUEI32(8, 3, &v32), qErrNone);
    EXPECT_EQ(v32, 0xCAFEF00Du);
    EXPECT_EQ(sample.getUEI32(8, 4, &v32), qErrNone);
    EXPECT_EQ(v32, 0x21222324u) << "other subindices keep their value";

    EXPECT_EQ(sample.setUEI16(2, 0xBEEF), qErrNone);
    EXPECT_EQ(sample.getUEI16(2, &v16), qErrNone);
    EXPECT_EQ(v16, 0xBEEF);
    EXPECT_EQ(sample.callUEI(4), qErrNone);
    EXPECT_EQ(sample.getUEI8(1, static_cast<uint8_t*>(nullptr)), qErrParam);
}

class ByteArraySimTest : public ModuleSimTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ByteArraySimTest, TravelsBothWays)
{
    std::vector<uint8_t> sent = sBytes(GetParam(), 3);
    ASSERT_EQ(sample.setUEIBytes(5, sent.data(), sent.size()), qErrNone);
    std::vector<uint8_t> back(100, 0xEE);
    size_t count = 99;
    ASSERT_EQ(sample.getUEIBytes(5, back.data(), back.size(), &count), qErrNone);
    ASSERT_EQ(count, sent.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), back.begin()));
    EXPECT_EQ(back[count], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ByteArraySimTest, ::testing::Values(0, 24, 50),
                         [](const auto& i) { return "Bytes" + std::to_string(i.param); });

TEST_F(ModuleSimTest, ByteArrayPacketsCarryTrailers)
{
    std::vector<uint8_t> sent = sBytes(50, 1);
    received();
    ASSERT_EQ(sample.setUEIBytes(5, sent.data(), sent.size()), qErrNone);
    std::string hex = received();
    // Three packets: 24 bytes and trailer 0x80, 24 and 0x81, 2 and 0x02.
    ASSERT_EQ(hex.size(), size_t(2 * (30 + 30 + 8)));
    EXPECT_EQ(hex.substr(0, 8), "041c0c85");
    EXPECT_EQ(hex.substr(58, 2), "80");
    EXPECT_EQ(hex.substr(118, 2), "81");
    EXPECT_EQ(hex.substr(120, 8), "04060c85");
    EXPECT_EQ(hex.substr(134, 2), "02");
}

TEST_F(ModuleSimTest, AReplyLargerThanTheBufferKeepsWhatFitted)
{
    std::vector<uint8_t> buffer(30);
    size_t count = 0;
    EXPECT_EQ(sample.getUEIBytes(5, buffer.data(), 10, &count), qErrMemory);
    EXPECT_EQ(count, 0u) << "the first packet already holds 24 bytes";
    sample.drainUEI(5);
    std::this_thread::sleep_for(100ms);
    sample.drainUEI(5);
    EXPECT_EQ(sample.getUEIBytes(5, buffer.data(), 30, &count), qErrMemory);
    EXPECT_EQ(count, 24u);
    EXPECT_EQ(buffer[23], uint8_t(23));
}

TEST_F(ModuleSimTest, AShortByteArrayReplyIsAnErrorNotACopy)
{
    // A reply to the name that cannot carry a trailer arrives before the real one.
    sendBeforeNextReply("0403032000");
    std::vector<uint8_t> name(8, 0xEE);
    size_t length = 0;
    EXPECT_EQ(system.getName(name.data(), name.size(), &length), qErrPacket);
    EXPECT_EQ(length, 0u);
}

// A get of the sample entity; the value read goes out as hex (when asked for), most
// significant byte first.
using Getter = std::function<qErr(EntityClass&, std::string*)>;

Getter sGet32(uint8_t option)
{
    return [option](EntityClass& entity, std::string* hex) {
        uint32_t value = 0;
        qErr result = entity.getUEI32(option, &value);
        const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
        if (hex)
            *hex = sHex(bytes, sizeof bytes);
        return result;
    };
}

Getter sGetBytes(uint8_t option)
{
    return [option](EntityClass& entity, std::string* hex) {
        uint8_t buffer[64];
        size_t count = 0;
        qErr result = entity.getUEIBytes(option, buffer, sizeof buffer, &count);
        if (hex)
            *hex = sHex(buffer, count);
        return result;
    };
}

// The sample entity's byte array as the module starts with it: 0, 1, ... 49.
std::string sInitialArrayHex()
{
    uint8_t bytes[50];
    for (uint8_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = i;
    return sHex(bytes, sizeof bytes);
}

struct SampleCase {
    const char* name;
    const char* streamed; // wire hex of a stream sample of the option got
    Getter get;
    std::string value; // hex of the module's value
};

class StreamSampleSimTest : public ModuleSimTest, public ::testing::WithParamInterface<SampleCase> {};

// Nothing subscribed on this Link: the sample is an ordinary received packet, of the same
// command, option and index as the reply, but it answers no request.
TEST_P(StreamSampleSimTest, IsNoReplyToAGet)
{
    sendBeforeNextReply(GetParam().streamed);
    std::string value;
    EXPECT_EQ(GetParam().get(sample, &value), qErrNone);
    EXPECT_EQ(value, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StreamSampleSimTest,
    ::testing::Values(SampleCase{"Int", "04110c0340030000000000000001aabbccdd00", sGet32(3), "01020304"},
                      SampleCase{"ByteArray", "04070c054001020300", sGetBytes(5), sInitialArrayHex()}),
    cvtest::CaseName());

struct LateCase {
    const char* name;
    std::function<qErr(EntityClass&)> slow; // times out; the module's reply comes later
    std::function<qErr(EntityClass&)> next; // its reply comes after the late one
    Getter check;
    qErr result;
    std::string value; // hex of the value check reads
};

class LateReplySimTest : public ModuleSimTest, public ::testing::WithParamInterface<LateCase> {};

// A reply that came after its request timed out must not answer a later request of the same
// option, nor shift every later answer by one.
TEST_P(LateReplySimTest, AnswersNoLaterRequest)
{
    const LateCase& c = GetParam();
    sim->command("delay 1300");
    ASSERT_EQ(c.slow(sample), qErrTimeout);
    sim->command("delay 0");
    ASSERT_EQ(c.next(sample), qErrNone);
    std::string value;
    EXPECT_EQ(c.check(sample, &value), c.result);
    EXPECT_EQ(value, c.value);
}

const uint8_t kNewArray[] = {0x77, 0x78, 0x79};

INSTANTIATE_TEST_SUITE_P(
    Requests, LateReplySimTest,
    ::testing::Values(LateCase{"Get", [](EntityClass& e) { return sGet32(3)(e, nullptr); },
                               [](EntityClass& e) { return e.setUEI32(3, 0xA1B2C3D4); }, sGet32(3), qErrNone,
                               "a1b2c3d4"},
                      LateCase{"Set", [](EntityClass& e) { return e.setUEI32(3, 0xA1B2C3D4); },
                               [](EntityClass& e) { return sGet32(3)(e, nullptr); },
                               // The module refuses a 16-bit value for this 32-bit option.
                               [](EntityClass& e, std::string*) { return e.setUEI16(3, 1); }, qErrSize, ""},
                      LateCase{"ByteArray", [](EntityClass& e) { return sGetBytes(5)(e, nullptr); },
                               [](EntityClass& e) { return e.setUEIBytes(5, kNewArray, sizeof kNewArray); },
                               sGetBytes(5), qErrNone, "777879"}),
    cvtest::CaseName());

class EmptyContinuedSimTest : public ModuleSimTest {
protected:
    // The name is answered by 300 empty packets that each say more follows.
    std::vector<std::string> simArgs() override { return {"--uei-empty-more", "3:32:300"}; }
};

TEST_F(EmptyContinuedSimTest, EmptyContinuedRepliesEndTheRequest)
{
    std::vector<uint8_t> name(32, 0xEE);
    size_t length = 99;
    EXPECT_EQ(system.getName(name.data(), name.size(), &length), qErrPacket);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(name[0], 0xEE);
}

TEST_F(ModuleSimTest, LargeUploadArrivesWhole)
{
    // Far more packets than the writer sends while they are queued.
    std::vector<uint8_t> sent = sBytes(24 * 1500, 9);
    ASSERT_EQ(sample.setUEIBytes(5, sent.data(), sent.size()), qErrNone);
    std::vector<uint8_t> back(sent.size() + 10);
    size_t count = 0;
    ASSERT_EQ(sample.getUEIBytes(5, back.data(), back.size(), &count), qErrNone);
    ASSERT_EQ(count, sent.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), back.begin()));
}

TEST_F(ModuleSimTest, InfoQueriesAndEcho)
{
    EXPECT_EQ(module->hasUEI(3, 9, 0, 0x40), qErrNone);
    EXPECT_EQ(module->hasUEI(3, 60, 0, 0), qErrInvalidOption);
    EXPECT_EQ(module->hasUEI(3, 9, 0, 0xC0), qErrParam);
    EXPECT_EQ(module->hasUEI(3, 9, 0, 0x01), qErrParam);
    uint8_t n = 99;
    EXPECT_EQ(module->classQuantity(kSample, &n), qErrNone);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(module->subClassQuantity(kSample, 1, &n), qErrNone);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(module->entityGroup(kSample, 1, &n), qErrNone);
    EXPECT_EQ(n, kSample & 0x0F);
    uint32_t build = 0;
    EXPECT_EQ(module->getBuild(&build), qErrNone);
    EXPECT_EQ(build, 100000u);
    const uint8_t echo[] = {1, 2, 3, 0xFF};
    EXPECT_EQ(module->debug(echo, sizeof echo), qErrNone);
}

TEST_F(ModuleSimTest, ExchangesCheckConnectionThenAddress)
{
    Link* link = module->getLink();
    uint8_t data[28];
    uint8_t length = 1;
    for (uint8_t bad : {0, 1, 255}) {
        uei u{};
        u.module = bad;
        EXPECT_EQ(link->sendUEI(u), qErrPacket) << int(bad);
        EXPECT_EQ(link->sendPacket(bad, 3, 0, data), qErrPacket) << int(bad);
        EXPECT_EQ(link->receivePacket(bad, data, &length, data), qErrPacket) << int(bad);
    }
    EXPECT_EQ(link->sendPacket(4, 23, 28, data), qErrParam);
    module->disconnect();
    uei u{};
    u.module = 4;
    EXPECT_EQ(link->sendUEI(u), qErrConnection);
    uint8_t address = 9;
    EXPECT_EQ(link->getModuleAddress(&address), qErrNotReady);
    EXPECT_EQ(address, 0);
}

TEST_F(ModuleSimTest, SilentModuleGivesNoAddress)
{
    sim->command("silent on");
    uint8_t address = 9;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(module->getLink()->getModuleAddress(&address), qErrNotReady);
    EXPECT_EQ(address, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    uint32_t serial = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), qErrTimeout);
}

struct Counter {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> lastAddress{0};
};

uint8_t sCount(const qPacket* packet, void* ref)
{
    auto* c = static_cast<Counter*>(ref);
    c->lastAddress = packet->address;
    ++c->calls;
    return 0;
}

bool sAwait(const std::function<bool()>& ready, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class StreamSimTest : public ModuleSimTest {
protected:
    std::vector<std::string> simArgs() override { return {"--stream-ms", "20"}; }
};

TEST_F(StreamSimTest, SamplesReachCacheAndCallbackUntilUnsubscribed)
{
    Link* link = module->getLink();
    Counter counter;
    ASSERT_EQ(sample.registerOptionCallback(2, true, sCount, &counter), qErrNone);
    ASSERT_TRUE(sAwait([&] { return counter.calls >= 3; }, 2000ms));
    EXPECT_EQ(counter.lastAddress, 4u);

    uint32_t value = 0;
    ASSERT_TRUE(sAwait([&] { return link->getStreamValue(4, kSample, 2, 0, 0, &value) == qErrNone; }, 1000ms));
    EXPECT_EQ(value, 0x1234u);

    sim->command("silent on");
    uint16_t v16 = 0;
    // Values still on their way are taken fresh; then the cache answers.
    ASSERT_TRUE(sAwait([&] { return sample.getUEI16(2, &v16) == qErrStreamStale; }, 2000ms));
    received();
    EXPECT_EQ(sample.getUEI16(2, &v16), qErrStreamStale) << "answered from the cache";
    EXPECT_EQ(v16, 0x1234);
    sim->command("silent off");
    EXPECT_EQ(received(), "") << "nothing was asked";

    ASSERT_EQ(sample.registerOptionCallback(2, false, sCount, &counter), qErrNone);
    int after = counter.calls;
    EXPECT_EQ(link->getStreamValue(4, kSample, 2, 0, 0, &value), qErrNotFound);

    // Without the filter, a stream packet is an ordinary received packet again; once it
    // is here, so would be any call of the old callback.
    sim->command("send 040f0c0240020000000000000001beef00");
    uint8_t match[28] = {kSample, 2, 0x40};
    uint8_t length = 3;
    EXPECT_EQ(link->receivePacket(4, match, &length, match), qErrNone);
    EXPECT_EQ(counter.calls, after);
    EXPECT_EQ(length, 15);
}

TEST_F(StreamSimTest, WildcardSubscriptionCachesEveryKind)
{
    Link* link = module->getLink();
    ASSERT_EQ(sample.setStreamEnabled(true), qErrNone);
    uint8_t streaming = 0;
    EXPECT_EQ(link->isLinkStreaming(4, &streaming), qErrNone);
    EXPECT_EQ(streaming, 1);
    uint32_t value = 0;
    // Kinds 1, 2, 3 (options 1-3) and 5, 6, 7 (options 6-8 at subindex 0).
    struct Want {
        uint8_t option;
        uint32_t value;
    };
    for (Want w :
         {Want{1, 0x12}, Want{2, 0x1234}, Want{3, 0x01020304}, Want{6, 0x21}, Want{7, 0x2122}, Want{8, 0x21222324}}) {
        EXPECT_TRUE(
            sAwait([&] { return link->getStreamValue(4, kSample, w.option, 0, 0, &value) != qErrNotFound; }, 1000ms))
            << int(w.option);
        EXPECT_EQ(value, w.value) << int(w.option);
    }
    Link::StreamStatusEntry entries[2];
    size_t count = 0;
    EXPECT_EQ(sample.getStreamStatus(entries, 2, &count), qErrSize);
    EXPECT_EQ(count, 2u);
    Link::StreamStatusEntry all[16];
    EXPECT_EQ(sample.getStreamStatus(all, 16, &count), qErrNone);
    EXPECT_EQ(count, 6u);
    ASSERT_EQ(sample.setStreamEnabled(false), qErrNone);
    EXPECT_EQ(sample.getStreamStatus(all, 16, &count), qErrNone);
    EXPECT_EQ(count, 0u);
}

TEST_F(StreamSimTest, FailedSubscriptionRollsBack)
{
    Link* link = module->getLink();
    EXPECT_EQ(link->registerStreamCallback(3, kSample, 1, 0, true, {}, nullptr), qErrParam);
    EXPECT_EQ(link->registerStreamCallback(255, kSample, 1, 0, true, {}, nullptr), qErrParam);
    sim->command("silent on");
    EXPECT_EQ(sample.registerOptionCallback(1, true, sCount, nullptr), qErrTimeout);
    EXPECT_TRUE(link->filterActiveStreamKeys(4, kSample, 1, 0, 255, true).empty());

    // Nothing is subscribed: a stream packet is an ordinary received packet again.
    sim->command("silent off");
    sim->command("send 040f0c0140020000000000000001beef00");
    uint8_t match[28] = {kSample, 1, 0x40};
    uint8_t length = 3;
    EXPECT_EQ(link->receivePacket(4, match, &length, match), qErrNone);
}

// A module that streams only what the test sends through it.
class QuietStreamSimTest : public ModuleSimTest {
protected:
    std::vector<std::string> simArgs() override { return {"--stream-ms", "600000"}; }
};

struct Order {
    std::mutex lock;
    std::vector<int> calls;
};

// A 16-bit sample of `option`, index 0, in wire form.
std::string sSampleHex(uint16_t value, uint8_t option = 1)
{
    char hex[40];
    snprintf(hex, sizeof hex, "040f0c%02x40020000000000000001%04x00", option, value);
    return hex;
}

// Sends samples of option 1 (value 0x0177) through the simulated module while switched on,
// at most kBursts bursts each time: samples that arrive before a subscription exists are
// queued as ordinary packets, and an unbounded flood would fill the link's receive queue on
// a slow machine. off() returns once its last command is done, so the test may command the
// module again.
class Injector {
public:
    explicit Injector(SimModule& sim) : thread_([this, &sim] { run(sim); }) {}
    ~Injector()
    {
        set(false, true);
        thread_.join();
    }
    void on() { set(true, false); }
    void off()
    {
        set(false, false);
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return !busy_; });
    }

private:
    void set(bool on, bool done)
    {
        std::lock_guard<std::mutex> guard(lock_);
        on_ = on;
        done_ = done;
        changed_.notify_all();
    }
    void run(SimModule& sim)
    {
        std::string burst;
        for (int i = 0; i < 4; ++i)
            burst += sSampleHex(0x0177);
        std::unique_lock<std::mutex> guard(lock_);
        int sent = 0; /* bursts since the last on() */
        for (;;) {
            changed_.wait(guard, [&] { return done_ || (on_ && sent < kBursts) || (!on_ && sent > 0); });
            if (done_)
                return;
            if (!on_) {
                sent = 0;
                continue;
            }
            busy_ = true;
            guard.unlock();
            sim.command("send " + burst);
            guard.lock();
            ++sent;
            busy_ = false;
            changed_.notify_all();
        }
    }
    static constexpr int kBursts = 40;
    std::mutex lock_;
    std::condition_variable changed_;
    bool on_ = false;
    bool done_ = false;
    bool busy_ = false;
    std::thread thread_;
};

// A callback that ends its own subscription stops the worker from inside itself; the next
// subscription must have a new worker (and signal) before the reader can queue anything for
// it. Samples keep arriving while it is made, as from a module that streams on its own.
TEST_F(QuietStreamSimTest, SubscribingAgainAfterAnUnsubscribeFromTheCallbackMissesNoSample)
{
    Link* link = module->getLink();
    Injector injector(*sim);
    for (int round = 0; round < 25; ++round) {
        std::atomic<bool> unsubscribing{false};
        std::atomic<bool> unsubscribed{false};
        auto once = [&](const qPacket*, void*) -> uint8_t {
            if (!unsubscribing.exchange(true)) {
                EXPECT_EQ(link->registerStreamCallback(4, kSample, 1, 0, false, {}, nullptr), qErrNone);
                unsubscribed = true;
            }
            return 0;
        };
        ASSERT_EQ(link->registerStreamCallback(4, kSample, 1, 0, true, once, nullptr), qErrNone);
        sim->command("send " + sSampleHex(0x0177));
        ASSERT_TRUE(sAwait([&] { return unsubscribed.load(); }, 5000ms)) << "round " << round;

        std::atomic<int> marked{0};
        auto count = [&marked](const qPacket* packet, void*) -> uint8_t {
            uint32_t value = 0;
            if (Link::getStreamSample(packet, nullptr, &value, nullptr) == qErrNone && value == 0x0288)
                ++marked;
            return 0;
        };
        injector.on();
        qErr subscribed = link->registerStreamCallback(4, kSample, 1, 0, true, count, nullptr);
        injector.off();
        ASSERT_EQ(subscribed, qErrNone) << "round " << round;
        constexpr int kMarked = 4;
        std::string marks;
        for (int i = 0; i < kMarked; ++i)
            marks += sSampleHex(0x0288);
        sim->command("send " + marks);
        EXPECT_TRUE(sAwait([&] { return marked.load() >= kMarked; }, 5000ms))
            << "round " << round << ": " << marked.load() << " of " << kMarked << " samples reached the callback";
        ASSERT_EQ(link->registerStreamCallback(4, kSample, 1, 0, false, {}, nullptr), qErrNone) << "round " << round;
        EXPECT_EQ(marked.load(), kMarked) << "round " << round;
        // Samples that came while nothing was subscribed are ordinary received packets: left
        // there, they would fill the receive queue within a few rounds. They are no replies,
        // so they are dropped by their first bytes.
        const uint8_t streamed[] = {kSample, 1, 0x40};
        link->dropMatchingPackets(4, streamed, sizeof streamed);
    }
}

TEST_F(QuietStreamSimTest, ExactSubscriptionsComeBeforeWiderOnes)
{
    Link* link = module->getLink();
    Order order;
    auto note = [&order](int who) {
        return [&order, who](const qPacket*, void*) -> uint8_t {
            std::lock_guard<std::mutex> guard(order.lock);
            order.calls.push_back(who);
            return 0;
        };
    };
    ASSERT_EQ(link->registerStreamCallback(4, kSample, 255, 255, true, note(2), nullptr), qErrNone);
    ASSERT_EQ(link->registerStreamCallback(4, kSample, 1, 0, true, note(1), nullptr), qErrNone);
    // A 16-bit sample of option 1, index 0: value 0x0177.
    sim->command("send 040f0c0140020000000000000001017700");
    ASSERT_TRUE(sAwait(
        [&] {
            std::lock_guard<std::mutex> guard(order.lock);
            return order.calls.size() >= 2;
        },
        2000ms));
    {
        std::lock_guard<std::mutex> guard(order.lock);
        EXPECT_EQ(order.calls, (std::vector<int>{1, 2}));
    }
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(4, kSample, 1, 0, 0, &value), qErrNone);
    EXPECT_EQ(value, 0x177u);
    EXPECT_EQ(link->getStreamValue(4, kSample, 1, 0, 0, &value), qErrStreamStale);

    // Part of a streamed byte array reaches the callbacks but is no cached value.
    sim->command("send 04070c014001020381");
    ASSERT_TRUE(sAwait(
        [&] {
            std::lock_guard<std::mutex> guard(order.lock);
            return order.calls.size() > 2;
        },
        2000ms));
    EXPECT_EQ(link->getStreamValue(4, kSample, 1, 0, 0, &value), qErrStreamStale);
    module->disconnect(); // stops the worker before `order` goes away
}

// Holds a callback inside until the test lets it go.
class Gate {
public:
    // In the callback: says it is inside, then waits (at most 5 s) to be let go.
    void pass()
    {
        std::unique_lock<std::mutex> guard(lock_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(guard, 5s, [this] { return open_; });
    }
    bool awaitEntered()
    {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, 5s, [this] { return entered_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// Stops the link's worker before the test's callback state goes, on every way out of a test
// (first letting go a callback held at `gate`).
struct DisconnectAtExit {
    Module& module;
    Gate* gate = nullptr;
    ~DisconnectAtExit()
    {
        if (gate)
            gate->open();
        module.disconnect();
    }
};

struct ChangeCase {
    const char* name;
    bool replace; // subscribe the same key again with another callback, else unsubscribe
};

class QueuedCallbackSimTest : public QuietStreamSimTest, public ::testing::WithParamInterface<ChangeCase> {};

// Callbacks queued for a subscription behind a slow one of another option must not run once
// the subscription is gone or replaced: the caller may have freed their ref.
TEST_P(QueuedCallbackSimTest, NoneRunsAfterItsSubscriptionChanged)
{
    Link* link = module->getLink();
    Gate gate;
    Counter old, fresh;
    std::atomic<int> slowCalls{0};
    DisconnectAtExit atExit{*module, &gate};
    auto slow = [&](const qPacket*, void*) -> uint8_t {
        if (++slowCalls == 1)
            gate.pass();
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(4, kSample, 2, 0, true, slow, nullptr), qErrNone);
    ASSERT_EQ(link->registerStreamCallback(4, kSample, 1, 0, true, sCount, &old), qErrNone);
    sim->command("send " + sSampleHex(0x0001, 2));
    ASSERT_TRUE(gate.awaitEntered());
    std::string queued;
    for (uint16_t value = 0x10; value <= 0x13; ++value)
        queued += sSampleHex(value);
    sim->command("send " + queued);
    // The last value cached: every one of these samples has been through the filter.
    uint32_t value = 0;
    ASSERT_TRUE(sAwait(
        [&] { return link->getStreamValue(4, kSample, 1, 0, 0, &value) != qErrNotFound && value == 0x13; }, 5000ms));

    qErr changed = GetParam().replace ? link->registerStreamCallback(4, kSample, 1, 0, true, sCount, &fresh)
                                      : link->registerStreamCallback(4, kSample, 1, 0, false, {}, nullptr);
    gate.open();
    ASSERT_EQ(changed, qErrNone);
    sim->command("send " + sSampleHex(0x20) + sSampleHex(0x0002, 2));
    ASSERT_TRUE(sAwait([&] { return slowCalls.load() >= 2; }, 5000ms));
    EXPECT_EQ(old.calls.load(), 0) << "the old callback ran after the change returned";
    EXPECT_EQ(fresh.calls.load(), GetParam().replace ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, QueuedCallbackSimTest,
                         ::testing::Values(ChangeCase{"Unsubscribed", false}, ChangeCase{"Replaced", true}),
                         cvtest::CaseName());

TEST_F(QuietStreamSimTest, AnUnsubscribeReturnsOnlyOnceItsRunningCallbackHasEnded)
{
    Link* link = module->getLink();
    Gate gate;
    std::atomic<bool> inside{false};
    DisconnectAtExit atExit{*module, &gate};
    auto held = [&](const qPacket*, void*) -> uint8_t {
        inside = true;
        gate.pass();
        inside = false;
        return 0;
    };
    // Another subscription stays, so the worker is not stopped (and joined) by the unsubscribe.
    ASSERT_EQ(link->enableStream(4, kSample, 2, 0, true), qErrNone);
    ASSERT_EQ(link->registerStreamCallback(4, kSample, 1, 0, true, held, nullptr), qErrNone);
    sim->command("send " + sSampleHex(0x0177));
    ASSERT_TRUE(gate.awaitEntered());

    std::atomic<bool> returned{false};
    qErr result = qErrUnknown;
    bool insideAtReturn = true;
    std::thread unsubscriber([&] {
        result = link->registerStreamCallback(4, kSample, 1, 0, false, {}, nullptr);
        insideAtReturn = inside.load();
        returned = true;
    });
    EXPECT_FALSE(sAwait([&] { return returned.load(); }, 500ms)) << "returned while its callback ran";
    gate.open();
    unsubscriber.join();
    EXPECT_EQ(result, qErrNone);
    EXPECT_FALSE(insideAtReturn);
}

struct RepeatCase {
    const char* name;
    uint8_t command, option, index; // the subscription
    const char* sample;             // wire hex of a 16-bit sample, vvvv for its value
};

std::string sWithValue(std::string hex, uint16_t value)
{
    char digits[5];
    snprintf(digits, sizeof digits, "%04x", value);
    return hex.replace(hex.find("vvvv"), 4, digits);
}

class RepeatedKeySimTest : public QuietStreamSimTest, public ::testing::WithParamInterface<RepeatCase> {};

// A sample whose own subindex or command is 255 gives the same wildcard key under several
// masks: the subscription is still one callback per sample.
TEST_P(RepeatedKeySimTest, OneSampleIsOneCallback)
{
    const RepeatCase& c = GetParam();
    Link* link = module->getLink();
    Order order;
    DisconnectAtExit atExit{*module};
    auto note = [&order](const qPacket* packet, void*) -> uint8_t {
        uint32_t value = 0;
        Link::getStreamSample(packet, nullptr, &value, nullptr);
        std::lock_guard<std::mutex> guard(order.lock);
        order.calls.push_back(int(value));
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(4, c.command, c.option, c.index, true, note, nullptr), qErrNone);
    sim->command("send " + sWithValue(c.sample, 0x0177) + sWithValue(c.sample, 0x0288));
    // Callbacks run in arrival order: once the second is in, the first is done.
    ASSERT_TRUE(sAwait(
        [&] {
            std::lock_guard<std::mutex> guard(order.lock);
            return !order.calls.empty() && order.calls.back() == 0x0288;
        },
        5000ms));
    std::lock_guard<std::mutex> guard(order.lock);
    EXPECT_EQ(order.calls, (std::vector<int>{0x0177, 0x0288}));
}

INSTANTIATE_TEST_SUITE_P(Keys, RepeatedKeySimTest,
                         ::testing::Values(RepeatCase{"SubindexAny", kSample, 1, 255,
                                                      "04100c014006ff0000000000000001vvvv00"},
                                           RepeatCase{"CommandAny", 255, 1, 0, "040fff0140020000000000000001vvvv00"}),
                         cvtest::CaseName());

class SlotSimTest : public ModuleSimTest {
protected:
    std::vector<std::string> simArgs() override { return {"--slot", "1:2:" + std::string(80, 'a')}; }
};

TEST_F(SlotSimTest, WritesAndReadsSlots)
{
    Link* link = module->getLink();
    std::vector<uint8_t> sent = sBytes(60, 5);
    received();
    ASSERT_EQ(link->loadStoreSlot(4, 0, 1, sent.data(), sent.size()), qErrNone);
    std::string hex = received();
    // open, three chunks of 25, 25 and 10 bytes, close
    EXPECT_EQ(hex.substr(0, 12), "040404040001");
    EXPECT_NE(hex.find("041c040701"), std::string::npos);
    EXPECT_NE(hex.find("040d040701"), std::string::npos);
    EXPECT_EQ(hex.substr(hex.size() - 10), "0403040801");

    size_t size = 0, capacity = 0;
    EXPECT_EQ(link->storeSlotSize(4, 0, 1, &size), qErrNone);
    EXPECT_EQ(size, 60u);
    EXPECT_EQ(link->storeSlotCapacity(4, 0, 1, &capacity), qErrNone);
    EXPECT_EQ(capacity, 256u);

    std::vector<uint8_t> back(30);
    size_t count = 0;
    EXPECT_EQ(link->unloadStoreSlot(4, 0, 1, back.data(), back.size(), &count), qErrOverrun);
    EXPECT_EQ(count, 30u);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), sent.begin()));
    std::vector<uint8_t> whole(100);
    EXPECT_EQ(link->unloadStoreSlot(4, 1, 2, whole.data(), whole.size(), &count), qErrNone);
    EXPECT_EQ(count, 40u);
    EXPECT_EQ(whole[39], 0xAA);
    EXPECT_EQ(link->loadStoreSlot(4, 7, 0, sent.data(), sent.size()), qErrMedia);
}

class BadChecksumSimTest : public ModuleSimTest {
protected:
    std::vector<std::string> simArgs() override { return {"--slot-bad-checksum"}; }
};

TEST_F(BadChecksumSimTest, AWrongChecksumFailsTheWriteAndStillClosesTheSlot)
{
    std::vector<uint8_t> sent = sBytes(60, 5);
    received();
    EXPECT_EQ(module->getLink()->loadStoreSlot(4, 0, 1, sent.data(), sent.size()), qErrIO);
    std::string hex = received();
    EXPECT_EQ(hex.find("040d040701"), std::string::npos) << "no chunk after the failure";
    EXPECT_EQ(hex.substr(hex.size() - 10), "0403040801") << "closed";
}

class FactorySimTest : public ModuleSimTest {
protected:
    std::vector<std::string> simArgs() override
    {
        std::vector<uint8_t> data = sBytes(34, 1);
        return {"--factory", "3:" + sHex(data.data(), data.size())};
    }
};

TEST_F(FactorySimTest, ReadsAndWritesFactoryData)
{
    Link* link = module->getLink();
    std::vector<uint8_t> buffer(64);
    size_t count = 0;
    received();
    ASSERT_EQ(link->getFactoryData(4, 3, buffer.data(), buffer.size(), &count), qErrNone);
    EXPECT_EQ(count, 34u);
    std::vector<uint8_t> want = sBytes(34, 1);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer.begin()));
    EXPECT_EQ(received(), "04025e4304025e0304045e200022") << "first flag once, then the end";

    EXPECT_EQ(link->getFactoryData(4, 3, buffer.data(), 34, &count), qErrOverrun) << "exact fit";

    std::vector<uint8_t> sent = sBytes(34, 77);
    ASSERT_EQ(link->setFactoryData(4, 5, sent.data(), sent.size()), qErrNone);
    ASSERT_EQ(link->getFactoryData(4, 5, buffer.data(), buffer.size(), &count), qErrNone);
    EXPECT_EQ(count, 34u);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin()));
}

struct AckCase {
    const char* name;
    const char* ack; // wire hex of the chunk's acknowledgement
    qErr result;
};

class FactoryAckSimTest : public FactorySimTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(FactoryAckSimTest, AChunkCountsAsWrittenOnlyWhenAcknowledged)
{
    // The module ignores the chunk: the acknowledgement is the test's.
    received();
    sim->command("drop 1");
    sim->command(std::string("send ") + GetParam().ack);
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(module->getLink()->setFactoryData(4, 5, data, sizeof data), GetParam().result);
    bool ended = received().find("04045e200003") != std::string::npos;
    EXPECT_EQ(ended, GetParam().result == qErrNone) << "the end message follows an accepted chunk only";
}

INSTANTIATE_TEST_SUITE_P(Acks, FactoryAckSimTest,
                         ::testing::Values(AckCase{"Accepted", "04025e05", qErrNone},
                                           AckCase{"RefusedWithoutCode", "04025e85", qErrPacket},
                                           AckCase{"RefusedWithCode", "04035e8502", qErrSize}),
                         cvtest::CaseName());

// An exchange of the Link; what it read goes out as text (when asked for).
using LinkCall = std::function<qErr(Link&, std::string*)>;

LinkCall sSlotSize()
{
    return [](Link& link, std::string* text) {
        size_t size = 0;
        qErr result = link.storeSlotSize(4, 0, 1, &size);
        if (text)
            *text = std::to_string(size);
        return result;
    };
}

LinkCall sUnloadSlot()
{
    return [](Link& link, std::string* hex) {
        uint8_t buffer[64];
        size_t count = 0;
        qErr result = link.unloadStoreSlot(4, 0, 1, buffer, sizeof buffer, &count);
        if (hex)
            *hex = sHex(buffer, count);
        return result;
    };
}

LinkCall sLoadSlot()
{
    return [](Link& link, std::string*) {
        std::vector<uint8_t> bytes = sBytes(30, 9);
        return link.loadStoreSlot(4, 0, 1, bytes.data(), bytes.size());
    };
}

LinkCall sFactoryData()
{
    return [](Link& link, std::string* hex) {
        uint8_t buffer[64];
        size_t count = 0;
        qErr result = link.getFactoryData(4, 3, buffer, sizeof buffer, &count);
        if (hex)
            *hex = sHex(buffer, count);
        return result;
    };
}

LinkCall sStreaming()
{
    return [](Link& link, std::string* text) {
        uint8_t streaming = 0xFF;
        qErr result = link.isLinkStreaming(4, &streaming);
        if (text)
            *text = std::to_string(streaming);
        return result;
    };
}

LinkCall sSubscribe()
{
    return [](Link& link, std::string*) { return link.enableStream(4, 93, 1, 0, true); };
}

std::string sBytesHex(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes = sBytes(n, seed);
    return sHex(bytes.data(), n);
}

struct LateLinkCase {
    const char* name;
    LinkCall slow;   // times out; the module's reply comes later
    LinkCall change; // then changes what the module answers (may be empty)
    LinkCall check;
    qErr result;
    std::string value; // what check reads
};

class LateLinkReplySimTest : public FactorySimTest, public ::testing::WithParamInterface<LateLinkCase> {};

// A reply that came after its request timed out must not answer a later request of the same
// kind, nor shift every later answer by one.
TEST_P(LateLinkReplySimTest, AnswersNoLaterRequest)
{
    const LateLinkCase& c = GetParam();
    Link* link = module->getLink();
    sim->command("delay 1300");
    ASSERT_EQ(c.slow(*link, nullptr), qErrTimeout);
    sim->command("delay 0");
    // The module sends its replies in order: once this packet is here, the late reply is too.
    sim->command("send 0403175aa5");
    uint8_t marker[qPACKET_MAX_DATA] = {0x17, 0x5A, 0xA5};
    uint8_t length = 3;
    ASSERT_EQ(link->receivePacket(4, marker, &length, marker), qErrNone);
    if (c.change) {
        ASSERT_EQ(c.change(*link, nullptr), qErrNone);
    }
    std::string value;
    EXPECT_EQ(c.check(*link, &value), c.result);
    EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, LateLinkReplySimTest,
    ::testing::Values(LateLinkCase{"FactoryData", sFactoryData(), {}, sFactoryData(), qErrNone, sBytesHex(34, 1)},
                      LateLinkCase{"StoreSlotSize", sSlotSize(), sLoadSlot(), sSlotSize(), qErrNone, "30"},
                      LateLinkCase{"UnloadStoreSlot", sUnloadSlot(), sLoadSlot(), sUnloadSlot(), qErrNone,
                                   sBytesHex(30, 9)},
                      LateLinkCase{"StreamingState", sStreaming(), sSubscribe(), sStreaming(), qErrNone, "1"}),
    cvtest::CaseName());

class RouterSimTest : public ModuleSimTest {
protected:
    std::vector<std::string> simArgs() override { return {"--behind", "6:11223344:5"}; }
};

TEST_F(RouterSimTest, ReachesAModuleBehindTheRouter)
{
    I2CClass bus;
    bus.init(module.get(), 0);
    const uint8_t bytes[] = {0xDE, 0xAD};
    EXPECT_EQ(bus.write(6, sizeof bytes, bytes), qErrNone);
    EXPECT_EQ(bus.write(8, sizeof bytes, bytes), qErrRead) << "nobody at 8";
    uint8_t back[2] = {};
    EXPECT_EQ(bus.read(6, 2, back), qErrNone);
    EXPECT_EQ(back[0], 0xDE);
    EXPECT_EQ(bus.read(6, 24, back), qErrSize);
    EXPECT_EQ(bus.setPullup(true), qErrNone);
    EXPECT_EQ(bus.setSpeed(4), qErrParam);
    EXPECT_EQ(system.routeToMe(6), qErrNone);

    LanvexConfig config;
    module->disconnect();
    config.enabled = 0; // the router's link is not shared with other processes
    ASSERT_EQ(module->setConfig(config), qErrNone);
    ASSERT_EQ(module->reconnect(), qErrNone);

    Module behind(6, false, 0);
    ASSERT_EQ(behind.connectThroughLinkModule(module.get()), qErrNone);
    SystemClass remote;
    remote.init(&behind, 0);
    uint32_t serial = 0;
    EXPECT_EQ(remote.getSerialNumber(&serial), qErrNone);
    EXPECT_EQ(serial, 0x11223344u);
    uint8_t model = 0;
    EXPECT_EQ(remote.getModel(&model), qErrNone);
    EXPECT_EQ(model, 5);
    behind.disconnect();
    EXPECT_TRUE(module->isConnected()) << "the router keeps its use of the shared link";
    EXPECT_EQ(system.getSerialNumber(&serial), qErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
}

std::string sReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ModuleSimTest, PacketLogWritesLinesToAFile)
{
    TempDir dir;
    EXPECT_EQ(module->enablePacketLog(dir.file("missing/packets.log").c_str()), qErrIO);
    std::string path = dir.file("packets.log");
    ASSERT_EQ(module->enablePacketLog(path.c_str()), qErrNone);
    uint8_t model = 0;
    ASSERT_EQ(system.getModel(&model), qErrNone);
    const std::string reply = "6 < 0x4 0x4 0x3 0x8 0x0 0x13 \r\n";
    std::string text;
    // The log's writer thread gets there in its own time.
    EXPECT_TRUE(sAwait(
        [&] {
            text = sReadFile(path);
            return text.find(reply) != std::string::npos;
        },
        2000ms));
    ASSERT_EQ(module->disablePacketLog(), qErrNone);
    EXPECT_NE(text.find(std::string("6 < START\0\r\n", 12)), std::string::npos) << text;
    EXPECT_NE(text.find("5 > 0x4 0x3 0x3 0x48 0x20 \r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(reply), std::string::npos) << text;
}

// True when `line` (without its line end) is one whole packet-log line: the count, the
// direction, then that many bytes as hexadecimal numbers, or that many characters of text.
bool sWholeLine(const std::string& line)
{
    static const std::regex head("^([0-9]+) [<>] ");
    static const std::regex bytes("^(0x[0-9A-F]{1,2} )*$");
    std::smatch found;
    if (!std::regex_search(line, found, head))
        return false;
    size_t count = std::stoul(found[1]);
    std::string rest = found.suffix();
    if (std::regex_match(rest, bytes))
        return size_t(std::count(rest.begin(), rest.end(), ' ')) == count;
    return rest.size() == count;
}

TEST_F(ModuleSimTest, TwoLinksLoggingToOneFileWriteWholeLines)
{
    Module second(4, false, 0);
    ASSERT_EQ(second.connectThroughLinkModule(module.get()), qErrNone);
    TempDir dir;
    std::string path = dir.file("packets.log");
    ASSERT_EQ(module->enablePacketLog(path.c_str()), qErrNone);
    ASSERT_EQ(second.enablePacketLog(path.c_str()), qErrNone);
    // A burst of packets from the module: both writers take lines from the one engine link's
    // log at the same time.
    constexpr size_t kPackets = 300;
    std::string burst;
    for (size_t i = 0; i < kPackets; ++i)
        burst += "041c" + sHex(sBytes(28, uint8_t(i)).data(), 28);
    sim->command("send " + burst);
    std::string text;
    EXPECT_TRUE(sAwait(
        [&] {
            text = sReadFile(path);
            return size_t(std::count(text.begin(), text.end(), '\n')) >= kPackets;
        },
        5000ms));
    ASSERT_EQ(second.disablePacketLog(), qErrNone);
    ASSERT_EQ(module->disablePacketLog(), qErrNone);
    text = sReadFile(path);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    size_t lines = 0, broken = 0;
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = text.substr(start, end - start);
        ++lines;
        if (!sWholeLine(line) && ++broken <= 3)
            ADD_FAILURE() << "not a whole line: " << line;
    }
    EXPECT_EQ(broken, 0u) << "of " << lines << " lines";
}

} // namespace
