// The "fec" filter: configuration, group layout, clipping and the sender.
#include "fec_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "fec_config.h"
#include "logging.h"
#include "udt_error.h"

using namespace srt_logging;

namespace srt {

// Adds on the 31-bit sequence circle, where 0x7FFFFFFF + 1 gives 0 and 0 + (-1) gives 0x7FFFFFFF.
int32_t fecSeqAdd(int32_t s, int32_t n)
{
    // The sum is taken in 64 bits because two large int32_t values would overflow. The remainder
    // keeps the sign of the sum, hence the correction below for negative results.
    int64_t v = (int64_t(s) + int64_t(n)) % 0x80000000LL;
    if (v < 0)
        v += 0x80000000LL;
    return int32_t(v);
}

// Signed distance from a to b, positive when b is later, taking the short way round the 31-bit
// circle.
int32_t fecSeqOffset(int32_t a, int32_t b)
{
    const int32_t d = int32_t(uint32_t(b) - uint32_t(a));
    const int64_t back = int64_t(a) - int64_t(b);
    if (back >= -0x3FFFFFFE && back <= 0x3FFFFFFE)
        return d;
    // The plain difference went the long way round, so half the 32-bit range is taken off. For
    // a=0x7FFFFFFF and b=0, d is 0x80000001 as unsigned and the result is 1; with a and b swapped
    // it is -1.
    return int32_t(uint32_t(d) - 0x80000000u);
}

namespace {
uint32_t readTimestamp(const CSrtPacket& p) { return p.m_nHeader[2]; }
} // namespace

// Parses, checks and applies the configuration before laying out any group, since the layout reads
// the geometry fields. The rebuilt vector is kept by reference and must outlive the filter.
FECFilterBuiltin::FECFilterBuiltin(const FilterInitParams& init, std::vector<FilterPacket>& rebuilt,
                                   const std::string& text)
    : SrtPacketFilterBase(init), m_rebuilt(rebuilt)
{
    if (!PacketFilter::parseConfig(text, m_config))
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    Geometry g;
    if (!readGeometry(g))
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    // A control packet carries the XOR of whole payloads behind its own header, so a full-sized
    // payload must leave these extra bytes free in a FilterPacket.
    if (init.payload_size + FecFilterFactory::EXTRA_HEADER_SIZE > sizeof(FilterPacket{}.payload)) {
        LOGC(pflog.Error, "FEC filter config: payload size " << init.payload_size << " leaves no room for the "
                                                              << FecFilterFactory::EXTRA_HEADER_SIZE
                                                              << "-byte FEC header");
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);
    }
    applyGeometry(g, true, true);
    m_rcvSocketId = init.socket_id;
    // The groups start one past the sequence numbers in the init parameters; layoutFromStart
    // computes the same two values.
    const int32_t sndFirst = fecSeqAdd(init.send_seq, 1);
    const int32_t rcvFirst = fecSeqAdd(init.recv_seq, 1);
    LOGC(pflog.Debug, "FEC: INIT: ISN { snd=" << sndFirst << " rcv=" << rcvFirst << " }; sender single row");
    sync::ScopedLock lk(m_groupLock);
    m_sndNext = sndFirst;
    layoutFromStart(true, true);
}

bool FECFilterBuiltin::readGeometry(Geometry& out)
{
    std::string error;
    if (!checkFecConfig(m_config, error)) {
        LOGC(pflog.Error, "IPE: Filter config failed: " << error);
        return false;
    }
    auto& p = m_config.params;
    auto layout = p.find("layout");
    // Anything but an explicit "even" gives the staircase, an absent key included.
    out.staircase = !(layout != p.end() && layout->second == "even");
    auto cols = p.find("cols");
    if (cols == p.end()) {
        LOGC(pflog.Error, "FEC filter config: parameter 'cols' is mandatory");
        return false;
    }
    out.cols = size_t(fecConfigInt(cols->second));
    auto rows = p.find("rows");
    if (rows == p.end()) {
        out.rows = 1;
        out.columnsOnly = false;
    } else {
        // The sign only selects columnsOnly and the magnitude is the row count: -5 gives rows=5
        // with columnsOnly set.
        const int64_t v = fecConfigInt(rows->second);
        out.rows = size_t(v < 0 ? -v : v);
        out.columnsOnly = v < 0;
    }
    // Looked up with insertion: an absent key is added with an empty value.
    const std::string& arq = p["arq"];
    // Levels are 0 for never, 1 for onreq and 2 for always; an absent or empty value falls to 1.
    // switchReceiver compares against the 1.
    out.arq = arq == "never" ? 0 : arq == "always" ? 2 : 1;
    return true;
}

