/*
 * Maps each outcome to the words the summary table and the JSON report print for it; Skipped
 * prints as "up to date".
 */
#include "fleet/Module.h"

const char* OutcomeName(Module::Outcome outcome)
{
    switch (outcome) {
    case Module::Outcome::Waiting:
        return "waiting";
    case Module::Outcome::Running:
        return "running";
    case Module::Outcome::Updated:
        return "updated";
    case Module::Outcome::Skipped:
        return "up to date";
    case Module::Outcome::Failed:
        return "failed";
    case Module::Outcome::NotUpdated:
        return "not updated";
    case Module::Outcome::WouldUpdate:
        return "would update";
    }
    // Reached only for a value outside the enumerators, which then prints as an empty name.
    return "";
}
