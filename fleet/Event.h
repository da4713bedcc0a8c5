#pragma once
#include <optional>
#include <string>
#include <vector>

// A module as `updater --json -D` lists it.
struct Device {
    std::string serial;
    std::string modelName;
    std::optional<unsigned long> build;
    int error = 0;
};

// One line of `updater --json` output.
struct Event {
    enum Kind { Message, Progress, Result, Other } kind = Other;
    std::string level;   // Message: "info" or "error"
    std::string text;    // Message
    std::string step;    // Progress
    double fraction = 0; // Progress, 0 to 1
    std::string command; // Result: "discover", "download", "update"
    bool ok = false;     // Result of download and update
    std::optional<unsigned long> build;
    std::vector<Device> devices; // Result of discover
};

/* Reads one line; nothing when it is not a JSON object. Fields of the wrong type read as absent. */
std::optional<Event> ParseEvent(const std::string& line);

/* Takes the complete lines off the front of `buffer`, without their newlines. */
std::vector<std::string> TakeLines(std::string& buffer);
