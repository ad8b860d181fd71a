/*
 * Runs a program as a child process with chosen input, arguments and environment, and returns what
 * it wrote and how it ended. The command is assembled first: launcher words, then emulator words
 * for a target program, then the path, then the arguments. One of two platform versions of
 * run_command then passes the standard streams through temporary files, waits for the child to end
 * and only then reads its output back. Because files stand in for pipes, a child with much input
 * or output cannot block against its parent. Helpers at the end give tests a shared scratch
 * folder, the platform's newline form and figures parsed from captured output.
 */
#include "run_program.hpp"

#include "emulator.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <atomic>
#include <chrono>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// A file in the temporary directory that is removed with the object.
struct TempFile {
    std::string path;
    TempFile()
    {
#ifdef _WIN32
        // Unique among the processes of a parallel test run and the files of
        // this one.
        static std::atomic<unsigned> count{0};
        // The process number separates parallel test processes, the counter separates files within
        // one process.
        path = (std::filesystem::temp_directory_path()
                / ("put_risk_test_" + std::to_string(GetCurrentProcessId()) + "_"
                   + std::to_string(count++)))
                   .string();
        std::ofstream created(path, std::ios::binary);
        if (!created) {
            throw std::runtime_error("cannot create " + path);
        }
#else
        const char *dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/put_risk_test_XXXXXX";
        // mkstemp replaces the six X in place and creates the file in one step, so two processes
        // cannot get the same name. It needs a writable buffer, hence data() on a non-const
        // string.
        const int fd = mkstemp(pattern.data());
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        // Only the name is kept; the child opens the file again by path.
        close(fd);
        path = pattern;
#endif
    }
    ~TempFile()
    {
        std::remove(path.c_str());
    }
    // A copy would hold the same path, and the first of the two to be destroyed would remove the
    // other's file.
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    std::string read() const
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        // Inserting an empty file sets the failbit of text, but str() still returns the empty
        // string, so a silent child reads as "".
        text << in.rdbuf();
        return text.str();
    }
    void write(const std::string &bytes) const
    {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before a child opens it.
        std::ofstream(path, std::ios::binary) << bytes;
    }
};

// The environment of the child: the inherited one unless it is to be empty,
// with each extra NAME=value in place of an inherited NAME (getenv finds the
// first NAME=, so an entry left behind it would win).
std::vector<std::string> child_environment(const ProgramInput &input, char **inherited)
{
    // Compares up to and including the '='. With the extra LC_ALL=C.UTF-8, name_end is 6 and seven
    // characters are compared: an inherited LC_ALL=C is dropped, while LC_ALLX=C stays.
    const auto overridden = [&](const std::string &entry) {
        for (const std::string &extra : input.extra_environment) {
            const std::size_t name_end = extra.find('=');
            if (entry.compare(0, name_end + 1, extra, 0, name_end + 1) == 0) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> env;
    if (!input.empty_environment) {
        for (char **e = inherited; *e != nullptr; ++e) {
            if (!overridden(*e)) {
                env.emplace_back(*e);
            }
        }
    }
    env.insert(env.end(), input.extra_environment.begin(), input.extra_environment.end());
    return env;
}

#ifdef _WIN32

// One argument as the C run-time's parser of a command line reads it back:
// quoted when it is empty or holds blanks or quotes; a backslash is literal
// except in a run before a quote, whose members are doubled.
std::string quoted(const std::string &arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        return arg;
    }
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        text.push_back(c);
        backslashes = 0;
    }
    text.append(2 * backslashes, '\\');
    text.push_back('"');
    return text;
}

HANDLE inheritable(const std::string &path, bool for_writing)
{
    // The TRUE makes the handle inheritable; without it the child could not use the handles named
    // in its startup data.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE handle =
        CreateFileA(path.c_str(), for_writing ? GENERIC_WRITE : GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                    for_writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + path);
    }
    return handle;
}

