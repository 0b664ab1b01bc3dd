/*
 * Keeps the noise-suppression and echo-cancellation options as a cJSON document owned by the
 * context, and moves them between the options file, the controller's type, the front end and the
 * session. A connect settles the type first, then builds the document from the file or from
 * defaults, saves it and applies it: noise suppression as a property of the session's media
 * parameters, echo cancellation as an entry of the settings table. Later the front end reads a
 * copy of the options or posts changes, which are saved and applied the same way. The file holds
 * short module names and numbers, the document in memory holds display texts.
 */
#include "tavro-audio-config.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <string.h>

#include "tavro-apm.h"
#include "tavro-context.h"
#include "tavro-display.h"
#include "tavro-platform.h"
#include "tavro-record-channel.h"
#include "tavro-session.h"
#include "tavro-settings.h"

#define TAG "[tavro][audio setting]"

namespace {

/* The option texts are keys as well as display texts. */
const char kNsName[] = "噪声抑制";
const char kNsTips[] = "降低您背景中的噪声，该功能不适应音乐录制场景";
const char kAecName[] = "回声消除";
const char kAecTips[] = "如果您的设备不支持回声消除，建议选择此方法以避免回声";
const char kAecOff[] = "关闭";
const char kAecStandard[] = "消除方法一 (通用，重连生效)";
const char kAecDtln[] = "消除方法二 (建议终端CPU配置为双核3.0GHz或四核2.6GHz以上，重连生效)";
// Module names stand in for the display texts in the saved file, so an old file can still be read
// after a display text is reworded.
const char kModuleNs[] = "ANS";
const char kModuleAec[] = "AEC";

/* List values of the echo-cancellation choice. */
enum { AEC_NONE = 0, AEC_DTLN = 1, AEC_STANDARD = 2, AEC_OFF = 3 };

// Turns a list value into its option text. A number outside the enum, such as 9 from a damaged
// file, comes out as the off text.
const char *aec_text(int value)
{
    switch (value) {
    case AEC_NONE:
        return "";
    case AEC_DTLN:
        return kAecDtln;
    case AEC_STANDARD:
        return kAecStandard;
    default:
        return kAecOff;
    }
}

// Inverse of aec_text, used when the document is saved. NULL and unknown texts become AEC_OFF,
// while the empty text stays AEC_NONE.
int aec_value(const char *text)
{
    if (!text)
        return AEC_OFF;
    if (text[0] == '\0')
        return AEC_NONE;
    if (strcmp(text, kAecDtln) == 0)
        return AEC_DTLN;
    if (strcmp(text, kAecStandard) == 0)
        return AEC_STANDARD;
    return AEC_OFF;
}

/* The echo-cancellation mode the processing reads: off 3, standard 2,
 * DTLN 1, anything else off. */
int aec_mode(const char *text)
{
    // Unlike aec_value, the empty text gives 3 here and not 0; the mode knows only 1, 2 and 3.
    if (text && strcmp(text, kAecStandard) == 0)
        return 2;
    if (text && strcmp(text, kAecDtln) == 0)
        return 1;
    return 3;
}

// Decides the noise-suppression value in a fixed order: a forced off wins, then a choice the user
// changed, then the controller's type. With CONTROLLER_AEC3_ANS and current FALSE the result is
// FALSE if changed is set, and TRUE if it is not.
gboolean get_final_ns_val_from_controller(int type, gboolean current, gboolean changed)
{
    if (type == CONTROLLER_APM_OFF_FORCE) {
        g_info(TAG " NS option set [false] cause vapp");
        return FALSE;
    }
    if (changed)
        return current;
    switch (type) {
    case CONTROLLER_AEC3_ONLY:
    case CONTROLLER_DTLN_ONLY:
    case CONTROLLER_AEC_ONLY:
    case CONTROLLER_APM_OFF:
        return FALSE;
    case CONTROLLER_AEC3_ANS:
    case CONTROLLER_ANS_ONLY:
    case CONTROLLER_DTLN_ANS:
    case CONTROLLER_AEC_ANS:
        return TRUE;
    // The controller asks for nothing, so the stored or starting value stays.
    case CONTROLLER_NONE:
        return current;
    default:
        g_warning(TAG " %s error type[%d]", __func__, type);
        return current;
    }
}

// Same order of precedence as for noise suppression. With CONTROLLER_DTLN_ANS an unchanged entry
// becomes AEC_DTLN, but one the user set to AEC_STANDARD keeps that value.
int get_default_aec_val_from_controller(int type, int current, gboolean changed)
{
    if (type == CONTROLLER_APM_OFF_FORCE) {
        g_info(TAG " AEC option set [APM_OFF] cause vapp");
        return AEC_OFF;
    }
    if (changed)
        return current;
    switch (type) {
    // These types need their own cases: under the default label they would switch the standard
    // method on instead of keeping the current value.
    case CONTROLLER_AEC_ONLY_FORCE:
    case CONTROLLER_AEC_ANS_FORCE:
    case CONTROLLER_ANS_ONLY_FORCE:
        g_warning(TAG " %s error type[%d]", __func__, type);
        return current;
    case CONTROLLER_ANS_ONLY:
    case CONTROLLER_APM_OFF:
        return AEC_OFF;
    case CONTROLLER_NONE:
        return current;
    case CONTROLLER_DTLN_ONLY:
    case CONTROLLER_DTLN_ANS:
        return AEC_DTLN;
    default: /* 0, 2, 6, 7 */
        return AEC_STANDARD;
    }
}

// Builds the noise-suppression entry; the caller owns it. "defaultValue" holds the value in effect
// after the controller's type is weighed in, and it is the field that saving, updating and
// applying read and write as the current value.
cJSON *tavro_audio_config_add_buttom(gboolean current, int type, gboolean changed)
{
    cJSON *e = cJSON_CreateObject();
    cJSON_AddStringToObject(e, "name", kNsName);
    cJSON_AddStringToObject(e, "tips", kNsTips);
    cJSON_AddStringToObject(e, "uiComponentsType", "button");
    cJSON_AddStringToObject(e, "type", "bool");
    cJSON *range = cJSON_AddArrayToObject(e, "range");
    cJSON_AddItemToArray(range, cJSON_CreateTrue());
    cJSON_AddItemToArray(range, cJSON_CreateFalse());
    cJSON_AddBoolToObject(e, "defaultValue", get_final_ns_val_from_controller(type, current, changed));
    cJSON_AddStringToObject(e, "status", "1");
    cJSON_AddBoolToObject(e, "changed", changed);
    return e;
}

// Builds the echo-cancellation entry like the button, but with texts as values: the default must
// be written with the same constants as the range for the front end to match them.
cJSON *tavro_audio_config_add_list(int current, int type, gboolean changed, gboolean offer_dtln)
{
    cJSON *e = cJSON_CreateObject();
    cJSON_AddStringToObject(e, "name", kAecName);
    cJSON_AddStringToObject(e, "tips", kAecTips);
    cJSON_AddStringToObject(e, "uiComponentsType", "list");
    cJSON_AddStringToObject(e, "type", "enum");
    cJSON *range = cJSON_AddArrayToObject(e, "range");
    cJSON_AddItemToArray(range, cJSON_CreateString(kAecOff));
    cJSON_AddItemToArray(range, cJSON_CreateString(kAecStandard));
    if (offer_dtln)
        cJSON_AddItemToArray(range, cJSON_CreateString(kAecDtln));
    int value = get_default_aec_val_from_controller(type, current, changed);
    // Without DTLN in the range, a DTLN value falls back to the standard method, so the default
    // does not name a choice that is not offered.
    if (!offer_dtln && value == AEC_DTLN)
        value = AEC_STANDARD;
    cJSON_AddStringToObject(e, "defaultValue", aec_text(value));
    cJSON_AddStringToObject(e, "status", "1");
    cJSON_AddBoolToObject(e, "changed", changed);
    return e;
}

// Takes ownership of both entries; a NULL one is left out. Noise suppression comes first whatever
// the order in the file.
cJSON *document_of(cJSON *ns, cJSON *aec)
{
    cJSON *doc = cJSON_CreateObject();
    cJSON *array = cJSON_AddArrayToObject(doc, "audioOptions");
    if (ns)
        cJSON_AddItemToArray(array, ns);
    if (aec)
        cJSON_AddItemToArray(array, aec);
    cJSON_AddNumberToObject(doc, "version", TAVRO_AUDIO_OPTIONS_VERSION);
    return doc;
}

// Starting document when no usable file exists. The values passed in count only for types that
// keep the current value: CONTROLLER_NONE gives noise suppression on and echo cancellation off,
// while CONTROLLER_AEC3_ANS gives on and the standard method.
cJSON *tavro_audio_config_generate(int type)
{
    return document_of(tavro_audio_config_add_buttom(TRUE, type, FALSE),
                       tavro_audio_config_add_list(AEC_OFF, type, FALSE, TRUE));
}

// Creates the directory if needed and overwrites the file in place. The word only fills the log
// lines. A failure is logged and returned, and the document is left as it was.
gboolean write_file(const cJSON *doc, const char *word)
{
    g_autofree char *path = tavro_audio_config_file_path();
    g_autofree char *dir = g_path_get_dirname(path);
    g_mkdir_with_parents(dir, 0700);
    char *text = cJSON_PrintUnformatted(doc);
    // A failed print leaves the file unopened, so the old content is not truncated, and shares the
    // error path of a failed open.
    FILE *f = text ? fopen(path, "wb") : NULL;
    if (!f) {
        g_warning(TAG " create %s error", path);
        cJSON_free(text);
        return FALSE;
    }
    size_t len = strlen(text);
    gboolean ok = fwrite(text, 1, len, f) == len;
    // The file is closed even after a short write, and the close counts too, because buffered
    // bytes may fail only when they are flushed.
    ok = fclose(f) == 0 && ok;
    cJSON_free(text);
    if (!ok)
        g_warning(TAG " %s %s error", word, path);
    else
        g_info(TAG " %s %s sucess", word, path);
    return ok;
}

/* File form of the document: module, current value, changed. */
cJSON *tavro_audio_config_convert_to_file(const cJSON *doc)
{
    cJSON *out = cJSON_CreateObject();
    const cJSON *array = cJSON_GetObjectItemCaseSensitive(doc, "audioOptions");
    // Without the array the result is an empty object with no version, which is_file_options_valid
    // turns down on a later load.
    if (!cJSON_IsArray(array)) {
        g_warning(TAG " %s cant not get audioOptions_array!", __func__);
        return out;
    }
    cJSON *list = cJSON_AddArrayToObject(out, "audioOptions");
    const cJSON *entry;
    cJSON_ArrayForEach(entry, array)
    {
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(entry, "name");
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(entry, "defaultValue");
        const cJSON *changed = cJSON_GetObjectItemCaseSensitive(entry, "changed");
        if (!cJSON_IsString(name))
            continue;
        cJSON *e = cJSON_CreateObject();
        if (strcmp(name->valuestring, kNsName) == 0) {
            cJSON_AddStringToObject(e, "module", kModuleNs);
            cJSON_AddBoolToObject(e, "CurrentValue", cJSON_IsTrue(value));
        } else if (strcmp(name->valuestring, kAecName) == 0) {
            cJSON_AddStringToObject(e, "module", kModuleAec);
            // The standard text is stored as 2 and the DTLN text as 1; a value that is not a
            // string is stored as 3, off.
            cJSON_AddNumberToObject(e, "CurrentValue",
                                    aec_value(cJSON_IsString(value) ? value->valuestring : NULL));
        } else {
            // Entries with other names have no module name and are not saved.
            cJSON_Delete(e);
            continue;
        }
        cJSON_AddBoolToObject(e, "changed", cJSON_IsTrue(changed));
        cJSON_AddItemToArray(list, e);
    }
    cJSON_AddNumberToObject(out, "version", TAVRO_AUDIO_OPTIONS_VERSION);
    return out;
}

// Writes the file form of an in-memory document. The result of the write is not passed on, so
// after a failure the session goes on with the document in memory.
void tavro_audio_config_save(const cJSON *doc)
{
    cJSON *file = tavro_audio_config_convert_to_file(doc);
    write_file(file, "generate");
    cJSON_Delete(file);
}

// Accepts a parsed file of the current version, and also one of the old version, which it converts
// in place and writes back. A NULL from a failed parse is turned down here, so the loader needs no
// check of its own.
gboolean is_file_options_valid(cJSON *file)
{
    if (!file) {
        g_warning(TAG " file options parse error");
        return FALSE;
    }
    const cJSON *version = cJSON_GetObjectItemCaseSensitive(file, "version");
    if (!cJSON_IsNumber(version)) {
        g_warning(TAG " file parse options version error");
        return FALSE;
    }
    int v = version->valueint;
    if (v == TAVRO_AUDIO_OPTIONS_VERSION)
        return TRUE;
    if (v == TAVRO_AUDIO_OPTIONS_OLD_VERSION) {
        cJSON *array = cJSON_GetObjectItemCaseSensitive(file, "audioOptions");
        if (!cJSON_IsArray(array)) {
            g_warning(TAG " %s cant not get fileOptions_arry!", __func__);
            return FALSE;
        }
        cJSON *entry;
        cJSON_ArrayForEach(entry, array)
        {
            // Clearing the mark lets the controller's type decide again after the version step;
            // the stored value then counts only for types that keep the current value.
            if (cJSON_IsObject(entry))
                cJSON_ReplaceItemInObjectCaseSensitive(entry, "changed", cJSON_CreateFalse());
        }
        cJSON_ReplaceItemInObjectCaseSensitive(file, "version", cJSON_CreateNumber(TAVRO_AUDIO_OPTIONS_VERSION));
        write_file(file, "regenerate");
        g_warning(TAG " update file options from[2004001]->[%d], restore.", TAVRO_AUDIO_OPTIONS_VERSION);
        return TRUE;
    }
    g_warning(TAG " file options version not match, file version [%d] ,current version[%d]", v,
              TAVRO_AUDIO_OPTIONS_VERSION);
    return FALSE;
}

// Rebuilds the in-memory document from the file form, passing each stored value through the
// controller's type. One malformed entry makes the whole result NULL, and the loader then
// generates defaults.
cJSON *tavro_audio_config_convert_to_audio(const cJSON *file, int type)
{
    const cJSON *array = cJSON_GetObjectItemCaseSensitive(file, "audioOptions");
    if (!cJSON_IsArray(array)) {
        g_warning(TAG " %s cant not get fileOptions_arry!", __func__);
        return NULL;
    }
    cJSON *ns = NULL, *aec = NULL;
    const cJSON *entry;
    gboolean ok = TRUE;
    cJSON_ArrayForEach(entry, array)
    {
        const cJSON *module = cJSON_GetObjectItemCaseSensitive(entry, "module");
        if (!cJSON_IsString(module)) {
            g_warning(TAG " audio parse file name error");
            ok = FALSE;
            break;
        }
        gboolean is_ns = strcmp(module->valuestring, kModuleNs) == 0;
        gboolean is_aec = strcmp(module->valuestring, kModuleAec) == 0;
        // Unknown modules are passed over without an error; as the loader saves the result again,
        // they also vanish from the file.
        if (!is_ns && !is_aec)
            continue;
        const cJSON *current = cJSON_GetObjectItemCaseSensitive(entry, "CurrentValue");
        const cJSON *changed = cJSON_GetObjectItemCaseSensitive(entry, "changed");
        // Noise suppression is stored as a bool and echo cancellation as a number, so the expected
        // type depends on the module.
        if (is_ns ? !cJSON_IsBool(current) : !cJSON_IsNumber(current)) {
            g_warning(TAG " file parse %s CurrentValue type error", module->valuestring);
            ok = FALSE;
            break;
        }
        if (!cJSON_IsBool(changed)) {
            g_warning(TAG " file parse %s changed type error", module->valuestring);
            ok = FALSE;
            break;
        }
        if (is_ns) {
            // When a module occurs twice the later entry wins, and the earlier one is freed here.
            cJSON_Delete(ns);
            ns = tavro_audio_config_add_buttom(cJSON_IsTrue(current), type, cJSON_IsTrue(changed));
        } else {
            cJSON_Delete(aec);
            aec = tavro_audio_config_add_list(current->valueint, type, cJSON_IsTrue(changed), TRUE);
        }
    }
    // Entries built before the error belong to no document yet, so they must be freed here.
    if (!ok) {
        cJSON_Delete(ns);
        cJSON_Delete(aec);
        return NULL;
    }
    return document_of(ns, aec);
}

// Yields a document in each case: from the file if it can be read, checked and converted,
// otherwise from the defaults. The caller owns it.
cJSON *tavro_audio_config_load(int type)
{
    g_autofree char *path = tavro_audio_config_file_path();
    g_autofree char *text = NULL;
    GError *error = NULL;
    cJSON *doc = NULL;
    if (!g_file_get_contents(path, &text, NULL, &error)) {
        g_warning(TAG " %s not exist: %s", path, error ? error->message : "");
        g_clear_error(&error);
    } else {
        cJSON *file = cJSON_Parse(text);
        if (is_file_options_valid(file)) {
            doc = tavro_audio_config_convert_to_audio(file, type);
            if (doc)
                g_info(TAG " use local audioOptions version[%d]", TAVRO_AUDIO_OPTIONS_VERSION);
        }
        cJSON_Delete(file);
    }
    if (!doc) {
        doc = tavro_audio_config_generate(type);
        g_info(TAG " use generate audioOptions version[%d]", TAVRO_AUDIO_OPTIONS_VERSION);
    }
    // The file is written even after a good read, since the controller's type may have altered the
    // values.
    tavro_audio_config_save(doc);
    char *shown = cJSON_PrintUnformatted(doc);
    g_info(TAG " Finally audioOptions %s", shown ? shown : "");
    cJSON_free(shown);
    return doc;
}

// Hands the session reference to the caller, who must release it even when the parameters come
// back NULL.
TavroMediaChannelParams *ref_params(TavroContext *context, TavroSession **session)
{
    *session = tavro_context_ref_session(context);
    return *session ? tavro_session_get_media_channel_params(*session) : NULL;
}

// Writes the value to the session's parameters. With no session there is nothing to write to, and
// the value stays in the document only.
void tavro_audio_config_Button_set(TavroMediaChannelParams *params, const char *name, gboolean value)
{
    if (!params) {
        g_warning(TAG " %s button set error!", __func__);
        return;
    }
    if (strcmp(name, kNsName) != 0) {
        g_info(TAG " %s set button [%s] error, not such botton ", __func__, name);
        return;
    }
    g_object_set(params, "server-ns-status", value, NULL);
    g_info(TAG " set media_params server-ns-status[%s] success", value ? "true" : "false");
}

void tavro_audio_config_List_set(const char *name, const char *value)
{
    if (strcmp(name, kAecName) != 0) {
        g_info(TAG " %s set List [%s] error, not such list ", __func__, name);
        return;
    }
    // The mode is stored as decimal text: the standard method becomes "2". No session is needed
    // for this, unlike for the button.
    g_autofree char *mode = g_strdup_printf("%d", aec_mode(value));
    /* Read by the next connection's processing object; the settings table
     * keeps it, as writing the environment would race with readers. */
    tavro_setting_set(TAVRO_APM_PROCESS_TYPE_SETTING, mode, TRUE);
}

const char *bool_text(const cJSON *v)
{
    return cJSON_IsTrue(v) ? "true" : cJSON_IsFalse(v) ? "false" : "unknown";
}

/* Walks the entries of an "audioOptions" array by component type: buttons
 * with a string name and a bool value, lists with string name and value.
 * update chooses the log lines of an update. */
template <typename OnButton, typename OnList>
void for_each_component(const cJSON *array, bool update, OnButton on_button, OnList on_list)
{
    // A NULL array gives no rounds, so callers may pass the result of a failed lookup.
    const cJSON *entry;
    cJSON_ArrayForEach(entry, array)
    {
        const cJSON *kind = cJSON_GetObjectItemCaseSensitive(entry, "uiComponentsType");
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(entry, "name");
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(entry, "defaultValue");
        if (!cJSON_IsString(kind))
            continue;
        const char *shown = cJSON_IsString(name) ? name->valuestring : "";
        if (strcmp(kind->valuestring, "button") == 0) {
            if (update)
                g_info(TAG " update AudioOpts Button Name: %s, Default Value: %s", shown, bool_text(value));
            else
                g_info(TAG " AudioOpts set Button Name: %s, Default Value: %s", shown, bool_text(value));
            // The line above logs the entry even when its name or value has the wrong type; only
            // the callback is held back.
            if (cJSON_IsString(name) && cJSON_IsBool(value))
                on_button(name->valuestring, static_cast<gboolean>(cJSON_IsTrue(value)));
        } else if (strcmp(kind->valuestring, "list") == 0) {
            const char *text = cJSON_IsString(value) ? value->valuestring : "";
            if (update)
                g_info(TAG " update AudioOpts List Name: %s, Default Value: %s", shown, text);
            else
                g_info(TAG " AudioOpts set List Name: %s, Default Value: %s", shown, text);
            if (cJSON_IsString(name) && cJSON_IsString(value))
                on_list(name->valuestring, value->valuestring);
        } else {
            if (update)
                g_info(TAG " Undefined component type %s", kind->valuestring);
            else
                g_warning(TAG " Undefined component type %s", kind->valuestring);
        }
    }
}

// Returns the first entry with that name, still owned by the document, or NULL, also when the
// document or its array is missing.
cJSON *find_entry(cJSON *doc, const char *name)
{
    cJSON *array = cJSON_GetObjectItemCaseSensitive(doc, "audioOptions");
    cJSON *entry;
    cJSON_ArrayForEach(entry, array)
    {
        const cJSON *n = cJSON_GetObjectItemCaseSensitive(entry, "name");
        if (cJSON_IsString(n) && strcmp(n->valuestring, name) == 0)
            return entry;
    }
    return NULL;
}

/* Replaces the entry's value, marks it changed and saves the document. */
void update_entry(TavroContext *context, const char *name, cJSON *value)
{
    // The value is owned here from the start: it is either linked into the entry or freed when no
    // entry has the name, so a post cannot add new options.
    cJSON *entry = find_entry(context->audio_options, name);
    if (!entry) {
        cJSON_Delete(value);
        return;
    }
    cJSON_ReplaceItemInObjectCaseSensitive(entry, "defaultValue", value);
    // The mark makes the choice outlast later connects, where an unmarked value gives way to the
    // controller's type.
    cJSON_ReplaceItemInObjectCaseSensitive(entry, "changed", cJSON_CreateTrue());
    // Saved once per entry, so a post with both options writes the file twice.
    tavro_audio_config_save(context->audio_options);
}

// Copies posted values into the context's document and the file, nothing more;
// tavro_audio_config_parse_and_set must follow for them to take effect.
void tavro_audio_config_update_and_save(TavroContext *context, const cJSON *object)
{
    for_each_component(
        cJSON_GetObjectItemCaseSensitive(object, "audioOptions"), true,
        [context](const char *name, gboolean value) { update_entry(context, name, cJSON_CreateBool(value)); },
        [context](const char *name, const char *value) { update_entry(context, name, cJSON_CreateString(value)); });
}

// Tells whether a post names noise suppression at all, whatever its value. The cast drops const
// for a lookup that only reads.
gboolean tavro_audio_config_send_server(const cJSON *object)
{
    return find_entry(const_cast<cJSON *>(object), kNsName) != NULL;
}

void tavro_audio_config_remove_noise(cJSON *array)
{
    int i = 0;
    cJSON *entry;
    cJSON_ArrayForEach(entry, array)
    {
        const cJSON *n = cJSON_GetObjectItemCaseSensitive(entry, "name");
        if (cJSON_IsString(n) && strcmp(n->valuestring, kNsName) == 0) {
            // Deleting frees the entry the loop stands on, so the function must return without
            // another step.
            cJSON_DeleteItemFromArray(array, i);
            g_info(TAG " %s remove ns setting!", __func__);
            return;
        }
        i++;
    }
}

} // namespace

