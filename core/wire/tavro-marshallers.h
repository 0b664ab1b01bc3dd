/* Writers of the client messages.
 *
 * A sender fills a record in memory and hands it to the writer of its table
 * slot, which appends the record's fields to the message's marshaller in
 * little-endian order. Pointer fields become 32-bit offsets from the body
 * start, filled in when the message is flushed; a null data pointer leaves
 * the offset 0. Fields named *_size give the number of bytes behind the
 * matching pointer or inline array. */
#pragma once

#include <stdint.h>

#include "tavro-marshaller.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The records are ordinary aligned structs, not wire images. A member added to one is not sent
   until the matching step list in tavro-marshallers.cpp names it. */
typedef struct TavroMsgcAckSync { uint32_t generation; } TavroMsgcAckSync;
typedef struct TavroMsgcPong { uint32_t id; uint64_t timestamp; } TavroMsgcPong;
/* Takes 12 bytes on the wire; the padding that 8-byte alignment adds after reason is not sent. */
typedef struct TavroMsgcDisconnecting { uint64_t time_stamp; uint32_t reason; } TavroMsgcDisconnecting;
typedef struct TavroMsgcUint64 { uint64_t value; } TavroMsgcUint64;
typedef struct TavroMsgcUint32 { uint32_t value; } TavroMsgcUint32;
typedef struct TavroMsgcUint16 { uint16_t value; } TavroMsgcUint16;
/* value2 starts at wire byte 2, right behind value1, although it usually sits at offset 4 in
   memory. The message has 6 bytes. */
typedef struct TavroMsgcUint16Uint32 { uint16_t value1; uint32_t value2; } TavroMsgcUint16Uint32;
/* Written as 4 + 4 + 2 = 10 bytes. */
typedef struct TavroMsgcUint32x2Uint16 { uint32_t value1; uint32_t value2; uint16_t value3; } TavroMsgcUint32x2Uint16;
typedef struct TavroMsgcUint32x4 { uint32_t value1, value2, value3, value4; } TavroMsgcUint32x4;

/* Main channel */
typedef struct TavroMsgcMainMouseModeRequest { uint16_t mode; } TavroMsgcMainMouseModeRequest;
typedef struct TavroMsgcMainAgentStart { uint32_t num_tokens; } TavroMsgcMainAgentStart;

/* The lengths alone decide how many bytes are sent. Strings are not scanned for a terminator, so a
   final zero byte goes out only if the length counts it. */
typedef struct TavroMsgcMainClientLoginInfo {
    uint32_t desktop_id;
    /* Written as given even when session_id is null, so a caller without an id has to store 0 here
       to keep length and data in agreement. The other three pairs work the same way. */
    uint32_t session_id_size;
    uint8_t *session_id;
    uint32_t device_type_size;
    uint8_t *device_type;
    uint32_t device_code_size;
    uint8_t *device_code;
    uint32_t user_account_size;
    uint8_t *user_account;
} TavroMsgcMainClientLoginInfo;

/* 115 access info and 118 custom data: size, then a pointer to the bytes */
typedef struct TavroMsgcMainSizedData {
    uint32_t size;
    uint8_t *data;
} TavroMsgcMainSizedData;
/* Both names are aliases of one struct, so a single step list serves them and the compiler does
   not tell them apart. */
typedef TavroMsgcMainSizedData TavroMsgcMainAccessInfo;
typedef TavroMsgcMainSizedData TavroMsgcMainClient2ServerCustom;

/* Each size belongs to the pointer with the same number. A size of 0 adds no bytes for that
   pointer but keeps its slot, so the following slots stay in place. */
typedef struct TavroMsgcSizes4Pointers4 {
    uint32_t size1, size2, size3, size4;
    uint8_t *data1, *data2, *data3, *data4;
} TavroMsgcSizes4Pointers4;

typedef struct TavroMsgcMainSpeedControl { uint32_t type; uint32_t speed; } TavroMsgcMainSpeedControl;

