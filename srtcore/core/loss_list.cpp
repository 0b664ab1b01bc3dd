/*
 * Keeps lost sequence numbers as ordered ranges, linked inside a fixed array that is used as a
 * ring. A record's slot is the head's slot plus the distance between the two starts, so a lookup
 * by start needs no walk, and a range that loses its first number moves on one slot. The sender's
 * list merges ranges as they come and works under its mutex. The receiver's list has no lock,
 * appends only past the largest number seen, and also derives the received ranges from its gaps.
 */
#include "loss_list.h"

#include "logging.h"
#include "packet.h"

using namespace srt::sync;
using namespace srt_logging;

namespace {
// Sequence numbers wrap to 0, so a plain a < b would put the first numbers after a wrap before the
// last ones ahead of it.
bool earlier(int32_t a, int32_t b) { return SeqNumber::compare(a, b) < 0; }
bool later(int32_t a, int32_t b) { return SeqNumber::compare(a, b) > 0; }
} // namespace

CSndLossRanges::CSndLossRanges(int size) : m_Records(size_t(size)), m_iArraySize(size) {}

int CSndLossRanges::length()
{
    ScopedLock lock(m_Lock);
    return m_iLength;
}

void CSndLossRanges::freeRecord(int pos)
{
    m_Records[size_t(pos)] = Record();
    if (m_iLastTouched == pos)
        m_iLastTouched = -1;
}

// Links a new record in front of the head; the caller holds m_Lock. All of s1..s2 is counted here
// even where it overlaps the old head, and mergeFollowing() takes the double count off afterwards.
bool CSndLossRanges::putFirst(int pos, int32_t s1, int32_t s2)
{
    if (m_Records[size_t(pos)].start != -1) {
        LOGC(qslog.Error, "IPE: loss record slot " << pos << " is in use. Ignoring. seqno " << s1 << ":" << s2);
        return false;
    }
    m_Records[size_t(pos)] = Record{s1, s2 == s1 ? -1 : s2, m_iHead};
    m_iHead = m_iLastTouched = pos;
    m_iLength += SeqNumber::length(s1, s2);
    return true;
}

bool CSndLossRanges::putAfter(int pos, int after, int32_t s1, int32_t s2)
{
    if (m_Records[size_t(pos)].start != -1) {
        LOGC(qslog.Error, "IPE: loss record slot " << pos << " is in use. Ignoring. seqno " << s1 << ":" << s2);
        return false;
    }
    m_Records[size_t(pos)] = Record{s1, s2 == s1 ? -1 : s2, m_Records[size_t(after)].next};
    m_Records[size_t(after)].next = pos;
    m_iLastTouched = pos;
    m_iLength += SeqNumber::length(s1, s2);
    return true;
}

bool CSndLossRanges::extendRecord(int pos, int32_t s1, int32_t s2)
{
    m_iLastTouched = pos;
    Record& r = m_Records[size_t(pos)];
    if (s2 == -1 || s2 == s1)
        return false;
    if (r.end == -1) {
        r.end = s2;
        m_iLength += SeqNumber::length(s1, s2) - 1;
        return true;
    }
    if (!later(s2, r.end))
        return false;
    m_iLength += SeqNumber::length(r.end, s2) - 1;
    r.end = s2;
    return true;
}

// Joins record loc with its successors until a gap of at least one number is left. Numbers that
// both records had counted come off m_iLength, so it stays the count of distinct numbers. It loops
// because one long insert can swallow several records.
void CSndLossRanges::mergeFollowing(int loc)
{
    for (;;) {
        Record& r = m_Records[size_t(loc)];
        if (r.end == -1 || r.next == -1)
            return;
        const int j = r.next;
        Record& n = m_Records[size_t(j)];
        if (later(n.start, SeqNumber::next(r.end)))
            return;
        if (n.end == -1) {
            if (n.start == SeqNumber::next(r.end))
                r.end = n.start;
            else
                m_iLength -= 1;
        } else if (later(n.end, r.end)) {
            // 5..8 followed by 7..10 has counted 8 numbers; length(7,8) = 2 comes off, and the
            // joined 5..10 keeps 6. Ranges that merely adjoin have nothing to take off.
            if (!later(n.start, r.end))
                m_iLength -= SeqNumber::length(n.start, r.end);
            r.end = n.end;
        } else {
            m_iLength -= SeqNumber::length(n.start, n.end);
        }
        r.next = n.next;
        freeRecord(j);
    }
}

