#pragma once
#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "fleet/Child.h"
#include "fleet/Display.h"
#include "fleet/Event.h"
#include "fleet/Module.h"
#include "fleet/Options.h"
#include "fleet/Signals.h"

// Discovers the modules, then runs one updater process after another for each of them, at
// most `jobs` modules at a time, following their JSON events.
class Fleet {
public:
    /* `updater` is the program to run; the modules' logs go into `logDirectory`. */
    Fleet(FleetOptions options, std::string updater, std::string logDirectory);
    /* Runs the whole fleet update; the exit status: 1 when a module was not updated. */
    int run();

private:
    enum class Phase { Discover, Download, Update };
    struct Job {
        Phase phase;
        size_t module; // index in `modules`; unused for Discover
        std::string transport;
        std::unique_ptr<Child> child;
        std::string buffer;
        std::optional<Event> result;
        std::string lastError;
    };

    void discover();
    void select();
    void startModule(size_t index);
    void decide(size_t index, std::optional<unsigned long> target);
    void spawnUpdate(size_t index);
    bool mayStart(const std::string& transport) const;
    void startWaiting();
    void spawn(Phase phase, size_t index, const std::string& transport, const std::vector<std::string>& args);
    void finish(size_t index, Module::Outcome outcome, const std::string& error = {});
    void finished(Job& job, const std::string& status);
    void handle(Job& job, const Event& event);
    void pump();
    void onSignal(int number);
    std::vector<std::string> moduleArgs(const Module& module) const;
    size_t running() const;

    FleetOptions options;
    std::string updater;
    std::string logDirectory;
    SignalPipe signals;
    std::vector<Job> jobs;
    std::vector<std::pair<Device, std::string>> found; // discovered devices and their transport
    bool discoveryFailed = false;
    std::list<size_t> waitingToStart; // modules whose update waits for mayStart()
    std::vector<Module> modules;
    std::unique_ptr<Display> display;
    int interrupts = 0;
};
