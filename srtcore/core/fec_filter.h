// The built-in "fec" packet filter: row and column XOR groups over a matrix
// of cols x rows packets, in the even or the staircase column layout.
//
// Threads: feedSource and packControlPacket run on the send worker; receive
// and resetFecConfig run on the receive worker. Each of these four takes
// group_lock for its whole run (the inner group and cell helpers do not take
// it), so a reconfiguration never falls between a path's reading of the
// geometry and its use of a group chosen with it. The geometry fields are
// atomic so that tracing and accessors may read them from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "packet.h"
#include "packetfilter_api.h"
#include "sync.h"

namespace srt {

// 31-bit sequence rules of the filter's groups.
int32_t fecSeqAdd(int32_t s, int32_t n);
int32_t fecSeqOffset(int32_t a, int32_t b);

struct FECGroup {
    static constexpr int32_t UNSET_BASE = 0x7FFFFFFF;
    int32_t base = UNSET_BASE;
    size_t step = 0;
    size_t drop = 0;
    size_t collected = 0;
    uint16_t clip_length = 0;
    uint8_t clip_flags = 0;
    uint32_t clip_timestamp = 0;
    std::vector<char> clip_payload;
};

struct FECRcvGroup : FECGroup {
    bool has_fec = false;
    bool dismissed = false;
};

class FECFilterBuiltin : public SrtPacketFilterBase {
public:
    // Largest column count: a column number travels in one signed byte.
    static constexpr int32_t MAX_COLS = 128;

    enum HangResult { NotDone = 0, Success = 1, Past = 2, Crazy = 3 };
    enum CellMark { Received = 0, Extend = 1, Remove = 2 };
    enum GroupKind { Row = 0, Column = 1, RowOnly = 2 };

    // Throws CUDTException(5,3,0) for an unusable configuration.
    FECFilterBuiltin(const FilterInitParams& init, std::vector<FilterPacket>& rebuilt, const std::string& config);
    ~FECFilterBuiltin() override = default;

    bool packControlPacket(FilterPacket& ctl, int32_t seq) override;
    void feedSource(const CSrtPacket& packet) override;
    bool receive(const CSrtPacket& packet, loss_ranges& ranges) override;
    int getArqLevel() override { return m_arqLevel; }
    // Both halves back to the first sequence numbers of the connection, as
    // a peer that names no switching point expects.
    bool resetFecConfig(const std::string& text) override;
    // Both halves of a connection switch at a sequence number the sending
    // side chooses, so sender and receiver agree on every group and no
    // control packet is read with another layout than its own: old control
    // packets precede the switch, new ones wait for the peer's receiver.
    bool switchSender(const std::string& text, int32_t& start) override;
    void releaseSender() override;
    bool switchReceiver(const std::string& text, int32_t start) override;
    bool senderHeld() const;

    size_t sizeRow() const { return m_cols.load(); }
    size_t sizeCol() const { return m_rows.load(); }
    bool columnsOnly() const { return m_columnsOnly.load(); }
    bool staircase() const { return m_staircase.load(); }
    const FilterConfig& config() const { return m_config; }

    // Inspection for tests and traces; call on the receive worker (or with
    // no other thread running).
    const FECGroup& sndRow() const { return m_sndRow; }
    const std::vector<FECGroup>& sndCols() const { return m_sndCols; }
    const std::deque<FECRcvGroup>& rcvRows() const { return m_rcvRows; }
    const std::deque<FECRcvGroup>& rcvCols() const { return m_rcvCols; }
    const std::deque<bool>& rcvCells() const { return m_rcvCells; }
    int32_t cellBase() const { return m_cellBase; }

    // Loss collection helpers (receive worker).
    void CollectIrrecoverRow(FECRcvGroup& g, loss_ranges& ranges);
    static void LossSetToRanges(const std::set<int32_t>& lost, loss_ranges& ranges);
    bool CheckEmergencyShrink(size_t n_series, size_t npackets);
    void CheckLargeDrop(int32_t seq);

