/* A client context whose session loop runs on its own thread, for the
 * proxy tests and benchmarks. Construction starts the loop and returns once
 * it runs; destruction stops the proxies, ends the loop and joins it. */
#pragma once


#include "tavro-types.h"

namespace tavro::proxytest {

class LoopContext {
public:
    LoopContext();
    ~LoopContext();
    LoopContext(const LoopContext &) = delete;
    LoopContext &operator=(const LoopContext &) = delete;

    TavroContext *context() const { return context_; }
    bool running() const { return running_; }

private:
    TavroContext *context_ = nullptr;
    TavroSession *session_ = nullptr;
    bool running_ = false;
};

} // namespace tavro::proxytest