const char *tavro_audio_controller_type_name(int type)
{
    // Indexed by the type's number, so the order must follow the enum. Anything out of range is
    // shown as the last name.
    static const char *const names[] = {
        "CONTROLLER_AEC3_ANS",       "CONTROLLER_ANS_ONLY",      "CONTROLLER_AEC3_ONLY",
        "CONTROLLER_NONE",           "CONTROLLER_DTLN_ONLY",     "CONTROLLER_DTLN_ANS",
        "CONTROLLER_AEC_ONLY",       "CONTROLLER_AEC_ANS",       "CONTROLLER_APM_OFF",
        "CONTROLLER_APM_OFF_FORCE",  "CONTROLLER_AEC_ONLY_FORCE", "CONTROLLER_AEC_ANS_FORCE",
        "CONTROLLER_ANS_ONLY_FORCE", "CONTROLLER_END"};
    return type >= 0 && type <= CONTROLLER_END ? names[type] : "CONTROLLER_END";
}

// Falls back to the working directory when there is no configuration directory. The caller frees
// the path with g_free.
char *tavro_audio_config_file_path(void)
{
    const char *config = tavro_platform_get_user_config_dir();
    return g_build_filename(config ? config : ".", tavro_platform_product_name(NULL), tavro_setup_dir_name(),
                            TAVRO_AUDIO_OPTIONS_FILE, NULL);
}

