/* Byte 0 picks the text kind: 0 a force-redirect filter text, 1 a rule
 * object or array of them stored in an in-memory rule database and listed
 * back, 2 a device-type answer, 3 a "camera" rule's configuration, 4 the
 * guest's disk plug notice. The rest is the text. */
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tavro-device-rule-db.h"
#include "tavro-usb-controller-priv.h"
#include "tavro-usb-storage.h"
#include "tavro-usbredir-filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 5) {
    case 0: {
        int verdict = usb_filter_rule_verdict(text.c_str(), 0x1234, 0x5678);
        if (verdict < -1 || verdict > 1) {
            abort();
        }
        return 0;
    }
    case 3: {
        const CameraRule rule = camera_rule(text.c_str());
        if (rule.capture != -1 && rule.capture != 2 && rule.capture != 3) {
            abort();
        }
        return 0;
    }
    case 4: {
        int fields[5];
        usb_plug_notice_parse(text.c_str(), fields);
        return 0;
    }
    default:
        break;
    }
    cJSON *json = cJSON_Parse(text.c_str());
    if (json == nullptr) {
        return 0;
    }
    sqlite3 *db = tavro_device_rule_db_open_path(":memory:");
    if (db == nullptr || tavro_device_rule_db_create_tables(db) != TAVRO_RULE_DB_OK) {
        abort();
    }
    if (data[0] % 5 == 1) {
        if (cJSON_IsArray(json)) {
            const cJSON *item;
            cJSON_ArrayForEach(item, json)
            {
                tavro_device_rule_apply_json(db, item, TAVRO_RULE_TYPE_PUBLIC);
            }
        } else {
            tavro_device_rule_apply_json(db, json, TAVRO_RULE_TYPE_LOCAL);
        }
        std::vector<TavroDeviceRule> rules;
        tavro_device_rule_db_list_rules(db, &rules);
        cJSON_Delete(tavro_device_rules_split_json(rules));
        cJSON_Delete(tavro_device_rules_to_json(rules, true));
    } else {
        tavro_device_types_store_response(db, json);
    }
    tavro_device_rule_db_close(db);
    cJSON_Delete(json);
    return 0;
}
