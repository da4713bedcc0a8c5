/*
 * Gives every front end the same message formatting and level routing, plus progress-fraction
 * clamping.
 */
#include "app/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...)
{
    if (muted)
        return;
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (level == Error)
        error_message(text);
    else
        info_message(text);
}

void UpdaterDisplayInterface::mute_messages(bool mute) { muted = mute; }

double UpdaterDisplayInterface::clamped_fraction(double fraction)
{
    // The negated test also catches NaN, since any comparison with NaN is false.
    if (!(fraction >= 0.0))
        return 0.0;
    return fraction > 1.0 ? 1.0 : fraction;
}
