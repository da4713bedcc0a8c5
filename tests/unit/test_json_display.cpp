/*
 * Drives a JSON_Display that writes into a temporary file and compares every byte it wrote with
 * the expected text, one JSON object per line with a trailing newline. The table cases cover
 * escaping of message text, progress lines that repeat the last step and clamp the fraction, the
 * discover, local builds, outcome and fingerprint result records, and calls that write nothing at
 * all.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <functional>
#include <string>

#include "app/JSON_Display.h"
#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"
#include "tests/unit/support/NamedCase.h"

namespace {

using cvtest::operator<<;

using Step = UpdaterDisplayInterface::Step;
using Outcome = UpdaterDisplayInterface::Outcome;

// Builds a device row with fixed values; only the link type and network address vary, and they
// decide whether the record shows a dotted address or a network address, as the two device cases
// expect.
DeviceInfo sDevice(uint32_t type, uint8_t networkAddress)
{
    DeviceInfo row;
    row.spec.type = type;
    row.spec.serialNumber = 0x0001A2B3;
    row.spec.model = 17;
    row.spec.module = 4;
    row.spec.ipAddress = inet_addr("10.78.1.2");
    row.networkAddress = networkAddress;
    row.major = 2;
    row.minor = 15;
    row.patch = 3;
    row.build = 4242;
    row.deviceName = "Bench one";
    return row;
}

// One row: act makes the display calls, and lines is the whole expected output, newlines included.
struct Case {
    const char* name;
    std::function<void(JSON_Display&)> act;
    std::string lines;
};

const Case kCases[] = {
    {"MessageTextEscapedAndNonUtf8Replaced",
     [](JSON_Display& d) { d.message(UpdaterDisplayInterface::Error, "q\"b\\%c\n\xff", '\x07'); },
     "{\"event\":\"message\",\"level\":\"error\",\"text\":\"q\\\"b\\\\\\u0007\\n\xef\xbf\xbd\"}\n"},
    {"BarBelongsToTheLastStepAndDrawingIsSilent",
     [](JSON_Display& d) {
         d.update_progress(0.5, nullptr); // before any step: no step to name
         d.progress_step(Step::Firmware, 1, 2, 0.0);
         // display_progress and update_spinner write nothing; only progress_step and the later
         // update_progress calls produce lines, each carrying the step, block and blocks of the
         // last progress_step.
         d.display_progress(true);
         d.update_spinner(true, "x");
         d.update_progress(0.25, nullptr);
         // A fraction of 7.0 is written as 1.0, so values above one are clamped.
         d.update_progress(7.0, nullptr);
         d.display_progress(false);
     },
     "{\"event\":\"progress\",\"step\":\"firmware\",\"block\":1,\"blocks\":2,\"fraction\":0.0}\n"
     "{\"event\":\"progress\",\"step\":\"firmware\",\"block\":1,\"blocks\":2,\"fraction\":0.25}\n"
     "{\"event\":\"progress\",\"step\":\"firmware\",\"block\":1,\"blocks\":2,\"fraction\":1.0}\n"},
    {"DeviceOverTcpip", [](JSON_Display& d) { d.devices_result({sDevice(TCPIP, 0)}); },
     "{\"event\":\"result\",\"command\":\"discover\",\"devices\":[{\"serial\":\"0001A2B3\",\"model\":17,"
     "\"modelName\":\"Gorlin\",\"module\":4,\"router\":0,\"version\":\"2.15.3\",\"build\":4242,"
     "\"name\":\"Bench one\",\"address\":\"10.78.1.2\",\"networkAddress\":null,\"error\":0}]}\n"},
    {"DeviceOnUsbBehindARouter", [](JSON_Display& d) { d.devices_result({sDevice(USB, 0x10)}); },
     "{\"event\":\"result\",\"command\":\"discover\",\"devices\":[{\"serial\":\"0001A2B3\",\"model\":17,"
     "\"modelName\":\"Gorlin\",\"module\":4,\"router\":0,\"version\":\"2.15.3\",\"build\":4242,"
     "\"name\":\"Bench one\",\"address\":null,\"networkAddress\":16,\"error\":0}]}\n"},
    {"LocalBuilds",
     [](JSON_Display& d) {
         // Serials are written as eight uppercase hex digits, so 0xA becomes 0000000A; an empty
         // version stays an empty string.
         d.builds_result(UpdaterDisplayInterface::BuildSource::Store, 0xA, {{"150", "2.10.3"}, {"9", ""}});
     },
     "{\"event\":\"result\",\"command\":\"localBuilds\",\"serial\":\"0000000A\",\"builds\":"
     "[{\"build\":\"150\",\"version\":\"2.10.3\"},{\"build\":\"9\",\"version\":\"\"}]}\n"},
    {"FailedDownloadHasNoBuild", [](JSON_Display& d) { d.outcome_result(Outcome::Download, 0xA, false, 0, 0.5); },
     "{\"event\":\"result\",\"command\":\"download\",\"serial\":\"0000000A\",\"ok\":false,\"build\":null,"
     "\"seconds\":0.5}\n"},
    {"Update", [](JSON_Display& d) { d.outcome_result(Outcome::Update, 0xA, true, 150, 3.25); },
     "{\"event\":\"result\",\"command\":\"update\",\"serial\":\"0000000A\",\"ok\":true,\"build\":150,"
     "\"seconds\":3.25}\n"},
    {"FingerprintWordsOnlyWhenRead",
     [](JSON_Display& d) {
         // Only word[0] is set, and the expected line shows the other three words as 00000000; a
         // false first argument writes an empty words array although the record holds data.
         Fingerprint f;
         f.word[0] = 0x8F3A0012;
         d.fingerprint_result(false, f);
         d.fingerprint_result(true, f);
     },
     "{\"event\":\"result\",\"command\":\"fingerprint\",\"ok\":false,\"words\":[]}\n"
     "{\"event\":\"result\",\"command\":\"fingerprint\",\"ok\":true,"
     "\"words\":[\"8F3A0012\",\"00000000\",\"00000000\",\"00000000\"]}\n"},
};

class JsonDisplayTest : public ::testing::TestWithParam<Case> {};

TEST_P(JsonDisplayTest, WritesOneLinePerEvent)
{
    // tmpfile opens the file for update, so the display writes to the same stream that is read
    // back after rewind.
    FILE* out = tmpfile();
    ASSERT_NE(nullptr, out);
    JSON_Display display(out);
    GetParam().act(display);
    rewind(out);
    std::string written;
    // Reading byte by byte up to EOF compares every written byte exactly, including the multi-byte
    // replacement character.
    for (int c = fgetc(out); c != EOF; c = fgetc(out))
        written += static_cast<char>(c);
    fclose(out);
    EXPECT_EQ(GetParam().lines, written);
}

INSTANTIATE_TEST_SUITE_P(Events, JsonDisplayTest, ::testing::ValuesIn(kCases), cvtest::CaseName());

} // namespace
