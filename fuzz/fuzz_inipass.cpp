// Fuzz target: a whole INI command, the pass and the copy-back, over an
// arbitrary command file and source. The input is the command file's lines
// (settings, sections, assignments, "reset"), a line "====", then the
// source's bytes; without that line it is all source.
//
// The pass runs on real files in a scratch directory of its own (under
// TMPDIR, removed at the end). The routines
// end the run through exit(), which is wrapped here to give control back, so
// that each input runs in this process with coverage. On regular files a run
// must not end at all, and afterwards the destination must hold exactly what
// the temporary file holds, the source must be untouched unless it is the
// destination, and no new file of a replacement may be left.
#include "talvire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <unistd.h>

namespace {

bool inrun = false;
std::string scratch;  // the scratch directory, with a trailing "/"

std::string at(const char *name)
{
    return scratch + name;
}
struct endofrun {
    int status;
};

std::string readall(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeall(const std::string &name, const std::string &bytes)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        abort();
}

void resetrun()
{
    for (filerec &slot : G_file) {
        slot.fp.reset();
        slot.fnam.clear();
        slot.linu = 0;
        slot.section.clear();
        slot.buf.clear();
    }
    G_debug = 0;
    resetassignments();
    G_maxenvtranslationlen = 8;
}

// What the command loop does with the lines that fill the store.
void carryout(const std::string &cmd)
{
    std::istringstream in(cmd);
    int32_t linu = 0;
    for (std::string line; std::getline(in, line); ++linu) {
        for (size_t i = 0; i < line.size(); ++i)
            if (belowspace(line[i])) {
                line.resize(i);
                break;
            }
        switch (getlinetype(line)) {
        case 'A': storeassignment(line, linu); break;
        case 'S': G_file[CMD].section = sectionname(line); break;
        case 'V': G_debug = 1; break;
        case 'Q': G_debug = 0; break;
        case 'Z': resetassignments(); G_file[CMD].section.clear(); break;
        default: break;
        }
    }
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

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (!inrun)
        __real_exit(status);
    throw endofrun{status};
}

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
        for (const char *name : {"cmd", "src.ini", "dst.ini", "t.tmp"})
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
    writeall(at("cmd"), cmd);
    writeall(at("src.ini"), src);

    resetrun();
    inrun = true;
    try {
        nameandopenafile(CMD, at("cmd"), "r");
        carryout(cmd);
        G_file[TMP].fnam = at("t.tmp");
        processinifile("TALVIRE " + at("src.ini") + " " + dst);
        copytmpfiletodestination();
    } catch (const endofrun &e) {
        inrun = false;
        fprintf(stderr, "the run ended with status %d on regular files\n", e.status);
        abort();
    }
    inrun = false;
    resetrun();

    if (readall(dst) != readall(at("t.tmp")))
        abort();  // the destination is not what the pass wrote
    if (!inplace && readall(at("src.ini")) != src)
        abort();  // the source was harmed
    if (leftovers())
        abort();
    return 0;
}
