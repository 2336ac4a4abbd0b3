// The four file slots and the two ends of the run.
#include "talvire.h"

#include <cstdio>

filerec G_file[4];
int16_t G_debug = 0;

// Names slot num and opens its file with mode "r" or "w"; the destination
// slot's file is replaced whole. Refuses a slot that is already open.
void nameandopenafile(int num, const std::string &name, const char *mods)
{
    filerec &slot = G_file[num];
    slot.fnam = name;
    if (slot.fp) {
        printf("File %s. Could not open. Already open.\n", slot.fnam.c_str());
        endrundirectly();
    }
    slot.fp = textopen(slot.fnam, mods[0], num == DST);
    if (!slot.fp) {
        printf("Error: Could not open file: %s\n", slot.fnam.c_str());
        reporterrorandexit();
    }
    slot.linu = 0;
    if (G_debug)
        printf("Opened file %s for %s\n", slot.fnam.c_str(), mods);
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

// Writes out what slot num still buffers, so that a failure to store the
// last lines is reported as the write failure it is.
void finishwriting(int num)
{
    if (!textfinish(*G_file[num].fp))
        failedwrite(num);
}

void failedread(int num)
{
    printf("Could not read file: %s line: %ld\n", G_file[num].fnam.c_str(), long(G_file[num].linu));
    reporterrorandexit();
}

void failedwrite(int num)
{
    printf("Could not write to file: %s line: %ld\n", G_file[num].fnam.c_str(),
           long(G_file[num].linu));
    reporterrorandexit();
}

void closeslot(int num)
{
    filerec &slot = G_file[num];
    if (!textclose(slot.fp)) {
        printf("Could not close file: %s line: %ld\n", slot.fnam.c_str(), long(slot.linu));
        reporterrorandexit();
    }
}

// The orderly end: the command file is done or said "exit".
void closeallandexit()
{
    if (G_debug)
        printf("DONE\n");
    endprocess(0);
}

// The fatal end after a failed open, read, write or close, with its cause.
void reporterrorandexit()
{
    printf("Fatal Error %d %s\n", lasterror(), lasterrortext());
    printf("\n");
    endprocess(1);
}

// The end after a refusal whose message is already printed.
void endrundirectly()
{
    endprocess(1);
}
