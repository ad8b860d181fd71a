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
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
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

// Standard output through the C library's stream, in blocks of 64 KiB,
// keeping the cause of the first failed write: errno right after it, before
// anything else can change it (a later strtod, say).
class StandardOutput : public std::streambuf {
  public:
    StandardOutput() { setp(area_.data(), area_.data() + area_.size()); }
    bool failed() const { return failed_; }
    int failure() const { return error_; }

  protected:
    int_type overflow(int_type c) override
    {
        if (!drain()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    int sync() override
    {
        if (!drain()) {
            return -1;
        }
        errno = 0;
        if (std::fflush(stdout) != 0) {
            record();
            return -1;
        }
        return 0;
    }

  private:
    bool drain()
    {
        const auto count = static_cast<std::size_t>(pptr() - pbase());
        setp(area_.data(), area_.data() + area_.size());
        if (failed_) {
            return false;
        }
        errno = 0;
        if (count > 0 && std::fwrite(area_.data(), 1, count, stdout) != count) {
            record();
        }
        return !failed_;
    }

    void record()
    {
        failed_ = true;
        error_ = errno;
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
#endif

} // namespace

int main(int argc, char **argv)
{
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
        const bool writes = share.part == 0;
        const int status = run_option_risk(args, writes ? out : quiet, writes ? std::cerr : quiet,
                                           in, share);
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