    // Groups of the matrix, for tests of the layout.
    void ConfigureGroup(FECGroup& g, int32_t base, size_t step, size_t drop);
    template <class Container>
    void ConfigureColumns(Container& container, int32_t base);
    std::deque<FECRcvGroup>& rcvRowsMutable() { return m_rcvRows; }
    void setCells(int32_t base, const std::vector<bool>& cells);

private:
    struct Geometry {
        size_t cols = 0;
        size_t rows = 1;
        bool columnsOnly = false;
        bool staircase = true;
        int arq = 1;
    };
    // Reads the geometry out of the stored configuration; false with a log
    // line when it cannot be used.
    bool readGeometry(Geometry& out);
    // Merges the text into the stored configuration and reads its geometry;
    // a refused text stays merged only when keepOnFailure.
    bool mergeConfig(const std::string& text, Geometry& g, bool keepOnFailure);
    void applyGeometry(const Geometry& g, bool sender, bool receiver);
    void layoutGroups(bool sender, int32_t sndBase, bool receiver, int32_t rcvBase);
    void layoutFromStart(bool sender, bool receiver);
    bool receiveLocked(const CSrtPacket& packet, loss_ranges& ranges);
    void collectLossBefore(int32_t start, loss_ranges& out) const;
    template <class Container>
    void configureColumns(Container& container, int32_t base, size_t cols, size_t rows, bool staircase);

    void ResetGroup(FECGroup& g);
    bool CloseGroupIfPast(FECGroup& g, int32_t pos, size_t size);
    void ClipFields(FECGroup& g, uint16_t length_ne, uint8_t flags, uint32_t timestamp, const char* payload, size_t n);
    void ClipPacket(FECGroup& g, const CSrtPacket& pkt);
    void ClipControlPacket(FECGroup& g, const CSrtPacket& pkt);
    void ClipRebuiltPacket(FECGroup& g, const FilterPacket& pkt);
    void PackControl(const FECGroup& g, int8_t index, FilterPacket& ctl, int32_t seq);

    void MarkCellReceived(int32_t seq, CellMark mark);
    bool ReadCellExtending(size_t index);
    bool IsLost(int32_t seq) const;
    int RcvGetRowGroupIndex(int32_t seq, HangResult& result);
    int RcvGetColumnGroupIndex(int32_t seq, HangResult& result);
    int ExtendRows(int rowx);
    int ExtendColumns(int colgx);
    bool hangInto(FECRcvGroup& g, const CSrtPacket& pkt, bool is_fec, size_t size, const char* tag);
    HangResult HangHorizontal(const CSrtPacket& pkt, bool is_fec, loss_ranges& irrecover);
    HangResult HangVertical(const CSrtPacket& pkt, int8_t fec_index, loss_ranges& irrecover);
    int32_t RcvGetLossSeq(const FECGroup& g, size_t count, size_t stride, const char* tag);
    int32_t RcvGetLossSeqHoriz(const FECGroup& g);
    int32_t RcvGetLossSeqVert(const FECGroup& g);
    void RcvRebuild(FECGroup& g, int32_t seq, GroupKind kind);
    void RowDismissal(int32_t seq, loss_ranges& irrecover);
    void RcvCheckDismissColumn(int32_t seq, int colgx, loss_ranges& irrecover);
    void resetRowsAt(int32_t base);
    size_t cellLimit() const;
    bool closesAGroup(int32_t seq, int8_t index) const;
    void dropCells(size_t n);

    FilterConfig m_config;
    std::atomic<size_t> m_cols{0};
    std::atomic<size_t> m_rows{0};
    int m_arqLevel = 1;
    std::atomic<bool> m_columnsOnly{false};
    std::atomic<bool> m_staircase{true};
    mutable sync::Mutex m_groupLock;
    // The sending half's layout (under m_groupLock); the fields above are
    // the receiving half's.
    Geometry m_snd;

    // Next sequence number the sending half will be fed, and whether its
    // control packets wait for the peer to confirm a switch (both under
    // m_groupLock).
    int32_t m_sndNext = 0;
    bool m_sndHeld = false;

    FECGroup m_sndRow;
    std::vector<FECGroup> m_sndCols;

    int32_t m_rcvSocketId = -1;
    bool m_rcvOrderFlag = false;
    std::deque<FECRcvGroup> m_rcvRows;
    std::deque<FECRcvGroup> m_rcvCols;
    int32_t m_cellBase = 0;
    std::deque<bool> m_rcvCells;
    // Losses of the layout before a switch that no group reports any more,
    // waiting for the next receive. (The old layout's control packets carry
    // sequence numbers before the switch: the new groups take them as past.)
    loss_ranges m_pendingLoss;
    std::vector<FilterPacket>& m_rebuilt;
};

} // namespace srt