/* 120 and 125: size, then the bytes inline */
typedef struct TavroMsgcMainVappSessionUuid {
    /* Counts only the bytes in data, not this field. */
    uint32_t size;
    /* Flexible array: allocate sizeof(the record) + size in one block, for example 4 + 16 = 20
       bytes. Assigning the struct by value copies only the length. */
    uint8_t data[];
} TavroMsgcMainVappSessionUuid;

typedef struct TavroMsgcMainVersionNegotiate {
    uint32_t major;
    uint32_t minor;
    uint32_t micro;
    uint32_t cache_length_mode;
    /* The caller packs both parts, as the writer sends the value whole. Decoder version 5 with
       image type 2 is (2 << 24) | 5 = 0x02000005. */
    uint32_t codec; /* decoder version in bits 0-23, image type in bits 24-26 */
} TavroMsgcMainVersionNegotiate;

typedef struct TavroMsgcMainUdpControl { uint32_t value1; uint32_t value2; } TavroMsgcMainUdpControl;

typedef struct TavroMsgcMainDebugOptions {
    uint32_t option1, option2, option3, option4;
    /* Length of data alone; the four options are not included. */
    uint32_t size;
    uint8_t *data;
} TavroMsgcMainDebugOptions;

/* Display channel */
typedef struct TavroMsgcDisplayInit {
    uint8_t pixmap_cache_id;
    /* Signed, but sent as its 64-bit two's complement pattern. */
    int64_t pixmap_cache_size;
    uint8_t glz_dictionary_id;
    int32_t glz_dictionary_window_size;
} TavroMsgcDisplayInit;

/* Eight 4-byte fields, so memory and wire both take 32 bytes. */
typedef struct TavroMsgcDisplayStreamReport {
    uint32_t stream_id;
    uint32_t unique_id;
    uint32_t start_frame_mm_time;
    uint32_t end_frame_mm_time;
    uint32_t num_frames;
    uint32_t num_drops;
    /* May be negative: -5 goes out as 0xFFFFFFFB, which the reader has to take as signed again. */
    int32_t last_frame_delay;
    uint32_t audio_delay;
} TavroMsgcDisplayStreamReport;

typedef struct TavroMsgcDisplayPreferredCompression { uint8_t image_compression; } TavroMsgcDisplayPreferredCompression;

typedef struct TavroMsgcDisplayPreferredVideoCodecType {
    /* Limits the list to 255 entries. It also serves as the byte length, which holds only while an
       element of codecs is one byte. */
    uint8_t num_of_codecs;
    /* Allocate 1 + num_of_codecs bytes for the whole record. */
    uint8_t codecs[];
} TavroMsgcDisplayPreferredVideoCodecType;

typedef struct TavroMsgcDisplayStreamFps { int32_t stream_fps; } TavroMsgcDisplayStreamFps;
typedef struct TavroMsgcDisplayPreferredImageFps { int32_t image_fps; } TavroMsgcDisplayPreferredImageFps;

/* Every field is one byte, so there is no padding and the frame rates here can't exceed 255,
   whereas TavroMsgcDisplayPreferredImageFps carries 32 bits. */
typedef struct TavroMsgcDisplayDisplaySetting {
    uint8_t display_mode;
    uint8_t image_fps;
    uint8_t image_type;
    uint8_t video_fps;
    uint8_t video_quality;
} TavroMsgcDisplayDisplaySetting;

typedef struct TavroMsgcDisplayQolzCacheInfo { int32_t cache_frames; } TavroMsgcDisplayQolzCacheInfo;

/* The reserved fields are sent like the others, so they need a defined value before the writer
   runs. The body has 12 bytes. */
typedef struct TavroMsgcDisplayQolzEncParams {
    uint32_t sub_jpeg_quality;
    uint32_t reserved1;
    uint32_t reserved2;
} TavroMsgcDisplayQolzEncParams;

