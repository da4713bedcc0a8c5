/*
 * Renders the modules' final state in two forms: a fixed-width text table closed by a tally per
 * outcome, and an indented JSON file. A missing build prints as "-" in the table and as JSON null
 * in the report. An empty transport is also "-" or null, and in the report an empty error becomes
 * null.
 */
#include "fleet/Report.h"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

namespace {

// "-" stands for a build that is not known.
std::string sBuild(const std::optional<unsigned long>& build) { return build ? std::to_string(*build) : "-"; }

nlohmann::json sJsonBuild(const std::optional<unsigned long>& build)
{
    return build ? nlohmann::json(*build) : nlohmann::json(nullptr);
}

} // namespace

void PrintSummary(FILE* out, const std::vector<Module>& modules, double discoverySeconds, double updateSeconds)
{
    std::fprintf(out, "%-8s  %-10s %-9s %10s %10s  %-12s %8s  %s\n", "serial", "model", "transport", "from", "build",
                 "outcome", "seconds", "error");
    // A std::map keeps the tally sorted by outcome name, so the totals read alphabetically, e.g.
    // "2 failed, 3 updated".
    std::map<std::string, int> counts;
    for (const auto& m : modules) {
        // %-10.10s cuts a model longer than ten characters so the columns stay aligned; the other
        // fields widen their column when longer.
        std::fprintf(out, "%-8s  %-10.10s %-9s %10s %10s  %-12s %8.2f  %s\n", m.serial.c_str(), m.model.c_str(),
                     m.transport.empty() ? "-" : m.transport.c_str(), sBuild(m.fromBuild).c_str(),
                     sBuild(m.build).c_str(), OutcomeName(m.outcome), m.seconds, m.error.c_str());
        ++counts[OutcomeName(m.outcome)];
    }
    std::string totals;
    for (const auto& [name, count] : counts)
        totals += (totals.empty() ? "" : ", ") + std::to_string(count) + " " + name;
    // An empty module list prints "no modules" instead of a blank tally.
    std::fprintf(out, "%s; discovery %.2f s, updates %.2f s\n", totals.empty() ? "no modules" : totals.c_str(),
                 discoverySeconds, updateSeconds);
    // Flushed so the table is out before whatever the caller prints next.
    std::fflush(out);
}

bool WriteReport(const std::string& path, const std::vector<Module>& modules, double discoverySeconds,
                 double updateSeconds)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : modules) {
        list.push_back({{"serial", m.serial},
                        {"model", m.model},
                        {"transport", m.transport.empty() ? nlohmann::json(nullptr) : nlohmann::json(m.transport)},
                        {"fromBuild", sJsonBuild(m.fromBuild)},
                        {"build", sJsonBuild(m.build)},
                        {"outcome", OutcomeName(m.outcome)},
                        {"seconds", m.seconds},
                        {"error", m.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(m.error)},
                        {"log", m.logFile}});
    }
    // trunc replaces any earlier report at the same path.
    std::ofstream file(path, std::ios::trunc);
    file << nlohmann::json{{"modules", list}, {"discoverySeconds", discoverySeconds}, {"seconds", updateSeconds}}.dump(
                2)
         << '\n';
    // Flushing and then testing the stream turns a failed open or a failed write into false; the
    // file closes when it leaves scope.
    return static_cast<bool>(file.flush());
}
