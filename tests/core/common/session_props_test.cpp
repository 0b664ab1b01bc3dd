/* The session's properties and signals, and its small rules. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro-session.h"

namespace {

// Pins the public property and signal interface of an idle session: types, defaults, ranges, flag
// values, signal order and a few small decision functions. A table of expected properties is
// compared, through GObject introspection and as text, with what a freshly built session reports,
// and the remaining tests set values and read them back. The fixture gives each test its own
// session whose loop thread is not started, so the calls run on the test's thread and no host is
// involved. Changing a default, adding a property or reordering signal registration means changing
// the tables here too.
struct PropCase {
    const char *name;
    GType type;
    // Compared with a read from the live object, so it shows what construction left in the field,
    // which may differ from the declared default.
    const char *initial; /* value right after construction, as text */
    // Read from the GParamSpec alone. GObject writes this default into the object at creation only
    // for construct properties; for others the two texts may differ, as with usb-video-max-width:
    // 1920 declared, 4096 initially.
    const char *declared; /* declared default, as text */
    // Expected state of G_PARAM_CONSTRUCT, which makes GObject call the property setter during
    // creation even when the caller passes no value.
    bool construct;
};

// Turns a GValue of whatever type into text so that one table can hold them all. GLib puts strings
// in quotes and writes a null string as NULL without quotes, so an empty string and a null one
// stay distinct. The std::string is built before g_autofree releases the buffer.
std::string value_text(const GValue *v)
{
    g_autofree char *s = g_strdup_value_contents(v);
    return s;
}

// One row per property, in free order because rows are looked up by name. String values need their
// inner quotes, as in "\"localhost\"", and a flags value is written with its concrete type name as
// a cast.
const PropCase kCases[] = {
    {"tavro-address", G_TYPE_STRING, "NULL", "NULL", true},
    {"desktop-id", G_TYPE_UINT, "0", "0", true},
    {"session-id", G_TYPE_STRING, "NULL", "NULL", true},
    {"device-code", G_TYPE_STRING, "NULL", "NULL", true},
    {"device-type", G_TYPE_STRING, "NULL", "NULL", true},
    {"user-account", G_TYPE_STRING, "NULL", "NULL", true},
    {"host", G_TYPE_STRING, "\"localhost\"", "\"localhost\"", true},
    {"port", G_TYPE_STRING, "NULL", "NULL", false},
    {"tls-port", G_TYPE_STRING, "NULL", "NULL", false},
    {"password", G_TYPE_STRING, "NULL", "NULL", false},
    {"ca-file", G_TYPE_STRING, "NULL", "NULL", false},
    {"cert-file", G_TYPE_STRING, "NULL", "NULL", false},
    {"key-file", G_TYPE_STRING, "NULL", "NULL", false},
    {"protocol", G_TYPE_INT, "2", "2", true},
    {"cert-subject", G_TYPE_STRING, "NULL", "NULL", false},
    {"enable-usbredir", G_TYPE_BOOLEAN, "TRUE", "TRUE", true},
    {"inhibit-keyboard-grab", G_TYPE_BOOLEAN, "FALSE", "FALSE", false},
    {"color-depth", G_TYPE_INT, "0", "0", false},
    {"uuid", G_TYPE_POINTER, "NULL", "NULL", false},
    {"name", G_TYPE_STRING, "NULL", "NULL", false},
    {"username", G_TYPE_STRING, "NULL", "NULL", false},
    {"ssl-time", G_TYPE_INT64, "0", "0", true},
    {"kavet-access-token", G_TYPE_STRING, "NULL", "NULL", true},
    {"udisk-redir-type", G_TYPE_INT, "0", "0", false},
    {"usb-video-framerate", G_TYPE_INT, "0", "2", false},
    {"usb-video-transfer", G_TYPE_INT, "0", "2", false},
    {"usb-video-quality", G_TYPE_INT, "0", "60", false},
    {"usb-iso-compress", G_TYPE_INT, "0", "0", false},
    {"usb-scsi-compress", G_TYPE_STRING, "NULL", "NULL", true},
    {"usb-redir-strategy-switch", G_TYPE_BOOLEAN, "FALSE", "TRUE", false},
    {"usb-video-framerate-adjust", G_TYPE_STRING, "NULL", "NULL", true},
    {"usb-video-compression-type", G_TYPE_STRING, "NULL", "NULL", true},
    {"usb-video-max-width", G_TYPE_INT, "4096", "1920", false},
    {"usb-device-rule-transfer", G_TYPE_INT, "0", "0", false},
    {"clipboard-control", G_TYPE_FLAGS, "((TavroSessionClipboardControl) 0)", "((TavroSessionClipboardControl) 0)", true},
    {"allowed-channels", G_TYPE_UINT, "0", "0", true},
    {"available-mem", G_TYPE_INT, "0", "0", false},
    {"os-name", G_TYPE_STRING, "NULL", "NULL", false},
    {"device-model", G_TYPE_STRING, "NULL", "NULL", false},
    {"cpu-model", G_TYPE_STRING, "NULL", "NULL", false},
    {"disable-camera", G_TYPE_INT, "0", "0", false},
    {"cam-adjustable", G_TYPE_INT, "0", "0", false},
    {"vapp-session-uuid", G_TYPE_STRING, "NULL", "NULL", true},
    {"server-version", G_TYPE_UINT, "1036000", "1036000", true},
    {"ptype", G_TYPE_INT, "0", "0", false},
    {"dstip", G_TYPE_STRING, "\"localhost\"", "\"localhost\"", true},
    {"dstport", G_TYPE_STRING, "NULL", "NULL", true},
    {"usr", G_TYPE_STRING, "NULL", "NULL", true},
    {"pass", G_TYPE_STRING, "NULL", "NULL", true},
    {"bbenc-version", G_TYPE_UINT, "1036000", "1036000", true},
    {"user-name", G_TYPE_STRING, "NULL", "NULL", true},
    {"user-id", G_TYPE_INT64, "0", "0", true},
    {"allow-record", G_TYPE_BOOLEAN, "TRUE", "TRUE", true},
    {"allow-playback", G_TYPE_BOOLEAN, "TRUE", "TRUE", true},
    {"enable-usb-strategy-channel", G_TYPE_BOOLEAN, "FALSE", "FALSE", true},
    {"user-custom-info", G_TYPE_STRING, "NULL", "NULL", true},
};