// The sending half keeps its geometry in m_snd and the receiving half in the separate fields, so
// either can change while the other still works with its old layout.
void FECFilterBuiltin::applyGeometry(const Geometry& g, bool sender, bool receiver)
{
    if (sender)
        m_snd = g;
    if (!receiver)
        return;
    m_staircase = g.staircase;
    m_cols = g.cols;
    m_rows = g.rows;
    m_columnsOnly = g.columnsOnly;
    m_arqLevel = g.arq;
}

void FECFilterBuiltin::layoutFromStart(bool sender, bool receiver)
{
    const FilterInitParams& init = initParams();
    layoutGroups(sender, fecSeqAdd(init.send_seq, 1), receiver, fecSeqAdd(init.recv_seq, 1));
}

// Starts fresh groups for the chosen halves at the given sequence numbers. The geometry must have
// been applied before, because sizes are read from the fields and not passed in. Whatever the old
// groups had collected is discarded.
void FECFilterBuiltin::layoutGroups(bool sender, int32_t sndFirst, bool receiver, int32_t rcvFirst)
{
    if (sender) {
        ConfigureGroup(m_sndRow, sndFirst, 1, m_snd.cols);
        // With a single row the sender has no use for columns: feedSource and packControlPacket
        // both skip them when rows is below 2.
        if (m_snd.rows > 1) {
            LOGC(pflog.Debug, "FEC: INIT: sender first N columns");
            m_sndCols.clear();
            configureColumns(m_sndCols, sndFirst, m_snd.cols, m_snd.rows, m_snd.staircase);
        }
    }
    if (!receiver)
        return;
    const size_t cols = m_cols, rows = m_rows;
    // One flag per packet of the matrix, none received yet. Cell i stands for sequence m_cellBase
    // + i, so the flags and the base set at the end must change together.
    m_rcvCells.assign(rows * cols, false);
    if (m_rcvRows.empty())
        m_rcvRows.emplace_back();
    else
        m_rcvRows.resize(1);
    LOGC(pflog.Debug, "FEC: INIT: receiver first row");
    ConfigureGroup(m_rcvRows[0], rcvFirst, 1, cols);
    // A control packet clipped into the old first row does not belong to
    // the new one: rebuilding with its mark would produce garbage.
    m_rcvRows[0].has_fec = false;
    m_rcvRows[0].dismissed = false;
    if (rows > 1) {
        LOGC(pflog.Debug, "FEC: INIT: receiver first N columns");
        m_rcvCols.clear();
        ConfigureColumns(m_rcvCols, rcvFirst);
    }
    m_cellBase = rcvFirst;
}

// Parsing writes into m_config directly and may succeed even though the geometry is then refused.
// The copy taken beforehand undoes both kinds of failure when keepOnFailure is false.
bool FECFilterBuiltin::mergeConfig(const std::string& text, Geometry& g, bool keepOnFailure)
{
    FilterConfig before;
    if (!keepOnFailure)
        before = m_config;
    if (PacketFilter::parseConfig(text, m_config) && readGeometry(g))
        return true;
    if (!keepOnFailure)
        m_config = std::move(before);
    return false;
}

bool FECFilterBuiltin::resetFecConfig(const std::string& text)
{
    sync::ScopedLock lk(m_groupLock);
    Geometry g;
    // A refused text returns before any group or geometry field is touched, so the running layout
    // continues.
    if (!mergeConfig(text, g, true))
        return false;
    applyGeometry(g, true, true);
    m_rcvSocketId = initParams().socket_id;
    // Neither a pending switch nor losses of the abandoned layout have a meaning after both halves
    // restart, so both are dropped.
    m_sndHeld = false;
    m_pendingLoss.clear();
    layoutFromStart(true, true);
    return true;
}

