// Runs a program as a child process with chosen standard streams and
// collects what it wrote, for tests of the built executables. On POSIX
// systems with fork and execve; on Windows with CreateProcess, where the
// closed and full standard streams are not offered.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct ProgramInput {
    enum class Stdin { closed, bytes };
    enum class Stdout { captured, closed, device_full };

    std::vector<std::string> launcher; // a command that runs the program, as stdbuf -oL
    std::vector<std::string> args;     // after argv[0]
    Stdin stdin_mode = Stdin::bytes;
    std::string stdin_bytes; // read from a file, so any size works
    Stdout stdout_mode = Stdout::captured;
    bool empty_environment = false;
    std::vector<std::string> extra_environment; // NAME=value, added or replacing NAME
};

struct ProgramResult {
    std::string out;
    std::string err;
    int exit_status = -1; // -1 unless the program exited normally
    int signal = 0;       // the signal that ended it, if one did
};

// The command that runs a program built for the target: the program itself,
// or behind the emulator the build names (PUT_RISK_EMULATOR, words separated
// by ';') when the target is not the host.
std::vector<std::string> target_command(const std::string &path);

// A program built for the target, through its emulator if there is one,
// after input.launcher.
ProgramResult run_program(const std::string &path, const ProgramInput &input);

// A program of the host, as /usr/bin/printf: never through the emulator.
ProgramResult run_host_program(const std::string &path, const ProgramInput &input);

// `lines` as a program writes them to a text stream of the target: on Windows
// each "\n" becomes CR LF.
std::string text_stream(const std::string &lines);

// The number on the line "NAME value" of a program's output, read back with
// strtod: exact to the bit for the hexadecimal floats of put_risk_figures,
// whatever the C library's %a style. Empty when there is no such line.
std::optional<double> printed_figure(const std::string &out, const std::string &name);

// A folder of this run of the test program alone, made on first use in the
// temporary directory and removed with what it holds when the program ends:
// test programs run side by side, or two runs of one, never share a file.
const std::string &test_folder();
