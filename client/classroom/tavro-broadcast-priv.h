/* Private state of TavroBroadcast, shared by its three sources: the object
 * and its commands, the teacher-student protocol and the media relay.
 * Each field names the lock that guards it; "atomic" fields are only read
 * and written atomically; "JS" fields are touched by commands only. */
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tavro-audio-codec.h"
#include "tavro-audio-device.h"
#include "tavro-audio-playback.h"
#include "tavro-audio-record.h"
#include "tavro-broadcast-msg.h"
#include "tavro-broadcast.h"
#include "tavro-session.h"
#include "tavro-tunnel-tool-box.h"
#include "tavro-video-player.h"

/* Routing indexes of the electronic classrooms. */
enum {
    BC_INDEX_ANNOUNCE = 0,
    BC_INDEX_VIDEO = 1,
    BC_INDEX_RECORD_AUDIO = 2,
    BC_INDEX_PLAYBACK_AUDIO = 3,
    BC_INDEX_TO_STUDENTS = 5,
    BC_INDEX_TO_TEACHER = 11,
    BC_INDEX_WOL = 12,
};

#define BC_ANNOUNCE_GROUP "224.100.100.100"
#define BC_ANNOUNCE_PORT 48758
#define BC_VIDEO_PORT 48458
#define BC_RECORD_PORT 48453
#define BC_PLAYBACK_PORT 48423
#define BC_CONTROL_PORT 48473
#define BC_WOL_HOST "255.255.255.255"
#define BC_WOL_PORT 10010
#define BC_PRE_QUEUE_LIMIT 400u
#define BC_BACKLOG_LIMIT 400
/* Bytes the pre-queue may hold (past them it is cleared, as past its frame
 * limit), and bytes of frames the player may hold undecoded (past them it
 * is reset, as past its frame limit). Either holds at least two frames of
 * the largest size the teacher sends (kUdpPieceMaxGroup). */
#define BC_PRE_QUEUE_MAX_BYTES (16u * 1024 * 1024)
#define BC_BACKLOG_MAX_BYTES (16u * 1024 * 1024)
#define BC_HEARTBEAT_MS 3000
#define BC_HEARTBEAT_LOSS_US 6000000
/* The most students a classroom has: the teacher keeps at most this many
 * student records; a report beyond it takes the place of the oldest
 * student that is no longer connected, or is refused. */
#define BC_STUDENT_LIMIT 256u
/* How long a connection to the teacher may stay without an access report
 * that was taken (a student reports as soon as it is connected). */
#define BC_REPORT_TIMEOUT_MS 20000

struct StudentInfo {
    std::string zozi_ip, zozi_name, eclass_ip, eclass_name, mac;
    /* The connection the report came on (0: none, or it has ended). */
    guint32 conn_id = 0;
    /* The peer address of the connection that first reported it: until the
     * next broadcast starts or stops, only a connection from there takes
     * the record back once its connection ended ("": free to take). */
    std::string peer;
};

/* An open connection of the teacher's listener. */
struct StudentPeer {
    std::string address;
    /* When it connected (monotonic, µs): a connection that has sent no
     * access report that was taken within BC_REPORT_TIMEOUT_MS is closed. */
    gint64 since = 0;
    /* Its access report was taken: it hears what the teacher says to the
     * students (lists, the reinstall) and its input may count. */
    bool accepted = false;
    /* Causes (bc_peer_cause) already logged for it: one line per cause. */
    unsigned logged = 0;
};

struct ReinstallEntry {
    int expected = 1;
    int reserved = 0;
    int done = 0;
    std::string vm_ip;
};

struct BroadcastPriv {
    TavroContext *context = nullptr; /* owner; not referenced */
    TavroBroadcast *self = nullptr;  /* the object of this block */