// Adds s1..s2, both included, and returns how many numbers were not listed before, or 0 when the
// range is refused or brings nothing new.
int CSndLossRanges::insert(int32_t s1, int32_t s2)
{
    if (s1 < 0 || s2 < 0) {
        LOGC(qslog.Error, "IPE: Tried to insert negative seqno " << s1 << ":" << s2
                                                                 << " into sender's loss list. Ignoring.");
        return 0;
    }
    const int n = SeqNumber::length(s1, s2);
    // A reversed range is caught here too: its length runs round the sequence space, or comes out
    // negative when s1 is just one past s2.
    if (n <= 0 || n >= m_iArraySize) {
        LOGC(qslog.Error, "IPE: Tried to insert too big range of seqno: " << n << ". Ignoring. "
                                                                         << "seqno " << s1 << ":" << s2);
        return 0;
    }
    ScopedLock lock(m_Lock);
    if (m_iHead == -1) {
        putFirst(0, s1, s2);
        return m_iLength;
    }
    const int orig = m_iLength;
    const int32_t headStart = m_Records[size_t(m_iHead)].start;
    const int off = SeqNumber::offset(headStart, s1);
    if (off >= m_iArraySize) {
        LOGC(qslog.Error, "IPE: New loss record is too far from the first record. Ignoring. "
                              << "First loss seqno " << headStart << ", insert seqno " << s1 << ":" << s2);
        return 0;
    }
    int loc = (m_iHead + off + m_iArraySize) % m_iArraySize;
    if (loc < 0) {
        loc = (m_iHead + SeqNumber::offset(headStart, s2) + m_iArraySize) % m_iArraySize;
        if (loc < 0) {
            LOGC(qslog.Error, "IPE: New loss record is too old. Ignoring. "
                                  << "First loss seqno " << headStart << ", insert seqno " << s1 << ":" << s2);
            return 0;
        }
    }
    if (off < 0) {
        if (!putFirst(loc, s1, s2))
            return 0;
    } else if (off == 0) {
        loc = m_iHead;
        if (!extendRecord(m_iHead, s1, s2))
            return 0;
    } else if (m_Records[size_t(loc)].start == s1) {
        if (!extendRecord(loc, s1, s2))
            return 0;
    } else {
        // Finds the last record that starts before s1. Beginning at the last touched record saves
        // steps when inserts come in rising order, but that works only while it is still listed
        // and starts before s1; otherwise the walk begins at the head.
        int i = m_iHead;
        if (m_iLastTouched != -1 && m_Records[size_t(m_iLastTouched)].start != -1 &&
            earlier(m_Records[size_t(m_iLastTouched)].start, s1))
            i = m_iLastTouched;
        while (m_Records[size_t(i)].next != -1 && earlier(m_Records[size_t(m_Records[size_t(i)].next)].start, s1))
            i = m_Records[size_t(i)].next;
        const int32_t e = lastOf(m_Records[size_t(i)]);
        // A gap before s1 calls for a new record. Otherwise the range overlaps or adjoins record
        // i: with 5..8 listed, inserting 9..10 grows it to 5..10 and adds 2.
        if (earlier(e, s1) && SeqNumber::next(e) != s1) {
            if (!putAfter(loc, i, s1, s2))
                return 0;
        } else {
            m_iLastTouched = i;
            if (!earlier(e, s2))
                return 0;
            m_iLength += SeqNumber::length(e, s2) - 1;
            m_Records[size_t(i)].end = s2;
            loc = i;
        }
    }
    mergeFollowing(loc);
    return m_iLength - orig;
}

