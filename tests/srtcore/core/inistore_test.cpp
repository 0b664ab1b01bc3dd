/*
 * Drives an IniStore against a real file and compares the exact bytes it leaves on disk. A test
 * usually calls load first, which also ties the store to the path, then changes values with
 * setValue, which rewrites the file at once. What comes back is read through getValue and
 * serialize, or straight from disk with readFile. The fixture gives each test its own temporary
 * directory, so tests share no state file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "inistore.h"

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class SrtStateFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/srtstateXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/connectstate.ini";
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the file goes first. In a test that never
        // wrote the file, unlink just fails and nothing depends on it.
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

TEST_F(SrtStateFile, ExactOutputBytes)
{
    IniStore store;
    // The file does not exist yet, so load returns false, but the path is kept: the setValue below
    // creates the file there.
    EXPECT_FALSE(store.load(path));
    ASSERT_TRUE(store.setValue("Info", "10.1.2.3:443", "1"));
    ASSERT_TRUE(store.setValue("Info", "mtu_10.1.2.3:443", "1380"));
    // Section names come out in lower case, and the last line has no newline at its end. A second
    // section is set off by one empty line.
    EXPECT_EQ(readFile(path), "[info]\n10.1.2.3:443 = 1\nmtu_10.1.2.3:443 = 1380");
    ASSERT_TRUE(store.setValue("Other", "k", "v"));
    EXPECT_EQ(readFile(path), "[info]\n10.1.2.3:443 = 1\nmtu_10.1.2.3:443 = 1380\n\n[other]\nk = v");

    // Round trip: reading the file back and writing it again gives the same bytes.
    IniStore again;
    ASSERT_TRUE(again.load(path));
    EXPECT_EQ(again.serialize(), readFile(path));
    EXPECT_EQ(again.getValue("INFO", "10.1.2.3:443", "0"), "1");
    EXPECT_EQ(again.dump("Info", "10.1.2.3:443"), "inipath = " + path + ", key : value = 10.1.2.3:443 : 1");
}

TEST_F(SrtStateFile, ParsingRules)
{
    // Lines before the first section are dropped. In "a\=b = x=y" the escaped sign belongs to the
    // key and the next one separates, giving key "a=b" and value "x=y". The second "twice" differs
    // only in case, so it replaces the value while the entry keeps its first position.
    const std::string text =
        "\xEF\xBB\xBF"
        "orphan = dropped\r\n"
        "; a comment\n"
        "  [ Info ] ; trailing comment\n"
        "a\\=b = x=y\n"
        "twice = 1\n"
        "noseparator\n"
        "TWICE = 2\n"
        "[broken\n"
        "[info]\n"
        "late = 3";
    writeFile(path, text);
    IniStore store;
    ASSERT_TRUE(store.load(path));
    EXPECT_EQ(store.getValue("info", "a=b", ""), "x=y");
    EXPECT_EQ(store.getValue("info", "twice", ""), "2");
    EXPECT_EQ(store.getValue("info", "orphan", "none"), "none");
    EXPECT_EQ(store.getValue("missing", "x", "def"), "def");
    EXPECT_EQ(store.serialize(), "[info]\na\\=b = x=y\ntwice = 2\nlate = 3");

    IniStore noBom;
    // Skipping three bytes removes the byte order mark; the result must not depend on it.
    writeFile(path, text.substr(3));
    ASSERT_TRUE(noBom.load(path));
    EXPECT_EQ(noBom.serialize(), store.serialize());
}

TEST_F(SrtStateFile, DamagedFilesAreRefused)
{
    // Control characters mark a damaged line; tabs are blanks and stay.
    writeFile(path, std::string("[info]\nbad\x01key = 1\ngood = \x1b[2J\ntab\t=\t4\nok = 5", 45));
    IniStore store;
    ASSERT_TRUE(store.load(path));
    // A line with a control character is dropped whole, not just stripped of that byte.
    EXPECT_EQ(store.serialize(), "[info]\ntab = 4\nok = 5");

    // Far larger than any state file: nothing of it is taken.
    writeFile(path, "[info]\nk = 1\n" + std::string(size_t(IniStore::kMaxFileSize), 'x'));
    IniStore big;
    // The 13 bytes in front of the filler push the size past kMaxFileSize. The valid "k = 1" among
    // them is not kept either.
    EXPECT_FALSE(big.load(path));
    EXPECT_EQ(big.serialize(), "");
}

TEST_F(SrtStateFile, MemoryOnlyWithoutPath)
{
    IniStore store;
    ASSERT_TRUE(store.setValue("info", "1.2.3.4:1", "1"));
    EXPECT_EQ(store.getValue("info", "1.2.3.4:1", "0"), "1");
    // Loading an empty path discards the values held in memory, so the lookup below falls back to
    // its default.
    store.load("");
    EXPECT_EQ(store.getValue("info", "1.2.3.4:1", "0"), "0");
}

TEST_F(SrtStateFile, RefusesInjectingTargets)
{
    IniStore store;
    store.load(path);
    ASSERT_TRUE(store.setValue("info", "1.2.3.4:1", "1"));
    const std::string before = readFile(path);
    // Written out as they are, these would change the structure of the file when read back: a line
    // break starts a new line, a leading bracket looks like a section header, and a closing
    // bracket ends the section name early. Each is refused before the file is touched.
    EXPECT_FALSE(store.setValue("info", "1.2.3.4\n[evil]\nx:1", "1"));
    EXPECT_FALSE(store.setValue("info", "[1.2.3.4]:1", "1"));
    EXPECT_FALSE(store.setValue("info", "1.2.3.4:1", "1\n[evil]"));
    EXPECT_FALSE(store.setValue("in]fo", "k", "1"));
    EXPECT_EQ(readFile(path), before);
    EXPECT_TRUE(IniStore::validName("192.168.0.1:8443"));
    EXPECT_FALSE(IniStore::validName("a\tb"));
}

TEST_F(SrtStateFile, RewriteReplacesFileAtomically)
{
    IniStore store;
    store.load(path);
    ASSERT_TRUE(store.setValue("info", "k", "1"));
    struct stat first;
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    ASSERT_TRUE(store.setValue("info", "k", "0"));
    struct stat second;
    ASSERT_EQ(stat(path.c_str(), &second), 0);
    // A new inode each time: the old content was never truncated in place.
    EXPECT_NE(first.st_ino, second.st_ino);
    EXPECT_EQ(readFile(path), "[info]\nk = 0");
    // No temporary file is left behind.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

} // namespace
