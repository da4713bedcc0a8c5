/*
 * Turns each line of the updater's JSON output into an Event. A line that is not a JSON object is
 * rejected, and a field that is missing or of the wrong type keeps its default. TakeLines cuts the
 * complete lines off a read buffer, so events are parsed only once their newline has arrived.
 */
#include "fleet/Event.h"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Gives an empty string when the key is missing or its value is not a string.
std::string sString(const json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<unsigned long> sBuild(const json& object)
{
    auto it = object.find("build");
    // Only an unsigned integer counts. A negative, fractional or string build reads as absent.
    if (it == object.end() || !it->is_number_unsigned())
        return std::nullopt;
    return it->get<unsigned long>();
}

} // namespace

std::optional<Event> ParseEvent(const std::string& line)
{
    // With exceptions off, invalid JSON yields a discarded value, which is not an object.
    json object = json::parse(line, nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    Event event;
    // A missing or unknown kind still returns an event, of kind Other.
    std::string kind = sString(object, "event");
    if (kind == "message") {
        event.kind = Event::Message;
        event.level = sString(object, "level");
        event.text = sString(object, "text");
    } else if (kind == "progress") {
        event.kind = Event::Progress;
        event.step = sString(object, "step");
        auto it = object.find("fraction");
        if (it != object.end() && it->is_number())
            event.fraction = it->get<double>();
    } else if (kind == "result") {
        event.kind = Event::Result;
        event.command = sString(object, "command");
        auto ok = object.find("ok");
        // True only for a boolean true; a missing "ok" means failure.
        event.ok = ok != object.end() && ok->is_boolean() && ok->get<bool>();
        event.build = sBuild(object);
        auto devices = object.find("devices");
        if (devices != object.end() && devices->is_array()) {
            for (const auto& d : *devices) {
                // Entries that are not objects are skipped. A missing or non-integer error reads
                // as 0.
                if (!d.is_object())
                    continue;
                auto error = d.find("error");
                event.devices.push_back({sString(d, "serial"), sString(d, "modelName"), sBuild(d),
                                         error != d.end() && error->is_number_integer() ? error->get<int>() : 0});
            }
        }
    }
    return event;
}

std::vector<std::string> TakeLines(std::string& buffer)
{
    std::vector<std::string> lines;
    size_t start = 0, end;
    // For example, "a\n\nb" yields "a" and "" and leaves "b" in the buffer for the next read.
    while ((end = buffer.find('\n', start)) != std::string::npos) {
        lines.push_back(buffer.substr(start, end - start));
        start = end + 1;
    }
    buffer.erase(0, start);
    return lines;
}