bool FECFilterBuiltin::switchSender(const std::string& text, int32_t& start)
{
    // Called from the thread that asks the peer for the change: the stored
    // configuration is merged under the lock as well.
    sync::ScopedLock lk(m_groupLock);
    Geometry g;
    if (!mergeConfig(text, g, false))
        return false;
    applyGeometry(g, true, false);
    // The new layout begins at the next packet to be fed, so no packet already clipped into an old
    // group is counted in a new one. The caller gets this number so that the peer's receiver can
    // be switched at the same place.
    start = m_sndNext;
    m_sndHeld = true;
    // Partly filled old groups are discarded here; their packets get no control packet from this
    // side any more.
    layoutGroups(true, start, false, 0);
    LOGC(pflog.Debug, "FEC: sender switched to [" << text << "] from %" << start << ", control packets held");
    return true;
}

void FECFilterBuiltin::releaseSender()
{
    sync::ScopedLock lk(m_groupLock);
    m_sndHeld = false;
    LOGC(pflog.Debug, "FEC: sender switch confirmed, control packets flow from %" << m_sndRow.base);
}

bool FECFilterBuiltin::senderHeld() const
{
    sync::ScopedLock lk(m_groupLock);
    return m_sndHeld;
}

bool FECFilterBuiltin::switchReceiver(const std::string& text, int32_t start)
{
    sync::ScopedLock lk(m_groupLock);
    // The start comes from the peer: it must lie within what this receiver
    // could still be waiting for.
    const int32_t ahead = fecSeqOffset(m_cellBase, start);
    // The value is widened before negation because the negative of the smallest int32_t does not
    // fit in 32 bits.
    if (size_t(ahead < 0 ? -int64_t(ahead) : ahead) > cellLimit()) {
        LOGC(pflog.Error, "FEC: switch to [" << text << "] at %" << start << " lies " << ahead
                                             << " away from the receive state at %" << m_cellBase << "; refused");
        return false;
    }
    Geometry g;
    if (!mergeConfig(text, g, false))
        return false;
    // What the old groups have not reported yet is reported now: with the
    // loss reports left to the filter nobody else would.
    if (g.arq == 1)
        collectLossBefore(start, m_pendingLoss);
    // Packets from start on that arrived before the switch stay received
    // (they are in no new group's clip, so no group rebuilds them), and so
    // does what the old groups already finished with.
    std::vector<bool> carry;
    // With ahead=-3 the three sequences before the old base are entered as received, followed by
    // all old cells.
    if (ahead < 0)
        carry.assign(size_t(-int64_t(ahead)), true);
    // With ahead=5 the first five cells are skipped, so cell 5 of the old matrix becomes cell 0 of
    // the new one. This copy has to be taken before layoutGroups clears the cells and moves the
    // base.
    for (size_t i = size_t(std::max(ahead, 0)); i < m_rcvCells.size(); ++i)
        carry.push_back(m_rcvCells[i]);
    // Only the receiving half changes, and the geometry goes first because layoutGroups sizes the
    // cells from it.
    applyGeometry(g, false, true);
    m_rcvSocketId = initParams().socket_id;
    layoutGroups(false, 0, true, start);
    // A switch to a smaller matrix can carry more flags than rows * cols. Growing the cells keeps
    // them all and gives the copy below enough room.
    if (carry.size() > m_rcvCells.size())
        m_rcvCells.resize(carry.size(), false);
    std::copy(carry.begin(), carry.end(), m_rcvCells.begin());
    LOGC(pflog.Debug, "FEC: receiver switched to [" << text << "] from %" << start);
    return true;
}

