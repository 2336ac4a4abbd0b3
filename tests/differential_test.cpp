// The fast paths against the plain line-by-line path: each input runs the
// whole program twice in this process, in a fresh scratch directory, once as
// it is and once with textuselinebyline(true); what it printed, its exit
// status and every file it left must be the same byte for byte.
//
// The inputs: real INI files from Debian packages (differential/, see its
// README) with LF, CR LF and CR line ends, once and repeated over several
// read blocks, edited and added to, and LF alone but for a CR far on; and
// random INI files shaped around the 64 KiB blocks: lines across each
// block's end, a CR LF split by it, lines far longer than a block, Ctrl-Z at
// a block's end, CR-only and LF-only stretches, zero bytes, a byte-order
// mark, a last line without an end; the same random files also looked up
// in with --get. The destination must keep the source's line ends: LF alone
// where the source holds no CR before a Ctrl-Z, else CR LF.
#include "talvire.h"

#include <gtest/gtest.h>

#include "filebytes.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using files = std::map<std::string, std::string>;

struct outcome {
    std::string printed;
    int status = -1;
    files left;
};

// Runs talvire with the arguments (default: "cmd") on the files in a fresh
// scratch directory.
outcome runonce(const files &in, bool plain, std::vector<std::string> args = {"cmd"})
{
    std::string tmpl = (fs::temp_directory_path() / "talvire-diff-XXXXXX").string();
    EXPECT_NE(mkdtemp(&tmpl[0]), nullptr);
    const fs::path dir = tmpl;
    for (const auto &[name, bytes] : in)
        std::ofstream(dir / name, std::ios::binary) << bytes;
    const fs::path back = fs::current_path();
    fs::current_path(dir);
    args.insert(args.begin(), "talvire");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    textuselinebyline(plain);
    outcome o;
    testing::internal::CaptureStdout();
    o.status = runtalvire(int(args.size()), argv.data());
    o.printed = testing::internal::GetCapturedStdout();
    textuselinebyline(false);
    fs::current_path(back);
    for (const auto &entry : fs::directory_iterator(dir))
        o.left[entry.path().filename().string()] = readbytes(entry.path());
    fs::remove_all(dir);
    return o;
}

// Whether every CR in text has an LF after it and every LF a CR before it.
bool allendcrlf(const std::string &text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const bool crbefore = i > 0 && text[i - 1] == '\r';
        const bool lfafter = i + 1 < text.size() && text[i + 1] == '\n';
        if ((text[i] == '\r' && !lfafter) || (text[i] == '\n' && !crbefore))
            return false;
    }
    return true;
}

void expectlineends(const std::string &source, const std::string &dst)
{
    const std::string text = source.substr(0, source.find('\x1a'));
    if (text.find('\r') == std::string::npos)
        EXPECT_EQ(std::string::npos, dst.find('\r')) << "a source without CR gave CR";
    else
        EXPECT_TRUE(allendcrlf(dst)) << "a source with CR gave ends other than CR LF";
}

void expectsame(const std::string &what, const files &in)
{
    SCOPED_TRACE(what);
    const outcome fast = runonce(in, false), plain = runonce(in, true);
    EXPECT_EQ(plain.printed, fast.printed);
    EXPECT_EQ(plain.status, fast.status);
    ASSERT_EQ(plain.left.size(), fast.left.size());
    for (const auto &[name, bytes] : plain.left) {
        auto got = fast.left.find(name);
        ASSERT_NE(got, fast.left.end()) << name;
        // compared as a flag, not printed: some are megabytes long
        EXPECT_TRUE(bytes == got->second) << name << " differs (" << bytes.size() << " bytes plain, "
                                          << got->second.size() << " fast)";
    }
    // a check that cannot fail is none: the run must have written something
    EXPECT_TRUE(fast.left.count("dst.ini")) << fast.printed;
    if (fast.left.count("dst.ini"))
        expectlineends(in.at("src.ini"), fast.left.at("dst.ini"));
}

// The text with every LF as end.
std::string withends(const std::string &text, const std::string &end)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? end : std::string(1, c);
    return out;
}

