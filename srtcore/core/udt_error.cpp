/*
 * Turns major/minor error codes into fixed texts and keeps one last-error record per thread.
 * setApiError builds an exception and hands it to setThreadError, which copies it into the calling
 * thread's record; getThreadError returns a reference to that same record, so a later error on the
 * thread overwrites what the reference shows. Texts are looked up only when what() is called, from
 * tables indexed by the two codes. System error numbers are kept beside the codes and are put into
 * words separately by formatSysError.
 */
#include "udt_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

const char* const kMajor0[] = {"Success"};
const char* const kMajor1[] = {
    "Connection setup failure",
    "Connection setup failure: connection timed out",
    "Connection setup failure: connection rejected",
    "Connection setup failure: unable to create/configure SRT socket",
    "Connection setup failure: aborted for security reasons",
    "Connection setup failure: socket closed during operation",
};
const char* const kMajor2[] = {"", "Connection was broken", "Connection does not exist"};
const char* const kMajor3[] = {
    "System resource failure",
    "System resource failure: unable to create new threads",
    "System resource failure: unable to allocate buffers",
    "System resource failure: unable to allocate a system object",
};
const char* const kMajor4[] = {
    "File system failure",
    "File system failure: cannot seek read position",
    "File system failure: failure in read",
    "File system failure: cannot seek write position",
    "File system failure: failure in write",
};
// The position in each table is the minor code, so order matters: MN_INVAL is 3 and picks "Bad
// parameters". A new text must go at the index of its code.
const char* const kMajor5[] = {
    "Operation not supported",
    "Operation not supported: Cannot do this operation on a BOUND socket",
    "Operation not supported: Cannot do this operation on a CONNECTED socket",
    "Operation not supported: Bad parameters",
    "Operation not supported: Invalid socket ID",
    "Operation not supported: Cannot do this operation on an UNBOUND socket",
    "Operation not supported: Socket is not in listening state",
    "Operation not supported: Listen/accept is not supported in rendezous connection setup",
    "Operation not supported: Cannot call connect on UNBOUND socket in rendezvous connection setup",
    "Operation not supported: Incorrect use of Message API (sendmsg/recvmsg).",
    "Operation not supported: Incorrect use of Buffer API (send/recv) or File API (sendfile/recvfile).",
    "Operation not supported: Another socket is already listening on the same port",
    "Operation not supported: Message is too large to send (it must be less than the SRT send buffer size)",
    "Operation not supported: Invalid epoll ID",
    "Operation not supported: All sockets removed from epoll, waiting would deadlock",
    "Operation not supported: Another socket is bound to that port and is not reusable for requested settings",
};
const char* const kMajor6[] = {
    "Non-blocking call failure",
    "Non-blocking call failure: no buffer available for sending",
    "Non-blocking call failure: no data available for reading",
    "Non-blocking call failure: transmission timed out",
    "Non-blocking call failure: early congestion notification",
};
const char* const kMajor7[] = {"The peer side has signaled an error"};

struct Row {
    const char* const* texts;
    int count;
};

// The row index is the major code, and each count must equal the length of its table, since it is
// the only bound on the minor index. The last row has count 0, so every minor code is refused
// there before its null pointer is read.
const Row kRows[] = {
    {kMajor0, 1}, {kMajor1, 6}, {kMajor2, 3}, {kMajor3, 4}, {kMajor4, 5},
    {kMajor5, 16}, {kMajor6, 5}, {kMajor7, 1}, {nullptr, 0},
};

// The calling thread's last error; created on first use.
thread_local std::unique_ptr<CUDTException> t_lastError;

// Returns null when the record cannot be allocated; nothrow keeps an error report from throwing
// bad_alloc itself. Both callers handle the null.
CUDTException* threadRecord()
{
    if (!t_lastError)
        t_lastError.reset(new (std::nothrow) CUDTException(MJ_SUCCESS, MN_NONE, -1));
    return t_lastError.get();
}

} // namespace

const char* errorMessageText(int major, int minor)
{
    const int rows = int(sizeof kRows / sizeof kRows[0]);
    // The major code is checked first because kRows[major] is read in the same condition. For
    // example (5, 15) finds the last text of its row, while (5, 16) and (-1, 0) give "UNDEFINED
    // ERROR".
    if (major < 0 || major >= rows || minor < 0 || minor >= kRows[major].count)
        return "UNDEFINED ERROR";
    return kRows[major].texts[minor];
}

CUDTException::CUDTException(int major, int minor, int syserr)
    : m_iMajor(major), m_iMinor(minor), m_iErrno(syserr == -1 ? errno : syserr)
{
}

const char* CUDTException::what() const noexcept
{
    return errorMessageText(m_iMajor, m_iMinor);
}

void CUDTException::clear()
{
    m_iMajor = 0;
    m_iMinor = 0;
    m_iErrno = 0;
}

void setThreadError(const CUDTException& e)
{
    // Without a record the error is dropped silently, and getThreadError then reports its fallback
    // if the allocation still fails.
    if (CUDTException* rec = threadRecord())
        *rec = e;
}

CUDTException& getThreadError()
{
    if (CUDTException* rec = threadRecord())
        return *rec;
    // Built once and shared by all threads that have no record; its codes (3, 2) read as "unable
    // to allocate buffers".
    static CUDTException fallback(MJ_SYSTEMRES, MN_MEMORY, -1);
    return fallback;
}

void setApiError(int major, int minor, int syserr)
{
    // With syserr -1 the constructor reads errno here, before threadRecord can allocate and
    // possibly change it.
    setThreadError(CUDTException(major, minor, syserr));
}

char* formatSysError(int errnum, char* buf, size_t size)
{
    // A buffer of 3 bytes or fewer is refused and left unwritten, so callers must not read it as a
    // string after this return.
    if (!buf || size <= 3) {
        errno = EFAULT;
        return buf;
    }
    buf[0] = '\0';
    // This is the GNU form of strerror_r, which returns a pointer and may point to a fixed string
    // instead of filling buf; hence the copy below when the two differ.
    const char* text = strerror_r(errnum, buf, size);
    if (!text) {
        snprintf(buf, size, "ERROR CODE %d", errnum);
        return buf;
    }
    if (text != buf) {
        strncpy(buf, text, size - 1);
        // strncpy writes no terminator when the text fills the space: with size 10, a longer text
        // leaves 9 characters and this line adds the end.
        buf[size - 1] = '\0';
    }
    return buf;
}
