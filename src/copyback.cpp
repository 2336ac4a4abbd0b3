// Copy-back: the second half of an INI command, from the temporary file to
// the destination, which is replaced whole only once every line is in, and
// left as it is when its text would not change.
#include "talvire.h"

#include "followcopy.h"
#include "replacement.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr size_t blocksize = 1 << 16;

// Whether the destination's current file (locked, unread: a source that is
// the destination is read through a stream of its own) holds exactly the new
// text: the sizes first, then the bytes, block by block. The temporary file
// reads from its start again afterwards.
bool destinationunchanged()
{
    filerec &tmp = G_file[TMP];
    osfile *current = lockeddestination();
    uint64_t size;
    if (!current || !ossizeof(*current, size) || size != textbyteswritten(*tmp.fp))
        return false;
    // blocks no larger than the file: a small one's are not zeroed in full
    const size_t n = size_t(std::max<uint64_t>(1, std::min<uint64_t>(size, blocksize)));
    std::vector<char> a(n), b(n);
    comparison step = comparison::alike;
    for (long k = 1; step == comparison::alike && k > 0;) {
        step = comparestep(readeron(textos(*tmp.fp)), readeron(*current), a, b, a.size(), false, k);
        if (step == comparison::firstunreadable)
            failedread(TMP);
        if (step == comparison::secondunreadable)
            failedread(DST);
    }
    if (!textrewind(*tmp.fp))
        failedread(TMP);
    return step == comparison::alike;
}

// Copies the temporary file to the destination through memory, line by
// line where the lines need it, with the line ends it was written with,
// counting both sides' lines.
void copylinesthroughmemory()
{
    filerec &tmp = G_file[TMP];
    filerec &dst = G_file[DST];
    textsamelineends(*tmp.fp, *dst.fp);
    for (;;) {
        // whole lines that need no taking apart go over in runs
        linecount lines = 0;
        if (!textcopyverbatim(*tmp.fp, *dst.fp, lines, byteset(), nullptr))
            failedwrite(DST);
        tmp.linu += lines;
        dst.linu += lines;
        passresult r = textcopyline(*tmp.fp, *dst.fp);
        if (r == passresult::end)
            break;
        if (r == passresult::readfailed)
            failedread(TMP);
        if (r == passresult::writefailed)
            failedwrite(DST);
        ++tmp.linu;
        ++dst.linu;
    }
}

// The lines that went over, on both sides: the same bytes are the same
// lines; fewer or more are counted.
void countcopiedlines(uint64_t copied, linecount written)
{
    filerec &tmp = G_file[TMP];
    if (copied == textbyteswritten(*tmp.fp))
        tmp.linu = written;
    else if (!textlinesupto(*tmp.fp, copied, tmp.linu))
        failedread(TMP);
    G_file[DST].linu = tmp.linu;
}

// Copies the temporary file to the destination, inside the kernel where it
// can; gives the bytes that went over.
uint64_t copytmpfile(linecount written)
{
    filerec &tmp = G_file[TMP];
    filerec &dst = G_file[DST];
    uint64_t copied = 0;
    bool unsupported;
    if (!textcopyinkernel(*tmp.fp, *dst.fp, copied, unsupported))
        failedwrite(DST);
    if (unsupported) {
        copylinesthroughmemory();
        return textbyteswritten(*dst.fp);
    }
    countcopiedlines(copied, written);
    return copied;
}

// A text this large is worth a thread to copy beside the pass; a smaller one
// goes over in less time than one takes to start.
constexpr uint64_t earlyfrom = uint64_t(1) << 18;

// Whether the temporary file has grown far enough, during this pass, for
// copy-back to be tried beside it. The new file it fills, or why it could
// not be made, is the replacement's (replaceahead).
bool earlytried = false;

// Whether a copy beside the pass may fill the new file: only where it
// cannot take the room that the temporary file still needs (both may be on
// one filesystem), which is about what the source holds (a pipe tells
// nothing) or what is written.
bool mayfillearly(osfile &newfile, uint64_t written)
{
    uint64_t room, size = 0;
    osfile *source = G_file[SRC].fp ? &textos(*G_file[SRC].fp) : nullptr;
    return osfreespace(newfile, room) && (!source || ossizeof(*source, size)) &&
           room / 2 > std::max(size, written) + earlyfrom;
}

