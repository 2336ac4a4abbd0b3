// The INI pass: streams the source INI file into the temporary file,
// changing stored keys where they stand and adding the missing ones at the
// end of their sections.
#include "talvire.h"

#include <cstdio>

namespace {

// Takes the source and destination names from a "TALVIRE source dest" line.
void parseinicommand(const std::string &linbuf)
{
    size_t i = skipspaces(linbuf, 0);
    copyabovespace(linbuf, i);
    i = skipspaces(linbuf, i);
    if (i == linbuf.size() || belowspace(linbuf[i])) {
        printf("Invalid syntax in TALVIRE line: %s\n", linbuf.c_str());
        endrundirectly();
    }
    G_file[SRC].fnam = copyabovespace(linbuf, i);
    i = skipspaces(linbuf, i);
    G_file[DST].fnam = copyabovespace(linbuf, i);
}

// Writing the temporary file over the source or the command file would
// destroy what is being read: refuse before it is opened.
void refusetmpfiloverinput()
{
    for (int num : {SRC, CMD})
        if (textsamefile(*G_file[num].fp, G_file[TMP].fnam)) {
            printf("Error: TMPFIL %s is the same file as %s\n", G_file[TMP].fnam.c_str(),
                   G_file[num].fnam.c_str());
            endrundirectly();
        }
}

void writeaddition(int tgtfil, const std::string &text)
{
    if (!writeslot(tgtfil, text)) {
        printf("Could not add new assignment (write) to %s\n", G_file[tgtfil].fnam.c_str());
        reporterrorandexit();
    }
}

// Edits the source line in slot 0's buf into slot 1's buf. index holds the
// store's records for the current section, and follows the section headers.
void editline(const sectionindex *&index, std::string &left, std::string &right)
{
    filerec &src = G_file[SRC];
    filerec &tmp = G_file[TMP];
    // A byte-order mark is copied through but is not part of the first line's text.
    const bool bom = src.linu == 0 && startswithbom(src.buf);
    if (bom)
        src.buf.erase(0, 3);
    src.lintyp = getlinetype(src.buf);
    tmp.buf = src.buf;
    if (src.lintyp == 'A' && index) {
        // a key that the store may hold
        splitassignment(src.buf, left, right);
        if (changedassignment(index, src.section, left, right))
            tmp.buf = left + "=" + right + "\n";
    } else if (src.lintyp == 'S') {
        // a "[section]" header: the section before it ends here
        if (!src.section.empty())
            addbrandnewassignments(src.section, TMP);
        src.section = sectionname(src.buf);
        index = findsection(src.section);
    }
    if (bom)
        tmp.buf.insert(0, "\xEF\xBB\xBF");
}

}  // namespace

// The first half of an INI command: source (slot 0) to temporary file
// (slot 1), leaving slot 2 named. Returns with both files closed.
void processinifile(const std::string &linbuf)
{
    filerec &src = G_file[SRC];
    filerec &tmp = G_file[TMP];
    if (tmp.fnam.empty()) {
        printf("You can't process an INI file before you specify a TMPFIL name\n");
        endrundirectly();
    }
    parseinicommand(linbuf);
    if (G_debug)
        printf("TALVIRE with Source %s    Dest %s    Temp %s\n", src.fnam.c_str(),
               G_file[DST].fnam.c_str(), tmp.fnam.c_str());
    nameandopenafile(SRC, src.fnam, "r");
    printf("File: %s\n", src.fnam.c_str());
    refusetmpfiloverinput();
    nameandopenafile(TMP, tmp.fnam, "w");
    if (G_debug)
        printf("Reading input file\n");
    src.section.clear();  // each source starts outside any section
    const sectionindex *index = findsection(src.section);
    std::string left, right;
    for (;;) {
        readresult r = readslotline(SRC, src.buf);
        if (r == readresult::end)
            break;
        if (r == readresult::failure) {
            printf("Could not read file: %s line: %ld\n", src.fnam.c_str(), long(src.linu));
            reporterrorandexit();
        }
        editline(index, left, right);
        if (!writeslot(TMP, tmp.buf)) {
            printf("Could not write to file: %s line: %ld\n", tmp.fnam.c_str(), long(tmp.linu));
            reporterrorandexit();
        }
        ++tmp.linu;
        ++src.linu;
    }
    closeslot(SRC);
    if (!src.section.empty())
        addbrandnewassignments(src.section, TMP);
    finishwriting(TMP);
    closeslot(TMP);
    if (G_debug)
        printf("Read %ld lines from %s\n", long(src.linu), src.fnam.c_str());
}

// Gives lside's stored value to rside from every record of the section's
// index with that key, in store order (the last one wins), marking them done.
int16_t changedassignment(const sectionindex *index, const std::string &section,
                          const std::string &lside, std::string &rside)
{
    auto it = index->bykey.find(foldedcopy(lside));
    if (it == index->bykey.end())
        return 0;
    for (int i : it->second) {
        assignrec &rec = G_assign[size_t(i)];
        rec.done = 1;
        if (sameignoringcase(rside, rec.rside))
            printf("    Assignment existed   [%s] %s=%s\n", section.c_str(), lside.c_str(),
                   rside.c_str());
        else
            printf("    Changing assignment  [%s] %s=%s\n", section.c_str(), lside.c_str(),
                   rec.rside.c_str());
        rside = rec.rside;
    }
    return 1;
}

// Writes the section's stored assignments that no INI line has met yet as a
// block: the marker line, one "key=value" line each, an empty line.
void addbrandnewassignments(const std::string &section, int tgtfil)
{
    const sectionindex *index = findsection(section);
    if (!index)
        return;
    filerec &slot = G_file[tgtfil];
    bool addedone = false;
    std::string line;
    for (int i : index->records) {
        assignrec &rec = G_assign[size_t(i)];
        if (rec.done)
            continue;
        if (!addedone) {
            if (slotmidline(tgtfil))
                writeaddition(tgtfil, "\n");  // ends a last line that had no LF
            writeaddition(tgtfil, ";Added by TALVIRE\n");
            ++slot.linu;
        }
        line = rec.lside + "=" + rec.rside + "\n";
        writeaddition(tgtfil, line);
        ++slot.linu;
        printf("    Added new assignment [%s] %s", section.c_str(), line.c_str());
        addedone = true;
        rec.done = 1;
    }
    if (addedone) {
        ++slot.linu;
        writeaddition(tgtfil, "\n");
    }
}
