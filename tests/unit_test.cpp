// Tables for the pure routines: the classifier, the split, the expansion,
// the unified diff.
#include "talvire.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

namespace {

struct typecase {
    std::string line;
    char code;
};

TEST(GetLineType, Table)
{
    const typecase cases[] = {
        {"", 'B'},
        {"\n", 'B'},
        {"x", 'B'},
        {"x\n", '?'},
        {" x", '?'},
        {"   \n", 'B'},
        {"\t[a]\n", 'B'},
        {"[", 'B'},
        {"[\n", 'S'},
        {"  [windows]\n", 'S'},
        {"[a=b]", 'S'},
        {"RESET", 'Z'},
        {"Reset everything", 'Z'},
        {"resetcount=3", 'Z'},
        {"exitcode=1", 'X'},
        {"verbose=yes", 'V'},
        {"Verbose=0\n", 'V'},
        {"tmpfile c:\\x", 'T'},
        {"nonverbose", 'Q'},
        {"TALVIRE a b", 'I'},
        {"  envmaxlen 30", 'E'},
        {";note: a=b", 'A'},
        {"; just a note", 'C'},
        {"rem hello", '?'},
        {"beep=Yes\n", 'A'},
        {"\x80x=1", 'A'},              // bytes from 0x80 up are ordinary characters
        {"J\xC3\xA4ger=1\n", 'A'},
        {std::string("\0a=1", 4), 'B'},  // a zero byte ends the text for the tests
        {std::string("a\0=1", 4), 'B'},
        {std::string("ab\0=1", 5), '?'},
        {std::string("ab=1\0", 5), 'A'},  // after the "=" a zero byte changes nothing
        {"tab=1\n", 'A'},                 // a keyword's initial, no keyword
        {"\x1Fx=1", 'B'},
    };
    for (const typecase &c : cases)
        EXPECT_EQ(c.code, getlinetype(c.line)) << "line: " << c.line;
}

// A command line is classified once cut at its first byte below space:
// there the shorter tests must give what the full ones give.
TEST(GetCutLineType, AgreesWithGetLineType)
{
    const std::string lines[] = {
        "",          "x",        "  ",       "[a]",      " [a",        "=v",     " =v",     "a b=c",
        "k=v\tx=y", "k\t=v",  ";a=b",     "; note",   "rem",        "Exit",   "tmpfil",  "reset=1",
        "  envmaxlen 9", "talvire a b", "VERBOSE", "NonVerbose", "x=", std::string("ab\0=1", 5),
    };
    for (const std::string &line : lines) {
        const std::string cut = line.substr(0, lengthbeforecontrol(line));
        EXPECT_EQ(getlinetype(cut), getcutlinetype(cut)) << "line: " << line;
    }
}

struct splitcase {
    std::string line, left, right;
};

TEST(SplitAssignment, Table)
{
    const splitcase cases[] = {
        {"beep=Yes", "beep", "Yes"},
        {"  a = b c  ", "a", "b c  "},
        {"key==v", "key", "v"},
        {"k= =v", "k", "v"},
        {"my key=v", "my", "key=v"},
        {"=v", "", "v"},
        {"k=", "k", ""},
        {";a=b", ";a", "b"},
        {"  Beep = no\n", "Beep", "no"},
        {"a=b\tcomment", "a", "b"},
        {"username=J\xC3\xA4ger", "username", "J\xC3\xA4ger"},
        {"J\xC3\xA4ger=1", "J\xC3\xA4ger", "1"},
        {std::string("k=v\0w", 5), "k", "v"},
    };
    for (const splitcase &c : cases) {
        std::string_view left = "junk", right = "junk";
        splitassignment(c.line, left, right);
        EXPECT_EQ(c.left, left) << "line: " << c.line;
        EXPECT_EQ(c.right, right) << "line: " << c.line;
    }
}

struct expandcase {
    int16_t limit;
    std::string line, expanded, printed;
    bool unpaired = false;
};

TEST(EnvironmentExpansion, Table)
{
    setenv("USER", "Administrator", 1);
    setenv("DRV", "D:", 1);
    setenv("EMPTY", "", 1);
    unsetenv("NOSUCH");
    const std::string long300(300, 'v');
    setenv("LONG", long300.c_str(), 1);
    setenv("lower", "x", 1);          // looked up as LOWER, which is not set
    unsetenv("LOWER");
    setenv("A", "B=x", 1);            // a lookup of "A=B" must not find A's value
    setenv("MY_VAR1", "ok", 1);
    setenv("PCT", "a%USER%b", 1);     // a value's own "%" is not expanded again
    const expandcase cases[] = {
        {8, "username=%user%\n", "username=Administ\n", ""},
        {20, "username=%user%\n", "username=Administrator\n", ""},
        {8, "path=%DRV%\\%USER%\n", "path=D:\\Administ\n", ""},
        {8, "%%x", "%x", ""},
        {8, "fmt=%%d %%%user%%%\n", "fmt=%d %Administ%\n", ""},
        {8, "rate=50% done\n", "rate=50% done\n", "", true},
        {8, "rate=50%\n", "rate=50%\n", "", true},
        {8, "%NOSUCH%x=1% y", "x=1% y", "DOS Environment variable not found: (NOSUCH)\n", true},
        {20, "v=%pct%", "v=a%USER%b", ""},
        {8, "%NOSUCH%x", "x", "DOS Environment variable not found: (NOSUCH)\n"},
        {8, "a=%empty%b", "a=b", ""},
        {99, "%long%%long%", std::string(198, 'v'), ""},
        {8, "no references", "no references", ""},
        {8, "%lower%", "", "DOS Environment variable not found: (LOWER)\n"},
        {8, "%a=b%", "", "DOS Environment variable not found: (A=B)\n"},
        {8, "%my_Var1%!", "ok!", ""},
        {8, "%drv%b%NOSUCH", "D:b%NOSUCH", "", true},
    };
    for (const expandcase &c : cases) {
        G_maxenvtranslationlen = c.limit;
        std::string got;
        testing::internal::CaptureStdout();
        const bool unpaired = environmentexpansion(c.line, got);
        EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout()) << "line: " << c.line;
        EXPECT_EQ(c.unpaired, unpaired) << "line: " << c.line;
        EXPECT_EQ(c.expanded, got) << "line: " << c.line;
    }
    G_maxenvtranslationlen = 8;
}

