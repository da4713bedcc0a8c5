// UpdaterEntity (the host side of the upgrade entity, command 95) against the simulated
// module over TCP on loopback.
#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Cindervex2/classes/Module.h"
#include "app/Log.h"
#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/RecordingDisplay.h"
#include "tests/unit/support/SimModule.h"
#include "tests/unit/support/SimProcess.h"
#include "updater/UpdaterEntity.h"

using namespace Quorvel::Cindervex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using cvtest::operator<<;

// Serial number the simulator is started with (as "40F5849A" in Start) and that the link specifier
// carries, so the TCP connection is tied to this module.
constexpr uint32_t kSerial = 0x40F5849A;
// Load address of every firmware block here; it is 73728 in decimal, the number the
// PrepareReplyMissing case expects in the log.
constexpr uint32_t kAddress = 0x00012000;

// What the simulator's upgrade entity saw ("upgrade" control command).
struct UpgradeState {
    // Counters read from the simulator's JSON; sNumber leaves -1 in a field whose key is missing
    // or not an integer, so a missing counter never passes as zero.
    long inits = 0, loads = 0, reboots = 0, sums = 0, dataPackets = 0, ueiUnits = 0;
    // Byte count of each WRITE request in the order the module saw them, e.g. {256, 256, 256, 232}
    // for a 1000-byte image with a block size of 256.
    std::vector<long> writes;
    std::vector<std::pair<uint32_t, std::string>> loader, firmware; // address, hex
};

// Gives the integer under key, or -1 when the key is absent or holds a non-integer (a string or a
// float counts as absent).
long sNumber(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<long>() : -1;
}

// Turns an array of {"address", "hex"} objects into pairs; a missing or non-array key gives an
// empty list, and a missing hex gives an empty string.
std::vector<std::pair<uint32_t, std::string>> sSegments(const nlohmann::json& state, const char* key)
{
    std::vector<std::pair<uint32_t, std::string>> out;
    auto list = state.find(key);
    if (list == state.end() || !list->is_array())
        return out;
    for (const auto& segment : *list)
        out.emplace_back(uint32_t(sNumber(segment, "address")), segment.value("hex", std::string()));
    return out;
}

// Parses without exceptions: text that is not a JSON object leaves every counter at its default of
// 0 and the lists empty, unlike a missing key in a valid object, which gives -1.
UpgradeState sParse(const std::string& text)
{
    UpgradeState s;
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return s;
    s.inits = sNumber(json, "inits");
    s.loads = sNumber(json, "loads");
    s.reboots = sNumber(json, "reboots");
    s.sums = sNumber(json, "sums");
    s.dataPackets = sNumber(json, "data_packets");
    s.ueiUnits = sNumber(json, "uei_units");
    if (json.contains("writes") && json["writes"].is_array())
        for (const auto& n : json["writes"])
            if (n.is_number_integer())
                s.writes.push_back(n.get<long>());
    s.loader = sSegments(json, "loader");
    s.firmware = sSegments(json, "firmware");
    return s;
}

// Lower-case hex of bytes[from..], two digits per byte, high nibble first; from = 4 skips a
// block's address word so the result compares with what the module kept as image data.
std::string sHex(const std::vector<uint8_t>& bytes, size_t from = 0)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = from; i < bytes.size(); ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// A bird block's data: the big-endian load address, then `size` image bytes.
std::vector<uint8_t> sBlock(uint32_t address, size_t size, uint8_t seed = 3)
{
    // Address bytes go most significant first, so 0x00012000 becomes 00 01 20 00.
    std::vector<uint8_t> block = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                                  uint8_t(address)};
    for (size_t i = 0; i < size; ++i)
        block.push_back(uint8_t(seed + i * 13 + (i >> 8)));
    return block;
}

// Data lengths of the DATA packets (95, 1, ...) in the wire bytes the module received.
std::vector<int> sDataPacketSizes(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    // Decodes the hex two digits at a time; a trailing odd digit is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    std::vector<int> sizes;
    size_t at = 0;
    // Walks frames laid out as address, length, then length data bytes; a frame whose stated
    // length runs past the end stops the walk, so a truncated tail is not counted.
    while (at + 2 <= bytes.size()) {
        size_t length = bytes[at + 1];
        if (at + 2 + length > bytes.size())
            break;
        const uint8_t* data = bytes.data() + at + 2;
        // Only UPGRADE DATA packets count, and their two command bytes are taken off, so a 28-byte
        // DATA frame counts as 26 image bytes.
        if (length >= 2 && data[0] == cmdUPGRADE && data[1] == val_UPGRADE_DATA)
            sizes.push_back(int(length) - 2);
        at += 2 + length;
    }
    return sizes;
}

