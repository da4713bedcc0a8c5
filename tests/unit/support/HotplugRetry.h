#pragma once
// A module plugged on the emulated bus reaches libusb through its udev monitor a moment
// later: an open of it is tried again for up to 2 s.
#include <unistd.h>

template <typename F>
auto RetryWhilePlugging(F attempt)
{
    auto result = attempt();
    for (int i = 0; i < 40 && !result; i++) {
        usleep(50 * 1000);
        result = attempt();
    }
    return result;
}
