/*
 * Holds INI sections and their key/value pairs in file order, with hash indexes that map each
 * normalised name to its position. Loading replaces the contents with the parsed file, and each
 * accepted setValue changes memory and then writes the whole store out again. Names and keys are
 * trimmed and lower-cased on both storing and lookup, so they match regardless of case. The
 * private helpers, section() and parse() take no lock: load, getValue, setValue and serialize hold
 * m_lock around them.
 */
#include "inistore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "logging.h"

using srt::sync::ScopedLock;

std::string iniTrim(const std::string& s)
{
    static const char* const ws = " \t\n\r\f\v";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return std::string();
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string iniLower(std::string s)
{
    // The cast matters because tolower is undefined for negative values, which plain char can give
    // for bytes above 0x7F.
    for (char& c : s)
        c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

namespace {

// Reverses escapeKey: only a backslash directly before '=' is dropped, so "a\=b" becomes "a=b" and
// other backslashes stay as they are.
std::string unescapeKey(const std::string& key)
{
    std::string out;
    for (size_t i = 0; i < key.size(); ++i) {
        if (key[i] == '\\' && i + 1 < key.size() && key[i + 1] == '=') {
            out += '=';
            ++i;
        } else {
            out += key[i];
        }
    }
    return out;
}

std::string escapeKey(const std::string& key)
{
    std::string out;
    for (char c : key) {
        if (c == '=')
            out += "\\=";
        else
            out += c;
    }
    return out;
}

bool hasControl(const std::string& s, bool allowTab = false)
{
    // Read as unsigned so that bytes from 0x80 up, such as UTF-8 text, do not count as control
    // characters.
    for (unsigned char c : s)
        if ((c < 0x20 && !(allowTab && c == '\t')) || c == 0x7F)
            return true;
    return false;
}

} // namespace

bool IniStore::validName(const std::string& text)
{
    return !hasControl(text) && text.find_first_of("[]") == std::string::npos;
}

// Expects a name that is already trimmed and lower-cased. The pointer goes into m_sections and is
// invalid once another section is appended.
IniStore::Section* IniStore::findSection(const std::string& name)
{
    auto it = m_index.find(name);
    return it == m_index.end() ? nullptr : &m_sections[it->second];
}

IniStore::Section& IniStore::section(std::string& name)
{
    name = iniLower(iniTrim(name));
    if (Section* s = findSection(name))
        return *s;
    // The size before the append is the position the new section will get, so this line must come
    // before the push_back.
    m_index[name] = m_sections.size();
    m_sections.push_back(Section{name, {}, {}});
    return m_sections.back();
}

void IniStore::parse(const std::string& raw)
{
    std::string text = raw;
    if (text.size() > 2 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        text.erase(0, 3);

    // Starts with one empty line so that back() is valid from the first character. Dropping '\r'
    // makes CRLF files read like LF files.
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\n')
            lines.emplace_back();
        else if (c != '\r' && c != '\0')
            lines.back() += c;
    }

    Section* current = nullptr;
    size_t ignored = 0;
    for (const std::string& rawLine : lines) {
        std::string line = iniTrim(rawLine);
        if (line.empty() || line[0] == ';')
            continue;
        // The writer never produces control characters: such a line is
        // damage, not data.
        if (hasControl(line, true)) {
            ++ignored;
            continue;
        }
        if (line[0] == '[') {
            // A trailing comment is cut before the bracket is searched, so that a ']' inside the
            // comment is not taken for the end of the name: "[wifi] ; [old]" gives "wifi".
            const size_t semi = line.find(';');
            if (semi != std::string::npos)
                line.erase(semi);
            const size_t close = line.rfind(']');
            if (close != std::string::npos) {
                std::string name = line.substr(1, close - 1);
                // Sections are appended only here, and current is set again at once, so growth of
                // the vector cannot leave it dangling. A repeated header continues the earlier
                // section.
                current = &section(name);
                continue;
            }
        }
        // Splits at the first '=' without a backslash before it: "a\=b = 1" gives the key "a=b"
        // and the value "1". Later '=' signs belong to the value.
        size_t sep = std::string::npos;
        for (size_t i = 0; i < line.size(); ++i)
            if (line[i] == '=' && (i == 0 || line[i - 1] != '\\')) {
                sep = i;
                break;
            }
        if (sep == std::string::npos || !current) {
            ++ignored;
            continue;
        }
        const std::string key = iniLower(unescapeKey(iniTrim(line.substr(0, sep))));
        const std::string value = iniTrim(line.substr(sep + 1));
        auto it = current->index.find(key);
        if (it == current->index.end()) {
            current->index[key] = current->pairs.size();
            current->pairs.emplace_back(key, value);
        } else {
            // For a duplicate key the last value wins, but the pair keeps its first position.
            current->pairs[it->second].second = value;
        }
    }
    if (ignored)
        LOGC(srt_logging::smlog.Warn, "connection-state file: ignored " << ignored << " malformed line(s)");
}

void IniStore::clear()
{
    ScopedLock lock(m_lock);
    m_sections.clear();
    m_index.clear();
}

bool IniStore::load(const std::string& path)
{
    ScopedLock lock(m_lock);
    // The path is kept and the old contents are dropped before the file is tried. After a failed
    // load the store is empty, and a later setValue can still create the file at this path.
    m_path = path;
    m_sections.clear();
    m_index.clear();
    if (path.empty())
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        return false;
    // The file holds a handful of keys; anything this large is not ours.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg returns -1 on failure, which the first test catches.
    if (size < 0 || size > kMaxFileSize) {
        LOGC(srt_logging::smlog.Error, "connection-state file " << path << " is not a state file (" << size
                                                                 << " bytes) - ignored");
        return false;
    }
    in.seekg(0, std::ios::beg);
    std::ostringstream content;
    content << in.rdbuf();
    parse(content.str());
    return true;
}

std::string IniStore::getValue(const std::string& sectionName, const std::string& key, const std::string& def)
{
    ScopedLock lock(m_lock);
    std::string result = def;
    if (Section* s = findSection(iniLower(iniTrim(sectionName)))) {
        auto it = s->index.find(iniLower(iniTrim(key)));
        if (it != s->index.end())
            result = s->pairs[it->second].second;
    }
    LOGC(srt_logging::smlog.Debug, "read value from ini file, path = " << m_path << " ,key = " << key
                                       << " : value = " << result);
    return result;
}

std::string IniStore::dump(const std::string& sectionName, const std::string& key)
{
    // path() and getValue() each take m_lock for themselves, so it must not be held here.
    std::string text = "inipath = " + path() + ", key : value = " + key + " : " + getValue(sectionName, key, "0");
    if (text.size() > 511)
        text.resize(511);
    return text;
}

bool IniStore::setValue(const std::string& sectionName, const std::string& key, const std::string& value)
{
    if (!validName(sectionName) || !validName(key) || hasControl(value))
        return false;
    ScopedLock lock(m_lock);
    // section() normalises its argument in place, hence the copy.
    std::string name = sectionName;
    Section& s = section(name);
    const std::string k = iniLower(iniTrim(key));
    auto it = s.index.find(k);
    if (it == s.index.end()) {
        // The index entry takes the current size, which is the position of the pair appended next.
        it = s.index.emplace(k, s.pairs.size()).first;
        s.pairs.emplace_back(k, std::string());
    }
    s.pairs[it->second].second = value;
    writeFile();
    LOGC(srt_logging::smlog.Debug, "save value to ini file, path = " << m_path << " ,key = " << key
                                       << " : value = " << value);
    return true;
}

std::string IniStore::serializeLocked() const
{
    std::string out;
    for (size_t i = 0; i < m_sections.size(); ++i) {
        const Section& s = m_sections[i];
        if (i)
            out += "\n\n";
        out += "[" + s.name + "]";
        // Values are trimmed as parse would trim them, and '=' in keys is escaped so that the line
        // splits at the right place when read back.
        for (const auto& [k, v] : s.pairs)
            out += "\n" + escapeKey(k) + " = " + iniTrim(v);
    }
    return out;
}

std::string IniStore::serialize()
{
    ScopedLock lock(m_lock);
    return serializeLocked();
}

std::string IniStore::path()
{
    ScopedLock lock(m_lock);
    return m_path;
}

// Replaces the file in one step, so a reader sees either the old text or the new one. Returns
// false without a path or when any step fails, and then the old file remains. The caller must hold
// m_lock.
bool IniStore::writeFile() const
{
    if (m_path.empty())
        return false;
    // Never truncate the live file: write a sibling, then rename over it.
    std::string tmpl = m_path + ".XXXXXX";
    // mkostemp fills in the X characters of tmpl itself, so the later rename and unlink use the
    // real name. Being in the same directory keeps the rename within one file system.
    const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string text = serializeLocked();
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        // write may accept only part of the text, so the loop continues from done.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += size_t(n);
    }
    // The data is flushed before the rename; otherwise a crash could leave the new name pointing
    // to incomplete contents.
    if (ok)
        ok = fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = rename(tmpl.c_str(), m_path.c_str()) == 0;
    if (!ok)
        unlink(tmpl.c_str());
    return ok;
}