// A display that also keeps the bar's fractions exactly.
class FractionDisplay : public RecordingDisplay {
public:
    // Records the exact fraction before passing the call on, so the base class still logs its line
    // for each update.
    void update_progress(double fraction, const char* label) override
    {
        fractions.push_back(fraction);
        RecordingDisplay::update_progress(fraction, label);
    }
    // Counts lines equal to the whole string, not lines that contain it.
    long count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
    std::vector<double> fractions;
};

// The debug log of the firmware and network packages, kept in memory.
class LogCapture {
public:
    LogCapture()
    {
        // open_memstream grows the buffer as the log writes; buffer and size only become current
        // after a flush, which text() does.
        file = open_memstream(&buffer, &size);
        Log::SetOutput(file);
        Log::ActivatePackage(DEBUG_Network_FIRM | DEBUG_Network);
    }
    ~LogCapture()
    {
        // The log is detached before the stream is closed so nothing writes to a closed FILE; the
        // buffer may only be freed after fclose.
        Log::SetOutput(nullptr);
        Log::DeactivatePackage(DEBUG_Network_FIRM | DEBUG_Network);
        fclose(file);
        free(buffer);
    }
    std::string text()
    {
        fflush(file);
        return std::string(buffer, size);
    }
    // Substring search over everything logged so far, so a line from any earlier step of the test
    // also matches.
    bool has(const std::string& line) { return text().find(line) != std::string::npos; }

private:
    FILE* file = nullptr;
    char* buffer = nullptr;
    size_t size = 0;
};

// Joins the hex of all kept segments in order, so a block the module kept in several segments
// still compares equal to one sHex of the whole block.
std::string sKept(const std::vector<std::pair<uint32_t, std::string>>& segments)
{
    std::string hex;
    for (auto& segment : segments)
        hex += segment.second;
    return hex;
}

// A simulated module at address 4 with the upgrade entity, and a Module connected to it
// over TCP (the link specifier carries the serial number); each test starts the simulator
// with its own options.
class UpdaterEntitySimTest : public ::testing::Test {
protected:
    // Port 0 lets the simulator pick a free port, which is read back with word("port"); extra
    // options go after the defaults.
    void Start(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"--tcp",    "127.0.0.1:0", "--address", "4",
                                         "--serial", "40F5849A",    "--model",   "19"};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<SimModule>(args);
        // ASSERT inside a void helper only returns from Start; the test body then runs on, so a
        // failed start shows as later failures too.
        ASSERT_TRUE(sim->ready());
        module = std::make_unique<Module>(2, uint8_t(0));
        LanvexConfig config;
        ASSERT_EQ(module->getConfig(&config), qErrNone);
        config.enabled = 0; // not shared with other processes
        ASSERT_EQ(module->setConfig(config), qErrNone);
        linkSpec spec{};
        spec.type = TCPIP;
        spec.serialNumber = kSerial;
        // The specifier wants the address in network byte order, hence htonl.
        spec.ipAddress = htonl(INADDR_LOOPBACK);
        spec.port = uint32_t(std::stoi(sim->word("port")));
        ASSERT_EQ(module->connectFromSpec(spec), qErrNone);
        // The entity is bound to the connected module here; every test must call Start before
        // using entity.
        entity.init(module.get(), 0, true, false);
    }
    // at is a "@SERIAL " prefix that directs the query to one module of a simulator serving
    // several, as in the router test.
    UpgradeState Upgrade(const std::string& at = "") { return sParse(sim->value(at + "upgrade")); }
    void Fault(const std::string& fault) { ASSERT_EQ(sim->command("upgradefault " + fault), "ok"); }
    // Hex of the wire bytes the module received since the last call.
    std::string Received()
    {
        // The clear that follows resets the record, so each call returns only what arrived since
        // the previous one.
        std::string hex = sim->value("received");
        sim->command("clear");
        return hex;
    }
    // After LOAD the module keeps the bytes of blocks as firmware.
    void EnterFirmwarePhase() { ASSERT_EQ(entity.LoaderStart(), qErrNone); }
    // PREPARE and transfer of one firmware block; blockSize receives the module's unit size.
    qErr SendFirmware(const std::vector<uint8_t>& block, uint16_t& blockSize)
    {
        // blockSize is only written by a successful PREPARE; on failure its error is returned and
        // no transfer is tried.
        qErr result = entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize);
        if (result != qErrNone)
            return result;
        return entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display);
    }

    LogCapture log;
    std::unique_ptr<SimModule> sim;
    std::unique_ptr<Module> module;
    UpdaterEntity entity;
    FractionDisplay display;
};