void tavro_audio_config_remote_type_init(TavroContext *context)
{
    if (!context) {
        g_warning(TAG " %s error!", __func__);
        return;
    }
    context->audio_controller_type = CONTROLLER_NONE;
}

// Replaces whatever the controller sent. It has to run before tavro_audio_config_init, which
// derives the values from the type.
void tavro_audio_config_remote_type_set_force_off(TavroContext *context)
{
    if (!context) {
        g_warning(TAG " %s error!", __func__);
        return;
    }
    context->audio_controller_type = CONTROLLER_APM_OFF_FORCE;
}

void tavro_audio_config_init(TavroContext *context)
{
    g_return_if_fail(context != NULL);
    // CONTROLLER_END and anything beyond it are reset too, so the document is built only from a
    // type within the known range.
    if (context->audio_controller_type < 0 || context->audio_controller_type > CONTROLLER_ANS_ONLY_FORCE) {
        g_warning(TAG " %s cur->controllerAudioType error ,reset to %s.", __func__,
                  tavro_audio_controller_type_name(CONTROLLER_NONE));
        context->audio_controller_type = CONTROLLER_NONE;
    }
    g_info(TAG " %s cur->controllerAudioType[%s]!", __func__,
           tavro_audio_controller_type_name(context->audio_controller_type));
    // The context owns a single document; the one from an earlier connect is freed before the new
    // one takes its place.
    tavro_audio_config_free(context);
    context->audio_options = tavro_audio_config_load(context->audio_controller_type);
}

