/* Layouts of the base, main, inputs, cursor, audio, tunnel and virtual-channel
 * messages, the per-channel message tables and the parser entry points. */
#include "tavro-parser.h"

#include <stdlib.h>

#include <array>
#include <vector>

#include "tavro-log.h"
#include "tavro-parse-tables.h"

namespace tavro::proto {
namespace {

// Short names for the field helpers. FV also saves the value in a variable, which a later step
// needs as a count or a condition.
#define F TAVRO_F
#define FV TAVRO_FV
// Pastes the step list's name behind `kL`, so L(TavroMsgPing, kPing) defines kLkPing. T sets the
// size of the fixed part and has to be the structure whose offsets the steps use, which the macro
// does not check.
#define L(T, s) constexpr MsgLayout kL##s = layout<T>(steps(s))

/* Bytes copied through a wire pointer, sized by V0, zero-terminated. */
constexpr Step kPointedBytes[] = {flex(0, V0, 1, 1, {}, Terminate)};
// V0 has to hold the length before this step runs. The target has size 0, so the flex step alone
// moves the cursor: with V0 = 5 and the cursor at 24, the bytes fill 24 to 28, the zero goes to 29
// and the cursor ends at 30. The next placed part then starts at 32. A pointer of 0 leaves the
// field null unless `flags` has Required.
constexpr Step pointed_bytes(uint32_t off, uint8_t flags)
{
    return ptr(off, flags, 0, 4, steps(kPointedBytes));
}

/* Base messages */

constexpr Step kMigrate[] = {F(TavroMsgMigrate, flags, 4)};
// Eight bytes on the wire. Fields are read back to back in list order, without the padding the
// structure may have.
constexpr Step kSetAck[] = {F(TavroMsgSetAck, generation, 4), F(TavroMsgSetAck, window, 4)};
// Whatever follows the first 12 bytes becomes `data`, which points into the body and may have
// length 0.
constexpr Step kPing[] = {F(TavroMsgPing, id, 4), F(TavroMsgPing, timestamp, 8),
                          rest_ref(offsetof(TavroMsgPing, data), offsetof(TavroMsgPing, data_len))};
constexpr Step kDisconnecting[] = {F(TavroMsgDisconnect, time_stamp, 8),
                                   F(TavroMsgDisconnect, reason, 4)};
// The text follows the fixed fields directly and gets no terminating zero, so readers have to go
// by message_len. A length above 4294967271 is refused before it is compared with the body.
constexpr Step kNotify[] = {
    F(TavroMsgNotify, time_stamp, 8), F(TavroMsgNotify, severity, 4),
    F(TavroMsgNotify, visibility, 4), F(TavroMsgNotify, what, 4),
    FV(TavroMsgNotify, message_len, 4, V0),
    flex(offsetof(TavroMsgNotify, message), V0, 1, 1, {}, 0, 4294967271u)};

L(TavroMsgMigrate, kMigrate);
L(TavroMsgSetAck, kSetAck);
L(TavroMsgPing, kPing);
L(TavroMsgDisconnect, kDisconnecting);
L(TavroMsgNotify, kNotify);

// Stringizes the message constant, so the name used in logs is spelled exactly like the constant.
#define M(name, layout) {name, #name, &layout}
// Shared by each channel whose definition sets `base`. The order of rows here doesn't matter,
// since they are indexed by type later.
constexpr MsgEntry kBase[] = {
    M(TAVRO_MSG_MIGRATE, kLkMigrate),
    M(TAVRO_MSG_MIGRATE_DATA, kRaw),
    M(TAVRO_MSG_SET_ACK, kLkSetAck),
    M(TAVRO_MSG_PING, kLkPing),
    M(TAVRO_MSG_WAIT_FOR_CHANNELS, kWaitForChannelsLayout),
    M(TAVRO_MSG_DISCONNECTING, kLkDisconnecting),
    M(TAVRO_MSG_NOTIFY, kLkNotify),
    M(TAVRO_MSG_LIST, kRaw),
    M(TAVRO_MSG_HEARTBEAT_RESPONSE, kEmpty),
    M(TAVRO_MSG_BASE_LAST, kEmpty),
};

/* Main channel */

constexpr Step dst_info_host(uint8_t flags)
{
    // The caller chooses whether a missing host is an error; the bytes are sized by host_size,
    // which must be the last value saved in V0.
    return pointed_bytes(offsetof(TavroMigrationDstInfo, host_data), flags);
}
// V0 is used twice, so each length has to stay directly before its pointer. With host_size 9 and
// cert_subject_size 20, moving the host pointer behind the second length would copy 20 bytes for
// the host. The host is required, while a certificate subject pointer of 0 just leaves null.
constexpr Step kDstInfoFull[] = {
    F(TavroMigrationDstInfo, port, 2), F(TavroMigrationDstInfo, sport, 2),
    FV(TavroMigrationDstInfo, host_size, 4, V0),
    dst_info_host(Required),
    FV(TavroMigrationDstInfo, cert_subject_size, 4, V0),
    pointed_bytes(offsetof(TavroMigrationDstInfo, cert_subject_data), 0)};
// Differs from the list above only in the host pointer, which may be 0 here.
constexpr Step kSwitchHost[] = {
    F(TavroMigrationDstInfo, port, 2), F(TavroMigrationDstInfo, sport, 2),
    FV(TavroMigrationDstInfo, host_size, 4, V0),
    dst_info_host(0),
    FV(TavroMigrationDstInfo, cert_subject_size, 4, V0),
    pointed_bytes(offsetof(TavroMigrationDstInfo, cert_subject_data), 0)};
// The inner steps use offsets within TavroMigrationDstInfo; embed adds the place of dst_info, so
// one list serves both begin messages.
constexpr Step kMigrateBegin[] = {embed(offsetof(TavroMsgMainMigrationBegin, dst_info),
                                        steps(kDstInfoFull))};
// src_mig_version comes right behind the last pointer on the wire. The host and subject bytes are
// reached by offset through a reader of their own, so they do not shift it.
constexpr Step kMigrateBeginSeamless[] = {
    embed(offsetof(TavroMsgMainMigrateBeginSeamless, dst_info), steps(kDstInfoFull)),
    F(TavroMsgMainMigrateBeginSeamless, src_mig_version, 4)};

// Eight 4-byte fields, so a body under 32 bytes is refused.
constexpr Step kMainInit[] = {
    F(TavroMsgMainInit, session_id, 4),         F(TavroMsgMainInit, display_channels_hint, 4),
    F(TavroMsgMainInit, supported_mouse_modes, 4), F(TavroMsgMainInit, current_mouse_mode, 4),
    F(TavroMsgMainInit, agent_connected, 4),    F(TavroMsgMainInit, agent_tokens, 4),
    F(TavroMsgMainInit, multi_media_time, 4),   F(TavroMsgMainInit, ram_hint, 4)};

constexpr Step kChannelId[] = {F(TavroChannelId, type, 1), F(TavroChannelId, id, 1)};
// Each entry takes 2 bytes on the wire but sizeof(TavroChannelId) in the array, so 3 channels need
// 6 bytes behind the count. The count must not exceed 2147483645.
constexpr Step kChannelsList[] = {
    FV(TavroMsgChannels, num_of_channels, 4, V0),
    flex(offsetof(TavroMsgChannels, channels), V0, 2, sizeof(TavroChannelId), steps(kChannelId),
         0, 2147483645u)};

// Both values take 2 bytes on the wire and are widened to the size of their fields.
constexpr Step kMouseMode[] = {F(TavroMsgMainMouseMode, supported_modes, 2),
                               F(TavroMsgMainMouseMode, current_mode, 2)};
constexpr Step kMultiMediaTime[] = {F(TavroMsgMainMultiMediaTime, time, 4)};
constexpr Step kAgentDisconnected[] = {F(TavroMsgMainAgentDisconnect, error_code, 4)};
constexpr Step kAgentTokens[] = {F(TavroMsgMainAgentTokens, num_tokens, 4)};
// The name is stored inside the message structure, with no added zero; name_len is its only end
// mark.
constexpr Step kName[] = {FV(TavroMsgMainName, name_len, 4, V0),
                          flex(offsetof(TavroMsgMainName, name), V0, 1, 1)};
// Copied as 16 bytes in wire order, without conversion of any part.
constexpr Step kUuid[] = {bytes(offsetof(TavroMsgMainUuid, uuid), 16)};
// Reads 16 bytes and writes a zero behind them, so `address` needs room for 17.
constexpr Step kClientOffline[] = {text(offsetof(TavroMsgMainClientOffline, address), 16)};
// A length and inline bytes without an added zero. Several messages share this form, among them
// the camera and sensor capture ones, so a change here affects them all.
constexpr Step kText[] = {FV(TavroMsgMainText, len, 4, V0),
                          flex(offsetof(TavroMsgMainText, data), V0, 1, 1)};
// As with the address, the field needs one byte more than the wire text: 33 for 32.
constexpr Step kServerVersion[] = {text(offsetof(TavroMsgMainServerVersion, version), 32)};
constexpr Step kReserved125[] = {F(TavroMsgMainReserved125, value1, 4),
                                 F(TavroMsgMainReserved125, value2, 4)};
// The bytes lie elsewhere in the body, and `data` points to a zero-terminated copy in the block.
// With a pointer of 0, `data` is null even if `size` is not 0, so users have to check the pointer
// as well.
constexpr Step kCustom[] = {
    FV(TavroMsgMainServer2ClientCustom, size, 4, V0),
    pointed_bytes(offsetof(TavroMsgMainServer2ClientCustom, data), 0)};
// Ten bytes on the wire: 1 + 1 + 4 + 4, with no gap before virtual_bus whatever the structure's
// alignment.
constexpr Step kRedirInfo[] = {
    F(TavroMsgMainChannelRedirInfo, channel_type, 1), F(TavroMsgMainChannelRedirInfo, channel_id, 1),
    F(TavroMsgMainChannelRedirInfo, virtual_bus, 4), F(TavroMsgMainChannelRedirInfo, virtual_port, 4)};
constexpr Step kVersionNegotiate[] = {
    F(TavroMsgMainVersionNegotiate, major, 4), F(TavroMsgMainVersionNegotiate, minor, 4),
    F(TavroMsgMainVersionNegotiate, micro, 4), F(TavroMsgMainVersionNegotiate, reserved, 4),
    F(TavroMsgMainVersionNegotiate, codec, 4)};
constexpr Step kReasonNotice[] = {F(TavroMsgMainReasonNotice, reason, 1)};
constexpr Step kBbencInitParam[] = {
    F(TavroMsgMainBbencInitParam, init_param, 4), F(TavroMsgMainBbencInitParam, reserved1, 4),
    F(TavroMsgMainBbencInitParam, reserved2, 4), F(TavroMsgMainBbencInitParam, reserved3, 4)};
constexpr Step kLoginInfoRes[] = {F(TavroMsgMainClientLoginInfoRes, result, 4)};
// `size` has to come last before the pointer, as it is the length that V0 hands to the copied
// bytes.
constexpr Step kDebugOpts[] = {
    F(TavroMsgMainClientDebugOpts, option1, 4), F(TavroMsgMainClientDebugOpts, option2, 4),
    F(TavroMsgMainClientDebugOpts, option3, 4), F(TavroMsgMainClientDebugOpts, option4, 4),
    FV(TavroMsgMainClientDebugOpts, size, 4, V0),
    pointed_bytes(offsetof(TavroMsgMainClientDebugOpts, data), 0)};

L(TavroMsgMainMigrationBegin, kMigrateBegin);
L(TavroMsgMainMigrateBeginSeamless, kMigrateBeginSeamless);
// The steps take their offsets from TavroMigrationDstInfo, so TavroMsgMainMigrationSwitchHost has
// to keep the same fields at the same offsets from its start.
L(TavroMsgMainMigrationSwitchHost, kSwitchHost);
L(TavroMsgMainInit, kMainInit);
L(TavroMsgChannels, kChannelsList);
L(TavroMsgMainMouseMode, kMouseMode);
L(TavroMsgMainMultiMediaTime, kMultiMediaTime);
L(TavroMsgMainAgentDisconnect, kAgentDisconnected);
L(TavroMsgMainAgentTokens, kAgentTokens);
L(TavroMsgMainName, kName);
L(TavroMsgMainUuid, kUuid);
L(TavroMsgMainClientOffline, kClientOffline);
L(TavroMsgMainText, kText);
L(TavroMsgMainServerVersion, kServerVersion);
L(TavroMsgMainReserved125, kReserved125);
L(TavroMsgMainServer2ClientCustom, kCustom);
L(TavroMsgMainChannelRedirInfo, kRedirInfo);
L(TavroMsgMainVersionNegotiate, kVersionNegotiate);
L(TavroMsgMainReasonNotice, kReasonNotice);
L(TavroMsgMainBbencInitParam, kBbencInitParam);
L(TavroMsgMainClientLoginInfoRes, kLoginInfoRes);
L(TavroMsgMainClientDebugOpts, kDebugOpts);

// Rows with kRaw hand out the body itself, and rows with kEmpty ignore its contents. A message
// type missing both here and in the base table is refused. A new type above the channel's
// `highest` needs that limit raised too.
constexpr MsgEntry kMain[] = {
    M(TAVRO_MSG_MAIN_MIGRATE_BEGIN, kLkMigrateBegin),
    M(TAVRO_MSG_MAIN_MIGRATE_CANCEL, kEmpty),
    M(TAVRO_MSG_MAIN_INIT, kLkMainInit),
    M(TAVRO_MSG_MAIN_CHANNELS_LIST, kLkChannelsList),
    M(TAVRO_MSG_MAIN_MOUSE_MODE, kLkMouseMode),
    M(TAVRO_MSG_MAIN_MULTI_MEDIA_TIME, kLkMultiMediaTime),
    M(TAVRO_MSG_MAIN_AGENT_CONNECTED, kEmpty),
    M(TAVRO_MSG_MAIN_AGENT_DISCONNECTED, kLkAgentDisconnected),
    M(TAVRO_MSG_MAIN_AGENT_DATA, kRaw),
    M(TAVRO_MSG_MAIN_AGENT_TOKEN, kLkAgentTokens),
    M(TAVRO_MSG_MAIN_MIGRATE_SWITCH_HOST, kLkSwitchHost),
    M(TAVRO_MSG_MAIN_MIGRATE_END, kEmpty),
    M(TAVRO_MSG_MAIN_NAME, kLkName),
    M(TAVRO_MSG_MAIN_UUID, kLkUuid),
    M(TAVRO_MSG_MAIN_AGENT_CONNECTED_TOKENS, kLkAgentTokens),
    M(TAVRO_MSG_MAIN_MIGRATE_BEGIN_SEAMLESS, kLkMigrateBeginSeamless),
    M(TAVRO_MSG_MAIN_MIGRATE_DST_SEAMLESS_ACK, kEmpty),
    M(TAVRO_MSG_MAIN_MIGRATE_DST_SEAMLESS_NACK, kEmpty),
    M(TAVRO_MSG_MAIN_CLIENT_OFFLINE, kLkClientOffline),
    M(TAVRO_MSG_MAIN_DESKTOP_LOCKED, kEmpty),
    M(TAVRO_MSG_MAIN_MGR_MSG, kLkText),
    M(TAVRO_MSG_MAIN_SERVER_VERSION, kLkServerVersion),
    M(TAVRO_MSG_MAIN_RESERVED_123, kEmpty),
    M(TAVRO_MSG_MAIN_RESERVED_124, kEmpty),
    M(TAVRO_MSG_MAIN_RESERVED_125, kLkReserved125),
    M(TAVRO_MSG_MAIN_RESERVED_126, kEmpty),
    M(TAVRO_MSG_MAIN_SERVER2CLIENT_CUSTOM, kLkCustom),
    M(TAVRO_MSG_MAIN_START_CAMERA_CAPTURE, kLkText),
    M(TAVRO_MSG_MAIN_STOP_CAMERA_CAPTURE, kLkText),
    M(TAVRO_MSG_MAIN_START_SENSOR_CAPTURE, kLkText),
    M(TAVRO_MSG_MAIN_STOP_SENSOR_CAPTURE, kLkText),
    M(TAVRO_MSG_MAIN_CHANNEL_REDIR_INFO, kLkRedirInfo),
    M(TAVRO_MSG_MAIN_VERSION_NEGOTIATE, kLkVersionNegotiate),
    M(TAVRO_MSG_MAIN_REASON_NOTICE, kLkReasonNotice),
    M(TAVRO_MSG_MAIN_BBENC_INIT_PARAM, kLkBbencInitParam),
    M(TAVRO_MSG_MAIN_CLIENT_LOGIN_INFO_RES, kLkLoginInfoRes),
    M(TAVRO_MSG_MAIN_CLIENT_DEBUG_OPTS, kLkDebugOpts),
    M(TAVRO_MSG_MAIN_SET_CAMERA_PARAMETERS, kLkText),
};

/* Inputs channel */

constexpr Step kModifiers[] = {F(TavroMsgInputsInit, keyboard_modifiers, 2)};
// Serves both the init and the key modifiers message, so users of either get a TavroMsgInputsInit.
L(TavroMsgInputsInit, kModifiers);

constexpr MsgEntry kInputs[] = {
    M(TAVRO_MSG_INPUTS_INIT, kLkModifiers),
    M(TAVRO_MSG_INPUTS_KEY_MODIFIERS, kLkModifiers),
    M(TAVRO_MSG_INPUTS_MOUSE_MOTION_ACK, kEmpty),
};

/* Cursor channel */

constexpr Step kCursorHeader[] = {
    F(TavroCursorHeader, unique, 8), F(TavroCursorHeader, type, 1),
    F(TavroCursorHeader, width, 2), F(TavroCursorHeader, height, 2),
    F(TavroCursorHeader, hot_spot_x, 2), F(TavroCursorHeader, hot_spot_y, 2)};
// Wrapped in a list of its own because a condition can only run a step list. The header takes 17
// bytes on the wire: 8 + 1 + 4 times 2.
constexpr Step kShapeHeader[] = {embed(offsetof(TavroCursor, header), steps(kCursorHeader))};
// The header is present only while the NONE bit is clear; otherwise it stays zero and no header
// bytes are skipped. The rest of the body becomes the data in both cases, so nothing can be read
// after this list.
constexpr Step kCursorShape[] = {
    FV(TavroCursor, flags, 2, V0),
    when(V0, BitClear, TAVRO_CURSOR_FLAGS_NONE, steps(kShapeHeader)),
    rest_ref(offsetof(TavroCursor, data), offsetof(TavroCursor, data_size))};
// The cursor has to be the last part, because its steps take everything left in the body.
constexpr Step kCursorInit[] = {
    embed(offsetof(TavroMsgCursorInit, position), steps(kPoint16)),
    F(TavroMsgCursorInit, trail_length, 2), F(TavroMsgCursorInit, trail_frequency, 2),
    F(TavroMsgCursorInit, visible, 1),
    embed(offsetof(TavroMsgCursorInit, cursor), steps(kCursorShape))};
// Like the init message, but without the two trail fields between position and visibility.
constexpr Step kCursorSet[] = {
    embed(offsetof(TavroMsgCursorSet, position), steps(kPoint16)),
    F(TavroMsgCursorSet, visible, 1),
    embed(offsetof(TavroMsgCursorSet, cursor), steps(kCursorShape))};
constexpr Step kCursorMove[] = {embed(offsetof(TavroMsgCursorMove, position), steps(kPoint16))};
constexpr Step kCursorTrail[] = {F(TavroMsgCursorTrail, length, 2),
                                 F(TavroMsgCursorTrail, frequency, 2)};

L(TavroMsgCursorInit, kCursorInit);
L(TavroMsgCursorSet, kCursorSet);
L(TavroMsgCursorMove, kCursorMove);
L(TavroMsgCursorTrail, kCursorTrail);

// INVAL_ONE uses the layout shared with the display channel, so its parsed form is a
// TavroMsgDisplayInvalOne.
constexpr MsgEntry kCursor[] = {
    M(TAVRO_MSG_CURSOR_INIT, kLkCursorInit),
    M(TAVRO_MSG_CURSOR_RESET, kEmpty),
    M(TAVRO_MSG_CURSOR_SET, kLkCursorSet),
    M(TAVRO_MSG_CURSOR_MOVE, kLkCursorMove),
    M(TAVRO_MSG_CURSOR_HIDE, kEmpty),
    M(TAVRO_MSG_CURSOR_TRAIL, kLkCursorTrail),
    M(TAVRO_MSG_CURSOR_INVAL_ONE, kInvalOneLayout),
    M(TAVRO_MSG_CURSOR_INVAL_ALL, kEmpty),
};

/* Playback and record channels */

constexpr Step kPlaybackData[] = {
    F(TavroMsgPlaybackPacket, time, 4),
    rest_ref(offsetof(TavroMsgPlaybackPacket, data), offsetof(TavroMsgPlaybackPacket, data_size))};
// The data begins at byte 6, behind the 4-byte time and the 2-byte mode. It stays in the body, so
// that buffer must live as long as the parsed message.
constexpr Step kPlaybackMode[] = {
    F(TavroMsgPlaybackMode, time, 4), F(TavroMsgPlaybackMode, mode, 2),
    rest_ref(offsetof(TavroMsgPlaybackMode, data), offsetof(TavroMsgPlaybackMode, data_size))};
constexpr Step kPlaybackStart[] = {
    F(TavroMsgPlaybackStart, channels, 4), F(TavroMsgPlaybackStart, format, 2),
    F(TavroMsgPlaybackStart, frequency, 4), F(TavroMsgPlaybackStart, time, 4)};
// A list for one array element. The offset is 0 because flex passes the start of each slot as the
// base: element 3 of a 2-byte array is written at 6 bytes past the array's start.
constexpr Step kU16[] = {num(0, 2, 2)};
// nchannels is a single byte, so at most 255 volumes, or 510 bytes, follow. A count of 0 is
// accepted and leaves the array empty.
constexpr Step kVolume[] = {FV(TavroMsgAudioVolume, nchannels, 1, V0),
                            flex(offsetof(TavroMsgAudioVolume, volume), V0, 2, 2, steps(kU16))};
constexpr Step kMute[] = {F(TavroMsgAudioMute, mute, 1)};
constexpr Step kLatency[] = {F(TavroMsgPlaybackLatency, latency_ms, 4)};
constexpr Step kRecordStart[] = {F(TavroMsgRecordStart, channels, 4),
                                 F(TavroMsgRecordStart, format, 2),
                                 F(TavroMsgRecordStart, frequency, 4)};

L(TavroMsgPlaybackPacket, kPlaybackData);
L(TavroMsgPlaybackMode, kPlaybackMode);
L(TavroMsgPlaybackStart, kPlaybackStart);
L(TavroMsgAudioVolume, kVolume);
L(TavroMsgAudioMute, kMute);
L(TavroMsgPlaybackLatency, kLatency);
L(TavroMsgRecordStart, kRecordStart);

constexpr MsgEntry kPlayback[] = {
    M(TAVRO_MSG_PLAYBACK_DATA, kLkPlaybackData),
    M(TAVRO_MSG_PLAYBACK_MODE, kLkPlaybackMode),
    M(TAVRO_MSG_PLAYBACK_START, kLkPlaybackStart),
    M(TAVRO_MSG_PLAYBACK_STOP, kEmpty),
    M(TAVRO_MSG_PLAYBACK_VOLUME, kLkVolume),
    M(TAVRO_MSG_PLAYBACK_MUTE, kLkMute),
    M(TAVRO_MSG_PLAYBACK_LATENCY, kLkLatency),
};

// Volume and mute reuse the playback layouts, so both channels deliver the same structures for
// them.
constexpr MsgEntry kRecord[] = {
    M(TAVRO_MSG_RECORD_START, kLkRecordStart),
    M(TAVRO_MSG_RECORD_STOP, kEmpty),
    M(TAVRO_MSG_RECORD_VOLUME, kLkVolume),
    M(TAVRO_MSG_RECORD_MUTE, kLkMute),
};

/* Tunnel channel */

constexpr Step kTunnelInit[] = {F(TavroMsgTunnelInit, max_num_of_sockets, 2),
                                F(TavroMsgTunnelInit, max_socket_data_size, 4)};
// Run only for the IPv4 address type, since its fixed 4 bytes would misread another form.
constexpr Step kIpv4[] = {bytes(offsetof(TavroMsgTunnelServiceIpMap, virtual_ip), 4)};
// V0 picks the address form. For a type other than IPv4 the address bytes are not read, virtual_ip
// stays zero and the message is still accepted, so users have to test virtual_ip_type first.
constexpr Step kServiceIpMap[] = {
    F(TavroMsgTunnelServiceIpMap, service_id, 4),
    FV(TavroMsgTunnelServiceIpMap, virtual_ip_type, 2, V0),
    when(V0, Equal, TAVRO_TUNNEL_IP_TYPE_IPv4, steps(kIpv4))};
constexpr Step kSocketOpen[] = {F(TavroMsgTunnelSocketOpen, connection_id, 2),
                                F(TavroMsgTunnelSocketOpen, service_id, 4),
                                F(TavroMsgTunnelSocketOpen, tokens, 4)};
// Three messages carry only a connection id and share this list: FIN, CLOSE and CLOSED_ACK.
constexpr Step kSocketClose[] = {F(TavroMsgTunnelSocketClose, connection_id, 2)};
// The wire has no length field, so the count is what remains once the id is read: a 10-byte body
// gives 8 data bytes. The calculation must stay behind the id, or the 2 id bytes would be counted
// as data. No step stores the count; it can be had from the parsed size minus the offset of
// `data`.
constexpr Step kSocketData[] = {F(TavroMsgTunnelSocketData, connection_id, 2), calc(V0, Remaining),
                                flex(offsetof(TavroMsgTunnelSocketData, data), V0, 1, 1)};
constexpr Step kSocketToken[] = {F(TavroMsgTunnelSocketTokens, connection_id, 2),
                                 F(TavroMsgTunnelSocketTokens, num_tokens, 4)};

L(TavroMsgTunnelInit, kTunnelInit);
L(TavroMsgTunnelServiceIpMap, kServiceIpMap);
L(TavroMsgTunnelSocketOpen, kSocketOpen);
L(TavroMsgTunnelSocketClose, kSocketClose);
L(TavroMsgTunnelSocketData, kSocketData);
L(TavroMsgTunnelSocketTokens, kSocketToken);

constexpr MsgEntry kTunnel[] = {
    M(TAVRO_MSG_TUNNEL_INIT, kLkTunnelInit),
    M(TAVRO_MSG_TUNNEL_SERVICE_IP_MAP, kLkServiceIpMap),
    M(TAVRO_MSG_TUNNEL_SOCKET_OPEN, kLkSocketOpen),
    M(TAVRO_MSG_TUNNEL_SOCKET_FIN, kLkSocketClose),
    M(TAVRO_MSG_TUNNEL_SOCKET_CLOSE, kLkSocketClose),
    M(TAVRO_MSG_TUNNEL_SOCKET_DATA, kLkSocketData),
    M(TAVRO_MSG_TUNNEL_SOCKET_CLOSED_ACK, kLkSocketClose),
    M(TAVRO_MSG_TUNNEL_SOCKET_TOKEN, kLkSocketToken),
};

/* Virtual channels */

constexpr Step kUncompressedSize[] = {F(TavroMsgCompressedData, uncompressed_size, 4)};
// The size field exists on the wire only for a non-zero type. With type 0 the data starts at byte
// 1 and uncompressed_size stays 0; otherwise it starts at byte 5. The data is not unpacked here,
// only pointed to within the body.
constexpr Step kCompressedData[] = {
    FV(TavroMsgCompressedData, type, 1, V0),
    when(V0, NotEqual, 0, steps(kUncompressedSize)),
    rest_ref(offsetof(TavroMsgCompressedData, compressed_data),
             offsetof(TavroMsgCompressedData, compressed_size))};
// `opened` is byte 8 of the body, behind the 4-byte length and the 4-byte pointer, wherever the
// name bytes lie. A pointer of 0 is refused even when name_size is 0.
constexpr Step kPortInit[] = {FV(TavroMsgPortInit, name_size, 4, V0),
                              pointed_bytes(offsetof(TavroMsgPortInit, name), Required),
                              F(TavroMsgPortInit, opened, 1)};
constexpr Step kPortEvent[] = {F(TavroMsgPortEvent, event, 1)};

L(TavroMsgCompressedData, kCompressedData);
L(TavroMsgPortInit, kPortInit);
L(TavroMsgPortEvent, kPortEvent);

constexpr MsgEntry kUsbredir[] = {
    M(TAVRO_MSG_TAVROVMC_DATA, kRaw),
    M(TAVRO_MSG_TAVROVMC_COMPRESSED_DATA, kLkCompressedData),
};

// Also used for the webdav, data and unreliable channels, so a row added here is accepted on all
// of them.
constexpr MsgEntry kPort[] = {
    M(TAVRO_MSG_TAVROVMC_DATA, kRaw),
    M(TAVRO_MSG_TAVROVMC_COMPRESSED_DATA, kLkCompressedData),
    M(TAVRO_MSG_PORT_INIT, kLkPortInit),
    M(TAVRO_MSG_PORT_EVENT, kLkPortEvent),
};

/* Parser entry 14 */

constexpr Step kChannel14[] = {F(TavroMsgChannel14Address, family, 2),
                               F(TavroMsgChannel14Address, address, 4), calc(V0, Remaining),
                               flex(offsetof(TavroMsgChannel14Address, data), V0, 1, 1)};
// The data is whatever follows the first 6 bytes, so a 14-byte body yields 8. Its length is not
// stored in a field, only implied by the parsed size.
L(TavroMsgChannel14Address, kChannel14);

constexpr MsgEntry kEntry14[] = {M(TAVRO_MSG_CHANNEL14_ADDRESS, kLkChannel14)};
#undef M
#undef L

/* Channel types */

struct ChannelDef {
    const char *name;
    // Largest message type of the channel, which sizes its index. It must be no lower than any
    // type in `own`, nor than those of the base table when `base` is set, because the index is
    // filled without a range check.
    unsigned highest;
    // Whether the base messages are accepted besides the channel's own.
    bool base;
    MsgTable own;
};

// Channel numbers are row positions, so the rows must keep their order. Callers make sure that
// `channel` is below TAVRO_END_CHANNEL; there is no check here. The table is built on the first
// call, which is also when display_messages() is asked for its rows.
const ChannelDef &channel_def(uint32_t channel)
{
    static const ChannelDef defs[TAVRO_END_CHANNEL] = {
        {"none", 0, false, {}},
        {"main", 138, true, table(kMain)},
        {"display", 322, true, display_messages()},
        {"inputs", 111, true, table(kInputs)},
        {"cursor", 108, true, table(kCursor)},
        {"playback", 107, true, table(kPlayback)},
        {"record", 104, true, table(kRecord)},
        {"tunnel", 108, true, table(kTunnel)},
        {"smartcard", 0, false, {}},
        {"usbredir", 102, true, table(kUsbredir)},
        {"port", 202, true, table(kPort)},
        {"webdav", 202, true, table(kPort)},
        {"data", 202, true, table(kPort)},
        {"unreliable", 202, true, table(kPort)},
        {"channel14", 1, false, table(kEntry14)},
    };
    return defs[channel];
}

/* Message entries of one channel type indexed by message type. */
struct ChannelIndex {
    // Null marks a type that the channel doesn't accept. The pointers lead into the tables
    // themselves, which therefore have to outlive the index.
    std::vector<const MsgEntry *> by_type;

