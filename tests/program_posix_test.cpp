// The built program end to end where POSIX is: on a real console (a
// pseudo-terminal), with standard input closed, with standard output full or
// closed, and in a locale whose decimal point is a comma.
#include "expected_report.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Standard input closed, and a German locale ------------------------------

namespace {

// A German locale, whose decimal point is a comma, built from the locale
// sources of the C library into a folder of the test's own (LOCPATH), so that
// the test does not depend on the machine having generated one. Empty when
// the sources are missing (Debian's locales package).
class GermanLocale {
  public:
    GermanLocale()
    {
        if (access("/usr/share/i18n/locales/de_DE", R_OK) != 0) {
            return;
        }
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr ? tmp : "/tmp") + "/put_risk_locale_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        dir_ = pattern;
        ProgramInput build;
        build.args = {"-i", "de_DE", "-f", "UTF-8", dir_ + "/de_DE.UTF-8"};
        built_ = run_host_program("/usr/bin/localedef", build).exit_status == 0;
    }
    ~GermanLocale()
    {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }
    GermanLocale(const GermanLocale &) = delete;
    GermanLocale &operator=(const GermanLocale &) = delete;

    bool sources_present() const { return !dir_.empty(); }
    bool built() const { return built_; }
    std::vector<std::string> environment() const
    {
        return {"LOCPATH=" + dir_, "LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8"};
    }

  private:
    std::string dir_;
    bool built_ = false;
};

} // namespace

TEST(ReportRunPosix, StdinClosed)
{
    ProgramInput input;
    input.stdin_mode = ProgramInput::Stdin::closed;
    expect_report_and_success(run_program(PUT_RISK_EXE, input));
}

TEST(ReportRunPosix, GermanLocale)
{
    const GermanLocale german;
    if (!german.sources_present()) {
        GTEST_SKIP() << "no locale sources in /usr/share/i18n/locales (Debian's locales package)";
    }
    ASSERT_TRUE(german.built()) << "localedef could not build de_DE.UTF-8";
    ProgramInput input = with_stdin("q\n");
    input.extra_environment = german.environment();
    // The locale is in force for a program that adopts it: the C library's
    // own printf then writes a decimal comma.
    ProgramInput probe = input;
    probe.args = {"%.1f", "1.5"};
    ASSERT_EQ(run_host_program("/usr/bin/printf", probe).out, "1,5");
    expect_report_and_success(run_program(PUT_RISK_EXE, input));
}

// Output that cannot be written --------------------------------------------

namespace {

struct WriteFailureCase {
    const char *name;
    ProgramInput input;
    const char *cause; // strerror of the failed write
};

std::ostream &operator<<(std::ostream &out, const WriteFailureCase &c)
{
    return out << c.name;
}

// Standard output onto `device`, its stdio buffering set by stdbuf (full,
// line or none; "" keeps the default, full buffering for a file).
ProgramInput with_stdout(ProgramInput::Stdout device, const std::string &buffering = "")
{
    ProgramInput input = with_stdin("q\n");
    input.stdout_mode = device;
    if (!buffering.empty()) {
        input.launcher = {"/usr/bin/stdbuf", "-o" + buffering};
        // stdbuf works by preloading a library; the address sanitizer's
        // runtime then no longer comes first, which is harmless here.
        const char *asan = std::getenv("ASAN_OPTIONS");
        input.extra_environment = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "")
                                   + ":verify_asan_link_order=0"};
    }
    return input;
}

class ReportWriteFailure : public testing::TestWithParam<WriteFailureCase> {};

} // namespace