void tavro_audio_config_parse_and_set(TavroContext *context)
{
    g_return_if_fail(context != NULL);
    // cJSON returns NULL when asked to look into a NULL object, so the check for the document can
    // come after the lookup.
    const cJSON *array = cJSON_GetObjectItemCaseSensitive(context->audio_options, "audioOptions");
    if (!context->audio_options) {
        g_warning(TAG " %s audioOptions error!", __func__);
        return;
    }
    if (!cJSON_IsArray(array)) {
        g_warning(TAG " %s cant not get audioOptions_array!", __func__);
        return;
    }
    TavroSession *session = NULL;
    TavroMediaChannelParams *params = ref_params(context, &session);
    // Not fatal: the walk goes on, because echo cancellation goes to the settings table and needs
    // no session.
    if (!params)
        g_warning(TAG " tavro_audio_config_parse_and_set get media_params error!");
    for_each_component(
        array, false, [params](const char *name, gboolean value) { tavro_audio_config_Button_set(params, name, value); },
        [](const char *name, const char *value) { tavro_audio_config_List_set(name, value); });
    // Released only after the walk, as the parameters used there were obtained from this session.
    if (session)
        g_object_unref(session);
}

void tavro_audio_config_free(TavroContext *context)
{
    if (!context)
        return;
    cJSON_Delete(context->audio_options);
    // Clearing the pointer allows a second call and marks the time before a connect for the
    // front-end call below.
    context->audio_options = NULL;
}

