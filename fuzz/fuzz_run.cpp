// Fuzz target: whole runs through the program's entry, runtalvire, on a
// fuzzed command file, fuzzed files beside it and a fuzzed environment.
//
// The input is the command file's bytes, then any number of parts, each begun
// by a line "==== NAME" (the LF before it belongs to the line, not to the
// bytes before it):
//   "==== env"    the whole environment of the run: NAME=VALUE lines
//   "==== NAME"   a file NAME beside the command file, holding the bytes up to
//                 the next part
// Every "/" in the command file, in a file's name and in a value becomes "_",
// so that every name the run meets, expanded or not, stays in its scratch
// directory. The command file is "cmd"; a part of that name is ignored.
//
// The input runs twice, each time in a scratch directory of its own (under
// TMPDIR, else /dev/shm; removed at the end) as the current directory, with
// "cmd" as the command file (after --crlf for an input of odd size) and
// standard output in a file: once as the program runs, once with the text
// layer reading and writing line by line.
// Besides not crashing:
//   - the run ends with status 0 or 1;
//   - every file is its old text, or a complete new one: the destination of
//     an INI command holds as many lines as the last "Wrote N lines to NAME"
//     says, and a temporary file named by a "tmpfil" line is the pass's own;
//     no other file is new, so no new file of a replacement is left;
//   - both runs give the same status, the same standard output and the same
//     files, byte for byte.
#include "talvire.h"

#include "scratchfiles.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <utility>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fileset = std::map<std::string, std::string>;  // name -> bytes

struct fuzzinput {
    std::string cmd;
    fileset files;
    std::vector<std::pair<std::string, std::string>> env;
    bool crlf = false;  // --crlf
};

struct runresult {
    int status = -1;
    std::string out;
    fileset files;
};

std::string home;     // where the fuzzer started
std::string scratch;  // the scratch root, with a trailing "/"

std::string withoutslashes(std::string s)
{
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
}

fuzzinput parse(const std::string &input)
{
    static const std::string mark = "\n==== ";
    fuzzinput in;
    size_t at = input.find(mark);
    in.cmd = withoutslashes(input.substr(0, at));
    while (at != std::string::npos) {
        size_t head = at + mark.size();
        size_t lf = input.find('\n', head);
        std::string name = withoutslashes(input.substr(head, lf == std::string::npos ? lf : lf - head));
        size_t from = lf == std::string::npos ? input.size() : lf + 1;
        at = input.find(mark, from - 1);  // the LF ending the line may begin the next
        size_t end = at == std::string::npos ? input.size() : at;
        std::string bytes = end > from ? input.substr(from, end - from) : "";
        if (name == "env") {
            std::istringstream lines(bytes);
            for (std::string line; std::getline(lines, line);) {
                size_t eq = line.find('=');
                if (eq != 0 && eq != std::string::npos)
                    in.env.emplace_back(line.substr(0, eq), withoutslashes(line.substr(eq + 1)));
            }
        } else if (!name.empty() && name.size() < 256 && name != "." && name != ".." &&
                   name != "cmd" && name.find('\0') == std::string::npos) {
            in.files[name] = bytes;
        }
    }
    return in;
}

std::vector<std::string> namesin(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        abort();
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

fileset snapshot(const std::string &dir)
{
    fileset files;
    for (const std::string &name : namesin(dir))
        files[name] = readall(dir + name);
    return files;
}

void emptydirectory(const std::string &dir)
{
    for (const std::string &name : namesin(dir))
        if (unlink((dir + name).c_str()) != 0)
            abort();
}

void setenvironment(const fuzzinput &in)
{
    clearenv();
    for (const auto &[name, value] : in.env)
        setenv(name.c_str(), value.c_str(), 1);
}

// One run of the input in the scratch directory dir, line by line or not.
runresult runin(const std::string &dir, const fuzzinput &in, bool linebyline)
{
    emptydirectory(dir);
    writeall(dir + "cmd", in.cmd);
    for (const auto &[name, bytes] : in.files)
        writeall(dir + name, bytes);

    const std::string outname = dir.substr(0, dir.size() - 1) + ".stdout";
    fflush(stdout);
    if (chdir(dir.c_str()) != 0 || !freopen(outname.c_str(), "w", stdout))
        abort();
    textuselinebyline(linebyline);
    std::vector<char *> argv = {const_cast<char *>("talvire")};
    if (in.crlf)
        argv.push_back(const_cast<char *>("--crlf"));
    argv.push_back(const_cast<char *>("cmd"));
    argv.push_back(nullptr);
    runresult r;
    r.status = runtalvire(int(argv.size()) - 1, argv.data());
    textuselinebyline(false);
    fflush(stdout);
    if (!freopen("/dev/null", "w", stdout) || chdir(home.c_str()) != 0)
        abort();
    r.out = readall(outname);
    r.files = snapshot(dir);
    return r;
}

// The lines of a text as the program reads them, without their ends: each
// ends at an LF, a CR LF or a CR that no LF follows, the last one even
// without an end; a Ctrl-Z ends the text.
std::vector<std::string> linesoftext(const std::string &text)
{
    const std::string t = text.substr(0, text.find('\x1A'));
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '\r' && t[i] != '\n') {
            line += t[i];
            continue;
        }
        if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')
            ++i;
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// The line count the program gives a text.
long linesof(const std::string &text)
{
    return long(linesoftext(text).size());
}

// What the run says it wrote: each destination's last "Wrote N lines to NAME".
std::map<std::string, long> reportedwrites(const std::string &out)
{
    static const std::string head = "    Wrote ", mid = " lines to ";
    std::map<std::string, long> wrote;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t m = line.find(mid);
        if (line.compare(0, head.size(), head) == 0 && m != std::string::npos)
            wrote[line.substr(m + mid.size())] = atol(line.c_str() + head.size());
    }
    return wrote;
}