// A command file that changes every third key of text and deletes every
// fifth (a key both changed and deleted goes), adds a key to every section,
// deletes every other section from the second on (and the first with
// dropfirst), creates the first section (which text has, or had) and one
// that text lacks, and adds one to a section text lacks.
std::string editsfor(const std::string &text, bool dropfirst)
{
    std::string cmd = "tmpfil t.tmp\r\n", first;
    std::istringstream lines(text);
    int keys = 0, sections = 0;
    for (std::string line; std::getline(lines, line);) {
        char type = getlinetype(line + "\n");
        const std::string name(sectionname(line));
        if (type == 'S') {
            cmd += line + "\r\n";
            cmd += "Added" + std::to_string(++sections) + "=yes\r\n";
            if (sections == 1)
                first = name;
            if (!name.empty() && (sections % 2 == 0 || (sections == 1 && dropfirst)))
                cmd += "-[" + name + "]\r\n";
        } else if (type == 'A') {
            std::string_view left, right;
            splitassignment(line, left, right);
            if (++keys % 3 == 0)
                cmd += std::string(left) + "=edited" + std::to_string(keys) + "\r\n";
            if (keys % 5 == 0 && !left.empty() && left[0] != '-' && left[0] != '[')
                cmd += "-" + std::string(left) + "\r\n";
        }
    }
    if (!first.empty())
        cmd += "+[" + first + "]\r\n";
    return cmd + "+[Made]\r\nmade=1\r\n[NoSuch]\r\nnew=1\r\nTALVIRE src.ini dst.ini\r\n";
}

TEST(Differential, DebianFiles)
{
    int checked = 0;
    for (const auto &entry : fs::directory_iterator(DIFFERENTIAL_DIR)) {
        if (entry.path().extension() == ".md")
            continue;
        const std::string text = readbytes(entry.path());
        std::string repeated;
        while (repeated.size() < 300000)
            repeated += text;
        const std::string *const sources[] = {&text, &repeated};
        for (const char *end : {"\n", "\r\n", "\r"})
            for (const std::string *source : sources) {
                const std::string name = entry.path().filename().string() + (source == &text ? "" : " repeated") +
                                         (end[0] == '\n' ? ", LF" : end[1] ? ", CR LF" : ", CR");
                expectsame(name, {{"cmd", editsfor(text, end[0] == '\r')}, {"src.ini", withends(*source, end)}});
                ++checked;
            }
    }
    EXPECT_EQ(24, checked);  // the four files of differential/, six ways each
}

// LF alone, repeated past the size at which copy-back begins beside the pass
// (256 KiB), then a CR LF or a CR alone: what was written with LF by then is
// written again with CR LF. Behind a Ctrl-Z the CR does not count.
TEST(Differential, LateCR)
{
    const std::string text = readbytes(fs::path(DIFFERENTIAL_DIR) / "journald.conf");
    std::string repeated;
    while (repeated.size() < 600000)
        repeated += text;
    const size_t late = repeated.find('\n', 500000);
    for (const char *cr : {"\r", "\rx\r", "\x1a\r"}) {
        const std::string source = repeated.substr(0, late) + cr + repeated.substr(late);
        expectsame(std::string("a late ") + (cr[0] == '\x1a' ? "Ctrl-Z, then a CR" : cr[1] ? "CR alone" : "CR LF"),
                   {{"cmd", editsfor(text, false)}, {"src.ini", source}});
    }
}

// A random INI text shaped around the read blocks, and a command file for
// it; its sections are S0 to S(sections - 1), spelt now and then with "s".
struct shapedinput {
    std::string source, cmd;
    int sections;
};

