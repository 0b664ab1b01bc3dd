// The socket manager's connection-state store and link-detection
// registration: where the file lives, which target's keys it keeps, and the
// record of failed connects.
#include <arpa/inet.h>

#include "api.h"
#include "logging.h"

using namespace srt::sync;
using namespace srt_logging;

namespace {
// Shared by recordDetectFailure() and dumpIni(), which must use the same section for a recorded
// failure to show in the dump.
const char* const kInfoSection = "Info";
}

// Only stores the path; the file is read by loadIni(), which has to come afterwards to see it.
void CUDTUnited::setIniDir(const std::string& dir)
{
    ScopedLock lk(m_DetectLock);
    m_sIniPath = dir + "/connectstate.ini";
}

void CUDTUnited::registerDetect(const std::string& target, int port, void* userData, void (*onSwitch)(void*))
{
    // The target becomes part of the file's keys: only a plain IPv4 address
    // and a port number are taken.
    in_addr probe{};
    const bool valid = inet_pton(AF_INET, target.c_str(), &probe) == 1 && port > 0 && port <= 65535;
    ScopedLock lk(m_DetectLock);
    if (!valid) {
        LOGC(smlog.Error, "registerDetect: refusing target '" << (IniStore::validName(target) ? target : "?")
                                                              << "' port " << port
                                                              << ": not an IPv4 address and port");
        // A refusal also drops the previous target, so detectTypeKey() turns empty and failures
        // are no longer recorded. The entries in m_DetectClients stay.
        m_sDetectTarget.clear();
        m_iDetectPort = 0;
        m_pDetectUserData = nullptr;
        m_cbDetectSwitch = nullptr;
        return;
    }
    m_sDetectTarget = target;
    m_iDetectPort = port;
    m_pDetectUserData = userData;
    m_cbDetectSwitch = onSwitch;
    // List entries are found again by their user pointer, so a null one sets the current target
    // but gets no entry.
    if (userData == nullptr)
        return;
    // Keeps one entry per user pointer and puts the renewed one last, where callDetectSwitch()
    // looks first.
    std::erase_if(m_DetectClients, [userData](const DetectClient& c) { return c.user == userData; });
    m_DetectClients.push_back({target, port, userData, onSwitch});
}

void CUDTUnited::releaseDetect(void* userData)
{
    ScopedLock lk(m_DetectLock);
    std::erase_if(m_DetectClients, [userData](const DetectClient& c) { return c.user == userData; });
    // Target and port are kept, so the key for the state file survives the release.
    if (m_pDetectUserData == userData) {
        m_pDetectUserData = nullptr;
        m_cbDetectSwitch = nullptr;
    }
}

bool CUDTUnited::callDetectSwitch(const std::string& target, int port)
{
    ScopedLock lk(m_DetectLock);
    for (auto it = m_DetectClients.rbegin(); it != m_DetectClients.rend(); ++it) {
        if (it->target != target || it->port != port || it->onSwitch == nullptr)
            continue;
        ++m_iDetectSwitchCalls;
        // Runs with m_DetectLock held, so a releaseDetect() on another thread waits until the
        // callback has returned. Only the newest matching client is called.
        it->onSwitch(it->user);
        return true;
    }
    return false;
}

void CUDTUnited::loadIni()
{
    std::string path;
    {
        ScopedLock lk(m_DetectLock);
        // Copied under the lock so that loading the file does not hold up the detect calls.
        path = m_sIniPath;
    }
    m_Ini.load(path);
}

std::string CUDTUnited::getValueFromIni(const std::string& section, const std::string& key, const std::string& def)
{
    return m_Ini.getValue(section, key, def);
}

void CUDTUnited::setValueToIni(const std::string& section, const std::string& key, const std::string& value)
{
    if (!m_Ini.setValue(section, key, value))
        LOGC(smlog.Error, "setValueToIni: refusing a section, key or value that is not a plain text");
}

void CUDTUnited::setValueToIni(const std::string& section, const std::string& key, int value)
{
    setValueToIni(section, key, std::to_string(value));
}

std::string CUDTUnited::detectTypeKey()
{
    ScopedLock lk(m_DetectLock);
    if (m_sDetectTarget.empty())
        return std::string();
    return m_sDetectTarget + ":" + std::to_string(m_iDetectPort);
}

std::string CUDTUnited::dumpIni()
{
    return m_Ini.dump(kInfoSection, detectTypeKey());
}

void CUDTUnited::recordDetectFailure()
{
    // The key is taken once, so a target registered meanwhile cannot split the check from the
    // write.
    const std::string key = detectTypeKey();
    if (key.empty())
        return;
    setValueToIni(kInfoSection, key, "0");
}