// Every name a "tmpfil" line of the command file can give, whatever limit
// "envmaxlen" has set when it is read: the lines as the command loop reads
// them, expanded and cut as it does.
std::set<std::string> temporarynames(const fuzzinput &in)
{
    size_t longest = 1;
    for (const auto &nv : in.env)
        longest = std::max(longest, nv.second.size());
    std::set<std::string> names;
    bool first = true;
    for (std::string line : linesoftext(in.cmd)) {
        if (std::exchange(first, false) && startswithbom(line))
            line.erase(0, 3);
        for (size_t limit = 1; limit <= std::min<size_t>(longest, 99); ++limit) {
            G_maxenvtranslationlen = int16_t(limit);
            std::string buf;
            environmentexpansion(line, buf);
            buf.resize(size_t(std::find_if(buf.begin(), buf.end(), belowspace) - buf.begin()));
            if (getlinetype(buf) == 'T') {
                size_t i = skipspaces(buf, skipkeyword(buf, skipspaces(buf, 0)));
                std::string name;
                if (copyfilename(buf, i, name))  // else the run ends there
                    names.insert(name);
            }
            if (line.find('%') == std::string::npos)
                break;  // the limit cannot matter
        }
    }
    return names;
}

[[noreturn]] void fail(const char *what, const std::string &name)
{
    fprintf(stderr, "%s: %s\n", what, name.c_str());
    abort();
}

void checkfiles(const fileset &before, const runresult &r, const std::set<std::string> &temporary)
{
    const std::map<std::string, long> wrote = reportedwrites(r.out);
    for (const auto &[name, bytes] : before)
        if (!r.files.count(name))
            fail("a file is gone after the run", name);
    for (const auto &[name, bytes] : r.files) {
        auto old = before.find(name);
        if ((old != before.end() && old->second == bytes) || temporary.count(name))
            continue;
        auto w = wrote.find(name);
        if (w == wrote.end())
            fail(strstr(name.c_str(), ".talvire-") ? "a new file of a replacement is left"
                                                     : "a file was changed but not reported written",
                 name);
        if (w->second != linesof(bytes))
            fail("a destination does not hold the lines reported written", name);
    }
}

void checksame(const runresult &a, const runresult &b)
{
    if (a.status != b.status)
        fail("the line-by-line run ends with another status", std::to_string(b.status));
    if (a.out != b.out)
        fail("the line-by-line run prints something else", b.out);
    for (const auto &[name, bytes] : a.files) {
        auto other = b.files.find(name);
        if (other == b.files.end() || other->second != bytes)
            fail("the line-by-line run leaves another file", name);
    }
    for (const auto &nb : b.files)
        if (!a.files.count(nb.first))
            fail("only the line-by-line run leaves a file", nb.first);
}

std::string currentdirectory()
{
    std::vector<char> buf(4096);
    if (!getcwd(buf.data(), buf.size()))
        abort();
    return buf.data();
}

// libFuzzer writes a failing input under -artifact_prefix (or
// -exact_artifact_path), relative to the current directory, which is a
// scratch directory while the program runs: both become absolute, the prefix
// the starting directory unless given.
void absoluteartifactpaths(int *argc, char ***argv)
{
    static std::vector<std::string> args;
    static std::vector<char *> pointers;
    bool prefixed = false;
    for (int i = 0; i < *argc; ++i) {
        std::string a = (*argv)[i];
        for (const std::string flag : {"-artifact_prefix=", "-exact_artifact_path="})
            if (i > 0 && a.compare(0, flag.size(), flag) == 0) {
                prefixed |= flag == "-artifact_prefix=";
                if (a.size() == flag.size() || a[flag.size()] != '/')
                    a.insert(flag.size(), home + "/");
            }
        args.push_back(a);
    }
    if (!prefixed)
        args.push_back("-artifact_prefix=" + home + "/");
    for (std::string &a : args)
        pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    *argc = int(args.size());
    *argv = pointers.data();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
    home = currentdirectory();
    absoluteartifactpaths(argc, argv);
    // a tmpfs by default, where the runs' syncs cost nothing
    const char *tmp = getenv("TMPDIR");
    struct stat shm;
    const char *fallback = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp";
    std::string dir = std::string(tmp && *tmp ? tmp : fallback) + "/talvire-fuzz-XXXXXX";
    if (!mkdtemp(&dir[0]))
        abort();
    scratch = dir + "/";
    for (const char *run : {"fast", "plain"})
        if (mkdir((scratch + run).c_str(), 0700) != 0)
            abort();
    atexit([] {
        for (const char *run : {"fast", "plain"}) {
            std::string dir = scratch + run + "/";
            emptydirectory(dir);
            rmdir(dir.c_str());
            unlink((scratch + run + ".stdout").c_str());
        }
        rmdir(scratch.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzinput in = parse(std::string(reinterpret_cast<const char *>(data), size));
    in.crlf = size % 2 == 1;
    setenvironment(in);
    const std::set<std::string> temporary = temporarynames(in);
    fileset before = in.files;
    before["cmd"] = in.cmd;

    const runresult fast = runin(scratch + "fast/", in, false);
    if (fast.status != 0 && fast.status != 1)
        fail("the run ends with a status other than 0 and 1", std::to_string(fast.status));
    checkfiles(before, fast, temporary);
    checksame(fast, runin(scratch + "plain/", in, true));
    return 0;
}
