// Random groups: every path encodes the same bytes, and any k of the k + m
// blocks give the data back. The seed is printed with every failure; set
// TAVRO_CAUCHY_SEED to replay one.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cauchy_internal.h"
#include "cauchy_test_util.h"

namespace {

using cauchy::Path;

uint64_t test_seed()
{
    if (const char *text = std::getenv("TAVRO_CAUCHY_SEED"))
        return std::strtoull(text, nullptr, 0);
    return (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
}

int pick(std::mt19937_64 &rng, int lo, int hi)
{
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// Every affine unit the processor has, so both forms of that path are
// checked where the processor runs them.
std::vector<std::string> affine_units()
{
    std::vector<std::string> units;
    const std::string initial = cauchy::affine_unit();
    for (const char *unit : {"avx2-shuffle", "avx2", "avx512"})
        if (cauchy::use_affine_unit(unit))
            units.push_back(unit);
    cauchy::use_affine_unit(initial.c_str());
    return units;
}

TEST(CauchyProperty, AnyKOfTheBlocksRebuildTheData)
{
    const std::vector<std::string> units = affine_units();
    const std::string initial = cauchy::affine_unit();
    const uint64_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed << " (replay with TAVRO_CAUCHY_SEED=" << seed << ")");
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 rng(seed);
    // 120 random groups; TAVRO_CAUCHY_ROUNDS sets fewer (CI: each run draws
    // new ones, and a multiple of 12 still gives every unit each kind).
    const char *rounds_text = std::getenv("TAVRO_CAUCHY_ROUNDS");
    const int rounds = rounds_text != nullptr && std::atoi(rounds_text) > 0 ? std::atoi(rounds_text) : 120;

    for (int iteration = 0; iteration < rounds; iteration++) {
        int k, m, size;
        if (iteration % 4 == 0) {
            // Anywhere in the allowed range, small blocks.
            k = pick(rng, 1, 255);
            m = pick(rng, 1, 256 - k);
            size = 8 * pick(rng, 1, 12);
        } else {
            k = pick(rng, 1, 48);
            m = pick(rng, 1, 20);
            size = 8 * pick(rng, 1, 220);
        }
        if (m == 1 && iteration % 3 == 0)
            size = pick(rng, 1, 100);  // one recovery block takes any size
        // The affine path of this round runs on one of the units.
        if (!units.empty())
            cauchy::use_affine_unit(units[iteration % units.size()].c_str());
        SCOPED_TRACE(testing::Message() << "iteration " << iteration << " k " << k << " m " << m << " size " << size
                                        << " affine unit " << cauchy::affine_unit());

        Group g(k, m, size);
        for (auto &d : g.data)
            for (int i = 0; i < size; i++)
                d[i] = static_cast<uint8_t>(rng());
        const auto p = g.pointers();
        ASSERT_EQ(cauchy::encode(k, m, p.data(), g.recovery.get(), size, Path::Reference), 0);
        for (Path path : {Path::Sliced, Path::Plain, Path::Windowed, Path::Affine}) {
            Group again(k, m, size);
            ASSERT_EQ(cauchy::encode(k, m, p.data(), again.recovery.get(), size, path), 0);
            for (int j = 0; j < m; j++)
                ASSERT_EQ(again.block(k + j), g.block(k + j)) << "path " << int(path) << " recovery " << j;
        }

        // Lose up to m blocks, then hand k of the rest over in random order.
        std::vector<int> rows(k + m);
        for (int i = 0; i < k + m; i++)
            rows[i] = i;
        std::shuffle(rows.begin(), rows.end(), rng);
        const int lost = pick(rng, 0, m);
        rows.erase(rows.begin(), rows.begin() + lost);
        std::shuffle(rows.begin(), rows.end(), rng);
        rows.resize(k);

        for (Path path : {Path::Reference, Path::Sliced, Path::Plain, Path::Windowed, Path::Affine}) {
            Received r(g, rows);
            ASSERT_EQ(cauchy::decode(k, m, r.records.data(), size, path), 0) << "path " << int(path);
            std::vector<bool> seen(k, false);
            for (size_t i = 0; i < r.records.size(); i++) {
                const int row = r.records[i].row;
                ASSERT_LT(row, k) << "path " << int(path) << " record " << i;
                ASSERT_FALSE(seen[row]);
                seen[row] = true;
                ASSERT_EQ(r.bytes(i, size), g.block(row)) << "path " << int(path) << " record " << i;
            }
        }
    }
    if (!initial.empty())
        cauchy::use_affine_unit(initial.c_str());
}

} // namespace

namespace {

// Encoding and decoding run at once on the sender's and the receiver's
// threads: each call keeps its work areas to itself.
TEST(CauchyProperty, ThreadsCodeIndependently)
{
    ASSERT_EQ(cauchy_codec_init(2), 0);
    const int shapes[][3] = {{20, 8, 1296}, {10, 4, 800}, {7, 9, 64}, {30, 2, 1336}};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            const int k = shapes[t][0], m = shapes[t][1], size = shapes[t][2];
            std::mt19937 rng(t);
            for (int round = 0; round < 30; round++) {
                Group g(k, m, size);
                for (auto &d : g.data)
                    for (int i = 0; i < size; i++)
                        d[i] = static_cast<uint8_t>(rng());
                const auto p = g.pointers();
                if (cauchy_codec_encode(k, m, p.data(), g.recovery.get(), size) != 0) {
                    failures++;
                    continue;
                }
                // Lose the first min(k, m) data rows.
                std::vector<int> rows;
                for (int r = std::min(k, m); r < k; r++)
                    rows.push_back(r);
                for (int j = 0; j < std::min(k, m); j++)
                    rows.push_back(k + j);
                Received r(g, rows);
                if (cauchy_codec_decode(k, m, r.records.data(), size) != 0) {
                    failures++;
                    continue;
                }
                for (size_t i = 0; i < r.records.size(); i++)
                    if (r.records[i].row >= k || r.bytes(i, size) != g.block(r.records[i].row))
                        failures++;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace

namespace {

// Whichever unit the processor gives the affine path (the byte shuffle
// where GFNI is missing, GFNI with AVX2 or AVX-512), encode and decode give
// the same bytes on random data: on the transport's shapes, on slices
// shorter than a strip and on slices that end in a part strip (up to 8, 16
// or 31 positions past the last whole strip, with 2, 3 or 5 outputs).
TEST(CauchyProperty, AffineUnitsAgreeByteForByte)
{
    ASSERT_EQ(cauchy_codec_init(2), 0);
    const std::vector<std::string> units = affine_units();
    if (units.size() < 2)
        GTEST_SKIP() << "fewer than two affine units on this processor";
    const std::string initial = cauchy::affine_unit();
    const int shapes[][3] = {{32, 4, 1336}, {50, 10, 1336}, {20, 8, 1296}, {80, 16, 1336},
                             {5, 3, 8},     {9, 6, 200},    {13, 7, 256},  {4, 5, 264},
                             {6, 4, 352},   {7, 3, 456},    {11, 6, 320},  {3, 4, 128}};
    std::mt19937 rng(2718);
    for (const auto &s : shapes) {
        const int k = s[0], m = s[1], size = s[2];
        Group g(k, m, size);
        for (auto &d : g.data)
            for (int i = 0; i < size; i++)
                d[i] = static_cast<uint8_t>(rng());
        const auto p = g.pointers();
        // Lose m data rows spread over the group; the recovery rows stand in.
        std::vector<int> rows;
        for (int r = 0; r < k; r++)
            if (r % std::max(1, k / m) != 0 || r / std::max(1, k / m) >= m)
                rows.push_back(r);
        for (int j = 0; rows.size() < size_t(k); j++)
            rows.push_back(k + j);
        Bytes first;  // recovery blocks then rebuilt rows of the first unit
        for (const std::string &unit : units) {
            SCOPED_TRACE(testing::Message() << "k " << k << " m " << m << " size " << size << " unit " << unit);
            ASSERT_TRUE(cauchy::use_affine_unit(unit.c_str()));
            Group again(k, m, size);
            ASSERT_EQ(cauchy::encode(k, m, p.data(), again.recovery.get(), size, Path::Affine), 0);
            Bytes got(again.recovery.get(), again.recovery.get() + size_t(m) * size);
            Received r(g, rows);
            // The records of the lost rows come from this unit's encode.
            for (size_t i = 0; i < r.records.size(); i++)
                if (r.records[i].row >= k) {
                    const uint8_t *src = again.recovery.get() + size_t(r.records[i].row - k) * size;
                    std::copy(src, src + size, r.storage[i].get());
                }
            ASSERT_EQ(cauchy::decode(k, m, r.records.data(), size, Path::Affine), 0);
            for (size_t i = 0; i < r.records.size(); i++) {
                ASSERT_LT(r.records[i].row, k);
                EXPECT_EQ(r.bytes(i, size), g.block(r.records[i].row)) << "record " << i;
                const Bytes b = r.bytes(i, size);
                got.insert(got.end(), b.begin(), b.end());
            }
            if (first.empty())
                first = got;
            else
                EXPECT_TRUE(got == first) << "differs from unit " << units.front();
        }
    }
    cauchy::use_affine_unit(initial.c_str());
}

} // namespace