// Appends the gaps between m_cellBase and start as inclusive ranges. Sequences beyond the tracked
// cells count as missing. With base 100, cells 1,0,0,1 and start 106 the result is 101-102 and
// 104-105. A start at or before the base yields nothing.
void FECFilterBuiltin::collectLossBefore(int32_t start, loss_ranges& out) const
{
    const int32_t d = fecSeqOffset(m_cellBase, start);
    bool open = false;
    int32_t first = 0;
    for (int32_t i = 0; i < d; ++i) {
        const bool have = size_t(i) < m_rcvCells.size() && m_rcvCells[size_t(i)];
        if (!have && !open) {
            first = fecSeqAdd(m_cellBase, i);
            open = true;
        } else if (have && open) {
            out.emplace_back(first, fecSeqAdd(m_cellBase, i - 1));
            open = false;
        }
    }
    if (open)
        out.emplace_back(first, fecSeqAdd(start, -1));
}

// step is the distance between neighbouring members and drop the distance to the next group of the
// same series: 1 and cols for a row, cols and cols * rows for a column. The clip starts as zeros,
// which XOR leaves neutral. The receive flags has_fec and dismissed are not touched, so callers
// reusing a receive group reset them.
void FECFilterBuiltin::ConfigureGroup(FECGroup& g, int32_t base, size_t step, size_t drop)
{
    g.base = base;
    g.step = step;
    g.drop = drop;
    g.collected = 0;
    g.clip_length = 0;
    g.clip_flags = 0;
    g.clip_timestamp = 0;
    g.clip_payload.assign(size_t(initParams().payload_size), 0);
    LOGC(pflog.Debug, "FEC: ConfigureGroup: base %" << base << " step=" << step << " drop=" << drop);
}

template <class Container>
void FECFilterBuiltin::ConfigureColumns(Container& container, int32_t base)
{
    configureColumns(container, base, m_cols, m_rows, m_staircase);
}

// Appends one series of columns behind those already in the container. In both layouts the base of
// column i is congruent to i modulo cols, counted from the given base; feedSource relies on this
// when it picks a column by remainder.
template <class Container>
void FECFilterBuiltin::configureColumns(Container& container, int32_t base, size_t cols, size_t rows, bool staircase)
{
    const size_t z = container.size();
    container.resize(z + cols);
    if (!staircase) {
        LOGC(pflog.Debug, "ConfigureColumns: new " << cols << " columns, START AT: " << z);
        // All columns start in the first row, so they also fill up together in the last row.
        for (size_t i = 0; i < cols; ++i)
            ConfigureGroup(container[z + i], fecSeqAdd(base, int32_t(i)), cols, cols * rows);
        return;
    }
    LOGC(pflog.Debug, "ConfigureColumns: " << cols << " columns, START AT: " << z);
    // Each column starts one row lower than the one before, until rows steps are done and the next
    // staircase starts again at the top. For cols=6 and rows=3 the offsets are 0, 7, 14, 3, 10,
    // 17. Columns thus complete at different times instead of all in one row.
    size_t offset = 0;
    for (size_t i = 0; i < cols; ++i) {
        ConfigureGroup(container[z + i], fecSeqAdd(base, int32_t(offset)), cols, cols * rows);
        if (i % rows == rows - 1)
            offset = i + 1;
        else
            offset += cols + 1;
    }
}

// The template body lives in this source file, so the two container types used for sender and
// receiver columns are instantiated here for callers elsewhere.
template void FECFilterBuiltin::ConfigureColumns(std::vector<FECGroup>&, int32_t);
template void FECFilterBuiltin::ConfigureColumns(std::deque<FECRcvGroup>&, int32_t);

// Moves the group on to its successor in the same series and empties the clip, keeping the payload
// buffer allocated. A row with base 100 and drop 10 goes on at 110.
void FECFilterBuiltin::ResetGroup(FECGroup& g)
{
    const int32_t old = g.base;
    g.base = fecSeqAdd(g.base, int32_t(g.drop));
    g.collected = 0;
    g.clip_length = 0;
    g.clip_flags = 0;
    g.clip_timestamp = 0;
    std::fill(g.clip_payload.begin(), g.clip_payload.end(), 0);
    LOGC(pflog.Debug, "FEC: ResetGroup (step=" << g.step << "): base %" << old << " -> %" << g.base);
}