// Drops the listed numbers up to and including s. A range that runs past s is first split there,
// then whole records are freed from the old head up to the new one.
void CSndLossRanges::removeThrough(int32_t s)
{
    ScopedLock lock(m_Lock);
    if (m_iHead == -1)
        return;
    const int oldHead = m_iHead;
    Record& head = m_Records[size_t(oldHead)];
    const int off = SeqNumber::offset(head.start, s);
    if (off < 0)
        return;
    const int loc = locOf(off);
    const int after = (loc + 1) % m_iArraySize;

    if (off == 0) {
        // A copy is needed because head refers to the slot that freeRecord() clears.
        const Record r = head;
        freeRecord(oldHead);
        if (r.end == -1) {
            m_iHead = r.next;
        } else {
            const int32_t ns = SeqNumber::next(s);
            // The rest starts one number later and so belongs one slot further. A rest of one
            // number is stored with end -1: 5..6 without 5 becomes the single 6.
            m_Records[size_t(after)] = Record{ns, later(r.end, ns) ? int32_t(r.end) : -1, r.next};
            m_iHead = after;
        }
        m_iLength -= 1;
        return;
    }

    int newHead;
    if (off < m_iArraySize && m_Records[size_t(loc)].start == s) {
        Record& r = m_Records[size_t(loc)];
        if (r.end == -1) {
            newHead = r.next;
        } else {
            const int32_t ns = SeqNumber::next(s);
            m_Records[size_t(after)] = Record{ns, later(r.end, ns) ? int32_t(r.end) : -1, r.next};
            r.end = -1;
            r.next = after;
            newHead = after;
        }
    } else {
        int i = oldHead;
        while (m_Records[size_t(i)].next != -1 && earlier(m_Records[size_t(m_Records[size_t(i)].next)].start, s))
            i = m_Records[size_t(i)].next;
        Record& r = m_Records[size_t(i)];
        if (r.end == -1 || !later(r.end, s)) {
            newHead = r.next;
        } else {
            const int32_t ns = SeqNumber::next(s);
            // Removing through 7 from 5..9 puts 8..9 into the next slot and cuts this record to
            // 5..7, which the loop below frees and subtracts as 3.
            m_Records[size_t(after)] = Record{ns, later(r.end, ns) ? int32_t(r.end) : -1, r.next};
            r.end = s;
            r.next = after;
            newHead = after;
        }
    }
    // Each record is copied first, since freeRecord() wipes the link that leads on. A newHead of
    // -1 frees the whole chain.
    for (int p = oldHead; p != newHead && p != -1;) {
        const Record r = m_Records[size_t(p)];
        m_iLength -= SeqNumber::length(r.start, lastOf(r));
        freeRecord(p);
        p = r.next;
    }
    m_iHead = newHead;
}

int32_t CSndLossRanges::popFirst()
{
    ScopedLock lock(m_Lock);
    if (m_iHead == -1)
        return -1;
    const int old = m_iHead;
    const Record r = m_Records[size_t(old)];
    freeRecord(old);
    if (r.end == -1) {
        m_iHead = r.next;
    } else {
        const int after = (old + 1) % m_iArraySize;
        const int32_t ns = SeqNumber::next(r.start);
        m_Records[size_t(after)] = Record{ns, later(r.end, ns) ? int32_t(r.end) : -1, r.next};
        m_iHead = after;
    }
    m_iLength -= 1;
    return r.start;
}

CRcvLossRanges::CRcvLossRanges(int size) : m_Records(size_t(size)), m_iArraySize(size) {}

