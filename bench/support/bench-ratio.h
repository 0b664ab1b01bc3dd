/* Console output as usual, plus the value of named counters of every run,
 * for the table of our figures beside their anchors that a benchmark prints
 * at its end. Header only: benchmarks that link nothing else use it too. */
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tavro::bench {

/* benchmark::Initialize with the repetitions of every case shuffled
 * together, so that a change of the machine's load falls on ours and on
 * the anchor alike (a flag given on the command line still wins). */
inline void initialize_shuffled(int argc, char **argv)
{
    static std::vector<char *> args;
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.assign(argv, argv + argc);
    args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
}

/* Median and range of repeated measurements. */
struct Spread {
    double median = 0, min = 0, max = 0;

    static Spread of(std::vector<double> v)
    {
        Spread s;
        if (v.empty())
            return s;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
        s.min = v.front();
        s.max = v.back();
        return s;
    }
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<std::string> counters) : counters_(std::move(counters)) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            bool first_counter = true; /* get() and first() give the first named counter a run has */
            for (const std::string &name : counters_) {
                auto it = run.counters.find(name);
                if (it == run.counters.end())
                    continue;
                if (first_counter)
                    values_[run.benchmark_name()] = it->second.value;
                first_counter = false;
                by_counter_[name][run.benchmark_name()] = it->second.value;
                if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                    samples_[name][run.benchmark_name()].push_back(it->second.value);
            }
        }
    }

    /* Median and range of a counter over the repetitions of the first run
     * whose name starts with `prefix` (aggregates left out); zeros when it
     * did not run. */
    Spread spread(const std::string &prefix, const std::string &counter) const
    {
        auto c = samples_.find(counter);
        if (c == samples_.end())
            return {};
        for (const auto &[name, values] : c->second)
            if (name.rfind(prefix, 0) == 0)
                return Spread::of(values);
        return {};
    }

    /* The value of the run of this name; 0 when it did not run. */
    double get(const std::string &name) const
    {
        auto it = values_.find(name);
        return it == values_.end() ? 0 : it->second;
    }

    /* The value of the first run whose name starts with `prefix`. */
    double first(const std::string &prefix) const { return first_of(values_, prefix); }

    /* The same for one of the named counters, when a run has several. */
    double first(const std::string &prefix, const std::string &counter) const
    {
        auto it = by_counter_.find(counter);
        return it == by_counter_.end() ? 0 : first_of(it->second, prefix);
    }

private:
    static double first_of(const std::map<std::string, double> &values, const std::string &prefix)
    {
        for (const auto &[name, value] : values)
            if (name.rfind(prefix, 0) == 0)
                return value;
        return 0;
    }

    std::vector<std::string> counters_;
    std::map<std::string, double> values_;
    std::map<std::string, std::map<std::string, double>> by_counter_;
    std::map<std::string, std::map<std::string, std::vector<double>>> samples_; /* counter -> run -> values */
};

} // namespace tavro::bench
