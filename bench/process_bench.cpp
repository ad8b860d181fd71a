// The report as a whole process, as a user runs it: the optimised three-unit
// build against the same sources compiled as one unit. Run with repetitions
// and random interleaving, so the two alternate under the same machine load.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace {

// Runs `path` with standard input and output on /dev/null; aborts the
// benchmark if it does not exit with status 0.
void run_once(benchmark::State &state, const char *path)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(path), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)
        || WEXITSTATUS(status) != 0) {
        state.SkipWithError("the program did not run to a successful end");
    }
}

void BM_process(benchmark::State &state, const char *path)
{
    for (auto _ : state) {
        run_once(state, path);
    }
}
BENCHMARK_CAPTURE(BM_process, three_units_lto, PUT_RISK_EXE)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_process, one_unit_O3, PUT_RISK_ONE_UNIT_EXE)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