TEST(EnvironmentExpansion, LongNameIsLookedUpWhole)
{
    const std::string name(150, 'N');
    setenv(name.c_str(), "value", 1);
    std::string got;
    environmentexpansion("x=%" + std::string(150, 'n') + "%", got);
    EXPECT_EQ("x=value", got);
}

}  // namespace

namespace {

// Names that differ only in the case of a to z hash alike, at every length
// around the words the hash takes; a letter changed to another byte counts.
TEST(NameHash, AlikeInEitherCase)
{
    const std::string all = "abcdefghijklmnopqrstuvwxyz0123456789[]{}`@\x7f\x80\xe1\xfa";
    std::string folded = all;
    for (char &c : folded)
        c = foldcase(c);
    for (size_t n = 0; n <= all.size(); ++n) {
        EXPECT_EQ(namehash(all.substr(0, n)), namehash(folded.substr(0, n))) << n;
        if (n > 0 && all[n - 1] != folded[n - 1]) {
            EXPECT_NE(namehash(all.substr(0, n)), namehash(all.substr(0, n - 1) + "#"));
        }
    }
}

}  // namespace

struct diffcase {
    const char *what;
    std::string from, to, diff;
};

// Each expectation is what "diff -u" prints for the two texts.
TEST(UnifiedDiff, Table)
{
    const diffcase cases[] = {
        {"equal texts", "1\n2\n3\n", "1\n2\n3\n", ""},
        {"CR LF shown as it stands", "[s]\r\nk=1\r\nx=2\r\n", "[s]\r\nk=2\r\nx=2\r\n",
         "--- N\n+++ N\n@@ -1,3 +1,3 @@\n [s]\r\n-k=1\r\n+k=2\r\n x=2\r\n"},
        {"changes six lines apart share a hunk", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n",
         "1\nX\n3\n4\n5\n6\n7\n8\nY\n10\n11\n",
         "--- N\n+++ N\n@@ -1,11 +1,11 @@\n 1\n-2\n+X\n 3\n 4\n 5\n 6\n 7\n 8\n-9\n+Y\n 10\n 11\n"},
        {"seven lines apart, two hunks", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n",
         "1\nX\n3\n4\n5\n6\n7\n8\n9\nY\n11\n",
         "--- N\n+++ N\n@@ -1,5 +1,5 @@\n 1\n-2\n+X\n 3\n 4\n 5\n@@ -7,5 +7,5 @@\n 7\n 8\n 9\n-10\n+Y\n 11\n"},
        {"from nothing", "", "a\nb\n", "--- N\n+++ N\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
        {"to nothing", "a\nb\n", "", "--- N\n+++ N\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
        {"an old last line without LF", "a\nb", "a\nb\nc\n",
         "--- N\n+++ N\n@@ -1,2 +1,3 @@\n a\n-b\n\\ No newline at end of file\n+b\n+c\n"},
        {"a new last line without LF", "a\nb\n", "a\nc",
         "--- N\n+++ N\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n\\ No newline at end of file\n"},
        {"of two equal lines the later goes", "a\nb\nb\nc\n", "a\nb\nc\n",
         "--- N\n+++ N\n@@ -1,4 +1,3 @@\n a\n b\n-b\n c\n"},
        {"a change slid over equal lines to where diff puts it", "a\nb\n", "c\na\na\n",
         "--- N\n+++ N\n@@ -1,2 +1,3 @@\n+c\n+a\n a\n-b\n"},
        {"added first", "1\n2\n3\n4\n5\n", "new\n1\n2\n3\n4\n5\n",
         "--- N\n+++ N\n@@ -1,3 +1,4 @@\n+new\n 1\n 2\n 3\n"},
        {"added last", "1\n2\n3\n4\n5\n", "1\n2\n3\n4\n5\nnew\n",
         "--- N\n+++ N\n@@ -3,3 +3,4 @@\n 3\n 4\n 5\n+new\n"},
        {"a one-line range without its length", "k=1\n", "k=1\r\n",
         "--- N\n+++ N\n@@ -1 +1 @@\n-k=1\n+k=1\r\n"},
    };
    for (const diffcase &c : cases)
        EXPECT_EQ(c.diff, unifieddiff("N", c.from, c.to)) << c.what;
}

// Past the most changes it looks for a shortest way through at once, the
// lines that stand once in each text hold the two together: 5000 sections
// with a changed key each give just those changes.
TEST(UnifiedDiff, ManyChangesHeldByUniqueLines)
{
    std::string from, to;
    for (int i = 0; i < 5000; ++i) {
        const std::string header = "[s" + std::to_string(i) + "]\r\n";
        from += header + "k=old\r\n";
        to += header + "k=new\r\n";
    }
    const std::string diff = unifieddiff("N", from, to);
    EXPECT_EQ(0u, diff.find("--- N\n+++ N\n@@ -1,10000 +1,10000 @@\n [s0]\r\n-k=old\r\n+k=new\r\n [s1]\r\n"))
        << diff.substr(0, 80);
    size_t gone = 0, come = 0;
    for (size_t at = 0; (at = diff.find("\n-", at)) != std::string::npos; ++at)
        ++gone;
    for (size_t at = 0; (at = diff.find("\n+", at)) != std::string::npos; ++at)
        ++come;
    EXPECT_EQ(5000u, gone);
    EXPECT_EQ(5000u + 1, come);  // the "+++" header too
}

// With no such line, a stretch of too many changes is told as one: every
// old line between the first and last difference goes, every new one comes.
TEST(UnifiedDiff, ManyChangesStillTrue)
{
    std::string from, to;
    for (int i = 0; i < 5000; ++i) {
        from += "k" + std::to_string(i) + "=old\n";
        to += "k" + std::to_string(i) + "=new\n";
    }
    const std::string diff = unifieddiff("N", "same\n" + from + "same\n", "same\n" + to + "same\n");
    EXPECT_EQ(0u, diff.find("--- N\n+++ N\n@@ -1,5002 +1,5002 @@\n same\n-k0=old\n")) << diff.substr(0, 80);
    EXPECT_NE(std::string::npos, diff.find("-k4999=old\n+k0=new\n"));
    const std::string end = "+k4999=new\n same\n";
    EXPECT_EQ(end, diff.substr(diff.size() - end.size()));
}

struct namecase {
    std::string line;
    bool paired;
    std::string name;
    size_t after;
};

TEST(CopyFileName, Table)
{
    const namecase cases[] = {
        {"plain.ini rest", true, "plain.ini", 9},
        {"\"C:\\Program Files\\app.ini\" rest", true, "C:\\Program Files\\app.ini", 26},
        {"\"a b\"c", true, "a b", 5},
        {"\"\" rest", true, "", 2},
        {"a\"b\" c", true, "a\"b\"", 4},  // only a leading quote opens a quoted name
        {"\"a b", false, "", 0},
        {"", true, "", 0},
    };
    for (const namecase &c : cases) {
        size_t i = 0;
        std::string name;
        EXPECT_EQ(c.paired, copyfilename(c.line, i, name)) << c.line;
        if (c.paired) {
            EXPECT_EQ(c.name, name) << c.line;
            EXPECT_EQ(c.after, i) << c.line;
        }
    }
}

struct printcase {
    const char *format;
    std::vector<std::string> texts;
};

// printtexts prints what printf prints for the same format and texts; a
// long message first, so that a shorter one after it shows none of its rest,
// and a format used again last, with a zero byte in a text after the first.
TEST(PrintTexts, PrintsAsPrintf)
{
    const std::string longname(5000, 'S');
    const printcase cases[] = {
        {"    Changing assignment  [%s] %s=%s\n", {longname, "key", "new value"}},
        {"    Assignment existed   [%s] %s=%s\n", {"s", "k", "50%s %d%%"}},
        {"    Added new assignment [%s] %s", {"", "k=\n"}},
        {"[%s]%s=%s", {"", "", ""}},
        {"no conversions\n", {}},
        {"%s", {std::string("cut\0here", 8)}},
        {"%s%s|", {"a", "b"}},
        {"    Changing assignment  [%s] %s=%s\n", {"s", std::string("k\0ey", 4), "v"}},
    };
    for (const printcase &c : cases) {
        std::vector<std::string_view> views(c.texts.begin(), c.texts.end());
        views.resize(3);
        testing::internal::CaptureStdout();
        printf(c.format, views[0].data(), views[1].data(), views[2].data());
        const std::string expected = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        switch (c.texts.size()) {
        case 0: printtexts(c.format, {}); break;
        case 1: printtexts(c.format, {c.texts[0]}); break;
        case 2: printtexts(c.format, {c.texts[0], c.texts[1]}); break;
        default: printtexts(c.format, {c.texts[0], c.texts[1], c.texts[2]});
        }
        EXPECT_EQ(expected, testing::internal::GetCapturedStdout()) << "format: " << c.format;
    }
}

// Texts of every length up to past the largest that is copied in fixed-size
// moves come out whole and in place, between pieces as short. (Formats are
// known by their address: each stays where it is until the end.)
TEST(PrintTexts, TextsOfEveryLength)
{
    static std::deque<std::string> formats;
    for (size_t n = 0; n <= 40; ++n) {
        std::string text;
        for (size_t i = 0; i < n; ++i)
            text += char('a' + i % 26);
        formats.push_back("[" + std::string(n, '-') + "%s]%s\n");
        testing::internal::CaptureStdout();
        printtexts(formats.back().c_str(), {text, text});
        EXPECT_EQ("[" + std::string(n, '-') + text + "]" + text + "\n", testing::internal::GetCapturedStdout())
            << "length " << n;
    }
}

// A conversion without a text shows nothing; the pieces around it stay.
TEST(PrintTexts, ConversionsWithoutTexts)
{
    testing::internal::CaptureStdout();
    printtexts("a%sb%sc%s|\n", {"X"});
    EXPECT_EQ("aXbc|\n", testing::internal::GetCapturedStdout());
}

// A name ends at its first byte below space or "]", wherever that falls in
// the words or 16-byte steps it is scanned in.
TEST(SectionName, EndsAtBracketOrControl)
{
    for (size_t n = 0; n <= 35; ++n) {
        const std::string name = std::string(n, 'n') + (n % 2 ? "\xC3\xA4" : "~");
        for (const std::string &tail : {std::string("]\r\n"), std::string("\x1F]"), std::string("\0]", 2),
                                         std::string(), std::string("] [x]")}) {
            const std::string line = "  [" + name + tail;
            EXPECT_EQ(name, sectionname(line)) << "line: " << line;
        }
    }
    EXPECT_EQ("", sectionname("[]"));
    EXPECT_EQ("", sectionname("["));
    EXPECT_EQ("a", sectionname("[a"));
}

// A left side ends at its first space, byte below it or "=", a right side at
// its first byte below space, wherever that falls in the words or 16-byte
// steps they are scanned in.
TEST(SplitAssignment, SidesEndWhereverTheyFall)
{
    for (size_t n = 0; n <= 17; ++n) {
        const std::string key = std::string(n, 'k') + (n % 2 ? "\xC3\xA4" : "~");
        const std::string value = std::string(n + 1, 'v') + (n % 2 ? " \xC3\xA4 " : "=~");
        for (const std::string &tail : {std::string("\r\n"), std::string("\tx"), std::string("\0x", 2),
                                         std::string("\x1F"), std::string()}) {
            const std::string line = "  " + key + " = " + value + tail;
            size_t end;
            EXPECT_EQ(key, leftside(line, end)) << "line: " << line;
            EXPECT_EQ(2 + key.size(), end) << "line: " << line;
            EXPECT_EQ(value, rightside(line, end)) << "line: " << line;
        }
    }
}
