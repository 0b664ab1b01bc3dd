/* The router's side of the route tables (tavro-guest-routes.h): the row of
 * a type, or NULL when no feature added one. */
#pragma once

#include "tavro-guest-routes.h"

const TavroDataRoute *tavro_guest_data_route(TavroContext *context, guint32 type);
const TavroAgentRoute *tavro_guest_agent_route(TavroContext *context, int type);
