// Copy-back: the second half of an INI command, from the temporary file to
// the destination, which is replaced whole only once every line is in.
#include "talvire.h"

#include <cstdio>

namespace {

// Copies the temporary file to the destination through memory, line by
// line where the lines need it, counting both sides' lines.
void copythroughmemory()
{
    filerec &tmp = G_file[TMP];
    filerec &dst = G_file[DST];
    for (;;) {
        // whole lines that need no taking apart go over in runs
        int32_t lines = 0;
        if (!textcopyverbatim(*tmp.fp, *dst.fp, lines, byteset(), nullptr))
            failedwrite(DST);
        tmp.linu += lines;
        dst.linu += lines;
        readresult r = readslotline(TMP, tmp.buf);
        if (r == readresult::end)
            break;
        if (r == readresult::failure)
            failedread(TMP);
        if (!writeslot(DST, tmp.buf))
            failedwrite(DST);
        ++tmp.linu;
        ++dst.linu;
    }
}

// Copies the temporary file to the destination, inside the kernel where it
// can; gives the bytes that went over.
uint64_t copytmpfile(int32_t written)
{
    filerec &tmp = G_file[TMP];
    filerec &dst = G_file[DST];
    uint64_t copied = 0;
    bool unsupported;
    if (!textcopyinkernel(*tmp.fp, *dst.fp, copied, unsupported))
        failedwrite(DST);
    if (unsupported) {
        copythroughmemory();
        return textbyteswritten(*dst.fp);
    }
    // the same bytes are the same lines; fewer or more are counted
    if (copied == textbyteswritten(*tmp.fp))
        tmp.linu = written;
    else if (!textlinesupto(*tmp.fp, copied, tmp.linu))
        failedread(TMP);
    dst.linu = tmp.linu;
    return copied;
}

}  // namespace

// Copies slot 1's file to slot 2's and reports both halves' line counts.
// Returns with both files closed and the locks let go.
void copytmpfiletodestination()
{
    filerec &tmp = G_file[TMP];
    filerec &dst = G_file[DST];
    const int32_t written = tmp.linu;
    readbackslot(TMP);
    beginreplacement(DST, dst.fnam);
    const uint64_t copied = copytmpfile(written);
    // A temporary file that does not give back what the pass wrote
    // (changed meanwhile) must not reach the destination.
    if (copied != textbyteswritten(*tmp.fp) || tmp.linu != written) {
        abandonreplacement();
        printf("Error: TMPFIL %s gave back %ld lines, not %ld\n", tmp.fnam.c_str(),
               long(tmp.linu), long(written));
        endrundirectly();
    }
    commitreplacement(DST);
    closeslot(TMP);
    releaselocks();
    printf("    Read %ld lines from %s\n", long(G_file[SRC].linu), G_file[SRC].fnam.c_str());
    printf("    Wrote %ld lines to %s\n", long(dst.linu), dst.fnam.c_str());
}