// Moves the mark forward only. insert() refuses or trims what lies at or below it, so a number
// once removed is not listed as lost again.
void CRcvLossRanges::noteLargest(int32_t s)
{
    if (m_iLargestSeq == -1 || earlier(m_iLargestSeq, s))
        m_iLargestSeq = s;
}

// Appends a gap at the tail without a search, as s1 must lie past m_iLargestSeq. A range partly
// below that mark is cut: with the mark at 10, 8..12 becomes 11..12.
void CRcvLossRanges::insert(int32_t s1, int32_t s2)
{
    if (m_iLargestSeq != -1 && !later(s1, m_iLargestSeq)) {
        if (!later(s2, m_iLargestSeq)) {
            LOGC(qrlog.Warn, "RCV-LOSS/insert: (" << s1 << "," << s2 << ") to be inserted is too small: m_iLargestSeq="
                                                  << m_iLargestSeq << ", m_iLength=" << m_iLength << ", m_iHead="
                                                  << m_iHead << ", m_iTail=" << m_iTail << " -- REJECTING");
            return;
        }
        LOGC(qrlog.Warn, "RCV-LOSS/insert: seqno1=" << s1 << " too small, adjust to " << SeqNumber::next(m_iLargestSeq));
        s1 = SeqNumber::next(m_iLargestSeq);
    }
    if (m_iHead != -1) {
        const int32_t headStart = m_Records[size_t(m_iHead)].start;
        const int off = SeqNumber::offset(headStart, s1);
        if (off < 0) {
            m_iLargestSeq = s2;
            LOGC(qrlog.Error, "RCV-LOSS/insert: IPE: new LOSS %(" << s1 << "-" << s2 << ") PREDATES HEAD %"
                                                                 << headStart << " -- REJECTING");
            return;
        }
        // Every listed number must stay within the array from the head, or
        // its record would overwrite another one.
        if (SeqNumber::offset(headStart, s2) >= m_iArraySize) {
            LOGC(qrlog.Error, "RCV-LOSS/insert: IPE: new LOSS %(" << s1 << "-" << s2 << ") beyond the window of HEAD %"
                                                                 << headStart << " -- REJECTING");
            return;
        }
    } else if (SeqNumber::length(s1, s2) > m_iArraySize) {
        LOGC(qrlog.Error, "RCV-LOSS/insert: IPE: new LOSS %(" << s1 << "-" << s2 << ") too long -- REJECTING");
        return;
    }
    m_iLargestSeq = s2;

    if (m_iHead == -1) {
        m_iHead = m_iTail = 0;
        m_Records[0] = Record{s1, s2 == s1 ? -1 : s2, -1, -1};
        m_iRecordCount += 1;
        m_iLength = SeqNumber::length(s1, s2);
        return;
    }
    const int off = SeqNumber::offset(m_Records[size_t(m_iHead)].start, s1);
    Record& tail = m_Records[size_t(m_iTail)];
    // Only a tail that is already a range grows; behind a single number an adjoining loss gets its
    // own record.
    if (tail.end != -1 && s1 == SeqNumber::next(tail.end)) {
        tail.end = s2;
    } else {
        const int loc = (m_iHead + off) % m_iArraySize;
        if (m_Records[size_t(loc)].start != -1) {
            LOGC(qrlog.Error, "RCV-LOSS/insert: IPE: record slot " << loc << " in use -- REJECTING");
            return;
        }
        m_Records[size_t(loc)] = Record{s1, s2 == s1 ? -1 : s2, -1, m_iTail};
        tail.next = loc;
        m_iTail = loc;
        m_iRecordCount += 1;
    }
    m_iLength += SeqNumber::length(s1, s2);
}

