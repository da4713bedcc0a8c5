// The i.MX fingerprint step around the recovery loader's download: messages are muted for
// the download and back on whichever way the step ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/unit/support/NamedCase.h"
#include "tests/unit/support/RecordingDisplay.h"
#include "tests/unit/support/SimProcess.h"
#include "updater/Updater.h"
#include "updater/UpdaterRecovery.h"

namespace {

using cvtest::operator<<;

// How the download double ends: no build, an unreadable file, or a real loader file written by the
// simulator script.
enum class Download { Fails, WritesGarbage, WritesLoader };

// Stands in for the server: "downloads" by writing into the store, and says whether the
// display was muted while it ran.
class DownloadDouble : public Updater {
public:
    // Keeps the store root to write into and the display so it can post a message while the
    // download runs.
    DownloadDouble(const std::string& store, UpdaterDisplayInterface& d, Download what)
        : Updater("http://127.0.0.1:9/cgi/u", store.c_str(), d), root(store), outcome(what), shown(d)
    {
    }
    // Returns build 55 after writing <store>/updater/<serial in eight hex digits>/55.bird, or 0
    // when the download fails.
    uint32_t Download_Firmware(uint32_t serial, const std::string&, bool, bool) override
    {
        // Posted on every outcome; the tests expect it never to reach the display, so the step
        // must mute messages across the download.
        shown.message(UpdaterDisplayInterface::Info, "during download");
        if (outcome == Download::Fails)
            return 0;
        char name[16];
        // Serial 0x0001A2B3 becomes "0001A2B3".
        snprintf(name, sizeof name, "%08X", serial);
        std::filesystem::path dir = std::filesystem::path(root) / "updater" / name;
        std::filesystem::create_directories(dir);
        std::string file = (dir / "55.bird").string();
        if (outcome == Download::WritesGarbage) {
            std::ofstream(file) << "not a bird file";
            return 55;
        }
        // Build 55 only if the simulator script succeeds in writing the module file; otherwise 0,
        // as for a failed download.
        return RunPython({SourceRoot() + "/sim/birdfile.py", "--kind", "module", "--serial", name, "--out", file}) ? 55
                                                                                                                   : 0;
    }

private:
    std::string root;
    Download outcome;
    UpdaterDisplayInterface& shown;
};

struct MuteCase {
    const char* name;
    Download download;
};

class ImxFingerprintMuteTest : public ::testing::TestWithParam<MuteCase> {};

TEST_P(ImxFingerprintMuteTest, MessagesAreBackAfterTheStep)
{
    TempDir dir;
    RecordingDisplay display;
    DownloadDouble updater(dir.path(), display, GetParam().download);
    Fingerprint fingerprint;
    // Each outcome ends in failure, through the download, the unreadable file or the missing port,
    // and the display must still be unmuted afterwards.
    EXPECT_FALSE(_get_fingerprint_imx(display, updater, dir.file("no-such-port"), 0x0001A2B3, "", fingerprint, false));
    display.message(UpdaterDisplayInterface::Info, "after");
    // Only the line posted after the step survives, so the download message was muted and muting
    // was lifted on the failure path.
    EXPECT_EQ(display.lines, (std::vector<std::string>{"I:after"}));
}

INSTANTIATE_TEST_SUITE_P(Downloads, ImxFingerprintMuteTest,
                         ::testing::Values(MuteCase{"DownloadFails", Download::Fails},
                                           MuteCase{"FileUnreadable", Download::WritesGarbage},
                                           MuteCase{"PortMissing", Download::WritesLoader}),
                         cvtest::CaseName());

TEST(ImxFingerprintTest, BirdFileWithDefaultSerialIsRefused)
{
    TempDir dir;
    RecordingDisplay display;
    DownloadDouble updater(dir.path(), display, Download::Fails);
    Fingerprint fingerprint;
    // Serial 0 together with a bird filename is refused with exactly one recorded line, the error
    // shown below.
    EXPECT_FALSE(_get_fingerprint_imx(display, updater, "USB", 0, dir.file("x.bird"), fingerprint, true));
    EXPECT_EQ(display.lines, (std::vector<std::string>{
                                 "E:Add serial number or remove the bird filename to use a default recovery image."}));
}

} // namespace
