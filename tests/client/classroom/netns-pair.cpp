/*
 * Builds two network namespaces joined by a veth pair and runs test code inside either one.
 * create() issues ip commands through run() and notes each namespace once it exists, so the
 * destructor removes just those, also when a later step fails. Further addresses are added to the
 * first namespace in one batch. run_in() enters a namespace by name on a thread of its own, which
 * leaves the caller's thread where it was.
 */
#include "netns-pair.h"

#include <fcntl.h>
#include <glib.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavro::classroom::test {

bool NetnsPair::run(const std::vector<std::string> &argv, std::string *output)
{
    // The pointers refer to the strings in argv, which outlive this synchronous call; the closing
    // null ends the list for GLib.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    gchar *out = nullptr, *err = nullptr;
    gint status = -1;
    GError *error = nullptr;
    gboolean ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                               &out, &err, &status, &error);
    // When the spawn itself fails, out and err stay null and the GError message is the text that
    // explains it.
    if (output != nullptr)
        *output = std::string(out ? out : "") + (err ? err : "") + (error ? error->message : "");
    g_free(out);
    g_free(err);
    g_clear_error(&error);
    // The wait status has a meaning only if the spawn succeeded, so ok is tested first.
    return ok && g_spawn_check_wait_status(status, nullptr);
}

std::unique_ptr<NetnsPair> NetnsPair::create(std::string *why)
{
    if (geteuid() != 0) {
        *why = "network namespaces need root";
        return nullptr;
    }
    // The process id separates parallel processes, the counter separates pairs within one process.
    static std::atomic<int> counter{0};
    std::unique_ptr<NetnsPair> pair(new NetnsPair());
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    pair->ns_[0] = "tvc-t-" + tag;
    pair->ns_[1] = "tvc-s-" + tag;
    std::string out;
    for (int i = 0; i < 2; i++) {
        if (!run({"ip", "netns", "add", pair->ns_[i]}, &out)) {
            *why = "ip netns add failed: " + out;
            return nullptr;
        }
        // Set only after the add succeeded, so the destructor does not delete a namespace this
        // object did not make.
        pair->made_[i] = true;
    }
    const std::string ifs[2] = {"vt", "vs"};
    const char *ips[2] = {kTeacherIp, kStudentIp};
    std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", pair->ns_[0], "link", "add", ifs[0], "type", "veth", "peer", "name", ifs[1],
         "netns", pair->ns_[1]},
    };
    // The order matters: an address needs the device made by the first step, and a route needs its
    // link up.
    for (int i = 0; i < 2; i++) {
        steps.push_back({"ip", "-n", pair->ns_[i], "addr", "add", std::string(ips[i]) + "/24", "dev", ifs[i]});
        steps.push_back({"ip", "-n", pair->ns_[i], "link", "set", ifs[i], "up"});
        steps.push_back({"ip", "-n", pair->ns_[i], "link", "set", "lo", "up"});
        steps.push_back({"ip", "-n", pair->ns_[i], "route", "add", "224.0.0.0/4", "dev", ifs[i]});
    }
    for (const auto &step : steps) {
        if (!run(step, &out)) {
            *why = "setting up the veth pair failed (" + step[3] + " " + step[4] + "): " + out;
            return nullptr;
        }
    }
    return pair;
}

bool NetnsPair::add_teacher_side_hosts(int count, std::string *why)
{
    if (count > 150) {
        *why = "at most 150 further hosts";
        return false;
    }
    gchar *path = nullptr;
    int fd = g_file_open_tmp("tvc-hosts-XXXXXX", &path, nullptr);
    if (fd < 0) {
        *why = "no batch file";
        return false;
    }
    std::string batch;
    for (int i = 0; i < count; i++)
        batch += "addr add " + other_ip(i) + "/24 dev vt\n";
    // A short write counts as failure, since a truncated batch would add only some of the hosts.
    const bool written = write(fd, batch.data(), batch.size()) == static_cast<ssize_t>(batch.size());
    close(fd);
    std::string out;
    const bool ok = written && run({"ip", "-n", ns_[0], "-batch", path}, &out);
    unlink(path);
    g_free(path);
    if (!ok)
        *why = "adding the hosts failed: " + out;
    return ok;
}

NetnsPair::~NetnsPair()
{
    for (int i = 0; i < 2; i++) {
        if (made_[i])
            run({"ip", "netns", "del", ns_[i]});
    }
}

bool NetnsPair::run_in(const std::string &ns, const std::function<void()> &f)
{
    bool entered = false;
    // setns() moves only the calling thread, hence the separate one. f must not throw, because an
    // exception leaving a thread function ends the process.
    std::thread worker([&] {
        std::string path = "/var/run/netns/" + ns;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered)
            f();
    });
    // The lambda captures by reference, so entered may be read only after the join; false means f
    // did not run.
    worker.join();
    return entered;
}

} // namespace tavro::classroom::test
