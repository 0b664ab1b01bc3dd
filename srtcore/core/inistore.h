// Connection-state store: the small INI file ("connectstate.ini") in which
// link detection keeps the connection type and MSS learnt per target.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync.h"

class IniStore {
public:
    // Larger files are refused whole.
    static constexpr long kMaxFileSize = 65536;

    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::unordered_map<std::string, size_t> index;
    };

    // Trims and lower-cases the name in place; finds or appends the section.
    Section& section(std::string& name);

    // Reads an INI text into the store (byte-order mark, comments, escapes).
    void parse(const std::string& text);

    // Empties the store, takes the path and reads the file when it exists.
    // False when no file could be read.
    bool load(const std::string& path);

    std::string getValue(const std::string& section, const std::string& key, const std::string& def);
    // Stores the value and rewrites the whole file through a temporary file
    // and a rename. False (and nothing stored) for a section, key or value
    // that could inject lines: control characters, or brackets in a name.
    bool setValue(const std::string& section, const std::string& key, const std::string& value);

    // "inipath = <path>, key : value = <key> : <value>" (at most 511 chars).
    std::string dump(const std::string& section, const std::string& key);

    // The file's text as it is written.
    std::string serialize();
    std::string path();
    void clear();

    // A target text that may become part of a key: printable, no brackets.
    static bool validName(const std::string& text);

private:
    bool writeFile() const;
    std::string serializeLocked() const;
    Section* findSection(const std::string& name);

    srt::sync::Mutex m_lock;
    std::string m_path;
    std::vector<Section> m_sections;
    std::unordered_map<std::string, size_t> m_index;
};

std::string iniTrim(const std::string& s);
std::string iniLower(std::string s);
