/*
 * Draws the terminal display. Info text goes to stdout and errors go to stderr, both unbuffered.
 * The progress bar and the spinner are drawn only when stdout is a terminal. Each redraw starts
 * with a carriage return so that it overwrites the line, and sEraseLine blanks that line with
 * spaces.
 */
#include "app/CLI_Display.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char kBar[] = "=====================================================================";
constexpr int kBarWidth = sizeof kBar - 1;
constexpr int kEraseWidth = 88;
constexpr const char* kFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};

bool sDrawing() { return isatty(STDOUT_FILENO) == 1; }

void sEraseLine() { printf("\r%*s\r", kEraseWidth, " "); }

} // namespace

CLI_Display::CLI_Display()
{
    // With no buffering, a line redrawn with "\r" shows at once, and the stdout and stderr lines
    // appear in call order.
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool show)
{
    if (!show && sDrawing())
        sEraseLine();
}

void CLI_Display::update_progress(double fraction, const char* label)
{
    if (!sDrawing())
        return;
    // A label costs its length plus the four characters of " (" and ") ". With the 69-column bar,
    // the label "load" leaves 69-4-4 = 61 columns.
    int width = label ? kBarWidth - static_cast<int>(strlen(label)) - 4 : kBarWidth;
    // A negative precision would print the whole bar: keep both within range.
    if (width < 0)
        width = 0;
    fraction = clamped_fraction(fraction);
    // For example, a fraction of 0.5 on 61 columns fills 30 and pads 61-30-1 = 30 before the
    // percentage.
    int filled = static_cast<int>(width * fraction);
    int percent = static_cast<int>(100.0 * fraction);
    // At 1.0 the pad is -1, which prints one blank: the full bar is one column wider.
    if (label)
        printf("\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBar, width - filled - 1, "", percent);
    else
        printf("\r[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
}

void CLI_Display::update_spinner(bool on, const char* label)
{
    // Static, so every CLI_Display shares one frame counter, which cycles through the eight frames
    // 0 to 7.
    static unsigned char frame = 0;
    if (!sDrawing())
        return;
    if (!on) {
        sEraseLine();
        return;
    }
    if (label)
        printf("\r (%s) %s      \r", label, kFrames[frame]);
    else
        printf("\r %s      \r", kFrames[frame]);
    frame = static_cast<unsigned char>((frame + 1) % 8);
}

void CLI_Display::info_message(const char* text) { printf("%s\n", text); }

void CLI_Display::error_message(const char* text) { fprintf(stderr, "%s\n", text); }
