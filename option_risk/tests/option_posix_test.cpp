// The built option_risk as a process that is stopped: by SIGINT or SIGTERM
// in the middle of a long CSV scan, and by an output that fails under it (a
// pipe with no reader, a full device). POSIX: fork, pipes and signals.
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A million points: a scan that runs on well after its first blocks of
// 64 KiB; and one whose every point is slow (quadrature's integrals, beside
// two quick methods that fill its blocks sooner), minutes in all, its first
// block a fraction of a second here (some 12 s under qemu).
const std::vector<std::string> long_scan = {"--method", "delta_normal", "--format",
                                            "csv",      "--scan",       "vol=0.1:0.5:1000000"};
const std::vector<std::string> slow_scan = {"--method", "exact,delta_normal,quadrature",
                                            "--format", "csv",
                                            "--scan",   "vol=0.1:0.5:1000000"};

enum class Output { pipe, closed_pipe, device_full };

struct Child {
    pid_t pid = -1;
    int out = -1; // the read end of its standard output, where it is a pipe
    int err = -1; // the read end of its standard error
};

// Starts option_risk (through the target's emulator, if any) on `args`,
// its standard input empty and its standard error a pipe.
Child start(const std::vector<std::string> &args, Output output, bool ignore_sigpipe)
{
    std::vector<std::string> command = target_command(OPTION_RISK_EXE);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(command.size() + 1);
    for (std::string &word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        if (output == Output::device_full) {
            const int full = open("/dev/full", O_WRONLY);
            dup2(full, STDOUT_FILENO);
        } else {
            dup2(out[1], STDOUT_FILENO);
        }
        dup2(err[1], STDERR_FILENO);
        for (const int fd : {out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        std::signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (output == Output::pipe) {
        child.out = out[0];
    } else {
        close(out[0]); // a pipe that no one reads
    }
    child.err = err[0];
    return child;
}

// Reads `fd` up to `limit` bytes or to its end.
std::string read_from(int fd, std::size_t limit = std::string::npos)
{
    std::string text;
    char block[4096];
    while (text.size() < limit) {
        const ssize_t count = read(fd, block, sizeof block);
        if (count <= 0) {
            break;
        }
        text.append(block, static_cast<std::size_t>(count));
    }
    return text;
}

// Its wait status once it has ended; or, where it still runs after
// `deadline` (a bound on a hang, far beyond the time the run needs), none:
// the child is then killed.
bool wait_for(const Child &child, int &status, std::chrono::seconds deadline)
{
    const auto start = std::chrono::steady_clock::now();
    while (waitpid(child.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start > deadline) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::size_t fields(const std::string &row)
{
    std::size_t count = 1;
    for (const char c : row) {
        count += c == ',' ? 1 : 0;
    }
    return count;
}

} // namespace

TEST(OptionRiskProcess, AnInterruptedScanLeavesWholeRowsAndOneLine)
{
    //   signal   status  the one line on standard error
    const struct {
        int signal;
        int status;
        const char *line;
    } cases[] = {
        {SIGINT, 130, "option_risk: interrupted\n"},
        {SIGTERM, 130, "option_risk: terminated\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const Child child = start(long_scan, Output::pipe, false);
        ASSERT_GT(child.pid, 0);
        // Three blocks in, the fourth perhaps half computed.
        const std::size_t three_blocks = 3 * std::size_t{65536};
        std::string out = read_from(child.out, three_blocks);
        ASSERT_GE(out.size(), three_blocks) << out;
        kill(child.pid, c.signal);
        out += read_from(child.out);
        const std::string err = read_from(child.err);
        int status = 0;
        ASSERT_TRUE(wait_for(child, status, std::chrono::seconds(120)));
        close(child.out);
        close(child.err);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(err, c.line);
        // Whole rows: each ends with a newline and has the header's fields.
        ASSERT_EQ(out.back(), '\n') << out.substr(out.size() - 200);
        const std::size_t header_end = out.find('\n');
        const std::size_t width = fields(out.substr(0, header_end));
        std::size_t rows = 0;
        for (std::size_t at = header_end + 1; at < out.size();) {
            const std::size_t end = out.find('\n', at);
            const std::string row = out.substr(at, end - at);
            ASSERT_EQ(fields(row), width) << "row " << rows + 1 << ": " << row;
            at = end + 1;
            ++rows;
        }
        EXPECT_GT(rows, 1000u);
    }
}

TEST(OptionRiskProcess, AScanStopsAtItsFirstFailedWrite)
{
    // The whole scan takes some 200 s here: a run that ends within the 60 s
    // allowed stopped computing when its output failed. Where SIGPIPE is not
    // ignored it ends the program, as it ends any filter.
    //   output        SIGPIPE ignored  status  signal   standard error
    const struct {
        Output output;
        bool ignore_sigpipe;
        int status;
        int signal;
        const char *err;
    } cases[] = {
        {Output::closed_pipe, true, 1, 0,
         "option_risk: cannot write the figures to standard output: Broken pipe\n"},
        {Output::closed_pipe, false, -1, SIGPIPE, ""},
        {Output::device_full, true, 1, 0,
         "option_risk: cannot write the figures to standard output: No space left on device\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        SCOPED_TRACE(c.signal);
        const Child child = start(slow_scan, c.output, c.ignore_sigpipe);
        ASSERT_GT(child.pid, 0);
        int status = 0;
        const bool ended = wait_for(child, status, std::chrono::seconds(60));
        const std::string err = read_from(child.err);
        close(child.err);
        ASSERT_TRUE(ended) << "still computing 60 s after its output failed";
        if (c.signal != 0) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), c.signal);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), c.status);
        }
        EXPECT_EQ(err, c.err);
    }
}
