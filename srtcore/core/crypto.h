// Key-material control of a transport without a cipher: the key-material
// states and the answers to a peer's key-material messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sync.h"

struct CSocketConfig;
class CSrtPacket;

// These numbers are sent as the one-word status reply and also index the table in kmStateName, so
// they must not be renumbered.
enum KmState {
    SRT_KM_S_UNSECURED = 0,
    SRT_KM_S_SECURING = 1,
    SRT_KM_S_SECURED = 2,
    SRT_KM_S_NOSECRET = 3,
    SRT_KM_S_BADSECRET = 4,
};

enum SrtCommand { SRT_CMD_NONE = -1, SRT_CMD_REJECT = 0, SRT_CMD_HSREQ = 1, SRT_CMD_HSRSP = 2,
                  SRT_CMD_KMREQ = 3, SRT_CMD_KMRSP = 4 };

enum EncryptionStatus { ENCS_CLEAR = 0, ENCS_FAILED = -1, ENCS_NOTSUP = -2 };

std::string kmStateName(int state);

class CCryptoControl {
public:
    // Sizes both the slot buffers (26 words, 104 bytes) and the work buffer a reply is copied
    // into, so the two stay comparable.
    static constexpr size_t KM_MSG_WORDS = 26;

    // The configuration supplies the key-material counters; it may be null.
    CCryptoControl(const CSocketConfig* config, int32_t socketId);
    ~CCryptoControl() = default;

    bool init(int hsSide, bool bidirectional);
    int processSrtMsg_KMREQ(const uint32_t* srcdata, size_t bytelen, int hsVersion, uint32_t* answer,
                            size_t& answerWords);
    int processSrtMsg_KMRSP(const uint32_t* srcdata, size_t bytelen, int hsVersion);
    void updateKmState(int cmd, size_t words);
    void getKmMsg_markSent(size_t slot, bool runtime);
    void createFakeSndContext();
    EncryptionStatus decrypt(CSrtPacket& packet);
    void announceKeys(bool regenerate) { (void)regenerate; }
    void close();

    std::string formatKmMessage(const std::string& hdr, int cmd, size_t words) const;

    KmState m_SndKmState = SRT_KM_S_UNSECURED;
    KmState m_RcvKmState = SRT_KM_S_UNSECURED;
    size_t m_iSndKmKeyLen = 0;
    size_t m_iRcvKmKeyLen = 0;
    // Both counters are copied from the configuration by init; later changes there have no effect
    // until init runs again.
    uint32_t m_KmRefreshRatePkt = 0;
    uint32_t m_KmPreAnnouncePkt = 0;

    // MsgLen is in bytes and must equal the reply's length for a match. iPeerRetry falls with each
    // run-time send and is zeroed by a matching reply.
    struct KmSlot {
        unsigned char Msg[KM_MSG_WORDS * 4] = {0};
        size_t MsgLen = 0;
        int32_t iPeerRetry = 0;
    };
    // Index 0 is the even key and index 1 the odd one.
    KmSlot m_SndKmMsg[2];
    // A len of zero means that no secret is set.
    struct Secret {
        int32_t typ = 0;
        size_t len = 0;
        unsigned char str[80] = {0};
    } m_KmSecret;
    srt::sync::TimePoint m_tsSndKmLastTime;
    bool m_bErrorReported = false;

private:
    // Borrowed, not owned: it must stay valid for as long as init may be called.
    const CSocketConfig* m_config;
    int32_t m_SocketID;
};