TEST(UpdaterEntityBounds, ConstantsOfTheWaitsAndRetries)
{
    // Pins the timing and retry bounds the simulator tests rely on: 250 ms reboot passes, a 30 s
    // reboot limit, and five resends or reconnection attempts.
    EXPECT_EQ(UpdaterEntity::kRebootPass, 250ms);
    EXPECT_EQ(UpdaterEntity::kRebootWaitLimit, 30000ms);
    EXPECT_EQ(UpdaterEntity::kDataResendLimit, 5);
    EXPECT_EQ(UpdaterEntity::kReconnectAttempts, 5);
}

TEST_F(UpdaterEntitySimTest, AThousandByteImageTravelsInUnitsOfTheBlockSize)
{
    Start();
    EnterFirmwarePhase();
    // 1000 image bytes plus the 4-byte address give 1004 bytes in all, of which the module gets
    // 1000 as image.
    std::vector<uint8_t> block = sBlock(kAddress, 1000);
    uint16_t blockSize = 0;
    ASSERT_EQ(SendFirmware(block, blockSize), qErrNone);
    EXPECT_EQ(blockSize, 256);

    UpgradeState s = Upgrade();
    // With units of 256, 1000 bytes split as 256, 256, 256 and 232; each unit gets its own SUM,
    // hence 4 sums.
    EXPECT_EQ(s.writes, (std::vector<long>{256, 256, 256, 232}));
    EXPECT_EQ(s.sums, 4);
    // DATA packets carry at most 26 bytes: 256 bytes need 10 packets (9 full ones and 22 bytes),
    // and 232 bytes need 9.
    EXPECT_EQ(s.dataPackets, 10 + 10 + 10 + 9);
    ASSERT_EQ(s.firmware.size(), 1u);
    EXPECT_EQ(s.firmware[0].first, kAddress);
    EXPECT_EQ(s.firmware[0].second, sHex(block, 4));

    // The bar counts the address word: (length - remaining) / length, ending at 1.0.
    std::vector<double> expected = {260.0 / 1004, 516.0 / 1004, 772.0 / 1004, 1.0};
    ASSERT_EQ(display.fractions.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_DOUBLE_EQ(display.fractions[i], expected[i]) << i;
    EXPECT_EQ(display.fractions.back(), 1.0);
    EXPECT_EQ(display.lines.front(), "progress(begin)");
    EXPECT_EQ(display.lines.back(), "progress(end)");
    // Four progress lines between begin and end make six.
    EXPECT_EQ(display.lines.size(), 6u) << "one redraw per unit";
}

TEST_F(UpdaterEntitySimTest, ALoaderIsOneUnitWithSumAndNoWrite)
{
    Start();
    ASSERT_EQ(entity.LoaderInit(), qErrNone);
    // 65536 is 0x00010000, the load base that the INIT reply gives and that the block below uses
    // as its address.
    EXPECT_TRUE(log.has("NETWORK: load base = 65536 [00010000]\n"));
    std::vector<uint8_t> block = sBlock(0x00010000, 27);
    uint16_t blockSize = 0;
    // 0x21 is passed as the third argument and shows in the logged PREPARE as 21, before the
    // address bytes.
    ASSERT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 0x21, blockSize), qErrNone);
    EXPECT_TRUE(log.has("NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, 21, [00 01 00 00]} \n"));
    // Discards the bytes of INIT and PREPARE so only the loader transfer's packets are counted
    // next.
    Received();
    ASSERT_EQ(entity.LoaderTransfer(block.data(), uint32_t(block.size())), qErrNone);
    // 27 image bytes go as one full packet of 26 and one of 1; the address word is not sent as
    // data.
    EXPECT_EQ(sDataPacketSizes(Received()), (std::vector<int>{26, 1}));
    ASSERT_EQ(entity.LoaderStart(), qErrNone);
    EXPECT_TRUE(log.has("NETWORK: Loader validated start\n"));

    UpgradeState s = Upgrade();
    EXPECT_EQ(s.inits, 1);
    EXPECT_EQ(s.loads, 1);
    EXPECT_EQ(s.sums, 1);
    // A loader is summed once but never written, unlike firmware units.
    EXPECT_TRUE(s.writes.empty());
    ASSERT_EQ(s.loader.size(), 1u);
    EXPECT_EQ(s.loader[0].first, 0x00010000u);
    EXPECT_EQ(s.loader[0].second, sHex(block, 4));
    EXPECT_TRUE(log.has("NETWORK: Validate transfer [00]"));
    EXPECT_TRUE(display.lines.empty()) << "a loader draws nothing";
}