class SessionPropsTest : public ::testing::Test {
protected:
    // Only the creating reference is held; no extra one is taken as in the tests that run the
    // loop.
    void SetUp() override { session_ = tavro_session_new(); }
    // The close drops that single reference, so session_ must not be used afterwards and a test
    // must not unref it itself.
    void TearDown() override { tavro_session_close(session_); } /* never ran: releases it */
    TavroSession *session_ = nullptr;
};

TEST_F(SessionPropsTest, EveryPropertyHasItsTypeDefaultAndInitialValue)
{
    guint n = 0;
    // The array is the caller's to free, but the specs in it belong to the class, hence g_autofree
    // on the outer pointer only.
    g_autofree GParamSpec **specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(session_), &n);
    ASSERT_NE(specs, nullptr);
    // Catches a property that was added without a row; the loop below catches the reverse, a row
    // whose property is gone.
    EXPECT_EQ(n, G_N_ELEMENTS(kCases));
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(session_), c.name);
        ASSERT_NE(spec, nullptr);
        // Tests derivation, not equality: clipboard-control has its own flags type, which is
        // derived from the G_TYPE_FLAGS given in the table.
        EXPECT_TRUE(g_type_is_a(spec->value_type, c.type));
        EXPECT_EQ((spec->flags & G_PARAM_CONSTRUCT) != 0, c.construct);
        EXPECT_EQ(value_text(g_param_spec_get_default_value(spec)), c.declared);
        GValue v = G_VALUE_INIT;
        // Takes the type from the spec, not the table, because the concrete flags type is needed
        // to hold the value and to print its name.
        g_value_init(&v, spec->value_type);
        g_object_get_property(G_OBJECT(session_), c.name, &v);
        EXPECT_EQ(value_text(&v), c.initial);
        g_value_unset(&v);
    }
}

