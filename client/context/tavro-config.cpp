/*
 * Ties the layered configuration table to a context: loading fills its config_table, lookups read
 * from it, and a null context is tolerated.
 */
#include "tavro-config.h"

#include "tavro-config-table.h"
#include "tavro-context.h"

void tavro_config_table_load(TavroContext *context, const cJSON *run_args)
{
    if (!context)
        return;
    tavro_config_table_load_layers(&context->config_table, run_args, NULL);
}

const char *tavro_config_table_get(TavroContext *context, const char *key)
{
    if (!context)
        return NULL;
    return tavro_config_table_lookup(context->config_table, key);
}