TEST_F(UpdaterEntitySimTest, AShortCountIsSentAgainAndSummedOnce)
{
    Start();
    EnterFirmwarePhase();
    std::vector<uint8_t> block = sBlock(kAddress, 52);
    uint16_t blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize), qErrNone);
    // Set after PREPARE has been answered so the fault only hits the transfer: the module reports
    // one DATA count one short.
    Fault("shortcount 1");
    Received();
    ASSERT_EQ(entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display), qErrNone);
    // 52 bytes would take two packets of 26; the one with the wrong count is sent again, making
    // three.
    EXPECT_EQ(sDataPacketSizes(Received()), (std::vector<int>{26, 26, 26}));
    UpgradeState s = Upgrade();
    EXPECT_EQ(s.sums, 1);
    // The resend does not add a SUM or WRITE: one of each for the single 52-byte unit.
    EXPECT_EQ(s.writes, (std::vector<long>{52}));
    EXPECT_EQ(sKept(s.firmware), sHex(block, 4));
    EXPECT_TRUE(log.has("NETWORK: Invalid upgrade transfer response [25 != 26].\n"));
}

// INIT replies of a given length, put on the link ahead of the module's own reply.
struct InitCase {
    const char* name;
    // Hex of the frame; the length byte says how many data bytes follow.
    const char* reply; // wire form: address 4, length, data
    qErr result;
};

class UpdaterEntityInitTest : public UpdaterEntitySimTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(UpdaterEntityInitTest, NeedsSixBytes)
{
    Start();
    // The reply is queued ahead of the module's own, so LoaderInit reads this one first.
    ASSERT_EQ(sim->command(std::string("send ") + GetParam().reply), "ok");
    EXPECT_EQ(entity.LoaderInit(), GetParam().result);
}

// Only the reply with six data bytes is accepted; the two- and five-byte ones give qErrPacket.
INSTANTIATE_TEST_SUITE_P(Lengths, UpdaterEntityInitTest,
                         ::testing::Values(InitCase{"TwoBytes", "04025f00", qErrPacket},
                                           InitCase{"FiveBytes", "04055f00000100", qErrPacket},
                                           InitCase{"SixBytes", "04065f0000020000", qErrNone}),
                         cvtest::CaseName());

// Faults of one firmware block of 1000 bytes; cases differ only by data.
struct FaultCase {
    const char* name;
    const char* fault;   // upgradefault argument
    // When false the fault is set before PREPARE so PREPARE itself meets it.
    bool afterPrepare;   // the fault is set once PREPARE has been answered
    qErr prepare;        // TransferPrepare's result
    qErr transfer;       // FirmwareTransfer's result, when PREPARE succeeded
    // A failure in the first unit leaves 0 WRITEs; WriteStatus3 shows 1 because the module saw the
    // WRITE and answered it with a failure.
    long writes;         // WRITE requests the module saw
    const char* logLine; // a text the debug log must hold
};