    /* media_lock: started, player, stream size, start_msg, pre-queue hand-off. */
    std::mutex media_lock;
    int started = 0;
    TavroVideoPlayer *player = nullptr;
    gulong player_handler = 0;
    guint32 stream_width = 0, stream_height = 0;
    std::vector<uint8_t> start_msg;
    GAsyncQueue *pre_queue = nullptr; /* frame records; created by the first role */
    gsize pre_queue_bytes = 0;
    guint64 pre_queue_clears = 0;
    /* Bytes of the frames handed to the player and not yet released by it:
     * a reference-counted box each such frame holds (atomic). */
    struct HeldBytes *player_bytes = nullptr;

    /* Statistics: atomic counters; stats_time atomic. */
    std::atomic<guint64> sent_frames{0}, queued_frames{0}, decoded_frames{0}, fetched_frames{0},
        received_packets{0};
    std::atomic<gint64> stats_time{0};

    /* Dump: save_lock guards save_video and save_file. */
    std::mutex save_lock;
    int save_video = 0;
    FILE *save_file = nullptr;

    /* audio_lock: audio_active, record_decoder, record_data_player;
     * playback_data_lock: playback_data_active, playback_decoder,
     * playback_data_player; record_lock: record_pipeline, record_encoder. */
    std::mutex audio_lock, playback_data_lock, record_lock;
    /* encoder_lock: record_encoder; never held while an audio engine is called. */
    std::mutex encoder_lock;
    int audio_active = 0, playback_data_active = 0;
    TavroAudioRecord *record_pipeline = nullptr;
    TavroAudioPlayback *playback_data_player = nullptr, *record_data_player = nullptr;
    TavroAudioCodec *record_encoder = nullptr, *playback_decoder = nullptr, *record_decoder = nullptr;
    TavroAudioDevice *record_pipeline_watch = nullptr, *playback_data_player_watch = nullptr,
                     *record_data_player_watch = nullptr;
    std::atomic<int> transfer_installed{0};

    /* student_infos_lock. */
    std::mutex student_infos_lock;
    std::vector<StudentInfo> student_infos; /* head first */
    /* student_ids_lock: peer address -> connection id, and every open
     * connection of the listener. Both lose a connection when it ends. */
    std::mutex student_ids_lock;
    std::vector<std::pair<std::string, guint32>> student_ids;
    std::map<guint32, StudentPeer> student_peers;

    /* presentation_lock. */
    std::mutex presentation_lock;
    std::string presentation_vm_ip;
    std::atomic<int> presenting{0};

    /* reinstall_lock. */
    std::mutex reinstall_lock;
    std::vector<ReinstallEntry> reinstall_list; /* head first */
    int reinstall_state = 0;
    int reinstall_image_id = 0;
    std::string reinstall_msg_id, reinstall_student_list;
    guint reinstall_timer = 0;
    int reinstall_scene = 0;

    /* teacher_ip_lock: teacher_ip and the four student box ids. */
    std::mutex teacher_ip_lock;
    std::string teacher_ip;
    int teacher_box = -1, video_box = -1, record_box = -1, playback_box = -1;
    std::atomic<guint32> teacher_connection_id{0};
    std::atomic<guint> ping_timer{0};
    std::atomic<gint64> last_pong_time{0};

    /* connect_lock. */
    std::mutex connect_lock;
    int teacher_connected = 0;

    /* Role and identity: role_lock guards the texts and numbers below
     * (commands write them on the JS thread, handlers read them on the loop
     * thread). */
    std::mutex role_lock;
    std::atomic<int> role_flags{0}, role_ready{0}, handled_scenes{0};
    std::atomic<int> desktop_type{0};
    std::string desktop_msg_id, zozi_vm_ip, zozi_vm_name, mac, local_ip, classroom_id, eclassroom_vm_ip,
        eclassroom_vm_name, screen_size, start_student_list, audio_student_list;
    /* The list of the running broadcast (either start command): the students
     * whose input the teacher takes. */
    std::string active_student_list;
    std::atomic<int> channel_id{10};
    std::atomic<guint32> teacher_window_width{0}, teacher_window_height{0};
    std::atomic<int> broadcast_scene{0};
    std::atomic<guint> send_ip_timer{0};
    int teacher_listen_box = -1; /* JS */