TEST_P(ReportWriteFailure, SaysSoAndFails)
{
    // A report that could not be written is not a success: one line on
    // standard error naming the cause, and status 1. With line or no
    // buffering the failing write is a printf, not the final flush.
    const WriteFailureCase &row = GetParam();
    if (!row.input.launcher.empty()) {
        // stdbuf sets the buffering by preloading a library of the host's
        // kind; a program of another word size (a 32-bit build on a 64-bit
        // host) cannot load it, and the dynamic loader says so on stderr.
        ProgramInput probe = row.input;
        probe.stdout_mode = ProgramInput::Stdout::captured;
        if (run_program(PUT_RISK_EXE, probe).err.find("cannot be preloaded") != std::string::npos) {
            GTEST_SKIP() << "stdbuf's library cannot be preloaded into this build of the program";
        }
    }
    const ProgramResult result = run_program(PUT_RISK_EXE, row.input);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, std::string("put_risk: cannot write the report to standard output: ")
                              + row.cause + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ReportWriteFailure,
    testing::Values(
        //               case           standard output, buffering             cause
        WriteFailureCase{"device_full", with_stdout(ProgramInput::Stdout::device_full),
                         "No space left on device"},
        WriteFailureCase{"device_full_line_buffered",
                         with_stdout(ProgramInput::Stdout::device_full, "L"),
                         "No space left on device"},
        WriteFailureCase{"device_full_unbuffered",
                         with_stdout(ProgramInput::Stdout::device_full, "0"),
                         "No space left on device"},
        WriteFailureCase{"closed", with_stdout(ProgramInput::Stdout::closed),
                         "Bad file descriptor"}),
    [](const testing::TestParamInfo<WriteFailureCase> &row) { return row.param.name; });

// A real console -------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// The program on a pseudo-terminal, read and typed at as a person would.
class Console : public testing::Test {
  protected:
    void SetUp() override
    {
        // The command is made before the fork: the child only execs.
        std::vector<std::string> command = target_command(PUT_RISK_EXE);
        std::vector<char *> argv;
        argv.reserve(command.size() + 1);
        for (std::string &word : command) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        ASSERT_GE(pid_, 0) << "forkpty failed";
        if (pid_ == 0) {
            execv(argv[0], argv.data());
            _exit(127);
        }
    }

    void TearDown() override
    {
        if (pid_ > 0 && running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }

    // Reads what the console shows until it contains `text` or the time is
    // up; returns all read so far, with the terminal's CR LF as LF.
    std::string read_until(const std::string &text, std::chrono::seconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (screen_.find(text) == std::string::npos && Clock::now() < deadline) {
            read_some(100);
        }
        return screen_;
    }

    void type(const std::string &keys)
    {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    bool running()
    {
        if (exited_) {
            return false;
        }
        const pid_t done = waitpid(pid_, &status_, WNOHANG);
        exited_ = done == pid_;
        return !exited_;
    }

    // Waits for the program to end and returns its exit status, or -1 if it
    // is still running when the time is up or ended by a signal.
    int exit_status(std::chrono::seconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (running() && Clock::now() < deadline) {
            read_some(50);
        }
        if (!exited_ || !WIFEXITED(status_)) {
            return -1;
        }
        return WEXITSTATUS(status_);
    }

    // Waits up to `ms` milliseconds for the program to show something and
    // reads it; the terminal is kept drained so the program never blocks.
    void read_some(int ms)
    {
        pollfd poll_master{master_, POLLIN, 0};
        if (poll(&poll_master, 1, ms) > 0) {
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] != '\r') {
                        screen_ += buffer[i];
                    }
                }
            } else {
                // The program has closed the terminal; nothing more to read.
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
        }
    }

    // Watches the console for the whole of `span`, as a person waits to see
    // whether the program reacts.
    void watch(std::chrono::milliseconds span)
    {
        const auto deadline = Clock::now() + span;
        while (Clock::now() < deadline) {
            read_some(20);
        }
    }

    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
    std::string screen_;
};

// Long enough for the slowest build (the sanitizers) to compute the report.
constexpr std::chrono::seconds report_time{60};

} // namespace

TEST_F(Console, ShowsTheReportThenWaitsForACharacter)
{
    // Nothing is typed before both lines are on the screen.
    const std::string shown = read_until(report_text::bytes(), report_time);
    ASSERT_EQ(shown, report_text::bytes());
    watch(std::chrono::milliseconds(300));
    EXPECT_TRUE(running()) << "did not wait for a character";

    // Blanks and empty lines are skipped: the program keeps waiting.
    type("  \t \n\n\t\n");
    watch(std::chrono::milliseconds(500));
    EXPECT_TRUE(running()) << "ended on white space alone";

    type("y\n");
    EXPECT_EQ(exit_status(std::chrono::seconds(10)), 0);
}

TEST_F(Console, EndOfInputEndsTheWait)
{
    ASSERT_EQ(read_until(report_text::bytes(), report_time), report_text::bytes());
    watch(std::chrono::milliseconds(300));
    EXPECT_TRUE(running()) << "did not wait for a character";
    type("\x04"); // Ctrl-D at the start of a line: end of input
    EXPECT_EQ(exit_status(std::chrono::seconds(10)), 0);
}