class UpdaterEntityFaultTest : public UpdaterEntitySimTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UpdaterEntityFaultTest, GivesTheResultOfTheTable)
{
    const FaultCase& c = GetParam();
    Start();
    EnterFirmwarePhase();
    if (!c.afterPrepare)
        Fault(c.fault);
    std::vector<uint8_t> block = sBlock(kAddress, 1000);
    // 77 is a marker: a failed PREPARE must leave it, and the PrepareReplyShort log line shows it
    // as the last argument.
    uint16_t blockSize = 77;
    qErr prepared = entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize);
    EXPECT_EQ(prepared, c.prepare);
    if (prepared == qErrNone) {
        if (c.afterPrepare)
            Fault(c.fault);
        EXPECT_EQ(entity.FirmwareTransfer(block.data(), uint32_t(block.size()), blockSize, display), c.transfer);
        // The bar is closed with its end line whether the transfer succeeded or not.
        EXPECT_EQ(display.lines.back(), "progress(end)");
    } else {
        EXPECT_EQ(blockSize, 77) << "a failed PREPARE leaves the block size alone";
    }
    // Upgrade() is read after the transfer, so all WRITEs the module saw are counted.
    EXPECT_EQ(long(Upgrade().writes.size()), c.writes);
    EXPECT_TRUE(log.has(c.logLine)) << log.text();
    // Cases whose PREPARE failed have transfer set to qErrNone, so this check only applies when
    // the transfer ran and failed.
    if (c.transfer != qErrNone) {
        EXPECT_TRUE(log.has("NETWORK: Failed to transfer firmware\n"));
    }
}

// shortcount 5 still succeeds and shortcount 6 fails, which matches a limit of five resends per
// packet; 1004 in a log line is the 1000 bytes plus the address word.
INSTANTIATE_TEST_SUITE_P(
    Faults, UpdaterEntityFaultTest,
    ::testing::Values(FaultCase{"None", "none", false, qErrNone, qErrNone, 4, "NETWORK: Loader validated write\n"},
                      FaultCase{"FiveResendsSucceed", "shortcount 5", true, qErrNone, qErrNone, 4, "[25 != 26]"},
                      FaultCase{"SixthWrongCountFails", "shortcount 6", true, qErrNone, qErrPacket, 0,
                                "NETWORK: Upgrade transfer response wrong 6 times; giving up.\n"},
                      FaultCase{"BadSum", "badsum", true, qErrNone, qErrInvalidOption, 0,
                                "NETWORK: Unable to validate transfer [00] [00007F80 != 00007F81].\n"},
                      FaultCase{"WriteStatus3", "writefail", true, qErrNone, qErrInvalidOption, 1,
                                "NETWORK: invalid or error reply when loader writing firmware.\n"},
                      FaultCase{"DataReplyMissing", "losedata", true, qErrNone, qErrPacket, 0,
                                "NETWORK(DATA): No reply when initializing upgrade.\n"},
                      FaultCase{"SumReplyShort", "shortreply", true, qErrNone, qErrPacket, 0,
                                "NETWORK(STATUS): No reply when initializing upgrade.\n"},
                      FaultCase{"BlockSizeZero", "blocksize0", false, qErrPacket, qErrNone, 0,
                                "NETWORK: Loader gave a block size of 0 for firmware.\n"},
                      FaultCase{"PrepareReplyShort", "shortreply", false, qErrTimeout, qErrNone, 0,
                                "NETWORK: TransferPrepare(..., 1004, 00, 77)\n"},
                      FaultCase{"PrepareReplyMissing", "preparetimeout", false, qErrTimeout, qErrNone, 0,
                                "NETWORK: Address: 73728\n"}),
    cvtest::CaseName());

// WRITE on its own: the unit goes as one loader-style transfer (DATA..., SUM), then WRITE.
struct WriteCase {
    const char* name;
    // The empty string means no command; the test checks its first character rather than comparing
    // strings.
    const char* command; // control command before WRITE ("" = none)
    qErr result;
};

class UpdaterEntityWriteTest : public UpdaterEntitySimTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(UpdaterEntityWriteTest, RefusesAnythingButStatusZero)
{
    Start();
    EnterFirmwarePhase();
    std::vector<uint8_t> block = sBlock(kAddress, 40);
    uint16_t blockSize = 0;
    ASSERT_EQ(entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, blockSize), qErrNone);
    // The unit goes as DATA packets and a SUM, so the following WRITE is the only step left.
    ASSERT_EQ(entity.LoaderTransfer(block.data(), uint32_t(block.size())), qErrNone);
    if (*GetParam().command) {
        ASSERT_EQ(sim->command(GetParam().command), "ok");
    }
    // Any reply but status 0, a short one or none at all gives qErrInvalidOption.
    EXPECT_EQ(entity.FirmwareWrite(40), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Replies, UpdaterEntityWriteTest,
                         ::testing::Values(WriteCase{"StatusZero", "", qErrNone},
                                           WriteCase{"Status3", "upgradefault writefail", qErrInvalidOption},
                                           WriteCase{"ShortReply", "upgradefault shortreply", qErrInvalidOption},
                                           WriteCase{"NoReply", "drop 1", qErrInvalidOption}),
                         cvtest::CaseName());

