/* Two network namespaces joined by a veth pair: the teacher side has
 * 10.9.0.1/24, the student side 10.9.0.2/24, and both route multicast
 * (224.0.0.0/4) over the pair. Names carry the process id and a counter,
 * so parallel runs do not collide; the destructor removes both namespaces
 * (and with them the pair). Making them needs root and iproute2. */
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tavro::classroom::test {

class NetnsPair {
public:
    /* The pair, or nullptr with the reason in *why. */
    static std::unique_ptr<NetnsPair> create(std::string *why);
    ~NetnsPair();
    NetnsPair(const NetnsPair &) = delete;
    NetnsPair &operator=(const NetnsPair &) = delete;

    const std::string &teacher() const { return ns_[0]; }
    const std::string &student() const { return ns_[1]; }
    static constexpr const char *kTeacherIp = "10.9.0.1";
    static constexpr const char *kStudentIp = "10.9.0.2";

    /* Gives the teacher side count more addresses (further hosts on its
     * side, at most 150): other_ip(0) .. other_ip(count - 1). */
    bool add_teacher_side_hosts(int count, std::string *why);
    static std::string other_ip(int i) { return "10.9.0." + std::to_string(100 + i); }

    /* Runs f on a new thread that has entered the namespace, and waits for
     * it. Sockets and threads made there stay in the namespace. */
    static bool run_in(const std::string &ns, const std::function<void()> &f);
    /* Runs an argv command (no shell); true when it exits 0. */
    static bool run(const std::vector<std::string> &argv, std::string *output = nullptr);

private:
    NetnsPair() = default;
    std::string ns_[2];
    bool made_[2] = {false, false};
};

} // namespace tavro::classroom::test
