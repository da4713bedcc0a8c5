#pragma once
#include <cstdio>
#include <optional>

#include "app/UpdaterDisplayInterface.h"

// The machine-readable display (--json): one JSON object per line for every message, every
// step and bar update, and each command's result. It draws nothing: no bar, no spinner, no
// erasing. Text from modules and servers is written as received, escaped by the JSON
// writer; bytes that are not UTF-8 become U+FFFD.
class JSON_Display : public UpdaterDisplayInterface {
public:
    /* Writes to `out`, which stays the caller's; each line is flushed at once, so a reader
     * of a pipe sees every event when it happens. */
    explicit JSON_Display(FILE* out = stdout);

    /* Nothing: a step's begin and end are progress events of their own. */
    void display_progress(bool show) override;
    /* A progress event of the current step and block at `fraction`; none before a step. */
    void update_progress(double fraction, const char* label) override;
    /* Nothing: waits without a measure give no events. */
    void update_spinner(bool on, const char* label) override;
    /* A message event of level "info". */
    void info_message(const char* text) override;
    /* A message event of level "error". */
    void error_message(const char* text) override;

    /* A progress event; later bar updates belong to this step and block. */
    void progress_step(Step step, int block, int blocks, double fraction) override;
    /* A "discover" result. */
    void devices_result(const std::vector<DeviceInfo>& devices) override;
    /* A "builds" (server) or "localBuilds" (store) result. */
    void builds_result(BuildSource source, uint32_t serial, const BuildRows& builds) override;
    /* A "token" result. */
    void token_result(uint32_t serial, const std::string& token) override;
    /* A "download" or "update" result; build null when 0. */
    void outcome_result(Outcome command, uint32_t serial, bool ok, uint32_t build, double seconds) override;
    /* A "fingerprint" result; no words unless `ok`. */
    void fingerprint_result(bool ok, const Fingerprint& fingerprint) override;

private:
    void progress_event(double fraction);

    FILE* out;
    std::optional<Step> step;
    int block = 0;
    int blocks = 0;
};
