/*
 * Provides two progress displays and picks one by whether the output is a terminal. The terminal
 * display keeps one line per module and redraws that block in place at most every 100 ms; flush()
 * returns how long to wait before it may draw again. The plain display prints a line at once
 * whenever a module's step or outcome text changes. Both start each line with the serial padded to
 * 8 and the model cut to 10 characters. The plain display prints the outcome alone; the terminal
 * display shows either a progress bar or the outcome.
 */
#include "fleet/Display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Progress lines change with every block; a terminal is redrawn at most this often.
constexpr auto kRedrawPeriod = std::chrono::milliseconds(100);

// The end of a module's line: its outcome, build and time, or the reason it failed.
std::string sOutcomeText(const Module& m)
{
    // A longer error text is cut off by snprintf at 159 characters.
    char text[160];
    std::string build = m.build ? std::to_string(*m.build) : "from the store";
    switch (m.outcome) {
    case Module::Outcome::Updated:
        std::snprintf(text, sizeof text, "updated to build %s in %.2f s", build.c_str(), m.seconds);
        return text;
    case Module::Outcome::Skipped:
        return "up to date (build " + build + ")";
    case Module::Outcome::WouldUpdate:
        return "would update to build " + build;
    case Module::Outcome::Failed:
        std::snprintf(text, sizeof text, "failed in %.2f s: %s", m.seconds, m.error.c_str());
        return text;
    // Any other outcome prints just its name.
    default:
        return OutcomeName(m.outcome);
    }
}

class TerminalDisplay : public Display {
public:
    TerminalDisplay(FILE* out_, const std::vector<Module>& modules_) : out(out_), modules(modules_) {}

    // Only marks the block as stale; flush() draws it.
    void changed(const Module&) override { dirty = true; }

    void note(const char* text) override
    {
        // The block is erased first, so the note takes its place and the next flush redraws the
        // block below it.
        erase();
        std::fprintf(out, "%s\n", text);
        dirty = true;
    }

    std::optional<std::chrono::milliseconds> flush() override
    {
        if (!dirty)
            return std::nullopt;
        auto now = Clock::now();
        // For example, a draw 30 ms ago gives 70 ms plus 1. The extra millisecond makes up for
        // duration_cast truncating, so the caller does not wake just before the period ends.
        if (now - lastDraw < kRedrawPeriod)
            return std::chrono::duration_cast<std::chrono::milliseconds>(kRedrawPeriod - (now - lastDraw)) +
                   std::chrono::milliseconds(1);
        erase();
        // A line longer than the terminal wraps, and the cursor would not go back far enough.
        winsize size = {};
        // Falls back to 80 columns when the ioctl fails or reports a width of 0. Each line is cut
        // one column short of the width.
        size_t columns = ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
        for (const auto& m : modules)
            std::fprintf(out, "%s\n", line(m).substr(0, columns - 1).c_str());
        // Lets the next erase() move back over exactly this many lines.
        drawn = modules.size();
        std::fflush(out);
        lastDraw = now;
        dirty = false;
        return std::nullopt;
    }

    void finish() override
    {
        // An epoch lastDraw always passes the period check, so a dirty block is drawn at once.
        lastDraw = {};
        flush();
    }

private:
    static std::string line(const Module& m)
    {
        char head[64];
        std::snprintf(head, sizeof head, "%-8s  %-10.10s ", m.serial.c_str(), m.model.c_str());
        if (m.outcome != Module::Outcome::Running)
            return head + sOutcomeText(m);
        constexpr int kWidth = 24;
        // For example, fraction 0.5 fills 12 of the 24 cells and shows 50%. The clamp keeps a
        // fraction outside 0 to 1 from giving a negative fill count.
        int filled = static_cast<int>(m.fraction * kWidth + 0.5);
        filled = filled < 0 ? 0 : filled > kWidth ? kWidth : filled;
        char bar[96];
        std::snprintf(bar, sizeof bar, "%-9s [%s%s] %3d%%", m.step.c_str(), std::string(filled, '#').c_str(),
                      std::string(kWidth - filled, '.').c_str(), static_cast<int>(m.fraction * 100 + 0.5));
        return std::string(head) + bar;
    }

    // Moves back over the module lines drawn last and clears them.
    void erase()
    {
        if (drawn > 0)
            std::fprintf(out, "\x1b[%zuF\x1b[J", drawn);
        drawn = 0;
    }

    FILE* out;
    const std::vector<Module>& modules;
    size_t drawn = 0;
    // Starts dirty so the first flush draws the block even before any change.
    bool dirty = true;
    Clock::time_point lastDraw;
};

class PlainDisplay : public Display {
public:
    explicit PlainDisplay(FILE* out_) : out(out_) {}

    // One line when a module starts a step or ends, never for its progress within a step.
    void changed(const Module& m) override
    {
        // Keyed by the module's address, which is why the modules must stay in place. The first
        // lookup creates an empty entry.
        auto& last = printed[&m];
        std::string now = m.outcome == Module::Outcome::Running ? m.step : sOutcomeText(m);
        // An empty step prints nothing. So does a progress change within one step, such as 0.1 to
        // 0.2 in the same step.
        if (now.empty() || now == last)
            return;
        last = now;
        std::fprintf(out, "%-8s  %-10.10s %s\n", m.serial.c_str(), m.model.c_str(), now.c_str());
        std::fflush(out);
    }

    void note(const char* text) override
    {
        std::fprintf(out, "%s\n", text);
        std::fflush(out);
    }

    // Everything is already printed, so there is never a wait.
    std::optional<std::chrono::milliseconds> flush() override { return std::nullopt; }
    void finish() override {}

private:
    FILE* out;
    std::map<const Module*, std::string> printed;
};

} // namespace

std::unique_ptr<Display> MakeDisplay(FILE* out, const std::vector<Module>& modules)
{
    if (isatty(fileno(out)))
        return std::make_unique<TerminalDisplay>(out, modules);
    return std::make_unique<PlainDisplay>(out);
}