typedef struct TavroMsgcDisplayBbencParams {
    uint32_t lossless;
    uint32_t jpeg_quality;
    uint32_t max_calc_num;
    /* Each part has the range 0 to 15, and the four together fill 16 of the 32 bits. The caller
       does the packing. */
    uint32_t packed; /* JPEG YUV type, zlib level, frame turbo, zstd level: 4 bits each */
    uint32_t reserved1;
    uint32_t reserved2;
} TavroMsgcDisplayBbencParams;

/* Inputs channel */
typedef struct TavroMsgcKeyDown { uint32_t code; } TavroMsgcKeyDown;
/* Same struct as key down; only the table slot tells the two messages apart. */
typedef TavroMsgcKeyDown TavroMsgcKeyUp;
typedef struct TavroMsgcKeyModifiers { uint16_t modifiers; } TavroMsgcKeyModifiers;
/* The two deltas are signed because motion can go either way, while TavroMsgcMousePosition has
   unsigned coordinates. Takes 10 bytes on the wire. */
typedef struct TavroMsgcMouseMotion { int32_t dx; int32_t dy; uint16_t buttons_state; } TavroMsgcMouseMotion;

/* The wire form has 4 + 4 + 2 + 1 = 11 bytes; the struct is usually padded to 12. */
typedef struct TavroMsgcMousePosition {
    uint32_t x;
    uint32_t y;
    uint16_t buttons_state;
    uint8_t display_id;
} TavroMsgcMousePosition;

/* buttons_state follows button at wire byte 1, so the message has 3 bytes although the struct
   usually has 4. */
typedef struct TavroMsgcMousePress { uint8_t button; uint16_t buttons_state; } TavroMsgcMousePress;
typedef TavroMsgcMousePress TavroMsgcMouseRelease;

/* Record channel */
typedef struct TavroMsgcRecordPacket { uint32_t time; } TavroMsgcRecordPacket;
/* Takes 6 bytes on the wire, with mode directly behind time. */
typedef struct TavroMsgcRecordMode { uint32_t time; uint16_t mode; } TavroMsgcRecordMode;
typedef struct TavroMsgcRecordStartMark { uint32_t time; } TavroMsgcRecordStartMark;
typedef struct TavroMsgcRecordAudioSetting { uint32_t buffer_time_ms; uint32_t speed; } TavroMsgcRecordAudioSetting;
typedef struct TavroMsgcRecordSetNs { uint8_t enable; } TavroMsgcRecordSetNs;

/* Tunnel service record: the name and description are written by the caller
 * into the two sub-marshallers that the writer hands back. */
typedef struct TavroMsgcTunnelAddGenericService {
    /* Selects whether the ip part is sent at all. It is separate from ip.type, which describes the
       address. */
    uint16_t type;
    uint32_t id;
    uint32_t group;
    uint32_t port;
    uint64_t name;
    uint64_t description;
    struct {
        uint16_t type;
        /* Sent in array order, so the caller stores the bytes in the order they should have on the
           wire. */
        uint8_t ipv4[4];
    } ip; /* written for type 2 only; the address bytes for address type 1 only */
} TavroMsgcTunnelAddGenericService;

/* Virtual channels */
typedef struct TavroMsgcCompressedData {
    /* Also decides the length of the message: 1 byte for type 0, otherwise 5. */
    uint8_t type;
    uint32_t uncompressed_size; /* written when the type is not 0 */
} TavroMsgcCompressedData;

typedef struct TavroMsgcDataWriteData {
    /* The writer copies this value and does not supply it, so the caller has to set it. */
    uint32_t kind; /* 1 */
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t size;
    /* Must share one allocation with the record: 16 bytes of fields plus size bytes. */
    uint8_t data[];
} TavroMsgcDataWriteData;

typedef struct TavroMsgcPortEvent { uint8_t event; } TavroMsgcPortEvent;

/* Declares one slot as a function pointer with its own record type, so passing another record is a
   type error in C++. Aliased records and the const void slots escape that check. */
#define TAVRO_WRITER(name, Record) void (*name)(TavroMarshaller *m, Record *msg)

