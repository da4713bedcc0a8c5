/*
 * Starts a program in a new process group of its own, with standard input from /dev/null, standard
 * output into a pipe and standard error appended to a file, and keeps its pid and the pipe's read
 * end. A caller reads output until read() returns false and then calls wait(), which reaps the
 * process and describes how it ended. signal() and the destructor act on the whole group. If
 * wait() was never called, the destructor kills and reaps the group.
 */
#include "fleet/Child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

extern char** environ;

namespace {

// Wraps an error number in a std::system_error whose message starts with `what`. It serves both
// errno and the error number that posix_spawn returns.
std::system_error sError(const char* what, int code) { return std::system_error(code, std::generic_category(), what); }

} // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& errorFile)
{
    // Opened here, so that a log that cannot be written is named as such, not as the program.
    int log = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        throw sError(errorFile.c_str(), errno);
    int out[2];
    // O_CLOEXEC keeps both ends out of the child except through the dup2 file actions, whose
    // copies on 1 and 2 lose the flag.
    if (pipe2(out, O_CLOEXEC) != 0) {
        // Saved first because close() may overwrite errno.
        int saved = errno;
        close(log);
        throw sError("pipe", saved);
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn needs a null-terminated argv. args[0] is used as the path itself, with no PATH
    // search.
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t interrupt, handled;
    // A Ctrl-C that reaches the process group before the child has left it stays pending,
    // blocked: the child is stopped with SIGTERM only.
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigemptyset(&handled);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGPIPE);
    // SIGINT is blocked in the child. SIGDEF resets the three handled signals to their default
    // action, so one the parent ignores is not ignored in the child.
    posix_spawnattr_setsigmask(&attr, &interrupt);
    posix_spawnattr_setsigdefault(&attr, &handled);
    // Group 0 makes the child lead a new group whose id is its pid, which is why kill(-pid)
    // reaches it and its descendants.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn returns its error number instead of setting errno.
    int err = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // Only the child holds the write end now, so read() sees end of file once the child and its
    // descendants close their standard output.
    close(out[1]);
    close(log);
    if (err != 0) {
        close(out[0]);
        throw sError(argv[0].c_str(), err);
    }
    outFd = out[0];
}

Child::~Child()
{
    if (outFd >= 0)
        close(outFd);
    if (pid > 0) {
        // Runs only when construction succeeded and wait() has not reset pid. It kills the whole
        // group and reaps the child so no zombie is left.
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool Child::read(std::string& into)
{
    char buffer[4096];
    ssize_t n;
    do {
        // One read of at most 4096 bytes per call, retried when a signal interrupts it.
        n = ::read(outFd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    // End of file or an error both close the pipe, so output() then returns -1.
    if (n <= 0) {
        close(outFd);
        outFd = -1;
        return false;
    }
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

void Child::signal(int number) const
{
    if (pid > 0)
        kill(-pid, number);
}

std::string Child::wait()
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Reset so that signal() and the destructor no longer touch a reaped pid.
    pid = -1;
    // For example, SIGTERM gives "killed by signal 15" and exit(3) gives "exit status 3".
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0)
        return "exit status " + std::to_string(WEXITSTATUS(status));
    return {};
}
