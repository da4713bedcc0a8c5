#pragma once
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "fleet/Module.h"

// How the fleet's progress is shown while it runs.
class Display {
public:
    virtual ~Display() = default;
    /* The module's step, fraction or outcome changed. */
    virtual void changed(const Module& module) = 0;
    /* A line about the whole fleet. */
    virtual void note(const char* text) = 0;
    /* Draws what changed; the wait until it wants to draw again, or nothing. */
    virtual std::optional<std::chrono::milliseconds> flush() = 0;
    /* Draws what changed now, however recently it drew. */
    virtual void finish() = 0;
};

/* A terminal gets one line per module, redrawn in place (`modules` must outlive the
 * display and keep its elements in place); anything else one plain line per change. */
std::unique_ptr<Display> MakeDisplay(FILE* out, const std::vector<Module>& modules);