// Mode 0 adds the current options to the object for the front end, mode 1 takes changes from it;
// other modes do nothing.
void peocess_js_api_call_tavro_audio_interact(TavroContext *context, int mode, cJSON *object)
{
    if (!context)
        return;
    if (mode == 0) {
        if (!object) {
            g_warning(TAG " %s params = NULL!", __func__);
            return;
        }
        const cJSON *array = cJSON_GetObjectItemCaseSensitive(context->audio_options, "audioOptions");
        if (!array) {
            g_info(TAG " %s no audio options before a connect", __func__);
            return;
        }
        // A deep copy, because the object takes ownership of what is added and because noise
        // suppression may be cut from it while the context's own document stays whole.
        cJSON *copy = cJSON_Duplicate(array, TRUE);
        if (!tavro_context_record_has_ns_cap(context)) {
            g_warning(TAG " %s server dont support ns setting!", __func__);
            tavro_audio_config_remove_noise(copy);
        }
        cJSON_AddItemToObject(object, "audioOptions", copy);
    } else if (mode == 1) {
        // A post before the first connect finds no document and is dropped, as is one without an
        // options array.
        if (!cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(object, "audioOptions")) || !context->audio_options)
            return;
        tavro_audio_config_update_and_save(context, object);
        // Applies the whole document, not just the posted entries, and does so before the record
        // channel is told, so the session parameters already hold the new value by then.
        tavro_audio_config_parse_and_set(context);
        if (tavro_audio_config_send_server(object))
            tavro_context_set_record_server_ns_setting(context);
    }
}

