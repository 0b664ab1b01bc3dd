/* What a classroom peer sends: a control message of the teacher-student
 * broadcast or of the local master-slave exchange, as one datagram or one
 * TCP message.
 *
 * Input: byte 0 picks the family (bit 0 clear: teacher-student, set:
 * local); the rest, copied into a block of its own so that reads past it
 * are caught, is the message. A message the parser accepts is read the way
 * the receivers read it: every fixed text field of every type, the
 * extension text and the reinstall list. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "tavro-broadcast-msg.h"

using namespace tavro::classroom;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    MsgFamily family = (data[0] & 1) ? MsgFamily::Local : MsgFamily::Broadcast;
    std::vector<uint8_t> msg(data + 1, data + size);
    ClassroomMsgView m;
    if (parse_classroom_msg(family, msg.data(), msg.size(), &m) != MsgCheck::Ok)
        return 0;
    size_t sum = 0;
    static const struct {
        size_t offset, size;
    } fields[] = {{bf::kWindowSize, bf::kWindowSizeLen}, {bf::kTeacherIp, bf::kTeacherIpLen},
                  {bf::kMsgId, bf::kMsgIdLen},           {bf::kZoziName, bf::kNameLen},
                  {bf::kMac, bf::kMacLen},               {bf::kLocalIp, bf::kIpLen},
                  {lf::kAddress, lf::kAddressLen}};
    for (const auto &f : fields)
        sum += m.text(f.offset, f.size).size();
    sum += m.ext_text().size() + m.u32(bf::kWidth) + m.u32(bf::kLocalIp + 28);
    std::string list;
    if (m.ext_list(&list))
        sum += list.size();
    return sum == static_cast<size_t>(-1) ? 1 : 0;
}
