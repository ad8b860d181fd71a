// libFuzzer harness: the command's argument reader, read_request, on any
// argument vector. The input is the arguments, each ended by a NUL byte as
// in argv, then after an empty argument (two NULs) the text of standard
// input, read where the arguments name --book -. It fails (aborts) where
// the reader throws anything but ArgumentError, or the line it gives holds
// a control character or runs past 1024 bytes. An input that names any
// other book file is skipped: the files of the machine are not the input.
#include "risk_cli.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::size_t end = text.find(std::string(2, '\0'));
    const std::string words = text.substr(0, end);
    const std::string input = end == std::string::npos ? std::string() : text.substr(end + 2);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < words.size()) {
        const std::size_t stop = std::min(words.find('\0', start), words.size());
        args.push_back(words.substr(start, stop - start));
        start = stop + 1;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool named = args[i] == "--book" && i + 1 < args.size() && args[i + 1] != "-";
        if (named || (args[i].rfind("--book=", 0) == 0 && args[i] != "--book=-")) {
            return 0;
        }
    }
    std::istringstream in(input);
    try {
        read_request(args, in);
    } catch (const ArgumentError &error) {
        const std::string line = error.what();
        const bool control = std::any_of(line.begin(), line.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
        if (control || line.size() > 1024) {
            std::fprintf(stderr, "arguments_fuzz: not one short line: %s\n",
                         line.substr(0, 300).c_str());
            std::abort();
        }
    }
    return 0;
}
