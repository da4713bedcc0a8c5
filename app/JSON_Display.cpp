/*
 * Writes every display call as one JSON object per line, with an "event" of message, progress or
 * result. progress_step stores the current step, block and block count. update_progress reuses
 * them, so bar updates are only written after a first step has been set. Each result method builds
 * its event with sResult and then adds its own keys.
 */
#include "app/JSON_Display.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>
#include <string>

#include "Cindervex2/common/linkType.h"
#include "Cindervex2/common/qDefs.h"
#include "updater/DeviceInfo.h"
#include "updater/Fingerprint.h"

namespace {

// Keys stay in the order written: "event" first, as a reader scanning lines expects.
using Json = nlohmann::ordered_json;

const char* sStepName(UpdaterDisplayInterface::Step step)
{
    using Step = UpdaterDisplayInterface::Step;
    switch (step) {
    case Step::Download:
        return "download";
    case Step::Connect:
        return "connect";
    case Step::Loader:
        return "loader";
    case Step::Load:
        return "load";
    case Step::Firmware:
        return "firmware";
    case Step::Reboot:
        return "reboot";
    case Step::Verify:
        return "verify";
    }
    // A Step value outside the cases gives an empty step name.
    return "";
}

std::string sHex32(uint32_t value)
{
    // Eight hex digits plus the terminator: 0x1A gives "0000001A".
    char text[9];
    snprintf(text, sizeof text, "%08X", value);
    return text;
}

Json sDevice(const DeviceInfo& row)
{
    const linkSpec& spec = row.spec;
    Json address = nullptr;
    // An address is only written for TCPIP links; if inet_ntop fails, it stays null.
    if (spec.type == TCPIP) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &spec.ipAddress, text, sizeof text))
            address = text;
    }
    Json networkAddress = nullptr;
    if (row.networkAddress != 0)
        networkAddress = row.networkAddress;
    // For example, major 1, minor 2 and patch 3 give "1.2.3".
    std::string version = std::to_string(row.major) + "." + std::to_string(row.minor) + "." + std::to_string(row.patch);
    return Json{{"serial", sHex32(spec.serialNumber)},
                {"model", spec.model},
                {"modelName", qDefs_GetModelName(static_cast<uint8_t>(spec.model))},
                {"module", spec.module},
                {"router", spec.router},
                {"version", version},
                {"build", row.build},
                {"name", row.deviceName},
                {"address", address},
                {"networkAddress", networkAddress},
                {"error", row.error}};
}

// One line in one write: a reader never sees half an event.
void sWrite(FILE* out, const Json& event)
{
    // The output is compact, with no indentation and non-ASCII kept as UTF-8; invalid UTF-8 is
    // replaced rather than throwing.
    std::string line = event.dump(-1, ' ', false, Json::error_handler_t::replace);
    line += '\n';
    fwrite(line.data(), 1, line.size(), out);
    fflush(out);
}

Json sResult(const char* command) { return Json{{"event", "result"}, {"command", command}}; }

} // namespace

JSON_Display::JSON_Display(FILE* output) : out(output) {}

void JSON_Display::display_progress(bool) {}

void JSON_Display::update_progress(double fraction, const char*)
{
    // Before any progress_step, step is empty and the update is dropped, since progress_event
    // would dereference it.
    if (step)
        progress_event(fraction);
}

void JSON_Display::update_spinner(bool, const char*) {}

void JSON_Display::info_message(const char* text)
{
    sWrite(out, Json{{"event", "message"}, {"level", "info"}, {"text", text}});
}

void JSON_Display::error_message(const char* text)
{
    sWrite(out, Json{{"event", "message"}, {"level", "error"}, {"text", text}});
}

void JSON_Display::progress_step(Step now, int blockNow, int blocksNow, double fraction)
{
    // Stored before the event, so this event and later bar updates carry the new step, block and
    // count.
    step = now;
    block = blockNow;
    blocks = blocksNow;
    progress_event(fraction);
}

void JSON_Display::progress_event(double fraction)
{
    sWrite(out, Json{{"event", "progress"},
                     {"step", sStepName(*step)},
                     {"block", block},
                     {"blocks", blocks},
                     {"fraction", clamped_fraction(fraction)}});
}

void JSON_Display::devices_result(const std::vector<DeviceInfo>& devices)
{
    Json rows = Json::array();
    for (const DeviceInfo& row : devices)
        rows.push_back(sDevice(row));
    Json event = sResult("discover");
    event["devices"] = rows;
    sWrite(out, event);
}

void JSON_Display::builds_result(BuildSource source, uint32_t serial, const BuildRows& builds)
{
    Json rows = Json::array();
    for (const auto& [build, version] : builds)
        rows.push_back(Json{{"build", build}, {"version", version}});
    Json event = sResult(source == BuildSource::Server ? "builds" : "localBuilds");
    event["serial"] = sHex32(serial);
    event["builds"] = rows;
    sWrite(out, event);
}

void JSON_Display::token_result(uint32_t serial, const std::string& token)
{
    Json event = sResult("token");
    event["serial"] = sHex32(serial);
    event["token"] = token;
    sWrite(out, event);
}

void JSON_Display::outcome_result(Outcome command, uint32_t serial, bool ok, uint32_t build, double seconds)
{
    Json event = sResult(command == Outcome::Download ? "download" : "update");
    event["serial"] = serial != 0 ? Json(sHex32(serial)) : Json(nullptr); /* a recovery may not learn it */
    event["ok"] = ok;
    // The same null convention applies as for serial: a failed download reports build null.
    event["build"] = build != 0 ? Json(build) : Json(nullptr);
    event["seconds"] = seconds;
    sWrite(out, event);
}

void JSON_Display::fingerprint_result(bool ok, const Fingerprint& fingerprint)
{
    Json words = Json::array();
    if (ok) {
        // Every fingerprint word is written as eight hex digits.
        for (uint32_t word : fingerprint.word)
            words.push_back(sHex32(word));
    }
    Json event = sResult("fingerprint");
    event["ok"] = ok;
    event["words"] = words;
    sWrite(out, event);
}
