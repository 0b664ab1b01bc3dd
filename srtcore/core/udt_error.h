// Error type of the SRT layer and the per-thread last error.
#pragma once

#include <cstddef>
#include <exception>

// Error classes (major codes).
enum CodeMajor {
    MJ_UNKNOWN = -1,
    MJ_SUCCESS = 0,
    MJ_SETUP = 1,
    MJ_CONNECTION = 2,
    MJ_SYSTEMRES = 3,
    MJ_FILESYSTEM = 4,
    MJ_NOTSUP = 5,
    MJ_AGAIN = 6,
    MJ_PEERERROR = 7,
};

// Detail codes (minor) used across the layer.
enum CodeMinor {
    MN_NONE = 0,
    MN_TIMEOUT = 1,
    MN_REJECTED = 2,
    MN_NORES = 3,
    MN_SECURITY = 4,
    MN_CLOSED = 5,
    MN_CONNLOST = 1,
    MN_NOCONN = 2,
    MN_THREAD = 1,
    MN_MEMORY = 2,
    MN_OBJECT = 3,
    MN_SEEKGFAIL = 1,
    MN_READFAIL = 2,
    MN_SEEKPFAIL = 3,
    MN_WRITEFAIL = 4,
    MN_ISBOUND = 1,
    MN_ISCONNECTED = 2,
    MN_INVAL = 3,
    MN_SIDINVAL = 4,
    MN_ISUNBOUND = 5,
    MN_NOLISTEN = 6,
    MN_ISRENDEZVOUS = 7,
    MN_ISRENDUNBOUND = 8,
    MN_INVALMSGAPI = 9,
    MN_INVALBUFFERAPI = 10,
    MN_BUSY = 11,
    MN_XSIZE = 12,
    MN_EIDINVAL = 13,
    MN_EEMPTY = 14,
    MN_BUSYPORT = 15,
    MN_WRAVAIL = 1,
    MN_RDAVAIL = 2,
    MN_XMTIMEOUT = 3,
    MN_CONGESTION = 4,
};

class CUDTException : public std::exception {
public:
    // A system error of -1 captures the current errno.
    explicit CUDTException(int major = MJ_SUCCESS, int minor = MN_NONE, int syserr = -1);

    const char* what() const noexcept override;
    int errorCode() const { return m_iMajor * 1000 + m_iMinor; }
    int sysErrorCode() const { return m_iErrno; }
    int getMajor() const { return m_iMajor; }
    int getMinor() const { return m_iMinor; }
    void clear();

private:
    int m_iMajor;
    int m_iMinor;
    int m_iErrno;
};

// Fixed message text of (major, minor); "UNDEFINED ERROR" outside the table.
const char* errorMessageText(int major, int minor);

void setThreadError(const CUDTException& e);
CUDTException& getThreadError();
// Builds the exception from the three values and stores it as the last error.
void setApiError(int major, int minor, int syserr);

// Text of a system error number, written into buf (at most size - 1 chars).
char* formatSysError(int errnum, char* buf, size_t size);
