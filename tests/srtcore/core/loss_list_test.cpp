/*
 * Exercises the sender and receiver loss lists and the entry for freshly detected losses, all of
 * which work on ranges of sequence numbers. Numbers are inserted and removed, and the remaining
 * content is then checked through the length, by popping, by lookup or through the encoded report
 * words. Several cases use ranges that cross from 0x7FFFFFFF to 0, where plain integer comparison
 * would give the wrong order. Others check which ranges are refused because they do not fit the
 * size given at construction.
 */
#include <gtest/gtest.h>

#include <vector>

#include "loss_list.h"

namespace {

// Marks the first word of a range in a report: 5..6 is sent as 5|R, 6, while a single number is
// one word without the mark.
const int32_t R = int32_t(0x80000000u);

// Empties the list while reading it. popFirst returns -1 when nothing is left, which cannot be
// mistaken for an entry because sequence numbers are not negative.
std::vector<int32_t> drain(CSndLossRanges& l)
{
    std::vector<int32_t> out;
    for (int32_t s = l.popFirst(); s != -1; s = l.popFirst())
        out.push_back(s);
    return out;
}

TEST(SrtSndLoss, InsertMerge)
{
    CSndLossRanges l(1024);
    EXPECT_EQ(l.insert(10, 12), 3);
    // insert returns how many numbers are new: of 11..15, the numbers 11 and 12 are already
    // listed, so 3 are added.
    EXPECT_EQ(l.insert(11, 15), 3);
    EXPECT_EQ(l.length(), 6);
    EXPECT_EQ(l.insert(10, 10), 0);
    EXPECT_EQ(l.insert(20, 20), 1);
    EXPECT_EQ(l.insert(16, 19), 4); // bridges to 20
    // 10..20 is now one unbroken run of 11 numbers.
    EXPECT_EQ(l.length(), 11);
    EXPECT_EQ(l.insert(5, 7), 3); // before the head
    EXPECT_EQ(drain(l), (std::vector<int32_t>{5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_EQ(l.length(), 0);
}

TEST(SrtSndLoss, RemoveThroughAndPop)
{
    CSndLossRanges l(1024);
    EXPECT_EQ(l.insert(20, 25), 6);
    l.removeThrough(22);
    EXPECT_EQ(l.length(), 3);
    EXPECT_EQ(l.popFirst(), 23);
    EXPECT_EQ(l.length(), 2);
    EXPECT_EQ(drain(l), (std::vector<int32_t>{24, 25}));

    CSndLossRanges m(1024);
    m.insert(10, 10);
    m.insert(12, 14);
    m.insert(20, 22);
    // Takes out 10 and the first number of 12..14, leaving 13, 14 and 20..22. The next call ends
    // at 15, in the gap between ranges, and must stop before 20.
    m.removeThrough(12);
    EXPECT_EQ(m.length(), 5);
    m.removeThrough(15);
    EXPECT_EQ(m.length(), 3);
    m.removeThrough(5); // before the head: nothing
    EXPECT_EQ(m.length(), 3);
    m.removeThrough(21);
    EXPECT_EQ(drain(m), (std::vector<int32_t>{22}));
}

TEST(SrtSndLoss, RefusedRanges)
{
    CSndLossRanges l(100);
    EXPECT_EQ(l.insert(-1, 5), 0);
    EXPECT_EQ(l.insert(0, 100), 0);  // a range of the array size
    EXPECT_EQ(l.insert(0, 98), 99);
    CSndLossRanges far(100);
    far.insert(1000, 1000);
    EXPECT_EQ(far.insert(1100, 1100), 0); // starts an array size after the head
    // 1099 lies 99 after the head at 1000, the last distance that a size of 100 allows.
    EXPECT_EQ(far.insert(1099, 1099), 1);
}

TEST(SrtSndLoss, AcrossTheWrap)
{
    CSndLossRanges l(1024);
    // Four numbers: 0x7FFFFFFE, 0x7FFFFFFF, 0 and 1.
    EXPECT_EQ(l.insert(0x7FFFFFFE, 1), 4);
    l.removeThrough(0x7FFFFFFF);
    EXPECT_EQ(drain(l), (std::vector<int32_t>{0, 1}));
}

TEST(SrtRcvLoss, InsertRemoveWords)
{
    CRcvLossRanges l(1024);
    l.insert(5, 7);
    l.insert(8, 9);
    EXPECT_EQ(l.length(), 5);
    l.insert(3, 4); // too small: rejected
    EXPECT_EQ(l.length(), 5);
    l.insert(9, 12); // adjusted to start at 10
    EXPECT_EQ(l.length(), 8);
    int32_t words[8];
    int len = 0;
    // Three inserts that touch each other end up as one range, 5..12, and so take two words.
    l.lossReportWords(words, len, 8);
    ASSERT_EQ(len, 2);
    EXPECT_EQ(words[0], 5 | R);
    EXPECT_EQ(words[1], 12);

    CRcvLossRanges s(1024);
    s.insert(5, 9);
    EXPECT_TRUE(s.remove(7));
    EXPECT_FALSE(s.remove(7));
    s.lossReportWords(words, len, 8);
    ASSERT_EQ(len, 4);
    // Removing 7 from the middle splits 5..9 into 5..6 and 8..9.
    EXPECT_EQ(std::vector<int32_t>(words, words + 4), (std::vector<int32_t>{5 | R, 6, 8 | R, 9}));
    EXPECT_TRUE(s.remove(5));
    EXPECT_TRUE(s.remove(9));
    s.lossReportWords(words, len, 8);
    EXPECT_EQ(std::vector<int32_t>(words, words + len), (std::vector<int32_t>{6, 8}));
    EXPECT_EQ(s.firstLostSeq(), 6);
    // find is true when at least one number of the range is listed: 8 is, 7 is not.
    EXPECT_TRUE(s.find(7, 8));
    EXPECT_FALSE(s.find(7, 7));
    EXPECT_TRUE(s.find(6, 6));
    s.lossReportWords(words, len, 1);
    EXPECT_EQ(len, 0);
}

TEST(SrtRcvLoss, ReceivedRanges)
{
    CRcvLossRanges l(1024);
    l.insert(5, 6);
    l.insert(9, 9);
    std::vector<int32_t> words;
    int count = 0;
    // With 5, 6 and 9 lost out of 3..12, what arrived is 3..4, 7..8 and 10..12. The return value
    // counts the words written (6), while count holds the packets (7).
    EXPECT_EQ(l.getReceivedRanges(3, 12, words, count), 6);
    EXPECT_EQ(words, (std::vector<int32_t>{3 | R, 4, 7 | R, 8, 10 | R, 12}));
    EXPECT_EQ(count, 7);

    CRcvLossRanges adj(1024);
    adj.insert(5, 5);
    adj.insert(7, 7);
    EXPECT_EQ(adj.getReceivedRanges(4, 8, words, count), 4);
    // 6 stands alone between two losses and is still written as a range of one, unlike 4 and 8 at
    // the ends. The words of the previous call are gone from the vector.
    EXPECT_EQ(words, (std::vector<int32_t>{4, 6 | R, 6, 8}));
    EXPECT_EQ(count, 3);
}

TEST(SrtRcvLoss, RemoveRangeAcrossWrap)
{
    CRcvLossRanges l(1024);
    l.insert(0x7FFFFFFD, 2);
    EXPECT_EQ(l.length(), 6);
    // 0x7FFFFFFD..2 holds six numbers. Taking out the middle four leaves one on each side of the
    // wrap.
    EXPECT_TRUE(l.removeRange(0x7FFFFFFE, 1));
    EXPECT_EQ(l.length(), 2);
    EXPECT_TRUE(l.find(0x7FFFFFFD, 0x7FFFFFFD));
    EXPECT_TRUE(l.find(2, 2));

    CRcvLossRanges m(1024);
    m.insert(0x7FFFFFFC, 1);
    EXPECT_TRUE(m.removeRange(0x7FFFFFFE, 0x7FFFFFFF));
    EXPECT_EQ(m.length(), 4);
    EXPECT_FALSE(m.find(0x7FFFFFFE, 0x7FFFFFFF));

    // A peer's inverted, enormous drop range costs only the listed numbers.
    CRcvLossRanges big(1024);
    big.insert(100, 110);
    // Read with wrap, 50..40 covers nearly the whole number space, including 100..110. Stepping
    // through it number by number would take about two billion steps.
    EXPECT_TRUE(big.removeRange(50, 40));
    EXPECT_EQ(big.length(), 0);
}

TEST(SrtRcvLoss, OutOfWindowInsertRefused)
{
    CRcvLossRanges l(16);
    l.insert(100, 100);
    l.insert(120, 121); // beyond the window from the head
    // With size 16 and the head at 100, the window ends at 115, so 120 is refused and 110 fits.
    EXPECT_EQ(l.length(), 1);
    l.insert(110, 111);
    EXPECT_EQ(l.length(), 3);
}

TEST(SrtFreshLoss, Revoke)
{
    CFreshLossEntry a(10, 12, 5);
    // A number from the middle is only reported as SPLIT; the entry itself stays 10..12, as the
    // later steps show.
    EXPECT_EQ(a.revoke(11), CFreshLossEntry::SPLIT);
    EXPECT_EQ(a.revoke(9), CFreshLossEntry::NONE);
    EXPECT_EQ(a.revoke(12), CFreshLossEntry::STRIPPED);
    EXPECT_EQ(a.seq[0], 10);
    EXPECT_EQ(a.seq[1], 11);
    EXPECT_EQ(a.revoke(10), CFreshLossEntry::STRIPPED);
    EXPECT_EQ(a.seq[0], 11);
    CFreshLossEntry one(10, 10, 5);
    EXPECT_EQ(one.revoke(10), CFreshLossEntry::DELETE);

    CFreshLossEntry r(10, 20, 5);
    EXPECT_EQ(r.revokeRange(1, 5), CFreshLossEntry::NONE);
    EXPECT_EQ(r.revokeRange(1, 14), CFreshLossEntry::STRIPPED);
    EXPECT_EQ(r.seq[0], 15);
    EXPECT_EQ(r.revokeRange(1, 30), CFreshLossEntry::DELETE);
    // A revoked range that starts after the entry's last number, 20, also answers DELETE, whereas
    // one that ends before the entry answers NONE.
    EXPECT_EQ(r.revokeRange(25, 30), CFreshLossEntry::DELETE);
}

} // namespace
