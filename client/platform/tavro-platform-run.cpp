/* System commands of the queries: argv, no shell. */
#include <sys/wait.h>

#include "tavro-platform-internal.h"

TavroCommandResult tavro_platform_run(const std::vector<std::string> &argv,
                                      const std::vector<std::string> &extra_env)
{
    TavroCommandResult result;
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);

    char **envp = nullptr;
    if (!extra_env.empty()) {
        envp = g_get_environ();
        for (const std::string &entry : extra_env) {
            size_t equals = entry.find('=');
            if (equals != std::string::npos)
                envp = g_environ_setenv(envp, entry.substr(0, equals).c_str(),
                                        entry.c_str() + equals + 1, TRUE);
        }
    }
    char *out = nullptr;
    int wait_status = 0;
    GError *error = nullptr;
    gboolean started = g_spawn_sync(
        nullptr, args.data(), envp,
        (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out,
        nullptr, &wait_status, &error);
    g_strfreev(envp);
    if (!started) {
        g_debug("run %s: %s", argv.empty() ? "" : argv[0].c_str(), error->message);
        g_error_free(error);
        return result;
    }
    result.out = out != nullptr ? out : "";
    g_free(out);
    if (WIFEXITED(wait_status)) {
        result.ran = true;
        result.status = WEXITSTATUS(wait_status);
    }
    return result;
}
