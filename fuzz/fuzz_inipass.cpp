// Fuzz target: a whole INI command, the pass and the copy-back, over an
// arbitrary command file and source. The input is the command file's lines
// (settings, sections, assignments, "reset"), a line "====", then the
// source's bytes; without that line it is all source.
//
// The pass runs on real files in a scratch directory of its own (under
// TMPDIR, removed at the end), through the program's own entry with a
// command file of the fuzzed lines that fill the store, "tmpfil" and the INI
// command. On regular files the run must end in order, and afterwards the
// destination must hold exactly what the temporary file holds, the source
// must be untouched unless it is the destination, and no new file of a
// replacement may be left. A run with --crlf before it, into a destination
// of its own, gives the line ends the other must keep: the same text where
// the source holds a CR (before a Ctrl-Z), else the same with LF alone.
#include "talvire.h"

#include "scratchfiles.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace {

std::string scratch;  // the scratch directory, with a trailing "/"

std::string at(const char *name)
{
    return scratch + name;
}

// The fuzzed command lines that fill the store and set the mode (unknown
// lines among them, of which the command loop takes "-key", "-[name]" and
// "+[name]"): the rest (another INI command, "tmpfil", "envmaxlen", "exit")
// belong to other targets.
std::string storelines(const std::string &cmd)
{
    std::istringstream in(cmd);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        // as the command loop takes it: no reference, nothing from a control
        // character on (a Ctrl-Z would end the command file)
        std::string cut = line.substr(0, line.find('%'));
        cut.resize(size_t(std::find_if(cut.begin(), cut.end(), belowspace) - cut.begin()));
        if (std::string("ABCQSVZ?").find(getlinetype(cut)) != std::string::npos)
            kept += cut + "\n";
    }
    return kept;
}

// Runs the store lines and an INI command from src.ini to dst, with
// --crlf or not; the run must end in order.
void run(const std::string &store, const std::string &dst, bool crlf)
{
    writeall(at("cmd"), store + "tmpfil " + at("t.tmp") + "\nTALVIRE " + at("src.ini") + " " + dst + "\n");
    std::string cmdname = at("cmd");
    std::vector<char *> argv = {const_cast<char *>("talvire")};
    if (crlf)
        argv.push_back(const_cast<char *>("--crlf"));
    argv.push_back(&cmdname[0]);
    argv.push_back(nullptr);
    int status = runtalvire(int(argv.size()) - 1, argv.data());
    if (status != 0) {
        fprintf(stderr, "the run ended with status %d on regular files\n", status);
        abort();
    }
}

// text with a CR before each LF.
std::string crbeforeeachlf(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

bool leftovers()
{
    bool found = false;
    DIR *d = opendir(scratch.c_str());
    while (dirent *e = readdir(d))
        found |= strstr(e->d_name, ".talvire-") != nullptr;
    closedir(d);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/talvire-fuzz-XXXXXX";
    if (!mkdtemp(&dir[0]))
        abort();
    scratch = dir + "/";
    atexit([] {
        for (const char *name : {"cmd", "src.ini", "dst.ini", "crlf.ini", "t.tmp"})
            unlink(at(name).c_str());
        rmdir(scratch.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    size_t sep = input.find("====\n");
    std::string cmd = sep == std::string::npos ? "" : input.substr(0, sep);
    std::string src = sep == std::string::npos ? input : input.substr(sep + 5);
    // odd sizes edit the source in place
    const bool inplace = size % 2 == 1;
    const std::string dst = at(inplace ? "src.ini" : "dst.ini");
    unlink(at("dst.ini").c_str());
    writeall(at("src.ini"), src);

    run(storelines(cmd), at("crlf.ini"), true);
    run(storelines(cmd), dst, false);

    const std::string out = readall(dst);
    if (out != readall(at("t.tmp")))
        abort();  // the destination is not what the pass wrote
    const std::string text = src.substr(0, src.find('\x1a'));
    const bool lf = text.find('\r') == std::string::npos &&
                    (!osnativecrlf || text.find('\n') != std::string::npos);
    if (readall(at("crlf.ini")) != (lf ? crbeforeeachlf(out) : out) ||
        (lf && out.find('\r') != std::string::npos))
        abort();  // the line ends are not the source's
    if (!inplace && readall(at("src.ini")) != src)
        abort();  // the source was harmed
    if (leftovers())
        abort();
    return 0;
}
