#include "run_program.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A file in the temporary directory that is removed with the object.
struct TempFile {
    std::string path;
    TempFile()
    {
        const char *dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/put_risk_test_XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        close(fd);
        path = pattern;
    }
    ~TempFile() { std::remove(path.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    std::string read() const
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void write(const std::string &bytes) const { std::ofstream(path, std::ios::binary) << bytes; }
};

// In the child, after fork: only async-signal-safe calls.
void redirect(const char *path, int flags, int target)
{
    const int fd = open(path, flags);
    if (fd < 0 || dup2(fd, target) < 0) {
        _exit(126);
    }
    close(fd);
}

// The argv or envp form of `strings`, valid while they live.
std::vector<char *> null_terminated(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto &s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

ProgramResult run_program(const std::string &path, const ProgramInput &input)
{
    TempFile in_file;
    TempFile out_file;
    TempFile err_file;
    in_file.write(input.stdin_bytes);

    std::vector<std::string> arg_text = input.launcher;
    arg_text.push_back(path);
    arg_text.insert(arg_text.end(), input.args.begin(), input.args.end());
    std::vector<char *> argv = null_terminated(arg_text);
    const std::string &file = arg_text.front();

    // getenv finds the first NAME=, so a setting given here replaces the
    // inherited one rather than standing behind it.
    const auto overridden = [&](const std::string &entry) {
        for (const std::string &extra : input.extra_environment) {
            const std::size_t name_end = extra.find('=');
            if (entry.compare(0, name_end + 1, extra, 0, name_end + 1) == 0) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> env_text;
    if (!input.empty_environment) {
        for (char **e = environ; *e != nullptr; ++e) {
            if (!overridden(*e)) {
                env_text.emplace_back(*e);
            }
        }
    }
    env_text.insert(env_text.end(), input.extra_environment.begin(), input.extra_environment.end());
    std::vector<char *> envp = null_terminated(env_text);

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        if (input.stdin_mode == ProgramInput::Stdin::closed) {
            close(STDIN_FILENO);
        } else {
            redirect(in_file.path.c_str(), O_RDONLY, STDIN_FILENO);
        }
        switch (input.stdout_mode) {
        case ProgramInput::Stdout::captured:
            redirect(out_file.path.c_str(), O_WRONLY | O_TRUNC, STDOUT_FILENO);
            break;
        case ProgramInput::Stdout::device_full:
            redirect("/dev/full", O_WRONLY, STDOUT_FILENO);
            break;
        case ProgramInput::Stdout::closed:
            close(STDOUT_FILENO);
            break;
        }
        redirect(err_file.path.c_str(), O_WRONLY | O_TRUNC, STDERR_FILENO);
        execve(file.c_str(), argv.data(), envp.data());
        _exit(127);
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    ProgramResult result;
    result.out = out_file.read();
    result.err = err_file.read();
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::optional<double> printed_figure(const std::string &out, const std::string &name)
{
    const std::string text = "\n" + out;
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}