    /* Start-new mode (display stream relay). */
    std::atomic<int> start_new_mode{0};
    int saved_display_mode = 0;
    gulong stream_data_handler = 0, stream_create_handler = 0;
    TavroChannel *stream_channel = nullptr; /* referenced while handlers are set */

    /* Stream type 2. */
    std::atomic<int> demuxer_active{0};
    TavroVideoDecoder *demuxer = nullptr; /* media_lock */
    gulong demuxer_handler = 0;
};

BroadcastPriv *tavro_broadcast_priv(TavroBroadcast *broadcast);
/* The private block of a live broadcast object, or NULL. */
BroadcastPriv *tavro_broadcast_checked_priv(gpointer object);

/* Copies of the role texts, read under role_lock. */
std::string bc_text(BroadcastPriv *p, const std::string BroadcastPriv::*field);
void bc_set_text(BroadcastPriv *p, std::string BroadcastPriv::*field, const char *value);

/* Sends through the session's electronic classrooms (any thread; no
 * broadcast lock held). To students: to the connections whose access
 * report the teacher took (conn_id 0: every one of them). To a
 * connection: to that one, whatever it reported (the pong). */
/* Each returns what the container says: 0 sent (to students: to one of
 * them at least, or there was none), else a TavroToolBoxSendResult that a
 * front end command reports. */
int bc_send_to_students(BroadcastPriv *p, const std::vector<uint8_t> &msg, guint32 conn_id);
int bc_send_to_connection(BroadcastPriv *p, const std::vector<uint8_t> &msg, guint32 conn_id);
int bc_send_to_teacher(BroadcastPriv *p, const std::vector<uint8_t> &msg);
void bc_send_datagram(BroadcastPriv *p, int index, const void *data, gsize size);
int bc_add_box(BroadcastPriv *p, TavroBroadcast *self, void (*handler)(gpointer, const guint8 *, gsize),
               const std::string &host, int port, int network_type,
               const TavroToolBoxCallbacks *callbacks = nullptr, int msg_index = -1);
void bc_destroy_box(BroadcastPriv *p, int box_id);

/* Protocol (tavro-broadcast-protocol.cpp). */
void bc_open_teacher_channels(TavroBroadcast *self, BroadcastPriv *p);
void bc_open_student_receiver(TavroBroadcast *self, BroadcastPriv *p);
void bc_send_teacher_ip(BroadcastPriv *p);
/* A broadcast starts or stops: the VM addresses of students whose
 * connection ended are free again. */
void bc_new_lesson(BroadcastPriv *p);
/* Closes the teacher's connections that sent no access report that was
 * taken in time (main-loop thread, from the announcement timer). */
void bc_close_silent_connections(BroadcastPriv *p);
void bc_send_access_report(BroadcastPriv *p, int resend, int scene);
std::vector<uint8_t> bc_reinstall_msg(BroadcastPriv *p);
void bc_finish_reinstall_locked(BroadcastPriv *p, int result, const char *text);
void bc_student_stop(BroadcastPriv *p);
void bc_reinstall_timer_start(TavroBroadcast *self, BroadcastPriv *p, int seconds);

/* Media (tavro-broadcast-media.cpp). */
void bc_media_init(BroadcastPriv *p);
void bc_media_free(BroadcastPriv *p);
void bc_send_frame(BroadcastPriv *p, const guint8 *data, gsize size);
void bc_set_transfer_handler(TavroBroadcast *self, BroadcastPriv *p, gboolean on);
void bc_connect_player(TavroBroadcast *self, BroadcastPriv *p);
void bc_connect_demuxer(TavroBroadcast *self, BroadcastPriv *p);
int bc_record_start(TavroBroadcast *self, BroadcastPriv *p);
void bc_record_stop(BroadcastPriv *p);
int bc_student_audio_start(TavroBroadcast *self, BroadcastPriv *p, bool record);
void bc_save_video(BroadcastPriv *p, bool start);
void bc_dump_copy(BroadcastPriv *p, const guint8 *data, gsize size);
void bc_player_start_locked(BroadcastPriv *p);
