/* smbclient get and put of one large file (200 MB; TAVRO_SMB_BENCH_MB
 * changes it) from our SMB2 server through the loopback shim (reply pieces
 * of 2,000 and 30,000 bytes) and from a stock Samba smbd started here with
 * a throwaway configuration on loopback. Ends with the ratio of our
 * throughput to smbd's (goal: at least 0.8). */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <glib.h>
#include <glib/gstdio.h>

#include "smb-shim.h"

using tavro::smb::TreeInfo;
using tavro::smb::test::SmbShim;

namespace {

// Times whole smbclient runs against two servers that share one test file, and prints the ratio of
// their best rates. Env prepares everything on first use: a temporary directory, the file, one
// SmbShim per piece size and a private smbd. transfer picks the server and direction, runs
// smbclient, checks the resulting file's size and records the fastest time in best, which main
// reads once the benchmarks have ended. free_port and port_open help to start smbd and to tell
// when it listens.
uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel picks an unused port, which getsockname then reads
    // back.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Connects and closes again at once; true means that something is listening on the port.
bool port_open(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Owns the directory tree, the shims and the smbd process, and removes them in its destructor. top
// is the root of all paths used here: the two shares, the client's working directory and smbd's
// own state under /s.
struct Env {
    std::string top;
    size_t size = 0;
    uint16_t smbd_port = 0;
    GPid smbd = 0;
    // The keys must cover the piece sizes given as benchmark arguments, since transfer looks its
    // shim up by that argument.
    std::map<size_t, std::unique_ptr<SmbShim>> shims; /* by piece size */

    Env()
    {
        const char *mb = g_getenv("TAVRO_SMB_BENCH_MB");
        // Counts in decimal megabytes: the default of 200 gives 200,000,000 bytes, which is also
        // what the printed MB/s assume.
        size = static_cast<size_t>(mb ? atoi(mb) : 200) * 1000 * 1000;
        gchar *t = g_dir_make_tmp("tavro-smb-bench-XXXXXX", nullptr);
        top = t;
        g_free(t);
        for (const char *d : {"/ours", "/smbd", "/local", "/s/lock", "/s/state", "/s/cache", "/s/pid", "/s/private",
                              "/s/ncalrpc", "/s/binddns"})
            g_mkdir_with_parents((top + d).c_str(), 0777);
        // The mode passed to mkdir is reduced by the umask; chmod is not, so the share really gets
        // 0777.
        g_chmod((top + "/smbd").c_str(), 0777);
        /* One file, linked into both shares. */
        FILE *f = fopen((top + "/local/file.bin").c_str(), "wb");
        // The fixed seed gives the same file contents on every run.
        GRand *rand = g_rand_new_with_seed(200);
        std::string block(1 << 20, '\0');
        // The last write is cut to the remaining size: 200,000,000 bytes are 190 full blocks of
        // 1,048,576 and one of 770,560. Each block is filled anew, four bytes at a time, so the
        // file does not repeat one block.
        for (size_t done = 0; done < size; done += block.size()) {
            for (size_t i = 0; i < block.size(); i += 4)
                *reinterpret_cast<guint32 *>(&block[i]) = g_rand_int(rand);
            fwrite(block.data(), 1, std::min(block.size(), size - done), f);
        }
        fclose(f);
        g_rand_free(rand);
        // Hard links give both servers the same file data without a second copy on disk. They need
        // one file system, which holds because all three directories lie under top.
        link((top + "/local/file.bin").c_str(), (top + "/ours/file.bin").c_str());
        link((top + "/local/file.bin").c_str(), (top + "/smbd/file.bin").c_str());
        for (size_t piece : {2000, 30000})
            shims[piece] = std::make_unique<SmbShim>(std::vector<TreeInfo>{{1, "share", top + "/ours", false}}, 0, piece);
        // Last, because the configuration names directories made above and the share should
        // already hold its file.
        start_smbd();
    }

    ~Env()
    {
        // The shims serve files from top, so they go before the directory is removed.
        shims.clear();
        // 0 means that smbd was never started; kill with 0 would signal this program's own process
        // group.
        if (smbd) {
            kill(smbd, SIGTERM);
            waitpid(smbd, nullptr, 0);
            g_spawn_close_pid(smbd);
        }
        gchar *argv[] = {const_cast<gchar *>("rm"), const_cast<gchar *>("-rf"), const_cast<gchar *>(top.c_str()),
                         nullptr};
        g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr);
    }

    // Writes a configuration into the temporary tree and starts smbd on a free port. A failure is
    // not fatal: smbd stays 0 and the benchmarks against it are skipped.
    void start_smbd()
    {
        smbd_port = free_port();
        const std::string s = top + "/s";
        // The state directories and the log all point under top/s, so this smbd needs no access to
        // an installed server's directories. smbclient logs in without a password; guest access
        // admits it, and force user makes smbd touch the files as the account that runs the
        // benchmark.
        gchar *conf = g_strdup_printf("[global]\n  smb ports = %u\n  bind interfaces only = yes\n  interfaces = lo\n"
                                      "  lock directory = %s/lock\n  state directory = %s/state\n"
                                      "  cache directory = %s/cache\n  pid directory = %s/pid\n"
                                      "  private dir = %s/private\n  ncalrpc dir = %s/ncalrpc\n"
                                      "  binddns dir = %s/binddns\n  log file = %s/log\n"
                                      "  server role = standalone server\n  map to guest = Bad User\n"
                                      "  disable netbios = yes\n  load printers = no\n  printcap name = /dev/null\n"
                                      "  disable spoolss = yes\n[share]\n  path = %s/smbd\n  guest ok = yes\n"
                                      "  read only = no\n  force user = %s\n",
                                      smbd_port, s.c_str(), s.c_str(), s.c_str(), s.c_str(), s.c_str(), s.c_str(),
                                      s.c_str(), s.c_str(), top.c_str(), g_get_user_name());
        const std::string conf_path = s + "/smb.conf";
        g_file_set_contents(conf_path.c_str(), conf, -1, nullptr);
        g_free(conf);
        const std::string conf_arg = "--configfile=" + conf_path;
        /* Without --no-process-group: smbd makes a session of its own and
         * signals only that group when it ends. */
        const char *argv[] = {"smbd", "--foreground", conf_arg.c_str(), nullptr};
        GError *error = nullptr;
        // DO_NOT_REAP_CHILD leaves the child for the waitpid in the destructor.
        if (!g_spawn_async(nullptr, const_cast<gchar **>(argv), nullptr,
                           GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                       G_SPAWN_STDERR_TO_DEV_NULL),
                           nullptr, nullptr, &smbd, &error)) {
            fprintf(stderr, "smbd: %s (install scripts/packages/smb.list)\n", error->message);
            g_error_free(error);
            smbd = 0;
            return;
        }
        /* smbd needs a moment to listen; give it up to 10 s. */
        for (int i = 0; i < 500 && !port_open(smbd_port); i++)
            g_usleep(20000);
    }