// Runs the connect sequence. The type is reset first, so a missing or malformed text leaves
// CONTROLLER_NONE and not the type of the previous connect.
void tavro_audio_config_connect(TavroContext *context, const char *controller_text)
{
    tavro_audio_config_remote_type_init(context);
    if (controller_text) {
        char *end = NULL;
        gint64 value = g_ascii_strtoll(controller_text, &end, 10);
        // The whole text must be a number: "5" is taken, while "" and "5x" are refused. An
        // overflowing number saturates at 64 bits and fails the range test; "99" passes here and
        // is reset in tavro_audio_config_init.
        if (*controller_text && end && *end == '\0' && value >= G_MININT32 && value <= G_MAXINT32)
            context->audio_controller_type = static_cast<gint32>(value);
        else
            g_warning("[TAVRO APM] receive record-apm-process-type[%s] error", controller_text);
    }
    // Comes after the parsing so that the forced off overrides the controller, and applies only if
    // a port device is detected.
    if (context->vapp_mode) {
        if (tavro_platform_detect_port_device()) {
            tavro_audio_config_remote_type_set_force_off(context);
            g_info(TAG " set record-apm-process-type[%d] cause vapp in grendix", context->audio_controller_type);
        } else {
            g_info(TAG " vapp but running in Physical Machine");
        }
    }
    g_warning("[TAVRO APM] receive record-apm-process-type[%d] from remote-group-contrller",
              context->audio_controller_type);
    tavro_audio_config_init(context);
    tavro_audio_config_parse_and_set(context);
}

// Passes a changed noise-suppression option on to the record channel; without a context or channel
// it does nothing.
void tavro_context_set_record_server_ns_setting(TavroContext *context)
{
    TavroRecordChannel *record = context ? tavro_context_get_record_channel(context) : NULL;
    if (record == NULL)
        return;
    tavro_record_channel_set_server_ns_setting(record);
    g_object_unref(record);
}

// Returns 0 also when there is no record channel, so the front end is not offered noise
// suppression until the channel exists and reports support.
int tavro_context_record_has_ns_cap(TavroContext *context)
{
    TavroRecordChannel *record = context ? tavro_context_get_record_channel(context) : NULL;
    if (record == NULL)
        return 0;
    int has = tavro_record_channel_server_supports_ns(record) ? 1 : 0;
    g_object_unref(record);
    return has;
}