// Moves the group on by one series when pos lies outside it and tells whether it did. The unsigned
// comparison treats a negative pos as outside too.
bool FECFilterBuiltin::CloseGroupIfPast(FECGroup& g, int32_t pos, size_t size)
{
    if (uint32_t(pos) < size)
        return false;
    ResetGroup(g);
    return true;
}

// XORs one packet into the group. Clipping the same packet twice cancels it out, so each member
// must go in exactly once. When all members but one and the control packet are in, what remains is
// the missing packet: lengths 100, 200 and 300 give a control value of 100^200^300, and XOR with
// 100 and 200 leaves 300.
void FECFilterBuiltin::ClipFields(FECGroup& g, uint16_t length_ne, uint8_t flags, uint32_t timestamp,
                                  const char* payload, size_t n)
{
    g.clip_length ^= length_ne;
    g.clip_flags ^= flags;
    g.clip_timestamp ^= timestamp;
    // Bytes beyond a short packet's end stay as they are, which equals padding it with zeros.
    n = std::min(n, g.clip_payload.size());
    char* clip = g.clip_payload.data();
    size_t i = 0;
    // Eight bytes at a time, through memcpy because neither buffer is known to be aligned. For
    // 1316 bytes this covers 1312 and the loop below does the last 4.
    for (; i + 8 <= n; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, clip + i, 8);
        std::memcpy(&b, payload + i, 8);
        a ^= b;
        std::memcpy(clip + i, &a, 8);
    }
    for (; i < n; ++i)
        clip[i] ^= payload[i];
}

void FECFilterBuiltin::ClipPacket(FECGroup& g, const CSrtPacket& pkt)
{
    const uint16_t len = uint16_t(pkt.dataLength());
    ClipFields(g, htons(len), uint8_t(pkt.msgCryptoFlags()), readTimestamp(pkt), pkt.payload(), pkt.dataLength());
    LOGC(pflog.Debug, "FEC DATA PKT CLIP: FLAGS=" << pkt.msgCryptoFlags() << " LENGTH[ne]=" << htons(len)
                                                  << " TS[he]=" << readTimestamp(pkt) << " CLIP STATE: FLAGS="
                                                  << int(g.clip_flags) << " LENGTH[ne]=" << g.clip_length
                                                  << " TS[he]=" << g.clip_timestamp);
}

// Reads back what PackControl wrote: index, flags, two length bytes, then the XORed payload. The
// timestamp clip travels in the packet's own timestamp field. The length stays in network order
// because the clips are kept that way.
void FECFilterBuiltin::ClipControlPacket(FECGroup& g, const CSrtPacket& pkt)
{
    // The caller has checked that the 4-byte FEC header is present.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pkt.payload());
    uint16_t len_ne;
    std::memcpy(&len_ne, p + 2, 2);
    ClipFields(g, len_ne, p[1], readTimestamp(pkt), pkt.payload() + 4, pkt.dataLength() - 4);
    LOGC(pflog.Debug, "FEC/CTL CLIP: FLAGS=" << int(p[1]) << " LENGTH[ne]=" << len_ne << " TS[he]="
                                             << readTimestamp(pkt) << " CLIP STATE: FLAGS=" << int(g.clip_flags)
                                             << " LENGTH[ne]=" << g.clip_length << " TS[he]=" << g.clip_timestamp);
}

// Takes the same four fields as ClipPacket, but out of the raw header words. Bits 27 and 28 of
// word 1 are the encryption flags.
void FECFilterBuiltin::ClipRebuiltPacket(FECGroup& g, const FilterPacket& pkt)
{
    ClipFields(g, htons(uint16_t(pkt.length)), uint8_t((pkt.header[1] >> 27) & 3), pkt.header[2], pkt.payload,
               pkt.length);
    LOGC(pflog.Debug, "FEC REBUILT DATA CLIP: FLAGS=" << ((pkt.header[1] >> 27) & 3) << " LENGTH[ne]="
                                                      << htons(uint16_t(pkt.length)) << " TS[he]=" << pkt.header[2]
                                                      << " CLIP STATE: FLAGS=" << int(g.clip_flags)
                                                      << " LENGTH[ne]=" << g.clip_length
                                                      << " TS[he]=" << g.clip_timestamp);
}