// UEI data mode: probes and one byte array per unit.
// A status reply that came after its exchange was given up, or is still on its way when the
// next request goes, is never taken for the answer to the next PREPARE: the block goes whole.
struct LateCase {
    const char* name;
    // Runs after LOAD and before PREPARE to leave a stale reply behind; it may use both the entity
    // and the simulator.
    void (*late)(UpdaterEntity& entity, SimModule& sim);
};

class UpdaterEntityLateTest : public UpdaterEntitySimTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(UpdaterEntityLateTest, ThePrepareAfterALateReplyGetsItsOwn)
{
    Start();
    EnterFirmwarePhase();
    GetParam().late(entity, *sim);
    std::vector<uint8_t> block = sBlock(kAddress, 1000);
    uint16_t blockSize = 0;
    ASSERT_EQ(SendFirmware(block, blockSize), qErrNone) << log.text();
    // A block size of 256 shows PREPARE took the module's own reply, not the queued one with
    // 0x0030.
    EXPECT_EQ(blockSize, 256);
    EXPECT_EQ(sKept(Upgrade().firmware), sHex(block, 4));
}

INSTANTIATE_TEST_SUITE_P(Replies, UpdaterEntityLateTest,
                         ::testing::Values(
                             // Its 3-byte reply comes 100 ms after the WRITE was given up.
                             LateCase{"WriteReplyAfterItsWait",
                                      [](UpdaterEntity& entity, SimModule& sim) {
                                          // Delays the module's replies by 1100 ms so the WRITE's
                                          // wait ends first; the reply then arrives while the next
                                          // exchange is starting.
                                          ASSERT_EQ(sim.command("delay 1100"), "ok");
                                          EXPECT_EQ(entity.FirmwareWrite(4), qErrInvalidOption);
                                          // Replies go back to normal before the block is sent, so
                                          // only the one late reply is in flight.
                                          ASSERT_EQ(sim.command("delay 0"), "ok");
                                      }},
                             // A SUM-shaped reply (status 0, block size 0x0030 where PREPARE's goes) already queued.
                             LateCase{"SumReplyQueued",
                                      [](UpdaterEntity& entity, SimModule& sim) {
                                          ASSERT_EQ(sim.command("send 04075f0700003000ab"), "ok");
                                          ASSERT_EQ(sim.command("send 04025f00"), "ok"); // arrives after it
                                          // receivePacket matches on these two leading bytes and
                                          // gets the capacity of reply in length; the call must
                                          // succeed before the block is sent.
                                          const uint8_t sentinel[2] = {cmdUPGRADE, val_UPGRADE_INIT};
                                          uint8_t length = 2;
                                          uint8_t reply[qPACKET_MAX_DATA];
                                          ASSERT_EQ(entity.receivePacket(sentinel, &length, reply), qErrNone);
                                      }}),
                         cvtest::CaseName());

struct UEICase {
    const char* name;
    std::vector<std::string> args;
    qErr support;         // CheckUEIDataSupport
    // An empty string means there is no log line to check.
    const char* features; // the protocol feature log line
    // In UEI mode each of the four units goes as one byte array and no DATA packets; without it
    // the 1000 bytes take 10 + 10 + 10 + 9 = 39 DATA packets.
    long ueiUnits, dataPackets;
};

class UpdaterEntityUEITest : public UpdaterEntitySimTest, public ::testing::WithParamInterface<UEICase> {};

