// The four file slots and the ends of the run.
#include "talvire.h"

#include "replacement.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

filerec G_file[4];
int16_t G_debug = 0;
int G_oserror = 0;

namespace {

// Names slot num and gives it the stream that open makes of the name,
// refusing a slot that is already open.
template <typename opener>
void openslot(int num, const std::string &name, const char *mods, opener open)
{
    filerec &slot = G_file[num];
    slot.fnam = name;
    if (slot.fp) {
        printf("File %s. Could not open. Already open.\n", slot.fnam.c_str());
        endrundirectly();
    }
    slot.fp = open(slot.fnam);
    if (!slot.fp) {
        printf("Error: Could not open file: %s\n", slot.fnam.c_str());
        reporterrorandexit();
    }
    slot.linu = 0;
    if (G_debug)
        printf("Opened file %s for %s\n", slot.fnam.c_str(), mods);
}

// What may not stand at the temporary file's name, as the refusal says it.
const char *refusalof(ostmpcheck check)
{
    switch (check) {
    case ostmpcheck::symlink: return "a symbolic link";
    case ostmpcheck::notregular: return "not a regular file";
    case ostmpcheck::linked: return "a file with other links";
    case ostmpcheck::foreign: return "another user's file";
    case ostmpcheck::fine: break;
    }
    return "";
}

[[noreturn]] void failedclose(int num)
{
    printf("Could not close file: %s line: %lld\n", G_file[num].fnam.c_str(),
           (long long)(G_file[num].linu));
    reporterrorandexit();
}

// A destination that another program holds open cannot be replaced; it is
// left as it was.
[[noreturn]] void failedcommit(int num)
{
    if (G_oserror != EBUSY)
        failedclose(num);
    printf("Error: File %s is in use by another program\n", G_file[num].fnam.c_str());
    endrundirectly();
}

}  // namespace

void nameandopenafile(int num, const std::string &name, const char *mods)
{
    openslot(num, name, mods, [&](const std::string &n) { return textopen(n, mods[0]); });
}

void nameandopensource(int num, const std::string &name)
{
    osfile *locked = lockeddestinationas(name);
    if (!locked) {
        nameandopenafile(num, name, "r");
        return;
    }
    openslot(num, name, "r", [&](const std::string &) {
        osstream os = osshare(*locked);
        return os ? textreadfrom(std::move(os)) : nullptr;
    });
}

void opentemporary(int num, const std::string &name)
{
    openslot(num, name, "w", [](const std::string &n) {
        ostmpcheck check;
        osstream os = osopentemporary(n, check);
        if (check != ostmpcheck::fine) {
            printf("Error: TMPFIL %s is refused: %s\n", n.c_str(), refusalof(check));
            endrundirectly();
        }
        return os ? textwriteto(std::move(os)) : nullptr;
    });
}

void refusetemporaryas(int num)
{
    printf("Error: TMPFIL %s is the same file as %s\n", G_file[TMP].fnam.c_str(), G_file[num].fnam.c_str());
    endrundirectly();
}

void readbackslot(int num)
{
    filerec &slot = G_file[num];
    if (!textreadback(*slot.fp))
        failedwrite(num);  // what was written could not be stored whole
    slot.linu = 0;
    if (G_debug)
        printf("Opened file %s for r\n", slot.fnam.c_str());
}

void nameandopenstandardinput(int num)
{
    openslot(num, "-", "r", [](const std::string &) {
        osstream os = osopenstandardinput();
        return os ? textreadfrom(std::move(os)) : nullptr;
    });
}

void nameandopenscratch(int num)
{
    openslot(num, G_file[num].fnam, "w", [](const std::string &) {
        osstream os = osopenscratch();
        return os ? textwriteto(std::move(os)) : nullptr;
    });
}

void nameandopenreplacement(int num, const std::string &name)
{
    openslot(num, name, "w", [](const std::string &n) {
        osstream os;
        return replacebegin(n, os) ? textwriteto(std::move(os)) : nullptr;
    });
}

void closeandputinplace(int num)
{
    filerec &slot = G_file[num];
    // a failure to store the last lines is the write failure it is
    if (!textflush(*slot.fp))
        failedwrite(num);
    // without them the new file would widen or change who may reach the old one's text
    if (!replaceprotect(textos(*slot.fp))) {
        printf("Error: Could not keep the owner, mode and attributes of file: %s\n",
               slot.fnam.c_str());
        reporterrorandexit();
    }
    if (!replacesync(textos(*slot.fp)))
        failedwrite(num);
    if (!textclose(slot.fp))
        failedclose(num);
    if (!replacecommit())
        failedcommit(num);
}

readresult readslotline(int num, std::string &line)
{
    return textreadline(*G_file[num].fp, line);
}

bool writeslot(int num, const std::string &text)
{
    return textwrite(*G_file[num].fp, text);
}

bool slotmidline(int num)
{
    return textmidline(*G_file[num].fp);
}

void flushslot(int num)
{
    if (!textflush(*G_file[num].fp))
        failedwrite(num);
}

void failedread(int num)
{
    printf("Could not read file: %s line: %lld\n", G_file[num].fnam.c_str(), (long long)(G_file[num].linu));
    reporterrorandexit();
}

void failedwrite(int num)
{
    printf("Could not write to file: %s line: %lld\n", G_file[num].fnam.c_str(),
           (long long)(G_file[num].linu));
    reporterrorandexit();
}

void closeslot(int num)
{
    if (!textclose(G_file[num].fp))
        failedclose(num);
}

void closeallandexit()
{
    if (G_debug)
        printf("DONE\n");
}

void reporterrorandexit()
{
    printf("Fatal Error %d %s\n", G_oserror, strerror(G_oserror));
    printf("\n");
    endrun(1);
}

void endrundirectly()
{
    endrun(1);
}

void endrun(int status)
{
    throw runend{status};
}

int finishrun(int status)
{
    stopearlycopy();  // before any file it copies between is closed
    for (filerec &slot : G_file)
        slot.fp.reset();  // closed unchecked: nothing of theirs counts any more
    replaceabandon();
    releaselocks();
    endkeys();
    // A run whose own messages could not be written has not done all it says,
    // and says so where it still can.
    const bool flushed = fflush(stdout) == 0;
    const int err = flushed ? EIO : errno;  // a failure met earlier left no cause
    if (!flushed || ferror(stdout)) {
        fprintf(stderr, "talvire: Could not write to standard output: %s\n", strerror(err));
        if (status == 0)
            status = 1;
    }
    return status;
}