    /* Seconds of one smbclient run with these commands. */
    double smbclient(uint16_t port, const std::string &commands)
    {
        const std::string service = "//127.0.0.1/share";
        const std::string p = std::to_string(port);
        // The same client options go to both servers: no password prompt, SMB2 as the highest
        // protocol, and the commands given on the command line.
        const char *argv[] = {"smbclient", service.c_str(), "-p", p.c_str(), "-N", "-m", "SMB2", "-c",
                              commands.c_str(), nullptr};
        // The measured time covers the entire client process, so starting it, connecting and
        // logging in count as well as the transfer. With a small TAVRO_SMB_BENCH_MB that fixed
        // part weighs more.
        auto start = std::chrono::steady_clock::now();
        gint status = 0;
        gchar *out = nullptr;
        gchar *err = nullptr;
        // The file names in the commands are relative, so get writes to and put reads from
        // top/local.
        const std::string cwd = top + "/local";
        g_spawn_sync(cwd.c_str(), const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                     &err, &status, nullptr);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A failed run is printed but still returns its time; transfer finds the failure by
        // looking at the resulting file.
        if (!g_spawn_check_wait_status(status, nullptr))
            fprintf(stderr, "smbclient %s: %s%s\n", commands.c_str(), out ? out : "", err ? err : "");
        g_free(out);
        g_free(err);
        return seconds;
    }
};