TEST_F(SessionPropsTest, RangesReadOnlyAndCopies)
{
    // Limits are held as gint64 so that one row type fits int, uint and int64 specs; G_MAXUINT32
    // would not fit in a gint.
    struct Range {
        const char *name;
        gint64 min, max;
    } ranges[] = {{"protocol", 1, 2},          {"color-depth", 0, 32},      {"usb-video-framerate", 1, G_MAXINT},
                  {"server-version", 1036000, G_MAXUINT32}, {"bbenc-version", 1036000, G_MAXUINT32},
                  {"ssl-time", 0, G_MAXINT64}, {"desktop-id", 0, G_MAXUINT32}};
    for (const auto &r : ranges) {
        SCOPED_TRACE(r.name);
        GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(session_), r.name);
        // The spec's own kind selects the cast, since minimum and maximum have a different C type
        // in each spec structure. A spec of a fourth kind ends the test at the assertion in the
        // last branch.
        if (G_IS_PARAM_SPEC_INT(spec)) {
            EXPECT_EQ(G_PARAM_SPEC_INT(spec)->minimum, r.min);
            EXPECT_EQ(G_PARAM_SPEC_INT(spec)->maximum, r.max);
        } else if (G_IS_PARAM_SPEC_UINT(spec)) {
            EXPECT_EQ(G_PARAM_SPEC_UINT(spec)->minimum, r.min);
            EXPECT_EQ(G_PARAM_SPEC_UINT(spec)->maximum, r.max);
        } else {
            ASSERT_TRUE(G_IS_PARAM_SPEC_INT64(spec));
            EXPECT_EQ(G_PARAM_SPEC_INT64(spec)->minimum, r.min);
            EXPECT_EQ(G_PARAM_SPEC_INT64(spec)->maximum, r.max);
        }
    }
    // These two can't be set through g_object_set, which is why the setter functions are used
    // further down.
    for (const char *name : {"uuid", "name"})
        EXPECT_FALSE(g_object_class_find_property(G_OBJECT_GET_CLASS(session_), name)->flags & G_PARAM_WRITABLE);

    char host[] = "10.0.0.1";
    g_object_set(session_, "host", host, NULL);
    host[0] = 'X';
    g_autofree char *read = NULL;
    g_object_get(session_, "host", &read, NULL);
    EXPECT_STREQ(read, "10.0.0.1");

    tavro_session_set_name(session_, "srv");
    guint8 uuid[16] = {1, 2, 3};
    tavro_session_set_uuid(session_, uuid);
    g_autofree char *name = NULL;
    // A pointer property hands back the bare address, so unlike the name string it is not freed
    // here.
    gpointer stored = NULL;
    g_object_get(session_, "name", &name, "uuid", &stored, NULL);
    EXPECT_STREQ(name, "srv");
    ASSERT_NE(stored, nullptr);
    // Compares the full 16 bytes, including the 13 zeros after 1, 2, 3, as the value has no
    // terminator to stop at.
    EXPECT_EQ(memcmp(stored, uuid, 16), 0);
}

TEST_F(SessionPropsTest, ClipboardControlFlagsAndSignals)
{
    // The reference keeps the flags class loaded while nicks are looked up, and is given back
    // after the loop.
    GFlagsClass *flags = G_FLAGS_CLASS(g_type_class_ref(TAVRO_TYPE_SESSION_CLIPBOARD_CONTROL));
    struct {
        guint value;
        // Nicks are matched as exact strings. The combined entries are the OR of their parts: 3 is
        // 1 | 2 and 12 is 4 | 8.
        const char *nick;
    } values[] = {{1, "client-to-guest-text"}, {2, "client-to-guest-image"}, {3, "client-to-guest"},
                  {4, "guest-to-clinet-text"}, {8, "guest-to-clinet-image"}, {12, "guest-to-clinet"}};
    for (const auto &v : values) {
        GFlagsValue *fv = g_flags_get_value_by_nick(flags, v.nick);
        ASSERT_NE(fv, nullptr) << v.nick;
        EXPECT_EQ(fv->value, v.value);
    }
    g_type_class_unref(flags);

    struct Sig {
        const char *name;
        GSignalFlags run;
        guint n_params;
    } sigs[] = {{"disconnected", G_SIGNAL_RUN_FIRST, 0},
                {"stream-mode-update", G_SIGNAL_RUN_FIRST, 1},
                {"heartbeat-timeout", G_SIGNAL_RUN_LAST, 0},
                {"client-offline", G_SIGNAL_RUN_LAST, 0},
                {"desktop-locked", G_SIGNAL_RUN_LAST, 0},
                {"tavro-connect-premissionerror", G_SIGNAL_RUN_LAST, 0},
                {"tavro-channel-new", G_SIGNAL_RUN_FIRST, 1},
                {"tavro-channel-close", G_SIGNAL_RUN_FIRST, 1},
                {"broadcast-decode-notify", G_SIGNAL_RUN_FIRST, 0}};
    guint previous = 0;
    for (const auto &s : sigs) {
        SCOPED_TRACE(s.name);
        // The lookup relies on the session class being initialised, which creating the fixture's
        // session has done.
        guint id = g_signal_lookup(s.name, TAVRO_TYPE_SESSION);
        ASSERT_NE(id, 0u);
        // GLib hands out rising signal ids, so the rows must stay in the order in which the class
        // registers its signals.
        EXPECT_GT(id, previous); /* registration order */
        previous = id;
        GSignalQuery q;
        g_signal_query(id, &q);
        // Looks only at the expected run stage; other flags on the signal do not fail the test.
        EXPECT_TRUE(q.signal_flags & s.run);
        // The count leaves out the emitting session, so 0 means a handler gets just the instance
        // and its user data.
        EXPECT_EQ(q.n_params, s.n_params);
    }
}