// ---------------------------------------------------------------- sender

void FECFilterBuiltin::feedSource(const CSrtPacket& packet)
{
    sync::ScopedLock lk(m_groupLock);
    const size_t cols = m_snd.cols, rows = m_snd.rows;
    const int32_t s = packet.m_iSeqNo;
    // Recorded for every packet, since switchSender uses it as the first sequence of a new layout.
    m_sndNext = fecSeqAdd(s, 1);
    const int32_t rowoff = fecSeqOffset(m_sndRow.base, s);
    // packControlPacket normally resets a full row. While control packets are held it does not,
    // and the row is moved on here by the first packet past its end.
    if (CloseGroupIfPast(m_sndRow, rowoff, cols))
        LOGC(pflog.Debug, "FEC:... HORIZ group closed, B=%" << m_sndRow.base);
    ClipPacket(m_sndRow, packet);
    ++m_sndRow.collected;
    if (rows < 2) {
        LOGC(pflog.Debug, "FEC:feedSource: %" << s << " B:%" << rowoff << " H:*[" << rowoff << "]"
                                              << " size=" << packet.dataLength() << " TS=" << readTimestamp(packet));
        LOGC(pflog.Debug, "FEC collected: H: " << m_sndRow.collected);
        return;
    }
    // rowoff may still refer to the row before the close above. The base moved by exactly cols
    // then, so the remainder is the same: 13 with cols=10 is column 3 either way.
    const size_t colx = size_t(uint64_t(int64_t(rowoff)) % cols);
    if (colx >= m_sndCols.size())
        return;
    FECGroup& g = m_sndCols[colx];
    const int32_t coloff = fecSeqOffset(g.base, s);
    LOGC(pflog.Debug, "FEC:feedSource: %" << s << " rowoff=" << rowoff << " column=" << colx << " .base=%"
                                          << g.base << " coloff=" << coloff);
    // A negative offset occurs at the start of a staircase, above the column's first packet. With
    // cols=6 and rows=3, packet 2 falls to column 2, whose base is 14, so only its row protects
    // it.
    if (coloff >= 0) {
        // Members of a column lie whole rows apart. Any other distance means that row and column
        // bases disagree, and clipping the packet would spoil the group's XOR.
        if (coloff % int32_t(cols) != 0) {
            LOGC(pflog.Fatal, "FEC:feedSource: IPE: VGroup #" << colx << " base=%" << g.base
                                                              << " WRONG with horiz base=%" << m_sndRow.base
                                                              << "coloff(" << coloff << ") % sizeRow(" << cols
                                                              << ") = " << (coloff % int32_t(cols)));
            return;
        }
        // Position within the column: offset 12 with cols=6 is member 2, while 18 gives 3, which
        // for rows=3 is past the end and opens the next group.
        const int32_t colpos = coloff / int32_t(cols);
        LOGC(pflog.Debug, "FEC:feedSource: V(B=%" << g.base << ")[col=" << colx << "][" << colpos << "/" << rows
                                                  << "] ");
        if (CloseGroupIfPast(g, colpos, rows))
            LOGC(pflog.Debug, "FEC:... VERT group closed, B=%" << g.base);
        ClipPacket(g, packet);
        ++g.collected;
    } else {
        LOGC(pflog.Debug, "FEC:feedSource: %" << s << " V(B=%" << g.base << ")[col=" << colx << "]<NO-COLUMN>"
                                              << packet.dataLength());
    }
    LOGC(pflog.Debug, "FEC collected: H: " << m_sndRow.collected << " V[" << colx << "]: " << g.collected);
}

