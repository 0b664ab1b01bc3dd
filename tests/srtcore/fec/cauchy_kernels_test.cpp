// Block kernels against byte-by-byte forms, over every length class (vector
// bodies, overlapping vector tails, words and single bytes), for each vector
// unit the processor has.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cauchy_kernels.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
    Bytes b(n);
    for (auto &v : b)
        v = static_cast<uint8_t>(rng());
    return b;
}

TEST(CauchyKernels, GathersMatchByteXors)
{
    // The gather calls take no unit argument, so a choice made in the loop outlasts it; the
    // starting unit is kept to be put back at the end.
    const std::string initial = cauchy::xor_gather_unit();
    for (const char *unit : {"sse2", "avx2"}) {
        if (!cauchy::use_xor_gather_unit(unit))
            continue;
        SCOPED_TRACE(unit);
        // Seeding again for each unit gives all of them the same counts and bytes.
        std::mt19937 rng(11);
        for (size_t len = 1; len <= 300; len++) {
            const size_t count = 1 + rng() % 5;
            // Every source in its own exact-size allocation.
            std::vector<Bytes> src;
            std::vector<const uint8_t *> ptrs;
            for (size_t j = 0; j < count; j++)
                src.push_back(random_bytes(rng, len));
            for (const auto &s : src)
                ptrs.push_back(s.data());
            const Bytes first = random_bytes(rng, len);
            // expect starts from zero and expect_first from first, so the two results differ by
            // exactly the bytes of first.
            Bytes expect(len, 0), expect_first = first;
            for (const auto &s : src)
                for (size_t i = 0; i < len; i++) {
                    expect[i] ^= s[i];
                    expect_first[i] ^= s[i];
                }

            Bytes out(len);
            cauchy::xor_gather(out.data(), ptrs.data(), count, len);
            ASSERT_EQ(out, expect) << "len " << len;

            // The same sources as terms relative to base pointers.
            std::vector<cauchy::Term> terms;
            for (size_t j = 0; j < count; j++)
                terms.push_back({static_cast<uint32_t>(j), 0});
            // out still holds the previous result, so a kernel that xored into it instead of
            // overwriting would fail here.
            cauchy::xor_gather_terms(out.data(), first.data(), ptrs.data(), terms.data(), count, len);
            ASSERT_EQ(out, expect_first) << "len " << len;
            // With no terms and a null first block the output must still be written, as zeros over
            // the old bytes.
            cauchy::xor_gather_terms(out.data(), nullptr, ptrs.data(), terms.data(), 0, len);
            ASSERT_EQ(out, Bytes(len, 0)) << "len " << len;
        }
    }
    cauchy::use_xor_gather_unit(initial.c_str());
}

TEST(CauchyKernels, BlockKernelsMatchByteForms)
{
    std::mt19937 rng(5);
    // Length 0 is included: the kernels must accept empty blocks, whose data() may be null.
    for (size_t n = 0; n <= 150; n++) {
        const Bytes a = random_bytes(rng, n), b = random_bytes(rng, n), d = random_bytes(rng, n);
        // into and add2 start as copies of d because their kernels xor into what the destination
        // holds. The swap works on copies, so a and b stay intact for the comparisons.
        Bytes into = d, set(n), add2 = d, p = a, q = b;
        cauchy_xor_into(into.data(), a.data(), n);
        cauchy_xor_set(set.data(), a.data(), b.data(), n);
        cauchy_xor_add2(add2.data(), a.data(), b.data(), n);
        cauchy_swap_blocks(p.data(), q.data(), n);
        for (size_t i = 0; i < n; i++) {
            ASSERT_EQ(into[i], d[i] ^ a[i]) << "n " << n;
            ASSERT_EQ(set[i], a[i] ^ b[i]) << "n " << n;
            ASSERT_EQ(add2[i], d[i] ^ a[i] ^ b[i]) << "n " << n;
        }
        ASSERT_EQ(p, b);
        ASSERT_EQ(q, a);
    }
}

} // namespace