/* The numbers in the comments are slot positions, not message numbers: the access info message,
   115, is in slot 11. The table in tavro-marshallers.cpp is filled by position, so a slot inserted
   here needs an entry at the same place there. */
typedef struct TavroMessageMarshallers {
    TAVRO_WRITER(msgc_ack_sync, TavroMsgcAckSync);                            /* 0 */
    /* Message without a body: the record argument is ignored and can be null. */
    TAVRO_WRITER(msg_empty_1, const void);                                    /* 1 */
    TAVRO_WRITER(msgc_pong, TavroMsgcPong);                                   /* 2 */
    TAVRO_WRITER(msg_empty_3, const void);                                    /* 3 */
    TAVRO_WRITER(msgc_disconnecting, TavroMsgcDisconnecting);                 /* 4 */
    TAVRO_WRITER(msgc_uint64_5, TavroMsgcUint64);                             /* 5 */
    TAVRO_WRITER(msgc_main_mouse_mode_request, TavroMsgcMainMouseModeRequest); /* 6 */
    TAVRO_WRITER(msgc_main_agent_start, TavroMsgcMainAgentStart);             /* 7 */
    TAVRO_WRITER(msgc_uint32_8, TavroMsgcUint32);                             /* 8 */
    TAVRO_WRITER(msgc_uint32_9, TavroMsgcUint32);                             /* 9 */
    TAVRO_WRITER(msgc_main_client_login_info, TavroMsgcMainClientLoginInfo);  /* 10 */
    TAVRO_WRITER(msgc_main_access_info, TavroMsgcMainAccessInfo);             /* 11 */
    TAVRO_WRITER(msgc_sizes4_pointers4_12, TavroMsgcSizes4Pointers4);         /* 12 */
    TAVRO_WRITER(msgc_main_client2server_custom, TavroMsgcMainClient2ServerCustom); /* 13 */
    TAVRO_WRITER(msgc_main_speed_control, TavroMsgcMainSpeedControl);         /* 14 */
    TAVRO_WRITER(msgc_main_vapp_session_uuid, TavroMsgcMainVappSessionUuid);  /* 15 */
    TAVRO_WRITER(msgc_main_version_negotiate, TavroMsgcMainVersionNegotiate); /* 16 */
    TAVRO_WRITER(msgc_main_udp_control, TavroMsgcMainUdpControl);             /* 17 */
    TAVRO_WRITER(msgc_uint32x4_18, TavroMsgcUint32x4);                        /* 18 */
    TAVRO_WRITER(msgc_main_debug_options, TavroMsgcMainDebugOptions);         /* 19 */
    /* Uses the same record and step list as slot 15, so a change to that layout affects both
       messages. */
    TAVRO_WRITER(msgc_main_vapp_session_uuid_v2, TavroMsgcMainVappSessionUuid); /* 20 */
    TAVRO_WRITER(msgc_display_init, TavroMsgcDisplayInit);                    /* 21 */
    TAVRO_WRITER(msgc_display_stream_report, TavroMsgcDisplayStreamReport);   /* 22 */
    TAVRO_WRITER(msgc_display_preferred_compression, TavroMsgcDisplayPreferredCompression); /* 23 */
    TAVRO_WRITER(msg_empty_24, const void);                                   /* 24 */
    TAVRO_WRITER(msgc_display_preferred_video_codec_type, TavroMsgcDisplayPreferredVideoCodecType); /* 25 */
    TAVRO_WRITER(msgc_display_stream_fps, TavroMsgcDisplayStreamFps);         /* 26 */
    TAVRO_WRITER(msgc_display_preferred_image_fps, TavroMsgcDisplayPreferredImageFps); /* 27 */
    TAVRO_WRITER(msgc_display_display_setting, TavroMsgcDisplayDisplaySetting); /* 28 */
    TAVRO_WRITER(msgc_display_qolz_cache_info, TavroMsgcDisplayQolzCacheInfo); /* 29 */
    TAVRO_WRITER(msgc_display_qolz_enc_params, TavroMsgcDisplayQolzEncParams); /* 30 */
    TAVRO_WRITER(msgc_display_bbenc_params, TavroMsgcDisplayBbencParams);     /* 31 */
    TAVRO_WRITER(msgc_inputs_key_down, TavroMsgcKeyDown);                     /* 32 */
    TAVRO_WRITER(msgc_inputs_key_up, TavroMsgcKeyUp);                         /* 33 */
    TAVRO_WRITER(msgc_inputs_key_modifiers, TavroMsgcKeyModifiers);           /* 34 */
    TAVRO_WRITER(msgc_inputs_mouse_motion, TavroMsgcMouseMotion);             /* 35 */
    TAVRO_WRITER(msgc_inputs_mouse_position, TavroMsgcMousePosition);         /* 36 */
    TAVRO_WRITER(msgc_inputs_mouse_press, TavroMsgcMousePress);               /* 37 */
    TAVRO_WRITER(msgc_inputs_mouse_release, TavroMsgcMouseRelease);           /* 38 */
    TAVRO_WRITER(msgc_inputs_general, const void);                            /* 39 */
    TAVRO_WRITER(msgc_record_data, TavroMsgcRecordPacket);                    /* 40 */
    TAVRO_WRITER(msgc_record_mode, TavroMsgcRecordMode);                      /* 41 */
    TAVRO_WRITER(msgc_record_start_mark, TavroMsgcRecordStartMark);           /* 42 */
    TAVRO_WRITER(msgc_record_audio_setting, TavroMsgcRecordAudioSetting);     /* 43 */
    TAVRO_WRITER(msgc_record_set_ns, TavroMsgcRecordSetNs);                   /* 44 */
    /* Spelled out because the macro covers only two parameters. Both out pointers must be valid,
       since the writer stores through them unconditionally. The caller fills the returned
       sub-marshallers before flushing the message. */
    void (*msgc_tunnel_service_add)(TavroMarshaller *m, TavroMsgcTunnelAddGenericService *msg,
                                    TavroMarshaller **name_out,
                                    TavroMarshaller **description_out); /* 45 */
    TAVRO_WRITER(msgc_uint32_46, TavroMsgcUint32);                            /* 46 */
    /* Slots 47, 53 and 58 share one record and one step list, so a change made for one of them
       changes all three. */
    TAVRO_WRITER(msgc_uint16_uint32_47, TavroMsgcUint16Uint32);               /* 47 */
    TAVRO_WRITER(msgc_uint16_48, TavroMsgcUint16);                            /* 48 */
    TAVRO_WRITER(msgc_uint16_49, TavroMsgcUint16);                            /* 49 */
    TAVRO_WRITER(msgc_uint16_50, TavroMsgcUint16);                            /* 50 */
    TAVRO_WRITER(msgc_uint16_51, TavroMsgcUint16);                            /* 51 */
    TAVRO_WRITER(msgc_uint16_52, TavroMsgcUint16);                            /* 52 */
    TAVRO_WRITER(msgc_uint16_uint32_53, TavroMsgcUint16Uint32);               /* 53 */
    /* Writes only the header fields of the record; the struct has no member for the payload. */
    TAVRO_WRITER(msgc_compressed_data, TavroMsgcCompressedData);              /* 54 */
    TAVRO_WRITER(msgc_uint32x2_uint16_55, TavroMsgcUint32x2Uint16);           /* 55 */
    TAVRO_WRITER(msgc_data_write_data, TavroMsgcDataWriteData);               /* 56 */
    TAVRO_WRITER(msgc_port_event, TavroMsgcPortEvent);                        /* 57 */
    TAVRO_WRITER(msgc_uint16_uint32_58, TavroMsgcUint16Uint32);               /* 58 */
} TavroMessageMarshallers;

#undef TAVRO_WRITER

/* Gives access to one shared table that lives as long as the program; callers must not free it. */
TavroMessageMarshallers *tavro_marshaller_table_get(void);

#ifdef __cplusplus
}
#endif