    explicit ChannelIndex(uint32_t channel)
    {
        const ChannelDef &def = channel_def(channel);
        // One slot more than the highest type, so that this type is a valid index: 138 gives slots
        // 0 to 138. A channel without messages gets a single null slot.
        by_type.assign(def.highest + 1, nullptr);
        // The table is passed by value but holds only a pointer and a count, so the stored
        // addresses are those of the real rows.
        auto add = [this](MsgTable t) {
            for (size_t i = 0; i < t.n; i++) {
                by_type[t.p[i].type] = &t.p[i];
            }
        };
        // Base rows go in first, so a channel's own row for the same type replaces the base one.
        if (def.base) {
            add(table(kBase));
        }
        add(def.own);
    }
};

// Looks up a row by direct index, with null for a type that is unlisted or beyond the channel's
// range. `channel` has to be checked by the caller.
const MsgEntry *find_entry(uint32_t channel, uint16_t type)
{
    /* Never destroyed: a session thread may still parse while the process
     * runs its exit-time destructors. */
    static const std::array<ChannelIndex, TAVRO_END_CHANNEL> &index = *[] {
        // ChannelIndex has no default constructor, so if TAVRO_END_CHANNEL grows, this list has to
        // grow with it or the code won't compile. The numbers must stay in order, as the position
        // is the lookup key.
        return new std::array<ChannelIndex, TAVRO_END_CHANNEL>{
            ChannelIndex(0),  ChannelIndex(1),  ChannelIndex(2),  ChannelIndex(3),
            ChannelIndex(4),  ChannelIndex(5),  ChannelIndex(6),  ChannelIndex(7),
            ChannelIndex(8),  ChannelIndex(9),  ChannelIndex(10), ChannelIndex(11),
            ChannelIndex(12), ChannelIndex(13), ChannelIndex(14)};
    }();
    const auto &by_type = index[channel].by_type;
    return type < by_type.size() ? by_type[type] : nullptr;
}

// One free is enough, as nested structures and copied bytes share the message's block. Data that
// merely points into the body is not released.
void free_parsed(uint8_t *message)
{
    free(message);
}

// The destructor for raw messages, whose parsed form is the caller's own body. It does nothing, so
// callers can run the returned destructor without telling the cases apart.
void keep_body(uint8_t *)
{
}

// Finds the layout, runs it and picks the destructor that fits the result. On failure it logs a
// warning and returns null, leaving `size_out` and `free_message` unwritten, so callers must test
// the result before using either.
uint8_t *parse_on(uint32_t channel, uint8_t *start, uint8_t *end, uint16_t type, size_t *size_out,
                  tavro_message_destructor_t *free_message)
{
    const MsgEntry *entry = find_entry(channel, type);
    const char *channel_name = channel_def(channel).name;
    if (entry == nullptr) {
        tavro_log_with_location(G_LOG_LEVEL_WARNING, TAVRO_STRLOC, "tavro_parse_message",
                                "%s: refused message type %u: no such message on this channel",
                                channel_name, type);
        return nullptr;
    }
    const char *reason;
    uint8_t *parsed = parse_layout(*entry->layout, start, end, size_out, &reason);
    if (parsed == nullptr) {
        // Without a start pointer the length is given as 0 rather than computed from null.
        tavro_log_with_location(G_LOG_LEVEL_WARNING, TAVRO_STRLOC, "tavro_parse_message",
                                "%s: refused %s (type %u, %ld bytes): %s", channel_name,
                                entry->name, type, start != nullptr ? (long)(end - start) : 0L,
                                reason);
        return nullptr;
    }
    *free_message = entry->layout->kind == MsgLayout::Raw ? keep_body : free_parsed;
    return parsed;
}

// The parser function type has no channel argument, so each channel gets an instance with its
// number built in. The unnamed int, the minor version passed by tavro_parse_message, has no effect
// on parsing.
template <uint32_t Channel>
uint8_t *parse_channel(uint8_t *start, uint8_t *end, uint16_t type, int, size_t *size_out,
                       tavro_message_destructor_t *free_message)
{
    return parse_on(Channel, start, end, type, size_out, free_message);
}

// Positions have to match the rows of channel_def. The null ones, 0 and 8, are the channels
// defined without messages there.
constexpr tavro_parse_channel_func_t kParsers[TAVRO_END_CHANNEL] = {
    nullptr,           parse_channel<1>,  parse_channel<2>,  parse_channel<3>,
    parse_channel<4>,  parse_channel<5>,  parse_channel<6>,  parse_channel<7>,
    nullptr,           parse_channel<9>,  parse_channel<10>, parse_channel<11>,
    parse_channel<12>, parse_channel<13>, parse_channel<14>};

} // namespace
} // namespace tavro::proto

