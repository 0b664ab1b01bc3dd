/* Console output as usual, plus the value of named counters of every run,
 * for the table of our figures beside their anchors that a benchmark prints
 * at its end. Header only: benchmarks that link nothing else use it too. */
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tavro::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<std::string> counters) : counters_(std::move(counters)) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            for (const std::string &name : counters_) {
                auto it = run.counters.find(name);
                if (it != run.counters.end())
                    values_[run.benchmark_name()] = it->second.value;
            }
        }
    }

    /* The value of the run of this name; 0 when it did not run. */
    double get(const std::string &name) const
    {
        auto it = values_.find(name);
        return it == values_.end() ? 0 : it->second;
    }

    /* The value of the first run whose name starts with `prefix`. */
    double first(const std::string &prefix) const
    {
        for (const auto &[name, value] : values_)
            if (name.rfind(prefix, 0) == 0)
                return value;
        return 0;
    }

private:
    std::vector<std::string> counters_;
    std::map<std::string, double> values_;
};

} // namespace tavro::bench
