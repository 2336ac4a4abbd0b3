// talvire: the entry and the command loop.
//
// Usage: talvire COMMANDFILE
// Carries out the command file's lines in order; each "TALVIRE source dest"
// line rewrites one INI file with the assignments collected so far.
#include "talvire.h"

#include <cstdio>

namespace {

// Cuts the line at its first character below space: nothing after it counts.
void cutatcontrol(std::string &s)
{
    for (size_t i = 0; i < s.size(); ++i)
        if (belowspace(s[i])) {
            s.resize(i);
            return;
        }
}

// A "[section]" line: the name runs to "]" or the end of the line.
void setcommandsection()
{
    filerec &cmd = G_file[CMD];
    cmd.section.assign(sectionname(cmd.buf));
    if (G_debug)
        printf("Section %s\n", cmd.section.c_str());
}

// A "tmpfil name" line: the first word after the keyword, or nothing.
void settmpfilname()
{
    const std::string &buf = G_file[CMD].buf;
    size_t i = skipspaces(buf, skipkeyword(buf, skipspaces(buf, 0)));
    G_file[TMP].fnam = copyabovespace(buf, i);
    if (G_debug)
        printf("TmpFil %s\n", G_file[TMP].fnam.c_str());
}

void carryoutline()
{
    filerec &cmd = G_file[CMD];
    switch (cmd.lintyp) {
    case 'A': storeassignment(cmd.buf, cmd.linu); break;
    case 'B': case 'C': break;
    case 'E': setenvmaxlen(cmd.buf, cmd.linu); break;
    case 'I':
        processinifile(cmd.buf);
        copytmpfiletodestination();
        break;
    case 'Q': G_debug = 0; break;
    case 'S': setcommandsection(); break;
    case 'T': settmpfilname(); break;
    case 'V': G_debug = 1; break;
    case 'X': closeallandexit();
    case 'Z':
        resetassignments();
        cmd.section.clear();
        break;
    default:
        printf("Unknown line type: %s/%ld \n(%s)\n\n", cmd.fnam.c_str(), long(cmd.linu),
               cmd.buf.c_str());
    }
}

// Reads, expands, cuts, classifies and carries out every command line, up
// to the end of the command file.
void runcommandloop()
{
    filerec &cmd = G_file[CMD];
    std::string line;
    for (;;) {
        readresult r = readslotline(CMD, line);
        if (r == readresult::end)
            return;
        if (r == readresult::failure)
            failedread(CMD);
        if (cmd.linu == 0 && startswithbom(line))
            line.erase(0, 3);  // an editor's byte-order mark is not part of the first line
        environmentexpansion(line, cmd.buf);
        cutatcontrol(cmd.buf);
        cmd.lintyp = getlinetype(cmd.buf);
        if (G_debug)
            printf("Cmdline %ld=%c\n", long(cmd.linu), cmd.lintyp);
        carryoutline();
        ++cmd.linu;
    }
}

}  // namespace

void initglob()
{
    for (filerec &slot : G_file) {
        slot.fp.reset();
        slot.fnam.clear();
        slot.linu = 0;
        slot.lintyp = 'B';
        slot.buf.clear();
        slot.section.clear();
    }
    G_debug = 0;
    resetassignments();
    G_maxenvtranslationlen = 8;
}

int runtalvire(int argc, char *argv[])
{
    installinterrupthandlers();
    int status;
    try {
        if (argc != 2)
            instructions();
        initglob();
        nameandopenafile(CMD, argv[1], "r");
        runcommandloop();
        closeallandexit();
    } catch (const runend &end) {
        status = end.status;
    }
    return finishrun(status);
}