shapedinput shaped(unsigned seed)
{
    const std::string longkey = "Long" + std::string(70000, 'k');  // more than a block
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    auto chance = [&](int percent) { return pick(100) < percent; };
    const char *const ends[] = {"\r\n", "\r\n", "\r\n", "\n", "\r"};  // mixed, mostly CR LF
    const char *const throughout[] = {nullptr, "\r\n", "\n", "\r"};
    const char *const only = throughout[pick(4)];
    auto end = [&]() -> std::string { return only ? only : ends[pick(5)]; };
    std::string src = chance(20) ? "\xEF\xBB\xBF" : "";
    auto line = [&](const std::string &text) { src += text + end(); };
    // a section of long lines whose keys are stored: the old value equal to
    // the new one without regard to case, or not, and a key longer than a block
    line("[Long]");
    line("same=" + std::string(70000, 'v'));
    line("other=" + std::string(70000, 'v'));
    line(longkey + "=x");
    const size_t block = 1 << 16;
    const size_t size = block * (2 + pick(4));
    int sectionno = 0;
    while (src.size() < size) {
        const std::string name = "S" + std::to_string(sectionno++);
        const std::string header = std::string(chance(10) ? "  " : "") + "[" +
                                   (chance(50) ? name : "s" + name.substr(1)) + "]" +
                                   (pick(200) == 0 ? std::string(70000 + pick(100000), ']') : "");
        // now and then the header placed across a block's end, or so that
        // its line end starts at the block's last byte (a CR LF split)
        const size_t next = (src.size() / block + 1) * block;
        if (next > src.size() + header.size() + 8 && next - src.size() < 3000 && chance(50)) {
            const size_t at = next - 1 - (chance(50) ? header.size() : size_t(pick(6)));
            src += ";" + std::string(at - src.size() - 3, 'p') + "\r\n";
        }
        if (pick(400) == 0)
            src += "\x1A";  // Ctrl-Z: the rest is not read
        line(header);
        for (int k = 0, keys = pick(40); k < keys; ++k) {
            std::string key = pick(100) == 0 ? longkey : "K" + std::to_string(k);
            std::string value = std::string(pick(30), char('a' + pick(26)));
            if (pick(400) == 0)
                value = std::string(chance(50) ? 70000 : 65536 + pick(200000), 'v');  // longer than a block
            const int shape = pick(20);
            if (shape == 0)
                line("; comment " + key);
            else if (shape == 1)
                line("");
            else if (shape == 2)
                line(key + std::string(1, '\0') + "=zero");
            else if (shape == 3)
                line("   " + key + "  =  " + value);
            else if (shape == 4)
                line("no assignment " + value);
            else
                line(key + "=" + value);
        }
    }
    if (chance(50))
        src += "lastopen=1";  // a last line without an end
    // the section of long lines deleted now and then (its header is the
    // first line, after a byte-order mark or not); else one of its long
    // lines, stored changed first, deleted and the other created
    std::string cmd = "tmpfil t.tmp\r\n" + std::string(chance(25) ? "-[long]\r\n" : "") + "[long]\r\nsame=" +
                      std::string(70000, 'V') + "\r\nother=" + std::string(69999, 'v') + "\r\n" + longkey +
                      "=short\r\n" + (chance(50) ? "-other\r\n" : "-same\r\n");
    for (int s = 0; s < sectionno; ++s) {
        if (chance(25))
            cmd += "-[S" + std::to_string(s) + "]\r\n";
        if (!chance(30))
            continue;
        cmd += std::string(chance(10) ? "+" : "") + "[S" + std::to_string(s) + "]\r\n";
        if (chance(50))
            cmd += longkey + "=short\r\n";
        for (int k = 0, edits = 1 + pick(4); k < edits; ++k)
            cmd += (chance(50) ? "k" : "K") + std::to_string(pick(44)) + "=" + (pick(20) == 0 ? std::string(70000, 'V') : "new") + "\r\n";
        if (chance(60))
            cmd += "-K" + std::to_string(pick(44)) + "\r\n";
    }
    if (chance(50))
        cmd += "[S" + std::to_string(sectionno - 1) + "]\r\n-lastopen\r\n";
    cmd += "+[Made]\r\nmade=1\r\n[]\r\nlastopen=2\r\nTALVIRE src.ini dst.ini\r\n";
    return {src, cmd, sectionno};
}

TEST(Differential, BlockShapes)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const shapedinput in = shaped(seed);
        expectsame("seed " + std::to_string(seed), {{"cmd", in.cmd}, {"src.ini", in.source}});
    }
}

// Look-ups in the same texts: the value printed, or none, is the same
// whether runs of lines are passed over in the read buffer or every line is
// read; the keys of sections near the start, the middle and the end, in
// either case, and those of the long lines and the last line.
TEST(Differential, BlockShapedLookups)
{
    int found = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const shapedinput in = shaped(seed);
        std::vector<std::vector<std::string>> lookups = {
            {"Long", "same"}, {"long", "Long" + std::string(70000, 'K')}, {"", "lastopen"}};
        std::mt19937 rng(seed);
        for (int k = 0; k < 8 && in.sections > 0; ++k) {
            const int section = int(rng() % unsigned(in.sections));
            lookups.push_back({(rng() % 2 ? "S" : "s") + std::to_string(section),
                               (rng() % 2 ? "K" : "k") + std::to_string(rng() % 44)});
        }
        for (const std::vector<std::string> &lookup : lookups) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ": [" + lookup[0] + "] " + lookup[1].substr(0, 20));
            const files source = {{"src.ini", in.source}};
            const std::vector<std::string> args = {"--get", "src.ini", lookup[0], lookup[1]};
            const outcome fast = runonce(source, false, args), plain = runonce(source, true, args);
            EXPECT_TRUE(plain.printed == fast.printed)
                << plain.printed.size() << " bytes printed plain, " << fast.printed.size() << " fast";
            EXPECT_EQ(plain.status, fast.status);
            found += plain.status == 0;
        }
    }
    // a check that cannot fail is none: most look-ups find their key
    EXPECT_GT(found, 100);
}

}  // namespace
