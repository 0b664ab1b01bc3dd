/* tavro-test-deny-connect: runs a program whose TCP connects the kernel
 * refuses for permission (EACCES), as a local firewall or sandbox policy
 * does.
 *
 *   tavro-test-deny-connect PROGRAM [ARG]...
 *
 * Restricts itself with a Landlock ruleset that handles TCP connect and
 * allows no port, then executes the program, which inherits the rule.
 * Exits 77 when the kernel has no Landlock network rules (ABI 4 or later),
 * so a test can skip. Unix sockets, pipes and TCP listening are untouched. */
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

/* The ruleset attribute with its network member (Linux 6.7), spelled out:
 * older kernel headers stop at the file-system member. */
struct RulesetAttr {
    __u64 handled_access_fs;
    __u64 handled_access_net;
};
constexpr __u64 kAccessNetConnectTcp = 1ULL << 1;

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tavro-test-deny-connect PROGRAM [ARG]...\n");
        return 2;
    }
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 4) {
        std::fprintf(stderr, "tavro-test-deny-connect: no Landlock network rules here\n");
        return 77;
    }
    RulesetAttr attr = {};
    attr.handled_access_net = kAccessNetConnectTcp;
    long fd = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (fd < 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_landlock_restrict_self, static_cast<int>(fd), 0) != 0) {
        std::fprintf(stderr, "tavro-test-deny-connect: %s\n", std::strerror(errno));
        return 77;
    }
    close(static_cast<int>(fd));
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "tavro-test-deny-connect: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