// Takes one number out and returns whether it was listed. The mark moves even if it was not,
// because insert() relies on it.
bool CRcvLossRanges::remove(int32_t s)
{
    noteLargest(s);
    if (m_iHead == -1)
        return false;
    const int off = SeqNumber::offset(m_Records[size_t(m_iHead)].start, s);
    if (off < 0 || off >= m_iArraySize)
        return false;
    const int loc = (m_iHead + off) % m_iArraySize;
    const int after = (loc + 1) % m_iArraySize;
    Record& r = m_Records[size_t(loc)];
    if (r.start == s) {
        if (r.end == -1) {
            if (r.prior == -1)
                m_iHead = r.next;
            else
                m_Records[size_t(r.prior)].next = r.next;
            if (r.next == -1)
                m_iTail = r.prior;
            else
                m_Records[size_t(r.next)].prior = r.prior;
            r = Record();
            m_iRecordCount -= 1;
        } else {
            const int32_t ns = SeqNumber::next(s);
            const Record old = r;
            r = Record();
            // The shortened range changes slot, so its neighbours, or head and tail, must be
            // pointed at the new index.
            m_Records[size_t(after)] = Record{ns, later(old.end, ns) ? int32_t(old.end) : -1, old.next, old.prior};
            if (old.prior == -1)
                m_iHead = after;
            else
                m_Records[size_t(old.prior)].next = after;
            if (old.next == -1)
                m_iTail = after;
            else
                m_Records[size_t(old.next)].prior = after;
        }
        m_iLength -= 1;
        return true;
    }
    // No record starts at s, so only the nearest used slot behind it can hold a range that covers
    // s. steps ends the scan after one turn.
    int i = loc;
    int steps = 0;
    do {
        i = i == 0 ? m_iArraySize - 1 : i - 1;
        ++steps;
    } while (m_Records[size_t(i)].start == -1 && steps < m_iArraySize);
    Record& p = m_Records[size_t(i)];
    if (p.start == -1 || p.end == -1 || earlier(p.end, s))
        return false;
    if (s == p.end) {
        p.end = s == SeqNumber::next(p.start) ? -1 : SeqNumber::prev(s);
    } else {
        const int32_t ns = SeqNumber::next(s);
        // Here s lies inside the range: 5..9 without 7 becomes 5..6 plus a new record 8..9, linked
        // between p and its old successor.
        m_Records[size_t(after)] = Record{ns, later(p.end, ns) ? int32_t(p.end) : -1, p.next, i};
        if (p.next == -1)
            m_iTail = after;
        else
            m_Records[size_t(p.next)].prior = after;
        p.next = after;
        p.end = s == SeqNumber::next(p.start) ? -1 : SeqNumber::prev(s);
        m_iRecordCount += 1;
    }
    m_iLength -= 1;
    return true;
}

bool CRcvLossRanges::removeRange(int32_t s1, int32_t s2)
{
    // Only listed numbers are visited, so a peer's wide range costs no more
    // than the list itself.
    auto inRange = [&](int32_t x) { return s1 <= s2 ? (x >= s1 && x <= s2) : (x >= s1 || x <= s2); };
    // The numbers are gathered first because remove() rewrites the links and slots this walk
    // follows.
    std::vector<int32_t> victims;
    for (int p = m_iHead; p != -1; p = m_Records[size_t(p)].next) {
        const Record& r = m_Records[size_t(p)];
        const int32_t last = r.end == -1 ? r.start : r.end;
        for (int32_t x = r.start;; x = SeqNumber::next(x)) {
            if (inRange(x))
                victims.push_back(x);
            if (x == last)
                break;
        }
    }
    for (int32_t x : victims)
        remove(x);
    // remove() saw listed numbers only, so the mark may still have to rise to s2.
    noteLargest(s2);
    return true;
}

bool CRcvLossRanges::find(int32_t s1, int32_t s2) const
{
    for (int p = m_iHead; p != -1; p = m_Records[size_t(p)].next) {
        const Record& r = m_Records[size_t(p)];
        if (r.start == s1)
            return true;
        if (later(r.start, s1) && !later(r.start, s2))
            return true;
        if (earlier(r.start, s1) && r.end != -1 && !earlier(r.end, s1))
            return true;
    }
    return false;
}

