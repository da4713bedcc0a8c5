/*
 * Runs one invocation of the updater. RunUpdater parses the command line into Parameters and
 * prints the version line. When help is asked for or no command is set, it prints the usage and
 * stops. Otherwise it turns the store directory into its final "updater" path, makes sure that
 * directory exists, and only then builds the Updater through the factory. sRunCommands runs -N and
 * -G first, and either or both may run. It then runs the first of discover, update, list builds,
 * list local builds and JWT. A -G download writes the new build number into params, so a later -U
 * in the same run installs that build.
 */
#include "app/Application.h"

#include <chrono>
#include <string>

#include "Cindervex2/platform/qDirectory.h"
#include "app/GetParams.h"
#include "app/Log.h"
#include "app/Usage.h"
#include "server/UpdateServerRequest.h"
#include "store/BuildPath.h"
#include "updater/AccessHint.h"
#include "updater/ResultPrinters.h"

namespace {

constexpr auto Info = UpdaterDisplayInterface::Info;
constexpr auto Error = UpdaterDisplayInterface::Error;
using BuildSource = UpdaterDisplayInterface::BuildSource;

// "D/updater" for -i D, else ".quorvel/updater" under the home directory; false when the
// home directory cannot be read.
bool sCompleteStoreDirectory(Parameters& params)
{
    if (params.storeDirectory.empty()) {
        char home[2048];
        qErr err = qDirectory_GetHomeDirectory(home, sizeof home);
        if (err != qErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedqDirectory_GetHomeDirectory()==> %d\n", err);
            return false;
        }
        params.storeDirectory = BuildPath(home, ".quorvel", nullptr);
    }
    params.storeDirectory = BuildPath(params.storeDirectory.c_str(), "updater", nullptr);
    return true;
}

// -N; false when the run must stop at once.
bool sFingerprint(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params, int& pending)
{
    if (params.serialPort.empty()) {
        display.message(Error, "Must specify the serial port used for connecting");
        return false;
    }
    Fingerprint fingerprint;
    // This call passes DEFAULT_SERIAL_NUMBER and not params.serialNumber, so -N reads over the
    // serial port whatever -d says.
    bool read = updater.Get_Fingerprint(fingerprint, params.serialPort, DEFAULT_SERIAL_NUMBER, params.birdFile,
                                        params.baudRate, true);
    if (read) {
        _display_fingerprint(display, fingerprint);
    } else {
        display.message(Error, "Got no response from chip");
        _report_access(display, params.serialPort, true);
        // A failure does not stop the run. The 1 only becomes the exit code when no later command
        // returns its own, and a successful -G resets it to 0.
        pending = 1;
    }
    // Reported whether or not the read succeeded, so a JSON reader always gets one fingerprint
    // result for -N.
    display.fingerprint_result(read, fingerprint);
    return true;
}

// -G; false when the run must stop at once. A download replaces the build to update to.
bool sGetBuild(UpdaterDisplayInterface& display, Updater& updater, Parameters& params, int& pending)
{
    if (params.serialNumber == 0) {
        display.message(Error, "-G must specify a specific device via -d");
        display.message(Error, "--help for usage information");
        return false;
    }
    display.message(Info, "Retrieving firmware for device with serial number %08X", params.serialNumber);
    if (params.buildNumber.empty()) {
        display.message(Info, "No build specified");
        display.message(Info, "Using Latest build");
    } else {
        display.message(Info, "Retrieving firmware build %s", params.buildNumber.c_str());
    }
    // -OVERRIDE skips the server's build validation here.
    auto start = std::chrono::steady_clock::now();
    // A return of 0 means the download failed. The elapsed time covers only this call and is
    // reported in seconds.
    uint32_t build =
        updater.Download_Firmware(params.serialNumber, params.buildNumber, params.overrideModelCheck, false);
    display.outcome_result(UpdaterDisplayInterface::Outcome::Download, params.serialNumber, build != 0, build,
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Stored as decimal text so that sUpdate reads it back with _get_int_arg: build 1234 becomes
    // "1234" and then 1234 again.
    if (build != 0)
        params.buildNumber = std::to_string(build);
    pending = build != 0 ? 0 : 1;
    return true;
}

// The discover command. A missing transport and RECOVER both become type 0. With -r, type 0 is
// passed on unchanged to the network search; without -r it falls back to USB. Always returns 0,
// even when no device is found.
int sDiscover(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params)
{
    bool typeGiven = params.transportGiven && params.transport != TRANSPORT_RECOVER;
    auto type = static_cast<linkType>(typeGiven ? params.transport : 0);
    if (params.routerSerialNumber != 0) {
        display.message(Info, "Searching for Cindervex Network devices connected to %08X", params.routerSerialNumber);
        std::vector<DeviceInfo> devices = updater.Discover_CVNetwork_Devices(params.routerSerialNumber, type);
        _display_device_list(display, devices, type);
        display.devices_result(devices);
        return 0;
    }
    display.message(Info, "Searching for Cindervex devices");
    if (type == 0)
        type = USB;
    std::vector<DeviceInfo> devices = updater.Discover_Devices(type);
    _display_device_list(display, devices, type);
    if (type == USB)
        _report_module_access(display, 0);
    display.devices_result(devices);
    return 0;
}

// The update command. Verify and UEI-byte settings are applied before either path. A build number
// that is not all digits gives 0. Recovery needs no -d serial; a normal update does. True from the
// Updater maps to exit code 0.
int sUpdate(UpdaterDisplayInterface& display, Updater& updater, const Parameters& params)
{
    uint32_t build = _get_int_arg(params.buildNumber.c_str(), nullptr);
    updater.Set_UEIBytes_Load(params.useUEIBytes);
    updater.Set_Verify(params.verify);
    if (params.transport == TRANSPORT_RECOVER)
        return updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber, params.birdFile,
                                        params.overrideModelCheck)
                   ? 0
                   : 1;
    if (params.serialNumber == 0) {
        display.message(Error, "Must specify the specific device to be updated");
        return 1;
    }
    return updater.Update_Firmware(params.serialNumber, build, params.birdFile, params.moduleAddress,
                                   params.routerSerialNumber, params.overrideModelCheck)
               ? 0
               : 1;
}

// Prints the text listing, then hands the rows to the display in the order SortBuildsByVersion
// gives.
void sBuilds(UpdaterDisplayInterface& display, BuildSource source, const BuildList& builds, uint32_t serial)
{
    _display_builds(display, builds, serial);
    display.builds_result(source, serial, UpdateServerRequest::SortBuildsByVersion(builds));
}

// -B, -L, -J need a device; without one they print the short usage and fail.
bool sNeedsDevice(UpdaterDisplayInterface& display, const Parameters& params, const char* command)
{
    // A serial number of 0 means no usable -d was given, because sSerialArg also returns 0 for bad
    // input.
    if (params.serialNumber != 0)
        return true;
    display.message(Error, "Error must supply a serial number for the %s command", command);
    _display_usage(false, false);
    return false;
}

// Only the first of the exclusive commands below runs, and its code replaces pending; for example,
// "-D -U" only discovers.
int sRunCommands(UpdaterDisplayInterface& display, Updater& updater, Parameters& params)
{
    int pending = 0;
    if (params.commands.IsSet(COMMAND_FINGERPRINT) && !sFingerprint(display, updater, params, pending))
        return 1;
    if (params.commands.IsSet(COMMAND_GET_BUILD) && !sGetBuild(display, updater, params, pending))
        return 1;
    uint32_t serial = params.serialNumber;
    if (params.commands.IsSet(COMMAND_DISCOVER))
        return sDiscover(display, updater, params);
    if (params.commands.IsSet(COMMAND_UPDATE))
        return sUpdate(display, updater, params);
    if (params.commands.IsSet(COMMAND_LIST_BUILDS)) {
        if (!sNeedsDevice(display, params, "List Builds"))
            return 1;
        sBuilds(display, BuildSource::Server, updater.Get_BuildList(serial), serial);
        return 0;
    }
    if (params.commands.IsSet(COMMAND_LIST_LOCAL_BUILDS)) {
        if (!sNeedsDevice(display, params, "List Local Builds"))
            return 1;
        sBuilds(display, BuildSource::Store, updater.Get_BuildListLocal(serial), serial);
        return 0;
    }
    if (params.commands.IsSet(COMMAND_GET_JWT)) {
        if (!sNeedsDevice(display, params, "Get JWT"))
            return 1;
        std::string token = updater.Get_JWT(serial);
        _display_jwt(display, token);
        display.token_result(serial, token);
        return 0;
    }
    // Reached when only -N and/or -G ran (or nothing else matched): 1 when the last of them
    // failed.
    return pending;
}

} // namespace

int RunUpdater(int argc, char** argv, UpdaterDisplayInterface& display, const UpdaterFactory& makeUpdater)
{
    Parameters params;
    if (_get_params(display, argc, argv, &params) != 0) {
        _display_app_version(display);
        _display_notice(display);
        _display_usage(false, false);
        return 1;
    }
    _display_app_version(display);
    // This also catches command lines with only parameters, such as "-d 1A2B", which print the
    // usage and exit 0.
    if (params.commands.IsSet(COMMAND_HELP) || !params.commands.IsSet(COMMAND_MASK_ANY)) {
        _display_notice(display);
        _display_usage(params.logMaskGiven, params.helpRequested);
        return 0;
    }
    if (!sCompleteStoreDirectory(params))
        return 1;
    // The Updater is only made once this directory is in place, so it never starts without its
    // store.
    if (qDirectory_Ensure(params.storeDirectory.c_str(), 0755) != qErrNone) {
        display.message(Error, "Could not find updater directory at %s", params.storeDirectory.c_str());
        return 1;
    }
    std::unique_ptr<Updater> updater =
        makeUpdater(params.serverAddress.c_str(), params.storeDirectory.c_str(), display);
    return sRunCommands(display, *updater, params);
}
