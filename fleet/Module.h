#pragma once
#include <chrono>
#include <optional>
#include <string>

// One module of the fleet, from its discovery to its outcome.
struct Module {
    enum class Outcome { Waiting, Running, Updated, Skipped, Failed, NotUpdated, WouldUpdate };

    std::string serial;
    std::string model;
    std::string transport; // "USB" or "TCPIP"; empty when not found
    std::optional<unsigned long> fromBuild;
    std::optional<unsigned long> build; // the build it gets (or got)
    std::string logFile;

    Outcome outcome = Outcome::Waiting;
    std::string step;
    double fraction = 0;
    std::string error; // why it failed
    std::chrono::steady_clock::time_point started;
    double seconds = 0;

    bool finished() const { return outcome != Outcome::Waiting && outcome != Outcome::Running; }
};

/* "updated", "failed", ...: the outcome as the summary and the report name it. */
const char* OutcomeName(Module::Outcome outcome);