TEST_P(UpdaterEntityUEITest, SendsUnitsAsTheModuleAllows)
{
    const UEICase& c = GetParam();
    Start(c.args);
    EnterFirmwarePhase();
    EXPECT_EQ(entity.CheckUEIDataSupport(), c.support);
    if (c.support == qErrNone) {
        // Pooled support is only asked for once UEI data is supported.
        EXPECT_EQ(entity.CheckPooledPacketsSupport(), qErrNone);
    }
    if (*c.features) {
        EXPECT_TRUE(log.has(c.features)) << log.text();
    }
    std::vector<uint8_t> block = sBlock(kAddress, 1000);
    uint16_t blockSize = 0;
    ASSERT_EQ(SendFirmware(block, blockSize), qErrNone);
    UpgradeState s = Upgrade();
    EXPECT_EQ(s.ueiUnits, c.ueiUnits);
    EXPECT_EQ(s.dataPackets, c.dataPackets);
    // Whatever the data mode, the module sums and writes the same four units, and the bar ends at
    // 1.0.
    EXPECT_EQ(s.sums, 4);
    EXPECT_EQ(s.writes, (std::vector<long>{256, 256, 256, 232}));
    EXPECT_EQ(sKept(s.firmware), sHex(block, 4));
    EXPECT_EQ(display.fractions.back(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UpdaterEntityUEITest,
    ::testing::Values(
        UEICase{"UEIData", {}, qErrNone, "NETWORK: Protocol Version: 1 Error: 0\n", 4, 0},
        UEICase{"UEIDataPooled", {"--pooled"}, qErrNone, "NETWORK: Protocol Version: -2147483647 Error: 0\n", 4, 0},
        UEICase{"NoUEIData", {"--no-uei-data"}, qErrInvalidOption, "", 0, 39}),
    cvtest::CaseName());

TEST_F(UpdaterEntitySimTest, LoadWithoutReplyReconnectsAndTakesTheReplyAfterwards)
{
    Start();
    // Taken before the fault, so the thread waits for a synchronisation that comes after LOAD,
    // i.e. the reconnection.
    long syncs = sim->stat("sync_requests");
    Fault("loadnoreply");
    // Once the host is back (its synchronisation reached the module), the LOAD reply comes.
    std::thread simSide([&] {
        // Waits up to 5 s for that sync, then 150 ms more so the reply lands after the host is
        // listening again.
        sim->awaitStat("sync_requests", syncs + 1, 5000);
        std::this_thread::sleep_for(150ms);
        sim->command("send 04025f02");
    });
    qErr result = entity.LoaderStart();
    // Joined before checking, so the thread's commands have finished whatever LoaderStart
    // returned.
    simSide.join();
    EXPECT_EQ(result, qErrNone);
    EXPECT_TRUE(log.has("NETWORK: Attempting to reconnect. Attempt: 1 of 5\n"));
    EXPECT_TRUE(log.has("NETWORK: Reconnected to device\n"));
    // The reply is taken on the reconnected link, which the log marks with (Reconnect).
    EXPECT_TRUE(log.has("NETWORK: Loader validated start (Reconnect)\n")) << log.text();
    EXPECT_TRUE(module->isConnected());
}

TEST_F(UpdaterEntitySimTest, LoadReconnectsAfterRefusedAttempts)
{
    Start();
    Fault("loadnoreply");
    // The module goes away for 1.7 s once it has taken LOAD: the first reconnection
    // attempts (500 ms apart) are refused.
    std::thread simSide([&] {
        // Polls about once every 10 ms, for at most about 1 s, until the module has taken LOAD, so
        // the close comes after the request and not before it.
        for (int i = 0; i < 100 && Upgrade().loads < 1; ++i)
            std::this_thread::sleep_for(10ms);
        // The module refuses connections for 1.7 s; with attempts 500 ms apart the first ones fail
        // and a later one succeeds.
        sim->command("close 1700");
    });
    qErr result = entity.LoaderStart();
    simSide.join();
    // The reconnection works, but the LOAD reply never comes, so the result is a timeout.
    EXPECT_EQ(result, qErrTimeout) << "reconnected, but no reply came";
    EXPECT_TRUE(log.has("NETWORK: Couldn't reconnect to device delaying: 500 ms\n")) << log.text();
    EXPECT_TRUE(log.has("NETWORK: Reconnected to device\n"));
    EXPECT_TRUE(log.has("NETWORK: Invalid or reply when starting loader (Reconnect). [18, "));
    EXPECT_TRUE(module->isConnected());
    uint32_t build = 0;
    // A plain query on the module shows the link it reconnected over carries traffic.
    EXPECT_EQ(module->getBuild(&build), qErrNone) << "the reconnected link works";
}

TEST_F(UpdaterEntitySimTest, RebootWaitEndsWhenTheLinkDrops)
{
    Start();
    auto start = Clock::now();
    EXPECT_EQ(entity.LoaderReboot(display), qErrNone);
    // The wait ends as soon as the link drops, far below the 30 s limit.
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(module->isConnected());
    ASSERT_FALSE(display.lines.empty());
    EXPECT_EQ(display.lines.back(), "spinner(off)Verifying Update");
    for (size_t i = 0; i + 1 < display.lines.size(); ++i)
        EXPECT_EQ(display.lines[i], "spinner(on)Verifying Update");
    EXPECT_EQ(Upgrade().reboots, 1);
}

TEST_F(UpdaterEntitySimTest, RebootWaitIsBounded)
{
    Start();
    // The module takes the reboot request but stays up, so only the wait limit ends the wait.
    Fault("noreboot");
    entity.setRebootWaitLimit(2000ms);
    auto start = Clock::now();
    EXPECT_EQ(entity.LoaderReboot(display), qErrNone);
    auto elapsed = Clock::now() - start;
    // The wait lasts at least the 2 s limit; up to 1.5 s more is allowed for the last pass and
    // scheduling.
    EXPECT_GE(elapsed, 2000ms);
    EXPECT_LT(elapsed, 3500ms);
    EXPECT_TRUE(module->isConnected());
    ASSERT_GE(display.lines.size(), 2u);
    EXPECT_EQ(display.lines[display.lines.size() - 2], "spinner(off)Verifying Update");
    EXPECT_EQ(display.lines.back(), "E:Module 40F5849A did not restart within 2 s");
    // 2000 ms in passes of 250 ms is 8 redraws; 7 to 9 allows for timing at each end.
    EXPECT_GE(display.count("spinner(on)Verifying Update"), 7);
    EXPECT_LE(display.count("spinner(on)Verifying Update"), 9);
}

// A module behind a routing module: the router's link stays up while the module reboots.
TEST_F(UpdaterEntitySimTest, RebootBehindARouterWaitsOnePass)
{
    // Adds a second module, at address 6 and serial 11223344, reached through the first one.
    Start({"--behind", "6:11223344:5"});
    Module behind(6, false, 0);
    ASSERT_EQ(behind.connectThroughLinkModule(module.get()), qErrNone);
    UpdaterEntity remote;
    // A separate entity bound to the module behind the router, not to the router itself.
    remote.init(&behind, 0, true, true);
    auto start = Clock::now();
    EXPECT_EQ(remote.LoaderReboot(display), qErrNone);
    auto elapsed = Clock::now() - start;
    // The router's link never drops, so the wait lasts exactly one 250 ms pass and stays under 1
    // s.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 1000ms);
    EXPECT_EQ(display.lines, (std::vector<std::string>{"spinner(on)Verifying Update", "spinner(off)Verifying Update"}));
    // The reboot is counted at the module behind the router, and none at the router.
    EXPECT_EQ(Upgrade("@11223344 ").reboots, 1);
    EXPECT_EQ(Upgrade().reboots, 0);
    EXPECT_TRUE(behind.isConnected());
    // Disconnected here, before module and sim are destroyed with the fixture.
    behind.disconnect();
}

// Five attempts by the link's specifier. A module reached over TCP/IP is not looked for on
// USB under the default serial number: a module found so would be another one.
TEST_F(UpdaterEntitySimTest, LoadGivesTimeoutWhenNoReconnectionSucceeds)
{
    Start();
    Fault("loadnoreply");
    std::thread simSide([&] {
        for (int i = 0; i < 100 && Upgrade().loads < 1; ++i)
            std::this_thread::sleep_for(10ms);
        // The module stays away for 60 s, longer than the test, so every reconnection attempt
        // fails.
        sim->command("close 60000"); // away for the rest of the test
    });
    auto start = Clock::now();
    qErr result = entity.LoaderStart();
    simSide.join();
    EXPECT_EQ(result, qErrTimeout);
    // Five attempts 500 ms apart after a 1 s wait take a few seconds; 12 s leaves room for the
    // attempts' own timeouts.
    EXPECT_LT(Clock::now() - start, 12s) << "1 s wait, then 5 attempts 500 ms apart";
    EXPECT_TRUE(log.has("NETWORK: Attempting to reconnect. Attempt: 5 of 5\n"));
    // Over TCP/IP the reconnection only uses the link's specifier and never tries the default
    // serial number.
    EXPECT_FALSE(log.has("NETWORK: Attempting to reconnect DEFAULT sn.")) << log.text();
    EXPECT_TRUE(log.has("NETWORK: Invalid or reply when starting loader. [")) << log.text();
}

} // namespace
