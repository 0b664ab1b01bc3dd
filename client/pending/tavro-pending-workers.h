/* Per-connection services that the connect step creates and teardown frees,
 * whose real work lands later: the delay probe, the feature-state reporter
 * and the self-test injector. The
 * three workers already run their private-context threads so that start and
 * stop behave as they will. */
#pragma once

#include "tavro-context-ops.h"
#include "tavro-stat.h"
#include "tavro-types.h"

#include "tavro-delay-probe.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TavroFeatureReporter TavroFeatureReporter;
typedef struct TavroSelfTest TavroSelfTest;



TavroFeatureReporter *tavro_feature_reporter_new(TavroFeatureData *data);
void tavro_feature_reporter_start_thread(TavroFeatureReporter *reporter);
void tavro_feature_reporter_start(TavroContext *context, TavroFeatureReporter *reporter);
void tavro_feature_reporter_stop(TavroFeatureReporter *reporter);

TavroSelfTest *tavro_self_test_new(TavroContext *context);
void tavro_self_test_start_thread(TavroSelfTest *injector);
void tavro_self_test_start(TavroSelfTest *injector);
void tavro_self_test_stop(TavroSelfTest *injector);



#ifdef __cplusplus
}
#endif
