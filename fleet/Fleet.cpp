#include "fleet/Fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <system_error>

#include "fleet/Report.h"

namespace {

using Clock = std::chrono::steady_clock;

double sSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Starts a log file empty; the module's processes append to it.
void sTruncate(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

} // namespace

Fleet::Fleet(FleetOptions options_, std::string updater_, std::string logDirectory_)
    : options(std::move(options_)), updater(std::move(updater_)), logDirectory(std::move(logDirectory_))
{
}

std::vector<std::string> Fleet::moduleArgs(const Module& module) const
{
    std::vector<std::string> args{updater, "--json", "-d", module.serial, "-t", module.transport};
    if (!options.storeDirectory.empty())
        args.insert(args.end(), {"-i", options.storeDirectory});
    if (!options.serverUrl.empty())
        args.insert(args.end(), {"-u", options.serverUrl});
    if (!options.logMask.empty())
        args.insert(args.end(), {"-X", options.logMask});
    return args;
}

size_t Fleet::running() const
{
    return static_cast<size_t>(std::count_if(modules.begin(), modules.end(),
                                             [](const Module& m) { return m.outcome == Module::Outcome::Running; }));
}

void Fleet::spawn(Phase phase, size_t index, const std::string& transport, const std::vector<std::string>& args)
{
    std::string log =
        phase == Phase::Discover ? logDirectory + "/cvfleet-discover-" + transport + ".log" : modules[index].logFile;
    if (phase == Phase::Discover)
        sTruncate(log);
    try {
        jobs.push_back({phase, index, transport, std::make_unique<Child>(args, log), {}, std::nullopt, {}});
    } catch (const std::system_error& e) {
        if (phase != Phase::Discover)
            return finish(index, Module::Outcome::Failed, e.what());
        display->note(("cvfleet: " + std::string(e.what())).c_str());
        discoveryFailed = true;
    }
}

void Fleet::discover()
{
    for (const auto& transport : options.transports) {
        std::vector<std::string> args{updater, "--json", "-D", "-t", transport};
        if (!options.storeDirectory.empty())
            args.insert(args.end(), {"-i", options.storeDirectory});
        if (!options.logMask.empty())
            args.insert(args.end(), {"-X", options.logMask});
        spawn(Phase::Discover, 0, transport, args);
    }
    while (!jobs.empty())
        pump();
}

void Fleet::select()
{
    // Each module once, in the order asked for (or found).
    auto add = [&](const std::string& serial) {
        if (std::any_of(modules.begin(), modules.end(), [&](const Module& m) { return m.serial == serial; }))
            return;
        Module m;
        m.serial = serial;
        m.logFile = logDirectory + "/cvfleet-" + serial + ".log";
        auto it = std::find_if(found.begin(), found.end(), [&](const auto& d) { return d.first.serial == serial; });
        if (it == found.end()) {
            m.outcome = Module::Outcome::Failed;
            m.error = "not found";
        } else {
            m.model = it->first.modelName;
            m.transport = it->second;
            m.fromBuild = it->first.build;
            if (it->first.error != 0) {
                m.outcome = Module::Outcome::Failed;
                m.error = "discovery error " + std::to_string(it->first.error);
            }
        }
        modules.push_back(m);
    };
    if (options.all) {
        for (const auto& entry : found)
            add(entry.first.serial);
    } else {
        for (const auto& serial : options.serials)
            add(serial);
    }
}

void Fleet::finish(size_t index, Module::Outcome outcome, const std::string& error)
{
    Module& m = modules[index];
    m.outcome = outcome;
    m.error = error;
    m.seconds = sSince(m.started);
    display->changed(m);
}

// Skips a module already on `target`, else updates it (or, with --dry-run, says it would).
void Fleet::decide(size_t index, std::optional<unsigned long> target)
{
    Module& m = modules[index];
    m.build = target;
    if (target && m.fromBuild == target && !options.force)
        return finish(index, Module::Outcome::Skipped);
    if (options.dryRun)
        return finish(index, Module::Outcome::WouldUpdate);
    m.step = "connect";
    m.fraction = 0;
    waitingToStart.push_back(index);
    startWaiting();
}

void Fleet::spawnUpdate(size_t index)
{
    const Module& m = modules[index];
    auto args = moduleArgs(m);
    args.insert(args.end(), {"-U", "--verify"});
    // With -b the build is known without asking the server: download and flash in one run.
    if (options.build && !options.offline)
        args.push_back("-G");
    if (m.build)
        args.insert(args.end(), {"-b", std::to_string(*m.build)});
    spawn(Phase::Update, index, m.transport, args);
    display->changed(m);
}

// An updater finds a TCP/IP module by a search whose replies come to one fixed UDP port on
// the host: two searches at once can take each other's replies, and a module not found
// fails its update. A first connection is tried once, the reconnection after the reboot
// again and again; so a TCP/IP update starts only while no other one is connecting or
// reconnecting. (USB needs nothing here: the updaters themselves keep one USB module at a
// time between LOAD and reconnection.)
bool Fleet::mayStart(const std::string& transport) const
{
    return transport != "TCPIP" || std::none_of(jobs.begin(), jobs.end(), [&](const Job& job) {
               if (job.phase != Phase::Update || job.transport != transport)
                   return false;
               const std::string& step = modules[job.module].step;
               return step == "download" || step == "connect" || step == "reboot" || step == "verify";
           });
}

void Fleet::startWaiting()
{
    for (auto it = waitingToStart.begin(); it != waitingToStart.end();) {
        if (mayStart(modules[*it].transport)) {
            size_t index = *it;
            it = waitingToStart.erase(it);
            spawnUpdate(index);
        } else {
            ++it;
        }
    }
}

void Fleet::startModule(size_t index)
{
    Module& m = modules[index];
    m.outcome = Module::Outcome::Running;
    m.started = Clock::now();
    sTruncate(m.logFile);
    if (options.build || options.offline)
        return decide(index, options.build);
    // The build the server gives is known only after the download.
    auto args = moduleArgs(m);
    args.push_back("-G");
    m.step = "download";
    spawn(Phase::Download, index, m.transport, args);
    display->changed(m);
}

void Fleet::handle(Job& job, const Event& event)
{
    switch (event.kind) {
    case Event::Message:
        if (event.level == "error")
            job.lastError = event.text;
        break;
    case Event::Progress:
        // An update this step lets start is started by run(), not here: a new job would
        // move `jobs`, and `job` with it.
        if (job.phase != Phase::Discover) {
            Module& m = modules[job.module];
            m.step = event.step;
            m.fraction = event.fraction;
            display->changed(m);
        }
        break;
    case Event::Result:
        job.result = event;
        break;
    case Event::Other:
        break;
    }
}

void Fleet::finished(Job& job, const std::string& status)
{
    // Only the result of the phase's own command counts (an update with -G prints the
    // download's first), and a process that did not exit 0 failed whatever it printed.
    const char* command = job.phase == Phase::Download ? "download" : "update";
    const bool ok = job.result && job.result->command == command && job.result->ok && status.empty();
    std::string why = !job.lastError.empty() ? job.lastError : !status.empty() ? status : "no result";
    switch (job.phase) {
    case Phase::Discover:
        if (job.result && job.result->command == "discover") {
            for (const auto& device : job.result->devices)
                found.emplace_back(device, job.transport);
        } else {
            display->note(("cvfleet: discovery over " + job.transport + " failed: " + why).c_str());
            discoveryFailed = true;
        }
        break;
    case Phase::Download:
        if (ok && job.result->build)
            decide(job.module, job.result->build);
        else
            finish(job.module, Module::Outcome::Failed, "download: " + why);
        break;
    case Phase::Update:
        if (ok) {
            if (job.result->build)
                modules[job.module].build = job.result->build;
            finish(job.module, Module::Outcome::Updated);
        } else {
            finish(job.module, Module::Outcome::Failed, why);
        }
        break;
    }
}

void Fleet::onSignal(int number)
{
    ++interrupts;
    // The first Ctrl-C lets the running updates end; a second one, or another signal, stops them.
    if (number == SIGINT && interrupts == 1) {
        display->note("cvfleet: no further module is started; Ctrl-C again stops the running updates");
        return;
    }
    interrupts = std::max(interrupts, 2);
    for (const auto& job : jobs)
        job.child->signal(SIGTERM);
    for (size_t index : waitingToStart)
        finish(index, Module::Outcome::NotUpdated, "interrupted");
    waitingToStart.clear();
}

void Fleet::pump()
{
    std::vector<pollfd> fds{{signals.fd(), POLLIN, 0}};
    for (const auto& job : jobs)
        fds.push_back({job.child->output(), POLLIN, 0});
    auto wait = display->flush();
    int timeout = wait ? static_cast<int>(wait->count()) : -1;
    if (poll(fds.data(), fds.size(), timeout) < 0)
        return; // EINTR: a signal's byte is on the pipe
    if (fds[0].revents != 0)
        while (int number = signals.take())
            onSignal(number);
    // Backwards, so that erasing a finished job keeps the earlier indices valid.
    for (size_t i = jobs.size(); i-- > 0;) {
        if (fds[i + 1].revents == 0)
            continue;
        Job& job = jobs[i];
        bool open = job.child->read(job.buffer);
        for (const auto& line : TakeLines(job.buffer))
            if (auto event = ParseEvent(line))
                handle(job, *event);
        if (open)
            continue;
        Job done = std::move(jobs[i]);
        jobs.erase(jobs.begin() + static_cast<long>(i));
        finished(done, done.child->wait());
    }
}

int Fleet::run()
{
    std::vector<Module> none;
    display = MakeDisplay(stdout, none);
    auto start = Clock::now();
    discover();
    double discoverySeconds = sSince(start);
    select();
    display = MakeDisplay(stdout, modules);
    for (const auto& m : modules)
        display->changed(m);
    auto updatesStart = Clock::now();
    const size_t limit = options.jobs == 0 ? modules.size() : options.jobs;
    size_t next = 0;
    for (;;) {
        for (; interrupts == 0 && next < modules.size() && running() < limit; ++next)
            if (modules[next].outcome == Module::Outcome::Waiting)
                startModule(next);
        startWaiting();
        if (jobs.empty() && waitingToStart.empty() && (interrupts > 0 || next >= modules.size()))
            break;
        pump();
    }
    for (auto& m : modules)
        if (m.outcome == Module::Outcome::Waiting) {
            m.outcome = Module::Outcome::NotUpdated;
            m.error = "interrupted";
            display->changed(m);
        }
    double updateSeconds = sSince(updatesStart);
    display->finish();
    PrintSummary(stdout, modules, discoverySeconds, updateSeconds);
    bool reported =
        options.reportFile.empty() || WriteReport(options.reportFile, modules, discoverySeconds, updateSeconds);
    if (!reported)
        std::fprintf(stderr, "cvfleet: cannot write %s\n", options.reportFile.c_str());
    bool allDone = std::all_of(modules.begin(), modules.end(), [](const Module& m) {
        return m.outcome == Module::Outcome::Updated || m.outcome == Module::Outcome::Skipped ||
               m.outcome == Module::Outcome::WouldUpdate;
    });
    return allDone && reported && !discoveryFailed ? 0 : 1;
}
