#pragma once

// SIGINT, SIGTERM, SIGHUP and SIGQUIT arrive as bytes on a pipe, so the poll loop sees them
// with its other descriptors instead of being interrupted at an arbitrary point.
class SignalPipe {
public:
    /* Installs the handlers (and ignores SIGPIPE). Throws std::system_error without a pipe. */
    SignalPipe();
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    /* The descriptor to poll for reading. */
    int fd() const;
    /* The next signal number received, 0 when none is pending. Never blocks. */
    int take();
};
