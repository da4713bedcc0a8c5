/*
 * Helpers shared by the Updater operations: opening the store with its exception turned into a
 * displayed error, writing a configuration that switches the LANVEX transport off, making outside
 * text printable, parsing build numbers strictly, and naming and dating stored builds.
 */
#include "updater/UpdaterCommon.h"

#include <charconv>
#include <ctime>
#include <stdexcept>

#include "server/ReplyLines.h"

using Quorvel::Cindervex::Module;

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storeDirectory,
                                                  const char* callerName)
{
    try {
        // Only std::runtime_error from the UpdaterStore constructor is turned into a message; any
        // other exception passes on to the caller.
        return std::make_unique<UpdaterStore>(storeDirectory.c_str());
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::Error, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        callerName, e.what());
    }
    return nullptr;
}

qErr _disableEther(Module& module, UpdaterDisplayInterface& display)
{
    // Value-initialised first, so every field not set below goes out as zero.
    LanvexConfig config{};
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    qErr err = module.setConfig(config);
    if (err != qErrNone)
        display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
    return err;
}

std::string _printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E)
            c = '?';
    }
    return out;
}

std::optional<uint32_t> _build_number(const std::string& text)
{
    std::string_view digits = TrimLineEnd(text);
    uint32_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, value);
    // The whole trimmed text must be a number: "12a" stops early and fails, empty text fails, a
    // sign fails, and a value above 4294967295 gives result_out_of_range.
    if (digits.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

std::optional<uint32_t> _server_build_number(const std::string& text)
{
    std::optional<uint32_t> build = _build_number(text);
    if (!build)
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", _printable(text).c_str());
    return build;
}

std::string _bird_name(uint32_t build) { return std::to_string(build) + ".bird"; }

std::string _ctime_now()
{
    time_t now = time(nullptr);
    char text[32];
    // ctime_r needs at least 26 bytes, so 32 is enough; a null return gives an empty string.
    if (ctime_r(&now, text) == nullptr)
        return {};
    std::string date(text);
    if (!date.empty() && date.back() == '\n')
        date.pop_back();
    return date;
}