ProgramResult run_command(std::vector<std::string> command, const ProgramInput &input)
{
    if (input.stdin_mode != ProgramInput::Stdin::bytes
        || input.stdout_mode != ProgramInput::Stdout::captured) {
        throw std::invalid_argument("closed and full standard streams are POSIX-only");
    }
    TempFile in_file;
    TempFile out_file;
    TempFile err_file;
    in_file.write(input.stdin_bytes);

    std::string command_line;
    // Windows passes a single string that the child splits again, so each word is quoted on its
    // own and joined by one space.
    for (const std::string &word : command) {
        command_line += (command_line.empty() ? "" : " ") + quoted(word);
    }
    std::string block;
    for (const std::string &entry : child_environment(input, _environ)) {
        block += entry;
        block.push_back('\0');
    }
    block.push_back('\0');
    if (block.size() == 1) {
        block.push_back('\0'); // an empty block is two NULs
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable(in_file.path, false);
    startup.hStdOutput = inheritable(out_file.path, true);
    startup.hStdError = inheritable(err_file.path, true);
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessA(command.front().c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                       block.data(), nullptr, &startup, &process);
    // The child has its own inherited handles by now, so the parent gives up its copies whether or
    // not the start succeeded.
    CloseHandle(startup.hStdInput);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    if (!started) {
        throw std::runtime_error("cannot start " + command.front() + ": error "
                                 + std::to_string(GetLastError()));
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    ProgramResult result;
    result.out = out_file.read();
    result.err = err_file.read();
    // A crash also arrives here as an exit code: 0xC0000005 becomes -1073741819. This version
    // never sets the signal member.
    result.exit_status = static_cast<int>(code);
    return result;
}

#else

// In the child, after fork: only async-signal-safe calls.
void redirect(const char *path, int flags, int target)
{
    const int fd = open(path, flags);
    if (fd < 0 || dup2(fd, target) < 0) {
        // _exit skips static destructors and exit handlers. A plain exit in the forked child would
        // run the destructor in test_folder and delete a folder the parent still uses.
        _exit(126);
    }
    // This also keeps a closed stream closed. With standard input closed, open returns descriptor
    // 0 for the output file; dup2 copies it to 1, and this close frees 0 again before the program
    // starts.
    close(fd);
}

// The argv or envp form of `strings`, valid while they live.
std::vector<char *> null_terminated(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    // One extra place for the null pointer that ends the array.
    pointers.reserve(strings.size() + 1);
    for (auto &s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

ProgramResult run_command(std::vector<std::string> command, const ProgramInput &input)
{
    TempFile in_file;
    TempFile out_file;
    TempFile err_file;
    in_file.write(input.stdin_bytes);

    // Both arrays are built before the fork, since allocating memory is not async-signal-safe.
    // env_text is a named variable because envp points into its strings.
    std::vector<char *> argv = null_terminated(command);
    std::vector<std::string> env_text = child_environment(input, environ);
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
            // No O_CREAT is needed, as the TempFile has already created the file.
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
        // execve returns only on failure and does not search PATH, so the first word of the
        // command must be a usable path.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    int status = 0;
    // A signal handled by the parent can interrupt the wait, which is then simply repeated.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    ProgramResult result;
    result.out = out_file.read();
    result.err = err_file.read();
    // A failed redirection shows up as exit status 126 and a failed execve as 127, just like
    // statuses of the program itself.
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

#endif

std::vector<std::string> with_launcher(const ProgramInput &input, std::vector<std::string> command)
{
    // The launcher goes in front of any emulator words already in the command, so it starts the
    // emulator rather than running inside it.
    command.insert(command.begin(), input.launcher.begin(), input.launcher.end());
    command.insert(command.end(), input.args.begin(), input.args.end());
    return command;
}

} // namespace

std::vector<std::string> target_command(const std::string &path)
{
    std::vector<std::string> command{PUT_RISK_EMULATOR_WORDS};
    command.push_back(path);
    return command;
}

ProgramResult run_program(const std::string &path, const ProgramInput &input)
{
    return run_command(with_launcher(input, target_command(path)), input);
}

// Leaves out the emulator words, so the program runs directly on the machine that runs the tests.
ProgramResult run_host_program(const std::string &path, const ProgramInput &input)
{
    return run_command(with_launcher(input, {path}), input);
}

// Gives the bytes a text-mode stream writes for these lines. Captured output is read in binary, so
// on Windows "a\n" has to be compared as "a\r\n".
std::string text_stream(const std::string &lines)
{
#ifdef _WIN32
    std::string crlf;
    for (const char c : lines) {
        crlf += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return crlf;
#else
    return lines;
#endif
}

const std::string &test_folder()
{
    struct Folder {
        std::string path;
        Folder()
        {
#ifdef _WIN32
            // The process's number and the clock's: unique among the
            // processes of a parallel test run.
            const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
            const std::filesystem::path folder =
                std::filesystem::temp_directory_path()
                / ("put_risk_test_" + std::to_string(GetCurrentProcessId()) + "_"
                   + std::to_string(tick));
            std::filesystem::create_directory(folder);
            path = folder.string();
#else
            const char *dir = std::getenv("TMPDIR");
            std::string pattern =
                std::string(dir != nullptr ? dir : "/tmp") + "/put_risk_test_XXXXXX";
            if (mkdtemp(pattern.data()) == nullptr) {
                throw std::runtime_error("mkdtemp failed for " + pattern);
            }
            path = pattern;
#endif
        }
        ~Folder()
        {
            std::error_code ignored;
            // The error_code overload reports failure without throwing, which matters in a
            // destructor.
            std::filesystem::remove_all(path, ignored);
        }
    };
    // Made on the first call and removed at normal process exit, so all callers in one process
    // share the folder and the returned reference stays valid until then.
    static const Folder folder;
    return folder.path;
}

std::optional<double> printed_figure(const std::string &out, const std::string &name)
{
    // The added newline lets the first line match like the others, and the space after the name
    // stops it matching a longer one. For "z -2.3\nquantile -28.7\n" and the name quantile, at is
    // 7 and the number starts at 7 + 8 + 2 = 17.
    const std::string text = "\n" + out;
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}
