// option_risk: the 1 - level quantile and the tail conditional expectation of
// the change of value of one European option at a risk horizon.
#include "risk_cli.hpp"

#if OPTION_RISK_MPI

#include <mpi.h>
#endif

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif
// A thread that waits for SIGINT and SIGTERM, where there are POSIX signals
// and threads (not on Windows, whose console ends the process on Ctrl+C,
// nor in WebAssembly).
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#define OPTION_RISK_SIGNALS 1
#include <csignal>
#include <pthread.h>
#include <system_error>
#include <thread>
#endif

namespace {

// Progress is for a person watching: shown only where standard error is a
// terminal, never into a file or a pipe.
bool standard_error_is_a_terminal()
{
#if defined(_WIN32)
    return _isatty(2) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

// Held while bytes go to standard output, so that an interruption comes
// between two writes, never inside one.
std::mutex writing;

// Standard output through the C library's stream, in blocks of 64 KiB that
// end at the end of a line (the rest waits for the next block), each one
// written and flushed whole; keeping the cause of the first failed write:
// errno right after it, before anything else can change it (a later strtod,
// say). A process stopped between blocks has written whole lines only.
class StandardOutput : public std::streambuf {
  public:
    StandardOutput() { setp(area_.data(), area_.data() + area_.size()); }
    bool failed() const { return failed_; }
    int failure() const { return error_; }

  protected:
    int_type overflow(int_type c) override
    {
        if (!drain(false)) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override { return drain(true) ? 0 : -1; }

  private:
    // Writes the lines in the area, or all of it where `all` or where it
    // holds no end of line; keeps the rest at its start.
    bool drain(bool all)
    {
        const char *begin = pbase();
        const char *end = pptr();
        std::size_t count = static_cast<std::size_t>(end - begin);
        if (!all) {
            std::size_t line_end = count;
            while (line_end > 0 && begin[line_end - 1] != '\n') {
                --line_end;
            }
            count = line_end > 0 ? line_end : count;
        }
        if (!failed_ && count > 0) {
            const std::lock_guard<std::mutex> lock(writing);
            errno = 0;
            if (std::fwrite(begin, 1, count, stdout) != count || std::fflush(stdout) != 0) {
                failed_ = true;
                error_ = errno;
            }
        }
        const std::size_t rest = static_cast<std::size_t>(end - begin) - count;
        std::memmove(area_.data(), begin + count, rest);
        setp(area_.data(), area_.data() + area_.size());
        pbump(static_cast<int>(rest));
        return !failed_;
    }

    std::array<char, 65536> area_{};
    bool failed_ = false;
    int error_ = 0;
};

// Standard input through the C library's stream, a read error thrown with
// its cause (errno), so that the book read from it says why it stopped
// (standard input a directory, say) instead of taking it for the end.
class StandardInput : public std::streambuf {
  protected:
    int_type underflow() override
    {
        errno = 0;
        const std::size_t count = std::fread(area_.data(), 1, area_.size(), stdin);
        if (count == 0) {
            if (std::ferror(stdin) != 0) {
                throw std::system_error(errno != 0 ? errno : EIO, std::generic_category());
            }
            return traits_type::eof();
        }
        setg(area_.data(), area_.data(), area_.data() + count);
        return traits_type::to_int_type(area_[0]);
    }

  private:
    std::array<char, 65536> area_{};
};

#if OPTION_RISK_SIGNALS
// SIGINT and SIGTERM are blocked in every thread (the simulations' threads
// inherit the mask) and taken by one thread of their own, which waits for
// the block being written to standard output to be whole, says so in one
// line (unless `say` is false) and ends the process with status 130, the
// shell's status of an interrupted command, for either signal, writing no
// more. Under mpirun, which stops the other ranks with
// SIGTERM once one ends with a fault and speaks of it itself, the ranks end
// without a word.
void stop_on_interruption(bool say)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        return;
    }
    try {
        std::thread([signals, say] {
            int signal = 0;
            while (sigwait(&signals, &signal) != 0) {
            }
            writing.lock();
            const char *line =
                signal == SIGINT ? "option_risk: interrupted\n" : "option_risk: terminated\n";
            if (say) {
                std::fputs(line, stderr);
                std::fflush(stderr);
            }
            std::_Exit(130);
        }).detach();
    } catch (const std::system_error &) {
        // No thread to take them: the signals keep their default action.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}
#endif

#if OPTION_RISK_MPI
// Under mpirun (Open MPI names the world's size in the environment): each
// rank simulates its share of the scenarios, rank 0 gathers every rank's
// worst values (or replicates' estimates), and the engine merges them and
// writes; the others write nothing. Run
// alone, the program does not start MPI at all.
bool launched_by_mpirun()
{
    return std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr;
}

std::vector<double> gather_to_rank_0(const std::vector<double> &local)
{
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int count = static_cast<int>(local.size());
    std::vector<int> counts(static_cast<std::size_t>(size));
    MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> offsets(static_cast<std::size_t>(size), 0);
    int total = 0;
    for (std::size_t r = 0; r < counts.size(); ++r) {
        offsets[r] = total;
        total += counts[r];
    }
    std::vector<double> all(rank == 0 ? static_cast<std::size_t>(total) : 0);
    MPI_Gatherv(local.data(), count, MPI_DOUBLE, all.data(), counts.data(), offsets.data(),
                MPI_DOUBLE, 0, MPI_COMM_WORLD);
    return rank == 0 ? all : local;
}

// Output that goes nowhere, for the ranks that do not write.
class Discard : public std::streambuf {
  protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// The inputs that decide a request's figures, one "name value" a line, each
// number in 17 significant digits (its double again when read): what every
// rank must have alike for their parts to make one simulation. The threads
// are not among them (the figures do not depend on them), nor the format
// (only rank 0 writes).
std::vector<std::string> request_lines(const risk::Request &request)
{
    std::vector<std::string> lines;
    const auto number = [](double x) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", x);
        return std::string(text);
    };
    const auto add = [&](const std::string &name, const std::string &value) {
        lines.push_back(name + " " + value);
    };
    const auto add_book = [&](const std::string &prefix, const risk::Book &book) {
        const risk::Market &m = book.market;
        add(prefix + "name", m.name);
        add(prefix + "spot", number(m.S_0));
        add(prefix + "drift", number(m.mu));
        add(prefix + "vol", number(m.sigma));
        add(prefix + "dividend", number(m.d));
        add(prefix + "rate", number(m.r));
        add(prefix + "horizon", number(m.T));
        for (std::size_t i = 0; i < book.legs.size(); ++i) {
            const risk::Leg &leg = book.legs[i];
            const char *type = leg.type == risk::LegType::put    ? "put"
                               : leg.type == risk::LegType::call ? "call"
                                                                 : "stock";
            add(prefix + "leg " + std::to_string(i + 1),
                std::string(type) + " strike " + number(leg.K) + " expiry " + number(leg.U)
                    + " quantity " + number(leg.quantity));
        }
        add(prefix + "legs", std::to_string(book.legs.size()));
    };
    if (request.several) {
        const risk::MultiBook &several = *request.several;
        for (std::size_t i = 0; i < several.books.size(); ++i) {
            add_book("underlying " + std::to_string(i + 1) + " ", several.books[i]);
        }
        add("underlyings", std::to_string(several.books.size()));
        for (std::size_t i = 0; i < several.correlation.size(); ++i) {
            std::string row;
            for (const double c : several.correlation[i]) {
                row += (row.empty() ? "" : ",") + number(c);
            }
            add("correlation row " + std::to_string(i + 1), row);
        }
    } else {
        add_book("", request.book);
    }
    std::string list;
    for (const double level : request.levels) {
        list += (list.empty() ? "" : ",") + number(level);
    }
    add("level", list);
    list.clear();
    for (const risk::Method method : request.methods) {
        list += (list.empty() ? "" : ",") + std::string(risk::method_name(method));
    }
    add("method", list);
    add("panels", std::to_string(request.panels));
    add("far", number(request.far));
    add("paths", std::to_string(request.paths));
    add("seed", std::to_string(request.seed));
    if (request.scan) {
        const risk::Scan &scan = *request.scan;
        add("scan", scan.name + "=" + number(scan.from) + ":" + number(scan.to) + ":"
                        + std::to_string(scan.points));
    } else {
        add("scan", "none");
    }
    return lines;
}

// Rank 0's text, on every rank.
std::string from_rank_0(std::string text)
{
    unsigned long long size = text.size();
    MPI_Bcast(&size, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD);
    text.resize(static_cast<std::size_t>(size));
    MPI_Bcast(text.data(), static_cast<int>(size), MPI_CHAR, 0, MPI_COMM_WORLD);
    return text;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return text;
}

// Why this rank's request is not rank 0's: the first of its lines that
// differs.
std::string difference(const std::vector<std::string> &mine, const std::string &rank_0_text)
{
    std::vector<std::string> theirs;
    std::istringstream lines(rank_0_text);
    for (std::string line; std::getline(lines, line);) {
        theirs.push_back(line);
    }
    std::size_t i = 0;
    while (i < mine.size() && i < theirs.size() && mine[i] == theirs[i]) {
        ++i;
    }
    const std::string own = i < mine.size() ? mine[i] : "nothing more";
    const std::string other = i < theirs.size() ? theirs[i] : "nothing more";
    return "its request is not rank 0's: " + own + ", where rank 0 has " + other
           + " (every rank must be given the same request)";
}

// What the ranks do once each has read its arguments: go on where every one
// took the same request (or every one gave help or the version, rank 0
// having written it); otherwise every rank stops with status 2, and rank 0
// writes the line of the first rank that refused, after the rank's number
// if it is not 0. `refusal` is where a rank other than 0 wrote its line.
std::optional<int> agree(std::optional<int> status, const risk::Request &request,
                         const std::ostringstream &refusal)
{
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const bool refused = status && *status != 0;
    const bool computes = !status;
    const std::vector<std::string> mine =
        computes ? request_lines(request)
                 : std::vector<std::string>{refused ? "refuses its arguments"
                                                    : "asks for help or the version"};
    const std::string rank_0_text = from_rank_0(joined(mine));
    std::string line;
    if (refused) {
        line = error_line(refusal.str());
    } else if (rank_0_text != "refuses its arguments\n" && joined(mine) != rank_0_text) {
        line = difference(mine, rank_0_text);
    }
    int first = line.empty() && !refused ? size : rank;
    MPI_Allreduce(MPI_IN_PLACE, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (first == size) {
        return status;
    }
    if (first != 0) {
        if (rank == first) {
            MPI_Send(line.data(), static_cast<int>(line.size()), MPI_CHAR, 0, 0, MPI_COMM_WORLD);
        } else if (rank == 0) {
            MPI_Status received;
            MPI_Probe(first, 0, MPI_COMM_WORLD, &received);
            int count = 0;
            MPI_Get_count(&received, MPI_CHAR, &count);
            std::string text(static_cast<std::size_t>(count), '\0');
            MPI_Recv(text.data(), count, MPI_CHAR, first, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            std::cerr << "option_risk: rank " << first << ": " << text << "\n";
        }
    }
    return 2;
}
#endif

} // namespace

int main(int argc, char **argv)
{
#if OPTION_RISK_SIGNALS
#if OPTION_RISK_MPI
    stop_on_interruption(!launched_by_mpirun());
#else
    stop_on_interruption(true);
#endif
#endif
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    StandardOutput buffer;
    std::ostream out(&buffer);
    StandardInput input_buffer;
    std::istream in(&input_buffer);
#if OPTION_RISK_MPI
    if (launched_by_mpirun()) {
        MPI_Init(&argc, &argv);
        Share share;
        MPI_Comm_rank(MPI_COMM_WORLD, &share.part);
        MPI_Comm_size(MPI_COMM_WORLD, &share.parts);
        share.gather = gather_to_rank_0;
        share.progress = share.part == 0 && standard_error_is_a_terminal();
        Discard nothing;
        std::ostream quiet(&nothing);
        std::ostringstream refusal;
        share.agree = [&](std::optional<int> status, const risk::Request &request) {
            return agree(status, request, refusal);
        };
        const bool writes = share.part == 0;
        const int status =
            run_option_risk(args, writes ? out : quiet, writes ? std::cerr : refusal, in, share);
        out.flush();
        MPI_Finalize();
        return buffer.failed() ? 1 : status;
    }
#endif
    Share alone;
    alone.progress = standard_error_is_a_terminal();
    const int status = run_option_risk(args, out, std::cerr, in, alone);
    out.flush();
    if (buffer.failed() || !out) {
        const int error = buffer.failure();
        std::cerr << "option_risk: cannot write the figures to standard output: "
                  << (error != 0 ? std::strerror(error) : "write error") << "\n";
        return 1;
    }
    return status;
}
