#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct DeviceInfo;
struct Fingerprint;

// The display through which every line meant for the user passes. The update logic talks
// only to this interface; a front end implements the five drawing operations, and may take
// the hooks for steps and results, which do nothing by default.
class UpdaterDisplayInterface {
public:
    enum Level { Info = 0, Error = 1 };
    /* The steps of a download and of an update, in the order an update passes them. */
    enum class Step { Download, Connect, Loader, Load, Firmware, Reboot, Verify };
    /* Where a list of builds comes from: the update server (-B) or the store (-L). */
    enum class BuildSource { Server, Store };
    /* The commands that end with an outcome. */
    enum class Outcome { Download, Update };
    /* Build number text and version text per build, in the order the table prints them. */
    using BuildRows = std::vector<std::pair<std::string, std::string>>;

    virtual ~UpdaterDisplayInterface() = default;

    /* Begins (true) or ends (false) a progress bar. */
    virtual void display_progress(bool show) = 0;
    /* Redraws the bar at `fraction` (0.0 to 1.0); `label` may be null. */
    virtual void update_progress(double fraction, const char* label) = 0;
    /* Draws the next spinner frame (true) or erases the spinner (false); `label` may be null. */
    virtual void update_spinner(bool on, const char* label) = 0;
    /* Prints one finished info line (no trailing newline in `text`). */
    virtual void info_message(const char* text) = 0;
    /* Prints one finished error line (no trailing newline in `text`). */
    virtual void error_message(const char* text) = 0;

    /* The program is at `step`, `fraction` (0.0 to 1.0) through block `block` of `blocks`
     * (block 0: the step has begun, no block yet; both 0 for a step without blocks). Bar
     * updates that follow belong to this block. */
    virtual void progress_step(Step /*step*/, int /*block*/, int /*blocks*/, double /*fraction*/) {}
    /* The devices -D found. */
    virtual void devices_result(const std::vector<DeviceInfo>& /*devices*/) {}
    /* The builds of module `serial` that -B or -L found. */
    virtual void builds_result(BuildSource /*source*/, uint32_t /*serial*/, const BuildRows& /*builds*/) {}
    /* The token -J got for module `serial`; empty when there is none. */
    virtual void token_result(uint32_t /*serial*/, const std::string& /*token*/) {}
    /* How -G or -U ended for module `serial`: `build` is the build stored or sent (0 when
     * none was chosen), `seconds` the time the whole operation took. */
    virtual void outcome_result(Outcome /*command*/, uint32_t /*serial*/, bool /*ok*/, uint32_t /*build*/,
                                double /*seconds*/)
    {
    }
    /* What -N read; `fingerprint` means something only when `ok`. */
    virtual void fingerprint_result(bool /*ok*/, const Fingerprint& /*fingerprint*/) {}

    /* Formats printf-style into 2048 bytes (cut to 2047 characters) and passes the text to
     * error_message for Error, else to info_message. Does nothing while muted. */
    void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    /* Silences (true) or restores (false) `message`; drawing is not affected. */
    void mute_messages(bool mute);

protected:
    /* `fraction` within 0.0 to 1.0; anything not a number gives 0.0. */
    static double clamped_fraction(double fraction);

    bool muted = false;
};
