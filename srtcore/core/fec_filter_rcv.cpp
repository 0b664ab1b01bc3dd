// The "fec" filter's receiver: cell matrix, group lookup, rebuilding, and
// the dismissal that bounds the receive state and reports final losses.
// Every function here runs under group_lock taken by receive (or by a test
// driving a helper with no other thread running).
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "fec_config.h"
#include "fec_filter.h"
#include "logging.h"

using namespace srt_logging;

namespace srt {

namespace {
// The mask keeps the index inside the four-entry table for whatever int comes in, so an unexpected
// value gives a wrong name in the log and not a read out of bounds. The order of names must follow
// the numeric values of HangResult.
const char* hangName(int r)
{
    static const char* const names[] = {"NOT-DONE", "SUCCESS", "PAST", "CRAZY"};
    return names[r & 3];
}

// Values outside the table give "?", so the trace can print a mark that has no name here.
const char* markName(int m)
{
    static const char* const names[] = {"RECEIVED", "EXTEND", "REMOVE"};
    return m >= 0 && m < 3 ? names[m] : "?";
}

// Trace text only: ranges are inclusive at both ends, so a single lost packet 1004 prints as
// "1004-1004 ".
std::string rangesText(const loss_ranges& r)
{
    std::ostringstream out;
    for (const auto& [a, b] : r)
        out << a << "-" << b << " ";
    return out.str();
}

// Takes the low 26 bits of the second header word; the flag bits above them are cut off.
// receiveLocked treats the value 0 as the sign of a FEC control packet.
int32_t messageNumber(const CSrtPacket& p) { return int32_t(p.m_nHeader[1] & 0x3FFFFFFu); }
} // namespace

// Takes the lock once for the whole step and leaves the filtering to receiveLocked. The return
// value tells whether the packet is to be passed on: false for control packets, whether used or
// dropped, and true for data, even when it is late or a duplicate.
bool FECFilterBuiltin::receive(const CSrtPacket& packet, loss_ranges& ranges)
{
    sync::ScopedLock lk(m_groupLock);
    const bool pass = receiveLocked(packet, ranges);
    // Losses queued in m_pendingLoss go in front of the ones just found, and the queue is emptied
    // so that they are reported once. This has to come after receiveLocked, which may assign to
    // ranges and would overwrite anything put there earlier.
    if (!m_pendingLoss.empty()) {
        ranges.insert(ranges.begin(), m_pendingLoss.begin(), m_pendingLoss.end());
        m_pendingLoss.clear();
    }
    return pass;
}

// Order matters here: re-anchor after a large jump, reject what cannot be used, mark the cell,
// then hang the packet on its row and column groups. The hanging step may rebuild packets and
// dismiss old groups, and both read the cells marked before it.
bool FECFilterBuiltin::receiveLocked(const CSrtPacket& packet, loss_ranges& ranges)
{
    const int32_t seq = packet.m_iSeqNo;
    const size_t rows = m_rows;
    // Must run before any offset is computed, because it may move m_cellBase and the group bases
    // that the code below measures from.
    CheckLargeDrop(seq);
    const int32_t msgno = messageNumber(packet);
    const bool isFec = msgno == 0;
    int8_t index = -1;
    if (!isFec) {
        const int32_t pos = fecSeqOffset(m_cellBase, seq);
        const bool known = pos >= 0 && size_t(pos) < m_rcvCells.size() && m_rcvCells[size_t(pos)];
        // A cell already set means the packet arrived before or was rebuilt. Clipping it a second
        // time would corrupt the group's clip and count it twice in collected, so it bypasses the
        // groups and is still passed on.
        if (pos < 0 || known) {
            LOGC(pflog.Debug, "FEC: packet %" << seq << " " << (pos < 0 ? "in the PAST" : "already known")
                                              << ", IGNORING.");
            return true;
        }
        LOGC(pflog.Debug, "FEC: RECEIVED %" << seq << " msgno=" << msgno << " DATA PACKET.");
        // Marked before hanging, so that when this packet completes a group, the search for the
        // missing sequence does not find this one.
        MarkCellReceived(seq, Received);
        // Remembered from the latest accepted data packet, because the clip does not supply the
        // order flag; RcvRebuild copies it into the headers it makes.
        m_rcvOrderFlag = packet.msgInOrder();
    } else {
        // The length is checked before the first payload byte is read as the group index.
        if (packet.dataLength() < FecFilterFactory::EXTRA_HEADER_SIZE) {
            LOGC(pflog.Error, "FEC: control packet %" << seq << " shorter than its FEC header ("
                                                      << packet.dataLength() << " bytes), DROPPED.");
            return false;
        }
        // The cast to a signed byte matters: 0xFF becomes -1, which denotes a row, while 0 and up
        // are column numbers.
        index = int8_t(packet.payload()[0]);
        LOGC(pflog.Debug, "FEC: RECEIVED %" << seq << " msgno=0, FEC/CTL packet. INDEX=" << int(index));
        if (!closesAGroup(seq, index)) {
            // Sent for another layout (the peer has not switched yet after a
            // reconfiguration) or forged: clipping it would rebuild garbage.
            LOGC(pflog.Warn, "FEC: control packet %" << seq << " INDEX=" << int(index)
                                                     << " closes no group of the current layout, DROPPED.");
            return false;
        }
        // A control packet shares its sequence number with the last data packet of its group.
        // Extend therefore only makes sure the cell exists and leaves its value alone, so the data
        // packet is not taken for received.
        MarkCellReceived(seq, Extend);
    }
    const bool rowCtl = isFec && index == -1;
    const bool colCtl = isFec && index != -1;
    loss_ranges rowIrrecover, colIrrecover;
    HangResult okh = NotDone, okv = NotDone;
    // Data goes to both its row and its column, row control only to the row, column control only
    // to the column. With a single row there are no column groups, so the vertical step is
    // skipped.
    if (!colCtl) {
        okh = HangHorizontal(packet, rowCtl, rowIrrecover);
        LOGC(pflog.Debug, "FEC: HangHorizontal %" << seq << " msgno=" << msgno << " RESULT=" << hangName(okh)
                                                  << " IRRECOVERABLE: " << rangesText(rowIrrecover));
        if (okh > Success)
            LOGC(pflog.Debug, "FEC/H: rebuilding/hanging FAILED.");
    }
    if (!rowCtl && rows >= 2) {
        okv = HangVertical(packet, index, colIrrecover);
        LOGC(pflog.Debug, "FEC: HangVertical %" << seq << " msgno=" << msgno << " RESULT=" << hangName(okv)
                                                << (okh <= Past && okv == Crazy ? " IPE: H successul and V failed!"
                                                                                : "")
                                                << " IRRECOVERABLE: " << rangesText(colIrrecover));
        if (okv > Success)
            LOGC(pflog.Debug, "FEC/V: rebuilding/hanging FAILED.");
    }
    // A packet that a lookup refused as too far off must not stay marked as received, or later
    // loss searches and loss reports would skip it.
    if (okh == Crazy || okv == Crazy)
        MarkCellReceived(seq, Remove);
    // Losses are handed out only at this level. With one row the rows decide what is finally lost;
    // with more, a packet its row could not restore may still come back through its column, so the
    // column result is the one reported.
    if (m_arqLevel == 1)
        ranges = rows == 1 ? rowIrrecover : colIrrecover;
    return !isFec;
}

// A row's control packet carries the row's last sequence; a column's the
// column's last sequence and its column number.
bool FECFilterBuiltin::closesAGroup(int32_t seq, int8_t index) const
{
    const size_t cols = m_cols, rows = m_rows;
    if (index == -1) {
        const int32_t pos = fecSeqOffset(m_rcvRows[0].base, seq);
        return pos < 0 || size_t(pos) % cols == cols - 1;
    }
    if (rows < 2 || m_rcvCols.size() < cols || index < 0 || size_t(index) >= cols)
        return false;
    const int32_t pos = fecSeqOffset(m_rcvCols[0].base, seq);
    if (pos < 0)
        return true; // in the past: ignored by the lookup
    if (size_t(pos) % cols != size_t(index))
        return false;
    const int32_t coloff = fecSeqOffset(m_rcvCols[size_t(index)].base, seq);
    if (coloff < 0)
        return true;
    return size_t(coloff) % cols == 0 && (size_t(coloff) / cols) % rows == rows - 1;
}

// Largest distance ahead of the cell base the receiver keeps state for:
// beyond it the large-drop re-anchoring must have run first.
size_t FECFilterBuiltin::cellLimit() const
{
    const size_t matrix = m_cols.load() * m_rows.load();
    return std::max<size_t>(size_t(initParams().recv_buffer_packets), 12 * matrix) + 12 * matrix;
}

// Received sets the cell, Remove clears it, and Extend leaves an existing cell untouched. A
// sequence before m_cellBase has no cell and changes nothing.
void FECFilterBuiltin::MarkCellReceived(int32_t seq, CellMark mark)
{
    const int32_t pos = fecSeqOffset(m_cellBase, seq);
    bool resized = false;
    if (pos >= 0 && size_t(pos) < m_rcvCells.size()) {
        if (mark != Extend)
            m_rcvCells[size_t(pos)] = mark == Received;
    } else if (pos >= 0) {
        // Checked before the resize, so that one far-off sequence number cannot make the cell
        // container grow without bound.
        if (size_t(pos) >= cellLimit()) {
            LOGC(pflog.Error, "FEC: MARK CELL: %" << seq << " lies " << pos << " past the cell base %" << m_cellBase
                                                  << ", beyond the receive state; not marked");
            return;
        }
        // The cells between the old end and this one are created as false, which is how a gap in
        // the sequence gets recorded as missing packets. The new cell itself is set only for
        // Received.
        m_rcvCells.resize(size_t(pos) + 1, false);
        m_rcvCells[size_t(pos)] = mark == Received;
        resized = true;
    }
    LOGC(pflog.Debug, "FEC: MARK CELL " << markName(mark) << "("
                                        << (pos >= 0 && m_rcvCells[size_t(pos)] ? "SET" : "CLR") << "): %" << seq
                                        << " - cells base=%" << m_cellBase << "[" << pos << "]+" << m_rcvCells.size()
                                        << (resized ? "(resized)" : "") << " :");
}

// A cell beyond the end counts as not received, and the container grows to include it, so the
// index is valid for a later read or mark.
bool FECFilterBuiltin::ReadCellExtending(size_t index)
{
    if (index >= m_rcvCells.size()) {
        m_rcvCells.resize(index + 1, false);
        return false;
    }
    return m_rcvCells[index];
}

// Despite its name, this returns the cell's value: true when the packet has been received or
// rebuilt, false when it is missing. RcvCheckDismissColumn negates it accordingly. Before the cell
// base it answers true, so nothing is reported as lost there; past the end it answers false, which
// the caller records as a loss.
bool FECFilterBuiltin::IsLost(int32_t seq) const
{
    const int32_t pos = fecSeqOffset(m_cellBase, seq);
    if (pos < 0) {
        LOGC(pflog.Error, "FEC: IsLost: IPE: %" << seq << " is earlier than the cell base %" << m_cellBase);
        return true;
    }
    if (size_t(pos) < m_rcvCells.size())
        return m_rcvCells[size_t(pos)];
    LOGC(pflog.Error, "FEC: IsLost: IPE: %" << seq << " is past the cells %" << m_cellBase << " + "
                                            << m_rcvCells.size());
    return false;
}

// Gives the index in m_rcvRows, adding rows up to it when needed, or -1 with the reason in result:
// Past for a sequence before the first row, Crazy for one beyond cellLimit. It reads m_rcvRows[0]
// unchecked, so that container must never be left empty. With 10 columns and base 1000, sequence
// 1027 gives row 2.
int FECFilterBuiltin::RcvGetRowGroupIndex(int32_t seq, HangResult& result)
{
    const int32_t pos = fecSeqOffset(m_rcvRows[0].base, seq);
    if (pos < 0) {
        LOGC(pflog.Debug, "FEC/H: Packet %" << seq << " is in the past, ignoring");
        result = Past;
        return -1;
    }
    if (size_t(pos) >= cellLimit()) {
        LOGC(pflog.Error, "FEC/H: IPE/ATTACK: pkt %" << seq << " has CRAZY OFFSET towards the base %"
                                                     << m_rcvRows[0].base);
        result = Crazy;
        return -1;
    }
    int rowx = pos / int32_t(m_cols.load());
    if (size_t(rowx) >= m_rcvRows.size())
        rowx = ExtendRows(rowx);
    result = Success;
    return rowx;
}

// Columns are stored series after series, cols groups each. Example with 10 columns, 5 rows, base
// 1000 and column 3 based at 1003: sequence 1073 has offset 73, so column 3; it lies 70 past that
// column's base, 70 / 50 gives series 1, and the index is 1 * 10 + 3 = 13.
int FECFilterBuiltin::RcvGetColumnGroupIndex(int32_t seq, HangResult& result)
{
    const size_t cols = m_cols, rows = m_rows;
    // Fewer than one full series means the column bases read below do not exist, so the lookup
    // refuses instead of indexing past the end.
    if (m_rcvCols.size() < cols) {
        result = Crazy;
        return -1;
    }
    const int32_t pos = fecSeqOffset(m_rcvCols[0].base, seq);
    if (pos < 0) {
        LOGC(pflog.Debug, "FEC/V: %" << seq << " in the past of col ABSOLUTE base %" << m_rcvCols[0].base);
        result = Past;
        return -1;
    }
    if (pos >= 0x20000000) {
        LOGC(pflog.Error, "FEC/V: IPE/ATTACK: pkt %" << seq << " has CRAZY OFFSET towards the base %"
                                                     << m_rcvCols[0].base);
        result = Crazy;
        return -1;
    }
    const size_t colx = size_t(pos) % cols;
    // The series is measured from the column's own base and not from column 0, because columns
    // need not start in the same matrix row. A sequence can thus be after base 0 and still in the
    // past of its own column.
    const int32_t coloff = fecSeqOffset(m_rcvCols[colx].base, seq);
    if (coloff < 0) {
        LOGC(pflog.Debug, "FEC/V: %" << seq << " in the past of col #" << colx << " base %" << m_rcvCols[colx].base);
        result = Past;
        return -1;
    }
    const size_t series = size_t(coloff) / (cols * rows);
    const size_t colgx = series * cols + colx;
    LOGC(pflog.Debug, "FEC/V: Lookup group for %" << seq << ": cg_base=%" << m_rcvCols[0].base << " column=" << colx
                                                  << " with base %" << m_rcvCols[colx].base << ": SERIES=" << series
                                                  << " INDEX:" << colgx);
    // This limit applies to the group index and not to a packet distance: a 10 by 5 matrix allows
    // indexes up to 500, which is about 50 series.
    if (colgx > rows * cols * 10) {
        LOGC(pflog.Error, "FEC/V: IPE or ATTACK: offset " << colgx << " is too crazy, ABORTING lookup");
        result = Crazy;
        return -1;
    }
    if (colgx >= m_rcvCols.size())
        ExtendColumns(int(colgx));
    result = Success;
    return int(colgx);
}

// May shift or reset the receive state through CheckEmergencyShrink, so references into the group
// containers taken before this call must not be used after it.
int FECFilterBuiltin::ExtendRows(int rowx)
{
    const size_t cols = m_cols, rows = m_rows;
    LOGC(pflog.Debug, "FEC: ROW STATS BEFORE: n=" << m_rcvRows.size());
    const size_t npackets = size_t(rowx) * cols;
    const size_t nSeries = size_t(rowx) / rows;
    if (CheckEmergencyShrink(nSeries, npackets))
        LOGC(pflog.Debug, "FEC: DONE Emergency resize, rowx=" << rowx << " series=" << nSeries
                                                              << "npackets=" << npackets << " exceeds buf="
                                                              << initParams().recv_buffer_packets);
    const size_t old = m_rcvRows.size();
    // The size is read after the possible shrink. New row i starts i * cols after row 0, for
    // example 1030 for row 3 with 10 columns and base 1000, and its packets follow each other with
    // step 1.
    if (size_t(rowx) + 1 > old) {
        m_rcvRows.resize(size_t(rowx) + 1);
        for (size_t i = old; i < m_rcvRows.size(); ++i)
            ConfigureGroup(m_rcvRows[i], fecSeqAdd(m_rcvRows[0].base, int32_t(i * cols)), 1, cols);
    }
    LOGC(pflog.Debug, "FEC: ROW STATS AFTER: n=" << m_rcvRows.size());
    return rowx;
}

// Like ExtendRows, this may shift or reset the receive state, which invalidates references to
// groups.
int FECFilterBuiltin::ExtendColumns(int colgx)
{
    const size_t cols = m_cols, rows = m_rows;
    const size_t nSeries = size_t(colgx) / cols;
    const size_t npackets = size_t(colgx) * rows;
    if (CheckEmergencyShrink(nSeries, npackets))
        LOGC(pflog.Debug, "FEC: DONE Emergency resize, colgx=" << colgx << " series=" << nSeries
                                                               << "npackets=" << npackets << " exceeds buf="
                                                               << initParams().recv_buffer_packets);
    else
        LOGC(pflog.Debug, "FEC: Will extend up to colgx=" << colgx << " series=" << nSeries
                                                          << " for npackets=" << npackets);
    // Column groups are added a whole series at a time, which keeps the size a multiple of cols,
    // as the index arithmetic of the lookup needs. Each series starts one matrix, cols * rows
    // packets, after the previous one.
    for (size_t s = m_rcvCols.size() / cols; s <= size_t(colgx) / cols; ++s) {
        const int32_t sbase = fecSeqAdd(m_rcvCols[0].base, int32_t(cols * rows * s));
        LOGC(pflog.Debug, "FEC/V: EXTENDING column groups series " << s << ", size " << m_rcvCols.size() << " -> "
                                                                   << m_rcvCols.size() + cols << ", base=%"
                                                                   << m_rcvCols[0].base << " -> %" << sbase);
        ConfigureColumns(m_rcvCols, sbase);
    }
    return colgx;
}

// Adds a packet to the group's clip and tells whether the group can now be rebuilt, which takes
// the control packet and exactly one missing data packet. With size 10 that is the control packet
// plus 9 collected; with 10 collected nothing is missing and the answer is false. It works the
// same whether data or control arrives last.
bool FECFilterBuiltin::hangInto(FECRcvGroup& g, const CSrtPacket& pkt, bool is_fec, size_t size, const char* tag)
{
    const int32_t seq = pkt.m_iSeqNo;
    if (is_fec) {
        // A second control packet must not be clipped in, as it would spoil the recovery data
        // gathered so far.
        if (g.has_fec) {
            LOGC(pflog.Debug, tag << ": FEC/CTL at %" << seq << " DUPLICATED, skipping.");
        } else {
            ClipControlPacket(g, pkt);
            g.has_fec = true;
            LOGC(pflog.Debug, tag << ": FEC/CTL packet clipped, %" << seq << " base=%" << g.base);
        }
    } else {
        ClipPacket(g, pkt);
        ++g.collected;
        LOGC(pflog.Debug, tag << ": DATA packet clipped, %" << seq << ", received " << g.collected << "/" << size
                              << " base=%" << g.base);
    }
    if (!(g.has_fec && g.collected + 1 == size))
        return false;
    LOGC(pflog.Debug, tag << ": HAVE " << g.collected << " collected & FEC; REBUILDING...");
    return true;
}

FECFilterBuiltin::HangResult FECFilterBuiltin::HangHorizontal(const CSrtPacket& pkt, bool is_fec,
                                                              loss_ranges& irrecover)
{
    HangResult result = NotDone;
    const int rowx = RcvGetRowGroupIndex(pkt.m_iSeqNo, result);
    if (rowx == -1)
        return result;
    FECRcvGroup& g = m_rcvRows[size_t(rowx)];
    // The rebuild goes first, so that a packet it restores is already marked when RowDismissal
    // collects losses. RowDismissal may erase rows, so g is not valid after it.
    if (hangInto(g, pkt, is_fec, m_cols, "FEC/H"))
        RcvRebuild(g, RcvGetLossSeqHoriz(g), m_rows == 1 ? RowOnly : Row);
    RowDismissal(pkt.m_iSeqNo, irrecover);
    return Success;
}

// The group is chosen by the sequence number; a control packet's column
// index is only traced.
FECFilterBuiltin::HangResult FECFilterBuiltin::HangVertical(const CSrtPacket& pkt, int8_t fec_index,
                                                            loss_ranges& irrecover)
{
    HangResult result = NotDone;
    const int colgx = RcvGetColumnGroupIndex(pkt.m_iSeqNo, result);
    if (colgx == -1)
        return result;
    FECRcvGroup& g = m_rcvCols[size_t(colgx)];
    LOGC(pflog.Debug, "FEC/V: hanging %" << pkt.m_iSeqNo << " COLUMN " << int(fec_index));
    // A data packet comes with index -1, so any other index means column control; row control,
    // which also has -1, is not sent here by receiveLocked. As with rows, the rebuild precedes the
    // dismissal, which may erase the group behind g.
    if (hangInto(g, pkt, fec_index != -1, m_rows, "FEC/V"))
        RcvRebuild(g, RcvGetLossSeqVert(g), Column);
    RcvCheckDismissColumn(pkt.m_iSeqNo, colgx, irrecover);
    LOGC(pflog.Debug, "FEC: COL STATS ATM: n=" << m_rcvCols.size());
    return Success;
}

// Walks the group's cells to find the packet to rebuild. With 10 columns and 5 rows, a column
// whose base lies 3 past the cell base covers cells 3, 13, 23, 33 and 43; if only 23 is unset, the
// result is m_cellBase + 23. It returns -1 when the group starts before the cells or nothing is
// missing, and RcvRebuild then does nothing.
int32_t FECFilterBuiltin::RcvGetLossSeq(const FECGroup& g, size_t count, size_t stride, const char* tag)
{
    const int32_t baseoff = fecSeqOffset(m_cellBase, g.base);
    if (baseoff < 0) {
        LOGC(pflog.Error, "FEC: IPE: negative cell offset, cell_base=%" << m_cellBase << " Group's base: %" << g.base
                                                                        << " - NOT ATTEMPTING TO REBUILD");
        return -1;
    }
    // Every cell is read; the last missing one wins.
    int32_t found = -1;
    for (size_t i = 0; i < count; ++i) {
        const size_t index = size_t(baseoff) + i * stride;
        if (!ReadCellExtending(index))
            found = int32_t(index);
    }
    if (found == -1) {
        LOGC(pflog.Fatal, tag << ": IPE: rebuilding attempt, but no lost packet found");
        return -1;
    }
    return fecSeqAdd(m_cellBase, found);
}

int32_t FECFilterBuiltin::RcvGetLossSeqHoriz(const FECGroup& g) { return RcvGetLossSeq(g, m_cols, 1, "FEC/H"); }

int32_t FECFilterBuiltin::RcvGetLossSeqVert(const FECGroup& g) { return RcvGetLossSeq(g, m_rows, m_cols, "FEC/V"); }

// Turns the group's clip into the missing packet, queues it in m_rebuilt, then clips it into the
// crossing group. That group may thereby become complete but for one packet, so the function calls
// itself with the other kind, and one arrival can restore several packets alternating between rows
// and columns.
void FECFilterBuiltin::RcvRebuild(FECGroup& g, int32_t seq, GroupKind kind)
{
    if (seq == -1)
        return;
    const size_t payloadSize = size_t(initParams().payload_size);
    // The clipped length is kept in network byte order. One that exceeds the payload size cannot
    // be a real packet length, so the result is discarded before anything is queued or marked.
    const size_t length = ntohs(g.clip_length);
    if (length > payloadSize) {
        LOGC(pflog.Warn, "FEC: DECLIPPED length '" << length << "' exceeds payload size. NOT REBUILDING.");
        return;
    }
    m_rebuilt.emplace_back();
    FilterPacket& p = m_rebuilt.back();
    p.header[0] = uint32_t(seq);
    // The low 26 bits are message number 1, so the packet does not look like FEC control, which
    // has 0. The order flag comes from the last data packet, and the two clipped flag bits go to
    // bits 27 and 28: a clip_flags value of 1 adds 0x08000000.
    p.header[1] = 0xC4000001u | (m_rcvOrderFlag ? 0x20000000u : 0) | (uint32_t(g.clip_flags & 3) << 27);
    p.header[2] = g.clip_timestamp;
    p.header[3] = uint32_t(m_rcvSocketId);
    p.length = length;
    // The copy is bounded by both buffers and takes the full payload size; p.length tells how much
    // of it belongs to the packet.
    std::memcpy(p.payload, g.clip_payload.data(), std::min(payloadSize, sizeof p.payload));
    LOGC(pflog.Debug, "FEC: REBUILT: %" << seq << " msgno=" << (p.header[1] & 0x3FFFFFF) << " flags="
                                        << messageFlagsStr(p.header[1]) << " TS=" << p.header[2]
                                        << " ID=" << m_rcvSocketId << " size=" << length);
    // Marked before the cascade, so the crossing group's search does not pick this packet again,
    // and so a late original is recognised as already known by receiveLocked.
    MarkCellReceived(seq, Received);
    if (kind == RowOnly)
        return;
    HangResult r = NotDone;
    // Clipped before the cascade appends further records (which may move it).
    const FilterPacket& rebuilt = p;
    if (kind == Row) {
        const int colgx = RcvGetColumnGroupIndex(seq, r);
        if (colgx == -1)
            return;
        FECRcvGroup& cg = m_rcvCols[size_t(colgx)];
        // The column already has its full count of data packets, so one more would exceed the
        // group size.
        if (cg.collected + 1 > m_rows)
            return;
        ClipRebuiltPacket(cg, rebuilt);
        ++cg.collected;
        LOGC(pflog.Debug, "FEC/V: REBUILT packet clipped, %" << seq << ", received " << cg.collected << "/" << m_rows
                                                             << " FOR base=%" << cg.base);
        // Same condition as in hangInto: control present and one packet short. In a column of 5
        // that had 3 collected, the rebuilt packet makes it 4, and the fifth can now be restored.
        if (cg.has_fec && cg.collected + 1 == m_rows) {
            LOGC(pflog.Debug, "FEC/V: with FEC-rebuilt HAVE " << cg.collected << " collected & FEC; REBUILDING");
            RcvRebuild(cg, RcvGetLossSeqVert(cg), Column);
        }
        return;
    }
    // The mirror case: a packet restored by its column is added to its row, and a row that is then
    // one short is rebuilt in turn.
    const int rowx = RcvGetRowGroupIndex(seq, r);
    if (rowx == -1)
        return;
    FECRcvGroup& rg = m_rcvRows[size_t(rowx)];
    if (rg.collected + 1 > m_cols)
        return;
    ClipRebuiltPacket(rg, rebuilt);
    ++rg.collected;
    LOGC(pflog.Debug, "FEC/H: REBUILT packet clipped, %" << seq << ", received " << rg.collected << "/" << m_cols
                                                         << " FOR base=%" << rg.base);
    if (rg.has_fec && rg.collected + 1 == m_cols) {
        LOGC(pflog.Debug, "FEC/H: with FEC-rebuilt HAVE " << rg.collected << " collected & FEC; REBUILDING");
        RcvRebuild(rg, RcvGetLossSeqHoriz(rg), Row);
    }
}

// ---------------------------------------------------------------- dismissal

void FECFilterBuiltin::dropCells(size_t n)
{
    m_rcvCells.erase(m_rcvCells.begin(), m_rcvCells.begin() + std::ptrdiff_t(std::min(n, m_rcvCells.size())));
}

// Leaves exactly one empty row at base. The container must not stay empty, since the lookups and
// CheckLargeDrop read row 0 without checking.
void FECFilterBuiltin::resetRowsAt(int32_t base)
{
    m_rcvRows.clear();
    m_rcvRows.emplace_back();
    ConfigureGroup(m_rcvRows[0], base, 1, m_cols);
}

// Re-anchors the receive state when a packet lies far ahead, instead of extending groups across
// the whole gap. Cells and groups are rebuilt empty at one common base, and that base moves by
// whole rows or whole matrices so that the group borders stay where they were.
void FECFilterBuiltin::CheckLargeDrop(int32_t seq)
{
    const size_t cols = m_cols, rows = m_rows;
    const int32_t pos = fecSeqOffset(m_rcvRows[0].base, seq);
    if (pos < 0)
        return;
    if (rows == 1) {
        // With rows only, a jump of more than five rows triggers the reset. Example with 10
        // columns and base 1000: sequence 1057 is 57 ahead, more than 50, so the new base is 1050,
        // the start of the packet's own row.
        if (size_t(pos) <= 5 * cols)
            return;
        const int32_t oldbase = m_rcvRows[0].base;
        const int32_t newbase = fecSeqAdd(oldbase, int32_t((size_t(pos) / cols) * cols));
        LOGC(pflog.Warn, "FEC: LARGE DROP detected! Resetting row groups. Base: %"
                             << oldbase << " -> %" << newbase << "(shift by " << fecSeqOffset(oldbase, newbase) << ")");
        m_rcvCells.clear();
        LOGC(pflog.Debug, "FEC: RE-INIT: receiver first row");
        resetRowsAt(newbase);
        m_cellBase = newbase;
        return;
    }
    if (m_rcvCols.size() < cols)
        return;
    // The first row and the first column are expected to start at the same sequence; when they do
    // not, the two sets of groups no longer describe one matrix, which is reason enough to reset.
    const bool resetAnyway = pos != fecSeqOffset(m_rcvCols[0].base, seq);
    if (resetAnyway)
        LOGC(pflog.Debug, "FEC: IPE: row.base %" << m_rcvRows[0].base << " != %" << m_rcvCols[0].base
                                                 << " - resetting");
    const size_t colx = size_t(pos) % cols;
    const int32_t coloff = fecSeqOffset(m_rcvCols[colx].base, seq);
    if (coloff < 0)
        return;
    const int64_t colseries = coloff / int64_t(cols * rows);
    if (!(colx * rows > initParams().recv_buffer_packets / 2 || colseries > 10 || resetAnyway))
        return;
    const int32_t base0 = m_rcvCols[0].base;
    // The new base lies one matrix before the series that was reached: with 10 columns, 5 rows and
    // colseries 12 it moves by 11 * 50 = 550 packets.
    const int32_t newbase = fecSeqAdd(base0, int32_t((colseries - 1) * int64_t(cols * rows)));
    LOGC(pflog.Warn, "FEC: LARGE DROP detected! Resetting all groups. Base: %"
                         << base0 << " -> %" << newbase << "(shift by " << fecSeqOffset(base0, newbase) << ")");
    m_rcvCells.clear();
    m_rcvCols.clear();
    LOGC(pflog.Debug, "FEC: RE-INIT: receiver first row");
    resetRowsAt(newbase);
    LOGC(pflog.Debug, "FEC: RE-INIT: receiver first N columns");
    ConfigureColumns(m_rcvCols, newbase);
    m_cellBase = newbase;
}

// Called before groups are added, to keep the receive state bounded. It returns false and changes
// nothing while few series are held, or while the packets fit the receive buffer and there are
// fewer than 10 series. The staircase layout gets a higher threshold, 4 series against 2.
bool FECFilterBuiltin::CheckEmergencyShrink(size_t n_series, size_t npackets)
{
    const size_t cols = m_cols, rows = m_rows;
    if (n_series <= (m_staircase ? 4u : 2u))
        return false;
    if (npackets < initParams().recv_buffer_packets && n_series < 10)
        return false;
    // With rows only there are no column groups: the first row is the base.
    const bool haveCols = rows > 1 && m_rcvCols.size() >= cols;
    const int32_t oldbase = haveCols ? m_rcvCols[0].base : m_rcvRows[0].base;
    // The shift is counted in whole matrices, leaving out the last series: 12 series of 10 by 5
    // give 55 rows and 550 cells.
    const size_t shiftRows = (n_series - 1) * rows;
    const size_t shiftCells = shiftRows * cols;
    const int32_t newbase = fecSeqAdd(oldbase, int32_t(shiftCells));
    if (m_rcvRows.size() >= shiftRows && m_rcvRows.size() > rows && m_rcvRows[rows].base == newbase) {
        LOGC(pflog.Debug, "FEC: Shifting rcv row %" << oldbase << " -> %" << newbase);
        m_rcvRows.erase(m_rcvRows.begin(), m_rcvRows.begin() + std::ptrdiff_t(shiftRows));
    } else {
        if (m_rcvRows.size() >= shiftRows && m_rcvRows.size() > rows)
            LOGC(pflog.Debug, "FEC: IPE: row start at %" << m_rcvRows[0].base << " next series %"
                                                         << m_rcvRows[rows].base << " (expected %" << newbase
                                                         << "). RESETTING ROWS.");
        LOGC(pflog.Debug, "FEC: Reset recv row %" << oldbase << " -> %" << newbase << ", INIT ROWS:");
        resetRowsAt(newbase);
    }
    if (haveCols) {
        const bool enough = m_rcvCols.size() >= cols * (n_series - 1) && m_rcvCols.size() > cols;
        if (!(enough && m_rcvCols[cols].base == newbase)) {
            if (enough)
                LOGC(pflog.Debug, "FEC: IPE: col start at %" << m_rcvCols[0].base << " next series %"
                                                             << m_rcvCols[cols].base << " (expected %" << newbase
                                                             << "). RESETTING ROWS.");
            m_rcvCols.clear();
            LOGC(pflog.Debug, "FEC: Reset recv row %" << oldbase << " -> %" << newbase << ", INIT first " << cols
                                                      << ":");
            ConfigureColumns(m_rcvCols, newbase);
        }
    }
    // The cells follow the groups to the new base. If the shift reaches past what is recorded, a
    // single unset cell remains, standing for the new base.
    if (shiftCells < m_rcvCells.size()) {
        dropCells(shiftCells);
    } else {
        m_rcvCells.clear();
        m_rcvCells.push_back(false);
    }
    m_cellBase = newbase;
    return true;
}

// Decides how many of the oldest rows are finished and collects their missing packets. With
// several rows this runs only at level 1 and leaves the rows in place, since there
// RcvCheckDismissColumn removes them. With a single row it runs at every level, because this is
// where old rows and cells are released.
void FECFilterBuiltin::RowDismissal(int32_t seq, loss_ranges& irrecover)
{
    const size_t cols = m_cols, rows = m_rows;
    const size_t n = m_rcvRows.size();
    if (n <= 1)
        return;
    if (rows > 1 && m_arqLevel != 1)
        return;
    size_t k = 0;
    // Three rows are kept, so 5 rows give k = 2. With exactly three, the oldest is given up only
    // once the packet is more than a third of a row past the start of the second, which leaves
    // some room for reordering: with 10 columns, at an offset of 4 or more.
    if (n >= 4)
        k = n - 3;
    else if (n == 3 && fecSeqOffset(m_rcvRows[1].base, seq) > int32_t(cols / 3))
        k = 1;
    if (k == 0) {
        LOGC(pflog.Debug, "FEC: NOT collecting irrecover from rows: distance="
                              << fecSeqOffset(m_rcvRows[0].base, seq));
        return;
    }
    LOGC(pflog.Debug, "Collecting irrecoverable packets from " << k << " ROWS per offset "
                                                               << fecSeqOffset(m_rcvRows[1].base, seq) << " vs. "
                                                               << cols << "/3");
    // Losses are collected before the erase below, since they are read from the cells about to be
    // dropped.
    for (size_t i = 0; i < k; ++i)
        CollectIrrecoverRow(m_rcvRows[i], irrecover);
    if (rows != 1)
        return;
    LOGC(pflog.Debug, "FEC/H: Dismissing rows n=" << k << ", starting at %" << m_rcvRows[0].base << " AND "
                                                  << k * cols << " CELLS, base switch %" << m_cellBase << " -> %"
                                                  << m_rcvRows[k].base);
    // Rows, cells and cell base move forward together by k rows, so that the first cell still
    // belongs to the first row.
    m_rcvRows.erase(m_rcvRows.begin(), m_rcvRows.begin() + std::ptrdiff_t(k));
    dropCells(k * cols);
    m_cellBase = m_rcvRows[0].base;
}

// Reports the losses of columns that have ended, then releases the oldest matrix once the packet
// is far enough past it. It looks only at the first series, and only after a packet has landed in
// a later one.
void FECFilterBuiltin::RcvCheckDismissColumn(int32_t seq, int colgx, loss_ranges& irrecover)
{
    const size_t cols = m_cols, rows = m_rows;
    const size_t colseries = size_t(colgx) / cols;
    if (colseries == 0)
        return;
    std::set<int32_t> lost;
    LOGC(pflog.Debug, "FEC/V: going to DISMISS cols past %" << seq << " at INDEX=" << colgx << " col="
                                                            << (size_t(colgx) % cols) << " series=" << colseries
                                                            << " - looking up candidates...");
    for (size_t i = 0; i < cols && i < m_rcvCols.size(); ++i) {
        FECRcvGroup& g = m_rcvCols[i];
        // A column is evaluated once; the flag keeps its losses from being reported again on the
        // following packets while it is still held.
        if (g.dismissed)
            continue;
        const int32_t span = int32_t(cols * (rows - 1));
        // A column is over when the packet has reached its last sequence: with 10 columns and 5
        // rows the span is 40, so a column based at 1003 is collected from 1043 on.
        if (fecSeqOffset(g.base, seq) < span) {
            LOGC(pflog.Debug, "FEC/V: ... [" << i << "] base=%" << g.base << " TOO EARLY (last=%"
                                             << fecSeqAdd(g.base, span) << ")");
            continue;
        }
        LOGC(pflog.Debug, "FEC/V: ... [" << i << "] base=%" << g.base << " - PAST last=%" << fecSeqAdd(g.base, span)
                                         << " - collecting losses.");
        g.dismissed = true;
        for (size_t j = 0; j < rows; ++j) {
            // Losses go into a set because columns visit sequences out of order; sorting them lets
            // LossSetToRanges join neighbours found in different columns.
            const int32_t s = fecSeqAdd(g.base, int32_t(j * g.step));
            if (!IsLost(s))
                lost.insert(s);
        }
    }
    bool dismissed = false;
    const int32_t base0 = m_rcvCols[0].base;
    const int32_t pos = fecSeqOffset(base0, seq);
    // The distance needed from base 0 is one matrix, or two in the staircase layout, where columns
    // start in different rows: 50 or 100 packets for 10 by 5.
    const size_t mindist = (m_staircase ? 2 : 1) * cols * rows;
    if (pos < int32_t(mindist)) {
        LOGC(pflog.Debug, "FEC/V: NOT dismissing any columns at %" << seq << ", need to pass %"
                                                                   << fecSeqAdd(base0, int32_t(mindist)));
    } else if (m_rcvCols.size() <= cols) {
        // Without a second series there is no group to take the new base from, so nothing is
        // removed.
        LOGC(pflog.Debug, "FEC/V: IPE: about to dismiss past %" << seq << " with required %"
                                                                << fecSeqAdd(base0, int32_t(mindist))
                                                                << " but col container size still " << m_rcvCols.size()
                                                                << "; COL STATS:");
    } else {
        // Both new bases are read before the erase, which would shift the groups they come from.
        const int32_t newbase = m_rcvCols[cols].base;
        const bool rowsTooFew = m_rcvRows.size() <= rows;
        const int32_t newbaseRow = rowsTooFew ? newbase : m_rcvRows[rows].base;
        LOGC(pflog.Debug, "FEC/V: DISMISSING " << cols << " COLS. Base %" << base0 << " -> %" << newbase << " AND "
                                               << rows << " ROWS Base %" << m_rcvRows[0].base << " -> %" << newbaseRow
                                               << " AND " << cols * rows << " cells");
        m_rcvCols.erase(m_rcvCols.begin(), m_rcvCols.begin() + std::ptrdiff_t(cols));
        // Rows must start where the columns now start. If they do not, or if there are too few
        // rows to remove a whole matrix, they are replaced by one empty row at the columns' base.
        if (!rowsTooFew && newbaseRow != newbase) {
            LOGC(pflog.Fatal, "FEC/V: IPE: DISCREPANCY in new base0 col=%" << newbase << " row=%" << newbaseRow
                                                                           << " - DELETING ALL ROWS");
            resetRowsAt(newbase);
        } else if (rowsTooFew) {
            LOGC(pflog.Debug, "FEC/V: about to dismiss past %" << seq << " with required %"
                                                               << fecSeqAdd(base0, int32_t(mindist))
                                                               << " but row container size still " << m_rcvRows.size()
                                                               << " (will clear to %" << newbase << " instead)");
            resetRowsAt(newbase);
        } else {
            m_rcvRows.erase(m_rcvRows.begin(), m_rcvRows.begin() + std::ptrdiff_t(rows));
        }
        const int32_t expected = fecSeqAdd(m_cellBase, int32_t(cols * rows));
        // Normally the cells move by exactly one matrix. Otherwise they are realigned to the
        // columns' base by their real distance, or cleared if that base lies before them or beyond
        // their end.
        if (expected == newbase) {
            dropCells(cols * rows);
        } else {
            LOGC(pflog.Fatal, "FEC/V: IPE: DISCREPANCY in new base0 col=%" << newbase << " cell_base=%" << expected
                                                                           << " - DELETING ALL CELLS");
            const int32_t d = fecSeqOffset(m_cellBase, newbase);
            if (d >= 0 && size_t(d) <= m_rcvCells.size())
                dropCells(size_t(d));
            else
                m_rcvCells.clear();
        }
        m_cellBase = newbase;
        dismissed = true;
    }
    LossSetToRanges(lost, irrecover);
    LOGC(pflog.Debug, "FEC: ... COLLECTED IRRECOVER: " << rangesText(irrecover)
                                                       << (dismissed ? " CELLS DISMISSED" : " nothing dismissed"));
}

// Appends the row's runs of unset cells as inclusive ranges. Five cells from 1000 reading 1 0 0 1
// 0 give 1001-1002 and 1004-1004. A row already dismissed adds nothing, which prevents double
// reports.
void FECFilterBuiltin::CollectIrrecoverRow(FECRcvGroup& g, loss_ranges& ranges)
{
    if (g.dismissed)
        return;
    const size_t cols = m_cols;
    const int32_t pos = fecSeqOffset(m_cellBase, g.base);
    if (pos < 0) {
        LOGC(pflog.Error, "FEC: IPE: row base %" << g.base << " is PAST to cell base %" << m_cellBase);
        return;
    }
    // The whole row must be covered by cells, as the loop indexes them directly. If not, the row
    // is left undismissed and no range is added.
    if (size_t(pos) + cols > m_rcvCells.size()) {
        LOGC(pflog.Error, "FEC: IPE: Collecting loss from row %"
                              << g.base << "+" << cols << " while cells <= %"
                              << fecSeqAdd(m_cellBase, int32_t(m_rcvCells.size()) - 1));
        return;
    }
    // Starting as if a received packet came before the row lets a loss in its first cell open a
    // range.
    bool prev = true;
    int32_t first = 0;
    for (size_t i = size_t(pos); i < size_t(pos) + cols; ++i) {
        const bool cell = m_rcvCells[i];
        const int32_t s = fecSeqAdd(m_cellBase, int32_t(i));
        if (!cell && prev)
            first = s;
        else if (cell && !prev)
            ranges.emplace_back(first, fecSeqAdd(s, -1));
        prev = cell;
    }
    // A run that reaches the end of the row has no received cell after it to close it, so it is
    // closed here at the row's last sequence.
    if (!prev)
        ranges.emplace_back(first, fecSeqAdd(m_cellBase, int32_t(size_t(pos) + cols - 1)));
    g.dismissed = true;
}

// Joins consecutive sequences into inclusive ranges, relying on the set's ascending order: 3, 4
// and 13 become 3-4 and 13-13. An empty set adds nothing, and ranges already present are kept.
void FECFilterBuiltin::LossSetToRanges(const std::set<int32_t>& lost, loss_ranges& ranges)
{
    bool open = false;
    int32_t first = 0, last = 0;
    for (int32_t s : lost) {
        if (open && fecSeqOffset(last, s) == 1) {
            last = s;
            continue;
        }
        if (open)
            ranges.emplace_back(first, last);
        first = last = s;
        open = true;
    }
    if (open)
        ranges.emplace_back(first, last);
}

// Replaces the cells and their base without touching the groups. The caller must choose a base
// that fits the group bases, since RcvGetLossSeq refuses a group that starts before it.
void FECFilterBuiltin::setCells(int32_t base, const std::vector<bool>& cells)
{
    m_cellBase = base;
    m_rcvCells.assign(cells.begin(), cells.end());
}

} // namespace srt