TEST_F(SessionPropsTest, SmallRules)
{
    /* allowed-channels: 0 allows all, otherwise one bit per type */
    EXPECT_TRUE(tavro_session_is_allowed_channel_new(session_, 9));
    // The mask is 2 | 4 = 6, so of types 0 to 13 only 1 and 2 pass. Type 9, accepted a moment ago
    // under mask 0, is now refused.
    g_object_set(session_, "allowed-channels", (1u << 1) | (1u << 2), NULL);
    for (int type = 0; type < 14; type++)
        EXPECT_EQ(tavro_session_is_allowed_channel_new(session_, type), type == 1 || type == 2) << type;

    /* user account: exact match, or "master" unless a screen viewer */
    g_object_set(session_, "user-account", "bob", NULL);
    EXPECT_TRUE(tavro_session_user_account_match(session_, "bob"));
    EXPECT_FALSE(tavro_session_user_account_match(session_, "eve"));
    // The loop ends with role 2 still set, so the checks after it run on a screen viewer session.
    for (int role : {0, 1, 2}) {
        tavro_session_set_screen_sharing_role(session_, role);
        EXPECT_EQ(tavro_session_user_account_match(session_, "master"), role != 2) << role;
    }

    EXPECT_STREQ(tavro_audio_codec_to_string(3), "opus");
    // 4 and -1 lie on either side of the known codes and must give readable text, not a null
    // pointer.
    EXPECT_STREQ(tavro_audio_codec_to_string(4), "unknown audio codec");
    EXPECT_STREQ(tavro_audio_codec_to_string(-1), "unknown audio codec");

    /* non-sessions are refused with the neutral value */
    g_test_expect_message(NULL, G_LOG_LEVEL_CRITICAL, "*TAVRO_IS_SESSION(session)*");
    // The expected critical has to be registered before this call, and the assertion after it
    // fails if the message never came.
    EXPECT_EQ(tavro_session_get_connection_id(NULL), -1);
    g_test_assert_expected_messages();

    g_object_set(session_, "device-model", "KVT-T300 rev2", "os-name", "Android", NULL);
    // A substring match: "T300" is found in the middle of "KVT-T300 rev2".
    EXPECT_TRUE(tavro_session_device_model_contains(session_, "T300"));
    EXPECT_FALSE(tavro_session_device_model_contains(session_, "T500"));
    EXPECT_TRUE(tavro_session_os_is_android(session_));

    tavro_session_set_allow_record(session_, FALSE);
    // Starts as the opposite of the expected result, so a read that stored nothing would fail the
    // check.
    gboolean record = TRUE;
    g_object_get(session_, "allow-record", &record, NULL);
    EXPECT_FALSE(record);
    EXPECT_FALSE(tavro_session_get_allow_record(session_));
    // Here the answer for a null session is TRUE, matching the property's default, so playback
    // counts as allowed without a session.
    EXPECT_TRUE(tavro_session_get_allow_playback(NULL));
}

} // namespace
