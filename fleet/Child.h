#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// A child process in a process group of its own, so that a Ctrl-C at the terminal does not
// reach it. Its standard output comes back through a pipe, its standard error goes to a file.
class Child {
public:
    /* Starts `argv` (argv[0] a path) with standard input from /dev/null and standard error
     * appended to `errorFile`. Throws std::system_error when it cannot be started. */
    Child(const std::vector<std::string>& argv, const std::string& errorFile);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /* The read end of the child's standard output; -1 once closed. */
    int output() const { return outFd; }
    /* Reads what is available into `into`; false at end of output (the descriptor is closed). */
    bool read(std::string& into);
    /* Sends `signal` to the child's process group. */
    void signal(int signal) const;
    /* Waits for the child to end; its exit status as a text: "" for exit 0. */
    std::string wait();

private:
    pid_t pid = -1;
    int outFd = -1;
};