// Writes one word for a single loss and two for a range, whose first word carries the top bit: 5
// and 7..9 give 5, 0x80000007, 9. The loop stops when fewer than two words are free, so a pair is
// not cut in half; later records are left out.
void CRcvLossRanges::lossReportWords(int32_t* array, int& len, int limit) const
{
    len = 0;
    if (m_iHead == -1 || limit < 2)
        return;
    for (int p = m_iHead; p != -1 && len < limit - 1; p = m_Records[size_t(p)].next) {
        const Record& r = m_Records[size_t(p)];
        if (r.end == -1) {
            array[len++] = r.start;
        } else {
            array[len++] = int32_t(uint32_t(r.start) | 0x80000000u);
            array[len++] = r.end;
        }
    }
}

// Returns the number of words written and sets count to the sequence numbers they cover. With from
// 10, to 20 and losses 12..13 and 16, the words describe 10..11, 14..15 and 17..20, and count is
// 8. An empty loss list yields no words at all.
int CRcvLossRanges::getReceivedRanges(int32_t from, int32_t to, std::vector<int32_t>& words, int& count) const
{
    count = 0;
    words.clear();
    if (m_iHead == -1)
        return 0;
    words.reserve(size_t(2 * m_iRecordCount + 2));
    // With pairAlways, a stretch between two losses is a pair even if it holds one number; the
    // first and last may shrink to one word.
    auto range = [&](int32_t a, int32_t b, bool pairAlways) {
        if (a == b && !pairAlways) {
            words.push_back(a);
        } else {
            words.push_back(int32_t(uint32_t(a) | 0x80000000u));
            words.push_back(b);
        }
        count += SeqNumber::length(a, b);
    };
    const Record& h = m_Records[size_t(m_iHead)];
    if (later(h.start, from))
        range(from, SeqNumber::prev(h.start), false);
    for (int p = m_iHead; p != -1; p = m_Records[size_t(p)].next) {
        const Record& r = m_Records[size_t(p)];
        const int32_t g = SeqNumber::next(r.end == -1 ? r.start : r.end);
        if (later(g, to))
            break;
        if (r.next == -1) {
            range(g, to, false);
            break;
        }
        // Adjoining records have no received number between them; without the test below, the
        // stretch would end before it starts.
        const int32_t l = m_Records[size_t(r.next)].start;
        if (l != g)
            range(g, SeqNumber::prev(l), true);
    }
    return int(words.size());
}

CFreshLossEntry::CFreshLossEntry(int32_t lo, int32_t hi, int t)
    : seq{lo, hi}, ttl(t), timestamp(SteadyClock::now())
{
}

// Takes one number out of the entry. SPLIT and DELETE change nothing here and leave the caller to
// act: 10..20 without 15 needs two entries, which one object cannot hold.
CFreshLossEntry::Result CFreshLossEntry::revoke(int32_t s)
{
    if (earlier(s, seq[0]) || later(s, seq[1]))
        return NONE;
    if (later(s, seq[0]) && earlier(s, seq[1]))
        return SPLIT;
    if (s == seq[1] && seq[0] != seq[1]) {
        seq[1] = SeqNumber::prev(s);
        return STRIPPED;
    }
    if (s == seq[0] && seq[0] != seq[1]) {
        seq[0] = SeqNumber::next(s);
        return STRIPPED;
    }
    return DELETE;
}

// Gives up everything through hi, including numbers below lo: 10..20 with 12..15 revoked keeps
// 16..20. An entry wholly below lo is reported as DELETE.
CFreshLossEntry::Result CFreshLossEntry::revokeRange(int32_t lo, int32_t hi)
{
    if (later(lo, seq[1]))
        return DELETE;
    if (earlier(hi, seq[0]))
        return NONE;
    if (earlier(hi, seq[1])) {
        seq[0] = SeqNumber::next(hi);
        return STRIPPED;
    }
    return DELETE;
}