// Makes the new destination and starts filling it, from the first byte
// that differs from the destination's current text: only where the new file
// can have no name, so that nothing of it outlives a kill (and no name is
// made only to be removed). A failure to make it is reported where copy-back
// begins, as it would have been there; where it may not or cannot be filled
// so, copy-back makes its own.
void beginearlycopy(uint64_t written)
{
    earlytried = true;
    bool inplace;
    if (!replacebeginahead(G_file[DST].fnam, inplace) || inplace)
        return;
    osfile &made = *replaceahead();
    if (!mayfillearly(made, written) || !followbegin(textos(*G_file[TMP].fp), made, lockeddestination()))
        replaceabandon();
}

void wrotetemporary(uint64_t written)
{
    if (!earlytried)
        beginearlycopy(written);
    if (replaceahead())
        followoffer(written);
}

// How the copy beside the pass ended: the new file holds the whole
// temporary file; the destination was found to hold it already; or neither
// is known (none begun, or it failed).
enum class earlyend { filled, unchanged, unknown };

// Waits for the copy beside the pass to end, copied its bytes; the new file
// is let go unless filled. The destination holds the text only if it holds
// all that the pass wrote.
earlyend endearlycopy(uint64_t &copied)
{
    osfile *unreadable = nullptr;
    const followresult ended = replaceahead() ? followend(copied, unreadable) : followresult::failed;
    // a compare that could not read is a failed read, as in destinationunchanged
    if (unreadable)
        failedread(unreadable == lockeddestination() ? DST : TMP);
    if (ended == followresult::filled)
        return earlyend::filled;
    stopearlycopy();
    return ended == followresult::unchanged && copied == textbyteswritten(*G_file[TMP].fp)
               ? earlyend::unchanged
               : earlyend::unknown;
}

// Slot 2 as the new destination: the one filled beside the pass, or else a
// new one filled from the temporary file now; gives the bytes that went over.
uint64_t filldestination(earlyend ended, uint64_t copied, linecount written)
{
    nameandopenreplacement(DST, G_file[DST].fnam);  // takes over a new file made ahead
    if (ended == earlyend::filled) {
        countcopiedlines(copied, written);
        return copied;
    }
    return copytmpfile(written);
}

}  // namespace

// Copies slot 1's file to slot 2's and reports both halves' line counts.
// Returns with both files closed and the locks let go.
void copytmpfiletodestination()
{
    filerec &tmp = G_file[TMP];
    filerec &dst = G_file[DST];
    const linecount written = tmp.linu;
    readbackslot(TMP);
    uint64_t copied = 0;
    const earlyend ended = endearlycopy(copied);
    if (ended == earlyend::unchanged || (ended == earlyend::unknown && destinationunchanged())) {
        // nothing to do but what a replacement would have said; a failure to
        // make a new file ahead goes unsaid
        replaceabandon();
        if (G_debug)
            printf("Opened file %s for w\n", dst.fnam.c_str());
        tmp.linu = dst.linu = written;
    } else {
        copied = filldestination(ended, copied, written);
        // A temporary file that does not give back what the pass wrote
        // (changed meanwhile) must not reach the destination.
        if (copied != textbyteswritten(*tmp.fp) || tmp.linu != written) {
            replaceabandon();
            printf("Error: TMPFIL %s gave back %lld lines, not %lld\n", tmp.fnam.c_str(),
                   (long long)(tmp.linu), (long long)(written));
            endrundirectly();
        }
        closeandputinplace(DST);
    }
    closeslot(TMP);
    releaselocks();
    reportinicounts(dst.linu);
}

void prepareearlycopy()
{
    earlytried = false;
    textwatchwrites(*G_file[TMP].fp, earlyfrom, earlyfrom, wrotetemporary, stopearlycopy);
}

void stopearlycopy()
{
    followstop();
    if (replaceahead())
        replaceabandon();
}

void reportinicounts(linecount written)
{
    if (G_quiet)
        return;
    printf("    Read %lld lines from %s\n", (long long)(G_file[SRC].linu), G_file[SRC].fnam.c_str());
    printf("    Wrote %lld lines to %s\n", (long long)(written), G_file[DST].fnam.c_str());
}