bool FECFilterBuiltin::packControlPacket(FilterPacket& ctl, int32_t seq)
{
    sync::ScopedLock lk(m_groupLock);
    // Returning before any reset leaves the groups to feedSource, which keeps clipping and closes
    // full ones as later packets arrive. Groups completed during the hold therefore pass without a
    // control packet.
    if (m_sndHeld) {
        // Until the peer confirms the switch its receiver may still read
        // our control packets with the old layout.
        LOGC(pflog.Debug, "FEC/CTL held: layout switch not confirmed yet");
        return false;
    }
    const size_t cols = m_snd.cols, rows = m_snd.rows;
    // Columns are looked at before the row because resetting the row moves its base past seq. With
    // base 100, cols=10 and seq=109 the offset is 9; after the reset it would be -1 and a full
    // column 9 would be skipped. One call packs at most one control packet, so when both are full
    // the row needs another call.
    if (rows >= 2) {
        const int32_t off = fecSeqOffset(m_sndRow.base, seq);
        const int32_t colx = int32_t((int64_t(off) + int64_t(cols)) % int64_t(cols));
        const size_t ax = size_t(colx < 0 ? -colx : colx);
        if (ax < m_sndCols.size()) {
            FECGroup& g = m_sndCols[ax];
            if (off < 0) {
                LOGC(pflog.Debug, "FEC/CTL not checking VERT group [" << colx << "] - negative offset_to_row_base %"
                                                                      << m_sndRow.base << " -> %" << seq << " ("
                                                                      << off << ") (collected " << g.collected
                                                                      << "/" << rows << ")");
            } else if (g.collected >= rows) {
                LOGC(pflog.Debug, "FEC/CTL ready for VERT group [" << colx << "]: %" << seq << " (base %" << g.base
                                                                   << ")");
                // The clip must be packed before the reset clears it. The column number fits the
                // signed byte because cols is at most 128, making 127 the highest.
                PackControl(g, int8_t(colx), ctl, seq);
                ResetGroup(g);
                return true;
            } else {
                LOGC(pflog.Debug, "FEC/CTL NOT ready for VERT group [" << colx << "]: %" << seq << " (base %"
                                                                       << g.base << ")" << " - collected "
                                                                       << g.collected << "/" << rows);
            }
        }
    } else {
        LOGC(pflog.Debug, "FEC/CTL not checking VERT group - rows only config");
    }
    if (m_sndRow.collected >= cols) {
        // In a columns-only configuration the row is still counted and moved on, because its base
        // determines the column number, but nothing is packed and the result is false.
        const bool send = !m_snd.columnsOnly;
        if (send) {
            LOGC(pflog.Debug, "FEC/CTL ready for HORIZ group: %" << seq << " (base %" << m_sndRow.base << ")");
            PackControl(m_sndRow, -1, ctl, seq);
            LOGC(pflog.Debug, "...PACKET size=" << ctl.length << " TS=" << ctl.header[2]);
        }
        ResetGroup(m_sndRow);
        return send;
    }
    LOGC(pflog.Debug, "FEC/CTL NOT ready for HORIZ group: %" << seq << " (base %" << m_sndRow.base << ")"
                                                             << " - collected " << m_sndRow.collected << "/"
                                                             << cols);
    return false;
}

// Writes the clip as a control packet in the layout ClipControlPacket reads. An index of -1 marks
// a row, 0 and above a column. Word 1 of the header is not set here.
void FECFilterBuiltin::PackControl(const FECGroup& g, int8_t index, FilterPacket& ctl, int32_t seq)
{
    // The whole clip buffer is sent, however short the group's packets were; the real length of a
    // lost one comes from the length clip.
    const size_t n = std::min(g.clip_payload.size(), sizeof ctl.payload - 4);
    ctl.payload[0] = char(index);
    ctl.payload[1] = char(g.clip_flags);
    // Copied as raw bytes because the value is already in network order.
    std::memcpy(ctl.payload + 2, &g.clip_length, 2);
    std::memcpy(ctl.payload + 4, g.clip_payload.data(), n);
    ctl.length = n + 4;
    ctl.header[0] = uint32_t(seq);
    ctl.header[2] = g.clip_timestamp;
    LOGC(pflog.Debug, "FEC: PackControl: hdr(4): INDEX=" << int(index) << " LENGTH[ne]=" << std::hex
                                                         << g.clip_length << std::dec << " FLAGS=" << int(g.clip_flags)
                                                         << " TS=" << g.clip_timestamp << " PL(" << n << ")");
}

} // namespace srt
