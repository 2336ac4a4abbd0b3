// Tables for the layers under the roles: the text-file layer (line ends,
// Ctrl-Z, blocks, the fast paths), the store's index (order, case, hash
// collisions) and the line counter.
#include "talvire.h"

#include <gtest/gtest.h>

#include "filebytes.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <unistd.h>

namespace {

std::string scratchfile(const std::string &bytes)
{
    std::string name = testing::TempDir() + "talvire-layer-XXXXXX";
    int fd = mkstemp(&name[0]);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(name, std::ios::binary) << bytes;
    return name;
}

struct textcase {
    std::string name;
    std::string bytes;
    std::vector<std::string> lines;  // as textreadline gives them
};

// n bytes of filler text of one letter.
std::string fill(size_t n, char c = 'x')
{
    return std::string(n, c);
}

// Appends whole lines to a case: their bytes, and the lines as read.
void addlines(textcase &c, const std::string &text)
{
    c.bytes += text;
    for (size_t at = 0; at < text.size();) {
        size_t stop = text.find_first_of("\r\n", at);
        c.lines.push_back(text.substr(at, stop - at) + "\n");
        at = text.compare(stop, 2, "\r\n") == 0 ? stop + 2 : stop + 1;
    }
}

std::vector<textcase> textcases()
{
    std::vector<textcase> cases = {
        {"CR LF", "a=1\r\nb=2\r\n", {"a=1\n", "b=2\n"}},
        {"LF", "a=1\nb=2\n", {"a=1\n", "b=2\n"}},
        {"CR", "a=1\rb=2\r", {"a=1\n", "b=2\n"}},
        {"mixed ends, last line open", "a\r\nb\nc\rd", {"a\n", "b\n", "c\n", "d"}},
        {"CR, then CR LF: two ends", "a\r\r\nb\n", {"a\n", "\n", "b\n"}},
        {"empty lines of each end", "\r\n\n\r\r\n", {"\n", "\n", "\n", "\n"}},
        {"Ctrl-Z ends the input", "a\r\nb\x1a\r\nc\r\n", {"a\n", "b"}},
        {"a CR just before Ctrl-Z", "a\r\x1a\n", {"a\n"}},
        {"empty", "", {}},
        {"drop lines between kept ones", "keep 1\r\ndrop 2\r\nkeep 3\ndrop 4\rkeep 5\r\n",
         {"keep 1\n", "drop 2\n", "keep 3\n", "drop 4\n", "keep 5\n"}},
    };
    // A CR LF split by the first block's end, after a whole line and alone.
    cases.push_back({"CR LF split at 64 KiB", "a\r\n" + fill(65532) + "\r\ny\r\n",
                     {"a\n", fill(65532) + "\n", "y\n"}});
    cases.push_back({"CR LF split at 64 KiB, one line", fill(65535) + "\r\ny\r\n",
                     {fill(65535) + "\n", "y\n"}});
    cases.push_back({"CR alone at 64 KiB", "a\r\n" + fill(65532) + "\ry\r\n",
                     {"a\n", fill(65532) + "\n", "y\n"}});
    // Lines of 101 bytes, one of them across each block's end, some dropped.
    textcase straddle{"lines straddling blocks", "", {}};
    for (int i = 0; i < 2000; ++i) {
        std::string text = (i % 3 ? "keep " : "drop ") + std::to_string(i);
        text += fill(99 - text.size(), i % 2 ? 'v' : 'w');
        straddle.bytes += text + (i % 50 == 7 ? "\n" : "\r\n");
        straddle.lines.push_back(text + "\n");
    }
    cases.push_back(straddle);
    cases.push_back({"LF lines straddling a block", fill(65530) + "\nkeep\n" + fill(10) + "\n",
                     {fill(65530) + "\n", "keep\n", fill(10) + "\n"}});
    // Runs long enough for the scans' wide steps: lines of one form with
    // one line of another amid them, and more LFs than a byte can count in
    // every lane.
    for (const std::string end : {"\r\n", "\n"}) {
        const std::string name = end == "\n" ? "LF" : "CR LF";
        textcase empty{"30,000 empty lines, " + name, "", {}};
        for (int i = 0; i < 30000; ++i) {
            empty.bytes += end;
            empty.lines.push_back("\n");
        }
        cases.push_back(empty);
        for (const std::string odd : {"b\n", "b\r\n", "b\rc\r\n"}) {
            textcase amid{"one " + odd + " amid lines of " + name, "", {}};
            for (int i = 0; i < 201; ++i) {
                addlines(amid, i == 100 ? odd : fill(size_t(37 + i % 5)) + end);
            }
            cases.push_back(amid);
        }
    }
    // Stops far into a run, with LFs on the scan's marks (every 1 KiB from
    // its second byte): lines of 32 bytes behind one of 33, which starts the
    // run (the first line of a file is read in parts).
    textcase marked{"stops past the scan's marks", "", {}};
    for (int i = 0; i < 1500; ++i) {
        const std::string text = (i % 70 == 69 ? "drop " : "keep ") + fill(i == 1 ? 26 : 25);
        marked.bytes += text + "\r\n";
        marked.lines.push_back(text + "\n");
    }
    cases.push_back(marked);
    // A stop in the last bytes of a run, less than a vector step from its
    // end, behind a line of each length that puts its LF there (the run
    // starts at the second line, as the first is read in parts).
    for (size_t n : {5, 12, 20, 26, 29, 36, 40, 45, 52, 57}) {
        const std::string keep = "k" + fill(n);
        cases.push_back({"a stop near a run's end, behind " + std::to_string(n + 3) + " bytes",
                         "a\r\n" + keep + "\r\ndrop\r\n", {"a\n", keep + "\n", "drop\n"}});
    }
    // A stop a few bytes past a line that ends a vector step (16 or 32
    // bytes) into the run: the lines before it are counted step by step and
    // then in a last step that overlaps the one before.
    for (size_t n : {14, 30}) {
        const std::string keep = fill(n);
        cases.push_back({"a stop behind a line that ends " + std::to_string(n + 2) + " bytes into a run",
                         "a\r\n" + keep + "\r\nk\r\ndrop\r\n", {"a\n", keep + "\n", "k\n", "drop\n"}});
    }
    // A stop 16 or 32 bytes into a run (one vector step) whose first step
    // holds a stop byte inside a line, which is no stop (the run starts at
    // the second line, as the first is read in parts).
    for (size_t n : {12, 28}) {
        const std::string keep = "kd" + fill(n);
        cases.push_back({"a stop " + std::to_string(n + 4) + " bytes into a run, behind a \"d\" inside a line",
                         "a\r\n" + keep + "\r\ndrop\r\n", {"a\n", keep + "\n", "drop\n"}});
    }
    // A stop byte first after spaces (a stop), and one after a space inside
    // a line (none).
    cases.push_back({"an indented stop and a stop byte after a space in a line",
                     "a\r\n" + fill(40) + "\r\n  drop\r\nk drop\r\n" + fill(40) + "\r\n",
                     {"a\n", fill(40) + "\n", "  drop\n", "k drop\n", fill(40) + "\n"}});
    cases.push_back({"long lines", "k=" + fill(200000) + "\r\ndrop " + fill(100000) + "\r\nz\r\n",
                     {"k=" + fill(200000) + "\n", "drop " + fill(100000) + "\n", "z\n"}});
    cases.push_back({"long last line without an end", fill(70000), {fill(70000)}});
    cases.push_back({"Ctrl-Z first in the second block", fill(65534) + "\r\n\x1a" + "b\r\n",
                     {fill(65534) + "\n"}});
    cases.push_back({"Ctrl-Z last in the first block", "a\r\n" + fill(65530) + "\r\x1a\nb",
                     {"a\n", fill(65530) + "\n"}});
    // LF lines, then a CR some blocks on: what was written with LF ends by
    // then, in the OS and in the buffer, is written again with CR LF.
    for (const std::string cr : {"b\r\n", "b\rc\n"}) {
        textcase late{"LF lines, then " + std::string(cr[2] == '\n' ? "a CR LF" : "a CR alone") + " three blocks on",
                      "", {}};
        for (int i = 0; i < 6000; ++i)
            addlines(late, i == 5000 ? cr : (i % 9 ? "keep " : "drop ") + fill(size_t(20 + i % 17)) + "\n");
        cases.push_back(late);
    }
    cases.push_back({"LF lines, a CR only after Ctrl-Z", "a\nb\n\x1a" "c\r\n", {"a\n", "b\n"}});
    return cases;
}

// Each case twice: copied with CR LF ends, and with the source's followed.
std::vector<std::pair<textcase, bool>> tablerows()
{
    std::vector<std::pair<textcase, bool>> rows;
    for (const textcase &c : textcases())
        for (bool follow : {false, true})
            rows.emplace_back(c, follow);
    return rows;
}

// The bytes a list of lines is written as: every LF as end.
std::string written(const std::vector<std::string> &lines, bool dropping, const std::string &end)
{
    std::string out;
    for (const std::string &line : lines) {
        if (dropping && line.compare(0, 4, "drop") == 0)
            continue;
        for (char c : line)
            out += c == '\n' ? end : std::string(1, c);
    }
    return out;
}

// The line ends of a file that follows the line ends of one holding bytes:
// LF alone where they hold no CR before a Ctrl-Z and an LF or, where the
// system's own are LF, no line end at all.
std::string followedends(const std::string &bytes)
{
    const std::string text = bytes.substr(0, bytes.find('\x1a'));
    const bool crlf = text.find('\r') != std::string::npos ||
                      (text.find('\n') == std::string::npos && osnativecrlf);
    return crlf ? "\r\n" : "\n";
}

// Copies from to to with every fast path the pass has: runs of lines copied
// as they stand up to a line starting with a byte of stops, lines peeked and passed or
// skipped, other lines read in parts of at most 5 bytes and their rest
// streamed or dropped. Lines starting with "drop" are left out. Gives the
// number of lines taken; the count so far must tell each line taken by
// itself (expected: the lines as textreadline gives them), wherever a copy
// stopped.
linecount copydropping(textfile &from, textfile &to, const byteset &stops,
                       const std::vector<std::string> &expected)
{
    const auto startsline = [&](linecount at, std::string_view head) {
        const std::string_view text = head.substr(0, head.find_first_of("\r\n"));
        return size_t(at) < expected.size() && expected[size_t(at)].compare(0, text.size(), text) == 0;
    };
    linecount lines = 0;
    for (;;) {
        EXPECT_TRUE(textcopyverbatim(from, to, lines, stops, nullptr));
        std::string_view raw;
        if (textpeekline(from, raw)) {
            EXPECT_TRUE(startsline(lines, raw)) << "line " << lines;
            if (raw.substr(0, 4) == "drop") {
                textskipline(from, raw);
            } else {
                EXPECT_TRUE(textpassline(from, to, raw));
            }
            ++lines;
            continue;
        }
        std::string head;
        bool whole;
        readresult r = textreadhead(from, head, 5, whole);
        EXPECT_NE(readresult::failure, r);
        if (r != readresult::line)
            return lines;
        EXPECT_TRUE(startsline(lines, head)) << "line " << lines;
        const bool drop = head.compare(0, 4, "drop") == 0;
        if (!drop) {
            EXPECT_TRUE(textwrite(to, head));
        }
        if (!whole) {
            EXPECT_EQ(passresult::done, textfinishline(from, drop ? nullptr : &to));
        }
        ++lines;
    }
}

// A file for writing, read back as it is written, as the temporary file
// is: its line ends follow in's where follow is set.
textstream openwriting(const std::string &name, textfile &in, bool follow)
{
    ostmpcheck check;
    textstream out = textwriteto(osopentemporary(name, check));
    EXPECT_EQ(ostmpcheck::fine, check);
    if (follow)
        textfollowlineends(in, *out);
    return out;
}

TEST(TextFiles, Table)
{
    for (bool plain : {false, true}) {
        textuselinebyline(plain);
        for (const auto &[c, follow] : tablerows()) {
            SCOPED_TRACE(c.name + (plain ? " (line by line)" : "") + (follow ? ", ends followed" : ""));
            const std::string src = scratchfile(c.bytes), dst = scratchfile("");
            const std::string end = follow ? followedends(c.bytes) : "\r\n";
            // read line by line
            textstream in = textopen(src, 'r');
            ASSERT_TRUE(in);
            std::vector<std::string> got;
            std::string line;
            for (readresult r; (r = textreadline(*in, line)) == readresult::line;)
                got.push_back(line);
            EXPECT_EQ(c.lines, got);
            // copied line by line in whole, as copy-back does
            in = textopen(src, 'r');
            textstream out = openwriting(dst, *in, follow);
            linecount copied = 0;
            for (;;) {
                EXPECT_TRUE(textcopyverbatim(*in, *out, copied, byteset(), nullptr));
                passresult r = textcopyline(*in, *out);
                if (r == passresult::end)
                    break;
                EXPECT_EQ(passresult::done, r);
                ++copied;
            }
            EXPECT_EQ(linecount(c.lines.size()), copied);
            EXPECT_EQ(!c.lines.empty() && c.lines.back().back() != '\n', textmidline(*out));
            EXPECT_TRUE(textreadback(*out));  // cut where the writing ended
            EXPECT_TRUE(textclose(out));
            EXPECT_EQ(written(c.lines, false, end), readbytes(dst));
            // and with lines dropped on every path, the copies stopping at
            // "d" alone, and at it among other bytes, which the copy looks
            // for at every line's start
            for (const byteset &stops : {byteset().set('d'), byteset().set('d').set('#')}) {
                in = textopen(src, 'r');
                out = openwriting(dst, *in, follow);
                EXPECT_EQ(linecount(c.lines.size()), copydropping(*in, *out, stops, c.lines));
                EXPECT_TRUE(textreadback(*out));
                EXPECT_TRUE(textclose(out));
                EXPECT_EQ(written(c.lines, true, end), readbytes(dst));
            }
            remove(src.c_str());
            remove(dst.c_str());
        }
    }
    textuselinebyline(false);
}

// Makes name the command file's current section, as its header would.
void storesection(const std::string &name)
{
    EXPECT_EQ(name, storeheader("[" + name + "]"));
}

// Two names of 16 bytes with the same hash, found by search.
const std::string collides1 = "COLLIDEAKEYWORDS", collides2 = "NVZ77LQ22o5k+65r";

struct storecase {
    std::string section, key;       // looked up
    std::vector<int> insection;     // the section's records, in store order (none: no section)
    std::vector<int> withkey;       // the records whose key may be key
};

// A key other than key whose hash has the same top five bits, found by search.
std::string filterpasser(const std::string &key)
{
    for (int i = 0;; ++i) {
        const std::string other = "k" + std::to_string(i);
        if (namehash(other) >> 59 == namehash(key) >> 59 && namehash(other) != namehash(key))
            return other;
    }
}

TEST(Store, Table)
{
    ASSERT_EQ(namehash(collides1), namehash(collides2));
    ASSERT_EQ(namehash("collideakeywords"), namehash(collides2));
    const std::pair<std::string, std::string> stored[] = {
        {"Alpha", "key1=a"},  {"beta", "Key2=b"},  {"ALPHA", "KEY1=c"},     {"Alpha", "key3=d"},
        {"Gamma", collides2 + "=x"}, {"Gamma", collides1 + "=y"}, {collides1, "k=1"},
        {collides2, "k=2"},   {"", "top=t"},       {"alpha", "Key1=e"},
    };
    initglob();
    for (const auto &[section, line] : stored) {
        storesection(section);
        storeassignment(line, 0);
    }
    const storecase cases[] = {
        {"alpha", "KEY1", {0, 2, 3, 9}, {0, 2, 9}},
        {"ALPHA", "key3", {0, 2, 3, 9}, {3}},
        {"Alpha", "key2", {0, 2, 3, 9}, {}},
        {"BETA", "key2", {1}, {1}},
        // the one record's key, not another that the section's key filter
        // (the top five bits of a key's hash) lets through
        {"beta", filterpasser("key2"), {1}, {}},
        {"delta", "key1", {}, {}},
        {"alph", "key1", {}, {}},
        {"", "TOP", {8}, {8}},
        // keys that share a hash share a chain: the records tell them apart
        {"gamma", "collideakeywords", {4, 5}, {4, 5}},
        // and so do sections
        {collides1, "K", {6, 7}, {6, 7}},
        {collides2, "k", {6, 7}, {6, 7}},
    };
    for (const storecase &c : cases) {
        SCOPED_TRACE("[" + c.section + "] " + c.key);
        const sectionindex *index = findsection(c.section);
        ASSERT_EQ(!c.insection.empty(), index != nullptr);
        if (!index)
            continue;
        std::vector<int> insection, withkey;
        for (int i = firstinsection(*index); i >= 0; i = nextinsection(i))
            insection.push_back(i);
        for (int i = findkey(*index, c.key); i >= 0; i = nextwithsamekey(i))
            withkey.push_back(i);
        EXPECT_EQ(c.insection, insection);
        EXPECT_EQ(c.withkey, withkey);
    }
    // stored after a look-up, and found; the chains of records looked up
    // before go on to them
    storesection("delta");
    storeassignment("key1=f", 0);
    storesection("alpha");
    storeassignment("key1=g", 0);
    const sectionindex *delta = findsection("Delta");
    ASSERT_NE(nullptr, delta);
    EXPECT_EQ(10, findkey(*delta, "KEY1"));
    std::vector<int> insection, withkey;
    for (int i = firstinsection(*findsection("alpha")); i >= 0; i = nextinsection(i))
        insection.push_back(i);
    for (int i = findkey(*findsection("alpha"), "key1"); i >= 0; i = nextwithsamekey(i))
        withkey.push_back(i);
    EXPECT_EQ((std::vector<int>{0, 2, 3, 9, 11}), insection);
    EXPECT_EQ((std::vector<int>{0, 2, 9, 11}), withkey);
    resetassignments();
    EXPECT_EQ(nullptr, findsection("alpha"));
    initglob();
}

// Whether the filter lets the section whose name starts text through, and
// with its name's hash, which finds its records.
bool foundfromheader(const std::string &text, const std::string &name)
{
    const filteredname filtered = filtersectionname(text);
    return filtered.maybestored && filtered.hash == namehash(name) && findhashedsection(filtered.hash) != nullptr;
}

// Every stored section is found from the start of its header's name,
// whatever ends the name and wherever the text ends, names of every length
// around the eight bytes the name's end is looked for at a time.
// Deletes and sections to delete or create are records of the store too:
// of a set and a delete of one section and key (compared without regard to
// case) the later overrides the earlier, and the records of whole sections
// and the overridden ones are in no key's chain.
TEST(Store, EditsAndOverrides)
{
    initglob();
    storesection("s");
    storeassignment("k=1", 0);  // 0: overridden by 1
    storesection("S");
    storedeletion("K");         // 1: overridden by 2
    storesection("s");
    storeassignment("k=2", 0);  // 2
    storeassignment("K=3", 0);  // 3: the same kind as 2
    storesection("t");
    storedeletion("exitcode");  // 4: no assignment line has this key
    storesectiondeletion("u");  // 5: the current section stays "t"
    storedeletion("j");         // 6
    storesection("v");
    storesectioncreation();     // 7
    storeassignment("a=1", 0);  // 8
    std::string kinds;
    for (size_t i = 0; i < G_assign.size(); ++i)
        kinds += G_assign[i].kind;
    EXPECT_EQ("OOAAKRDNA", kinds);
    EXPECT_EQ("t", std::string(G_assign[6].section()));
    EXPECT_EQ(2u, overriddencount());
    EXPECT_EQ((std::vector<int>{5, 7}), sectionedits());
    ASSERT_NE(nullptr, sectioneditsnamed("U"));
    EXPECT_EQ((std::vector<int>{5}), *sectioneditsnamed("U"));
    EXPECT_EQ(nullptr, sectioneditsnamed("s"));
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(G_assign[size_t(i)].kind != 'A', G_assign[size_t(i)].done != 0) << i;
    const auto keyed = [](const char *section, const char *key) {
        std::vector<int> found;
        const sectionindex *index = findsection(section);
        for (int i = index ? findkey(*index, key) : -1; i >= 0; i = nextwithsamekey(i))
            found.push_back(i);
        return found;
    };
    EXPECT_EQ((std::vector<int>{2, 3}), keyed("S", "k"));
    EXPECT_EQ((std::vector<int>{}), keyed("t", "exitcode"));
    EXPECT_EQ((std::vector<int>{6}), keyed("t", "J"));
    EXPECT_EQ((std::vector<int>{}), keyed("u", ""));  // found as a section, with no key
    EXPECT_NE(nullptr, findsection("u"));
    EXPECT_EQ((std::vector<int>{8}), keyed("v", "a"));
    resetassignments();
    EXPECT_EQ(0u, overriddencount());
    EXPECT_TRUE(sectionedits().empty());
    EXPECT_EQ(nullptr, sectioneditsnamed("u"));
}

TEST(Store, SectionFilterFindsStoredHeaders)
{
    const std::string stored[] = {"", "a", "Sect7", "seven77", "eight888", "nine99999",
                                  "Desktop Entry", "sixteen bytes 16", "long section name of many bytes"};
    initglob();
    for (const std::string &section : stored) {
        storesection(section);
        storeassignment("k=1", 0);
    }
    for (const std::string &section : stored)
        for (const char *end : {"]\r\n", "]", "\n", "\r", "\x1f]", "\t]", ""}) {
            std::string text = section + end;
            SCOPED_TRACE("[" + text);
            EXPECT_TRUE(foundfromheader(text, section));
            // the name in upper case, and with bytes after it on its line
            for (char &c : text)
                c = foldcase(c);
            EXPECT_TRUE(foundfromheader(text, section));
            if (*end) {
                EXPECT_TRUE(foundfromheader(text + " ; x=1\r\nk=1\r\n", section));
            }
        }
    // a zero byte ends a name too
    EXPECT_TRUE(foundfromheader(std::string("Sect7\0x]", 8), "Sect7"));
    // most names of sections without records are turned away
    int passed = 0;
    for (int i = 0; i < 10000; ++i)
        passed += filtersectionname("s" + std::to_string(i) + "]\r\n").maybestored;
    EXPECT_LT(passed, 2000);
    resetassignments();
    EXPECT_FALSE(filtersectionname("a]").maybestored);
    initglob();
}

// Every stored key is found, keys of every length around the words its end
// is looked for in as it is hashed, whatever ends it.
TEST(Store, KeysFoundWhateverTheirLengths)
{
    initglob();
    std::vector<std::string> keys;
    for (size_t n = 0; n <= 40; ++n)
        keys.push_back(std::string(n, char('a' + n % 26)) + "K");
    for (const char *end : {"=v", " = v", "  v", "="}) {
        SCOPED_TRACE(end);
        storesection("s");
        for (const std::string &key : keys)
            storeassignment("  " + key + end, 0);
        const sectionindex *index = findsection("S");
        ASSERT_NE(nullptr, index);
        for (const std::string &key : keys) {
            const int first = findkey(*index, key);
            ASSERT_GE(first, 0) << key;
            EXPECT_EQ(key, G_assign[size_t(first)].lside());
        }
        resetassignments();
    }
    initglob();
}

// The records' texts stay as stored whatever their lengths: short ones
// filling blocks, ones longer than a block, short ones after those, and all
// of it again after a reset.
TEST(Store, TextsKeptWholeWhateverTheirLengths)
{
    initglob();
    for (int round = 0; round < 2; ++round) {
        std::vector<std::pair<std::string, std::string>> stored;  // section, key=value
        for (int i = 0; i < 3000; ++i) {
            const size_t n = i % 500 == 7 ? 100000 + size_t(i) : size_t(i % 40);
            const std::string section = i % 3 ? stored.empty() ? "" : stored.back().first
                                              : "s" + std::to_string(round) + std::string(n / 2, 'S');
            if (stored.empty() || section != stored.back().first)
                storesection(section);
            stored.push_back({section, "k" + std::to_string(i) + std::string(n, 'k') + "=" +
                                           std::string(n, char('a' + i % 26))});
            storeassignment(stored.back().second, 0);
        }
        ASSERT_EQ(stored.size(), G_assign.size());
        for (size_t i = 0; i < stored.size(); ++i) {
            const assignrec &rec = G_assign[i];
            ASSERT_EQ(stored[i].first, rec.section()) << i;
            ASSERT_EQ(stored[i].second, std::string(rec.lside()) + "=" + std::string(rec.rside())) << i;
        }
        resetassignments();
        EXPECT_TRUE(G_assign.empty());
    }
    initglob();
}

TEST(LineCount, PastTwoToThe31)
{
    // counted past 2^31 by the fast path...
    const std::string src = scratchfile("a\r\nb\r\nc\r\n"), dst = scratchfile("");
    textstream in = textopen(src, 'r'), out = textopen(dst, 'w');
    linecount lines = std::numeric_limits<int32_t>::max();
    ASSERT_EQ(passresult::done, textcopyline(*in, *out));  // reads the block
    ASSERT_TRUE(textcopyverbatim(*in, *out, lines, byteset(), nullptr));
    EXPECT_EQ(linecount(std::numeric_limits<int32_t>::max()) + 2, lines);
    remove(src.c_str());
    remove(dst.c_str());
    // ...and printed as they are
    initglob();
    G_file[SRC].fnam = "big.ini";
    G_file[SRC].linu = 2500000000;
    testing::internal::CaptureStdout();
    EXPECT_THROW(failedread(SRC), runend);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ("Could not read file: big.ini line: 2500000000\n", printed.substr(0, printed.find('\n') + 1));
    initglob();
}

}  // namespace