// Built at the first call, which in transfer comes before the timed loop, and destroyed when the
// program exits normally.
Env &env()
{
    static Env e;
    return e;
}

// The keys look like "get ours 2000" or "put smbd"; main composes the same strings, so the two
// places must change together.
std::map<std::string, double> best; /* seconds, by benchmark name */

// Shared body of the four benchmarks. The argument is the shim's piece size and is not used for
// smbd, whose benchmarks pass 0.
void transfer(benchmark::State &state, bool ours, bool get)
{
    Env &e = env();
    const size_t piece = static_cast<size_t>(state.range(0));
    // Indexing the map with a size that Env did not create would insert a null pointer and then
    // dereference it.
    const uint16_t port = ours ? e.shims[piece]->port() : e.smbd_port;
    if (!ours && !e.smbd) {
        state.SkipWithError("no smbd");
        return;
    }
    const std::string cmd = get ? "get file.bin got.bin" : "put file.bin put.bin";
    // A get ends in the client's directory, a put in the directory of the server's share, so the
    // check looks at what actually arrived.
    const std::string result = get ? e.top + "/local/got.bin" : e.top + (ours ? "/ours" : "/smbd") + "/put.bin";
    for (auto _ : state) {
        // Without this a file left by the previous iteration could pass the size check after a
        // failed transfer.
        g_unlink(result.c_str());
        double s = e.smbclient(port, cmd);
        GStatBuf st;
        if (g_stat(result.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != e.size) {
            state.SkipWithError("the transfer did not complete");
            return;
        }
        // Reports the smbclient time alone; the unlink and the size check stay out of it, which is
        // why the benchmarks are registered with UseManualTime.
        state.SetIterationTime(s);
        std::string key = std::string(get ? "get" : "put") + (ours ? " ours " + std::to_string(piece) : " smbd");
        // Keeps the fastest iteration, so one slow run does not lower the ratio in the table.
        if (!best.count(key) || s < best[key])
            best[key] = s;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(e.size));
}

void BM_SmbGetOurs(benchmark::State &s) { transfer(s, true, true); }
void BM_SmbGetSmbd(benchmark::State &s) { transfer(s, false, true); }
void BM_SmbPutOurs(benchmark::State &s) { transfer(s, true, false); }
void BM_SmbPutSmbd(benchmark::State &s) { transfer(s, false, false); }

BENCHMARK(BM_SmbGetOurs)->Arg(2000)->Arg(30000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmbGetSmbd)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmbPutOurs)->Arg(2000)->Arg(30000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmbPutSmbd)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    Env &e = env();
    printf("\n%-10s %-8s %12s %12s %8s\n", "direction", "pieces", "ours MB/s", "smbd MB/s", "ratio");
    for (const char *dir : {"get", "put"}) {
        const std::string anchor = std::string(dir) + " smbd";
        for (size_t piece : {2000, 30000}) {
            const std::string ours = std::string(dir) + " ours " + std::to_string(piece);
            // Leaves out a row when either side has no time, for example without smbd or when a
            // filter excluded a benchmark.
            if (!best.count(ours) || !best.count(anchor))
                continue;
            // Bytes over seconds: 200,000,000 bytes in 0.5 s are 400 MB/s. If smbd needs 0.4 s for
            // the same file it reaches 500 MB/s, and the ratio is 0.80.
            double o = e.size / best[ours] / 1e6, a = e.size / best[anchor] / 1e6;
            printf("%-10s %-8zu %12.1f %12.1f %8.2f\n", dir, piece, o, a, o / a);
        }
    }
    benchmark::Shutdown();
    return 0;
}
