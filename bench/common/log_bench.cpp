/* Cost of one log call on the logging thread: filter, format and queue push
 * (the disk write happens on "log-print"). Writes into a temporary directory. */
#include <benchmark/benchmark.h>

#include <glib.h>

#include <filesystem>

#include "tavro-log.h"

static void BM_LogAcceptedLine(benchmark::State &state)
{
    for (auto _ : state) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "bench line %d with some text", 42);
    }
    tavro_log_flush();
}
BENCHMARK(BM_LogAcceptedLine);

static void BM_LogFilteredLine(benchmark::State &state)
{
    for (auto _ : state) {
        g_log(nullptr, G_LOG_LEVEL_DEBUG, "filtered line %d", 42);
    }
}
BENCHMARK(BM_LogFilteredLine);

/* The same dropped line through the macro of busy paths: no formatting. */
static void BM_LogFilteredMacro(benchmark::State &state)
{
    for (auto _ : state) {
        TAVRO_DEBUG("filtered line %d %s", 42, "with an argument");
    }
}
BENCHMARK(BM_LogFilteredMacro);

int main(int argc, char **argv)
{
    char *dir = g_dir_make_tmp("tavro-log-bench-XXXXXX", nullptr);
    tavro_log_init(3, dir);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    tavro_log_flush();
    std::filesystem::remove_all(dir);
    g_free(dir);
    return 0;
}
