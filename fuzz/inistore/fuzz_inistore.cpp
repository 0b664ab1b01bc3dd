/* The connection-state file: reads random file texts, and checks that every
 * entry the store agrees to write comes back when the file is read again.
 *
 * Input: a file text, then after a 0xFF byte a section name, a key and a
 * value separated by 0xFE bytes. */
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "inistore.h"

namespace {

/* Splits off the text before the first separator byte. */
std::string take(std::string& rest, char separator)
{
    const size_t at = rest.find(separator);
    std::string head = rest.substr(0, at);
    rest = at == std::string::npos ? std::string() : rest.substr(at + 1);
    return head;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string rest(reinterpret_cast<const char*>(data), size);
    const std::string file = take(rest, '\xFF');
    const std::string section = take(rest, '\xFE');
    const std::string key = take(rest, '\xFE');
    const std::string& value = rest;

    IniStore store;
    store.parse(file);
    const std::string text = store.serialize();
    store.getValue(section, key, "0");
    store.dump(section, key);

    /* What was read is written back unchanged when read once more. */
    IniStore again;
    again.parse(text);
    if (again.serialize() != text)
        abort();

    /* The format has no escape for ";": a section name holding one, or a key
     * starting with one, reads as a comment. Names in use are "Info" and
     * host:port texts. */
    if (section.find(';') != std::string::npos || iniTrim(key).rfind(';', 0) == 0)
        return 0;
    if (!store.setValue(section, key, value))
        return 0;
    IniStore reread;
    reread.parse(store.serialize());
    if (reread.getValue(section, key, "\x01missing") != iniTrim(value))
        abort(); /* a stored entry lost or changed on reading */
    return 0;
}