using namespace tavro::proto;

// Returns null both for a number out of range and for a channel without a parser. Only in the
// second case is `max_message_type` written, with 0, so callers should go by the returned pointer.
tavro_parse_channel_func_t tavro_channel_parser_lookup(uint32_t channel,
                                                       unsigned int *max_message_type)
{
    if (channel >= TAVRO_END_CHANNEL) {
        return nullptr;
    }
    if (max_message_type != nullptr) {
        *max_message_type = channel_def(channel).highest;
    }
    return kParsers[channel];
}

// Looks up the parser on each call and passes everything on. A channel without one gives null with
// no log entry, unlike a refused message. On success the caller releases the result through
// `free_message`, and must keep the body until then, because the parsed form may point into it.
uint8_t *tavro_parse_message(uint8_t *message_start, uint8_t *message_end, uint32_t channel,
                             uint16_t message_type, int minor, size_t *size_out,
                             tavro_message_destructor_t *free_message)
{
    tavro_parse_channel_func_t parser = tavro_channel_parser_lookup(channel, nullptr);
    if (parser == nullptr) {
        return nullptr;
    }
    return parser(message_start, message_end, message_type, minor, size_out, free_message);
}

// Gives text for any number, so it can be used in a log message without a check.
const char *tavro_channel_type_name(uint32_t channel)
{
    return channel < TAVRO_END_CHANNEL ? channel_def(channel).name : "unknown";
}

// Covers base messages too, where the channel accepts them. Null means the channel or the type is
// unknown, so the result needs a check before it is printed.
const char *tavro_message_name(uint32_t channel, uint16_t message_type)
{
    if (channel >= TAVRO_END_CHANNEL) {
        return nullptr;
    }
    const MsgEntry *entry = find_entry(channel, message_type);
    return entry != nullptr ? entry->name : nullptr;
}
