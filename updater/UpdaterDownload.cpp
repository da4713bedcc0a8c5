// What the updater gets from the update server and the store: a module's bird file (fetched
// on a worker thread while the console spins), the server's and the store's lists of
// builds, and the module's token.
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "server/Base64.h"
#include "server/UpdateServerRequest.h"
#include "updater/AdvisoryLock.h"
#include "updater/Updater.h"
#include "updater/UpdaterCommon.h"

namespace {

constexpr auto Info = UpdaterDisplayInterface::Info;
constexpr auto Error = UpdaterDisplayInterface::Error;
using Step = UpdaterDisplayInterface::Step;
constexpr auto kSpinnerPeriod = std::chrono::milliseconds(100);
constexpr const char* kSpinnerLabel = "Downloading";

// An unsigned decimal build number; the server's line may still end in CR or blanks.
// The server's greeting; "Server request failed" when it does not answer.
bool sServerAnswers(UpdaterDisplayInterface& display, const std::string& serverAddress)
{
    if (UpdateServerRequest::ping(serverAddress.c_str()))
        return true;
    display.message(UpdaterDisplayInterface::Error, "Server request failed for %s", serverAddress.c_str());
    return false;
}

bool _valid_build(uint32_t serial, uint32_t build, const char* serverAddress)
{
    BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, serverAddress))
        return false;
    for (const auto& entry : builds)
        if (_server_build_number(entry.first).value_or(0) == build)
            return true;
    return false;
}

// GetBuild on a worker thread while this thread spins. The worker writes only `birdText`,
// which is read after the result arrived and the worker was joined.
bool sFetchBird(UpdaterDisplayInterface& display, const std::string& serverAddress, uint32_t serial,
                const std::string& firmware, const std::string& build, bool noCal, std::string& birdText)
{
    std::promise<bool> result;
    std::future<bool> answered = result.get_future();
    std::jthread worker([&result, &birdText, serverAddress, serial, firmware, build, noCal] {
        // An exception may not end the thread: it travels to the waiting side.
        try {
            result.set_value(UpdateServerRequest::GetBuild(serial, firmware.c_str(), build.c_str(), birdText,
                                                           serverAddress.c_str(), noCal));
        } catch (...) {
            result.set_exception(std::current_exception());
        }
    });
    display.progress_step(Step::Download, 0, 0, 0.0);
    display.update_spinner(true, kSpinnerLabel);
    while (answered.wait_for(kSpinnerPeriod) == std::future_status::timeout)
        display.update_spinner(true, kSpinnerLabel);
    display.update_spinner(false, kSpinnerLabel);
    worker.join();
    bool fetched = answered.get();
    if (fetched)
        display.progress_step(Step::Download, 0, 0, 1.0);
    return fetched;
}

// Decodes the download where it lies (a build is too large to hold twice), checks it, writes
// it as BUILD.bird and records it in the module's attributes. False after reporting; then no
// attribute is changed.
bool sStoreBird(UpdaterDisplayInterface& display, UpdaterStoreItem& item, uint32_t build, std::string& birdText)
{
    if (!base64_decode_in_place(birdText)) {
        display.message(Error, "Build %u from the server is not valid base64", build);
        return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(birdText.data());
    // Checked whole before it replaces what the store holds: a cut or garbled download must
    // not take the place of a good file.
    if (!BirdFile::VerifyBytes(bytes, birdText.size())) {
        display.message(Error, "Build %u from the server is not a BIRD file", build);
        return false;
    }
    std::string name = _bird_name(build);
    qErr err = item.WriteFile(name.c_str(), bytes, birdText.size());
    if (err != qErrNone) {
        display.message(Error, "Failed to write file with %d", err);
        return false;
    }
    item.attributes.Add("LATEST_DOWNLOAD", name);
    item.attributes.Add("LAST_DOWNLOAD_DATE", _ctime_now());
    err = item.attributes.Save();
    if (err != qErrNone) {
        display.message(Error, "Failed to record the download in %s with %d", item.attributes.FilePath().c_str(), err);
        return false;
    }
    return true;
}

// The version in a stored bird file; empty for anything else.
std::string sStoredVersion(const UpdaterStoreItem& entry)
{
    if (!entry.IsValid())
        return {};
    std::string path = entry.basePath + "/" + entry.name;
    if (!BirdFile::VerifyFile(path.c_str())) {
        Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
        return {};
    }
    std::string version;
    try {
        version = BirdFile(path.c_str()).GetVersion();
    } catch (const std::runtime_error&) {
        return {};
    }
    if (!version.empty())
        Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
    return version;
}

} // namespace

uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& build, bool overrideBuildCheck, bool noCal)
{
    return _guarded(display, "Download", uint32_t{0},
                    [&] { return _download(serial, build, overrideBuildCheck, noCal); });
}

uint32_t Updater::_download(uint32_t serial, const std::string& buildText, bool overrideBuildCheck, bool noCal)
{
    std::optional<uint32_t> build = buildText.empty() ? 0 : _build_number(buildText);
    if (!build) {
        display.message(Error, "Build number '%s' must be an number", _printable(buildText).c_str());
        return 0;
    }
    if (serial == 0) {
        display.message(Error, "Serial Number must be non-zero");
        return 0;
    }
    if (!sServerAnswers(display, serverAddress))
        return 0;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Download_Firmware");
    if (!store)
        return 0;
    UpdaterStoreItem item;
    if (!store->FindDevice(serial, &item)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            item = store->AddDevice(serial);
        } catch (const std::runtime_error&) {
            display.message(Error, "Could not create directory for storing BIRD file");
            return 0;
        }
    }
    // Held until the file is stored: two updaters must not write one module's directory.
    AdvisoryLock lock(item.Path());
    if (lock.busy()) {
        display.message(Error, "Module %08X is in use by another updater", serial);
        return 0;
    }
    // Read again under the lock: what another updater saved before letting go must not be
    // saved over with the copy read before it.
    item.ReloadAttributes();

    std::string current, firmware;
    if (!UpdateServerRequest::QueryBuild(serial, current, firmware, serverAddress.c_str())) {
        display.message(Error, "No build information for device");
        return 0;
    }
    if (buildText.empty())
        build = _server_build_number(current);
    if (!build) {
        display.message(Error, "No build information for device");
        return 0;
    }
    display.message(Info, "Retrieving build %u", *build);
    if (overrideBuildCheck) {
        display.message(Info, "Override specified, skipping validation of build %u", *build);
    } else {
        display.message(Info, "Validating build %u with server", *build);
        if (!_valid_build(serial, *build, serverAddress.c_str())) {
            display.message(Error, "No valid build %u", *build);
            return 0;
        }
        display.message(Info, "Build %u is valid", *build);
    }

    std::string birdText;
    if (!sFetchBird(display, serverAddress, serial, firmware, std::to_string(*build), noCal, birdText))
        display.message(Error, "Download failed");
    if (birdText.empty()) {
        display.message(Error, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    return sStoreBird(display, item, *build, birdText) ? *build : 0;
}

BuildList Updater::Get_BuildList(uint32_t serial)
{
    return _guarded(display, "Build list", BuildList{}, [&] {
        BuildList builds;
        if (!sServerAnswers(display, serverAddress))
            return builds;
        if (!UpdateServerRequest::GetBuildList(serial, builds, serverAddress.c_str()))
            display.message(Error, "Failed to retrieve builds for %08X", serial);
        return builds;
    });
}

BuildList Updater::Get_BuildListLocal(uint32_t serial)
{
    return _guarded(display, "Local build list", BuildList{}, [&] {
        BuildList builds;
        std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "Get_BuildListLocal");
        if (!store)
            return builds;
        std::vector<UpdaterStoreItem> entries;
        store->FindLocalBuilds(serial, entries);
        for (const UpdaterStoreItem& entry : entries)
            builds.emplace(entry.name.substr(0, entry.name.find(".bird")), sStoredVersion(entry));
        return builds;
    });
}

std::string Updater::Get_JWT(uint32_t serial)
{
    return _guarded(display, "Token request", std::string{}, [&] {
        std::string token;
        if (!sServerAnswers(display, serverAddress))
            return token;
        if (!UpdateServerRequest::GetDeviceJWT(serial, token, serverAddress.c_str()))
            display.message(Error, "Failed to retrieve jwt for %08X", serial);
        return token;
    });
}
