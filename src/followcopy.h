// The copy beside the pass (followcopy.cpp, POSIX only): a copy that follows
// the writes to one file (from) into another (to), in a thread of its own
// that takes no signals, so that copy-back of a large text is mostly done
// when the pass ends. from's bytes go, from its start, to the end of to, as
// far as followoffer says from holds them, and on to from's end after
// followend; inside the kernel where it can, else through memory. With a
// third file (same), they are first compared with same's, and copied only
// once a byte differs (then from the start); where none differs up to from's
// end, and same ends there too, nothing is copied and from is found
// unchanged.
//
// The calling sequence and its states (one copy at a time; copy-back makes
// every call, from the main thread):
//
//   followbegin(from, to, same)  idle -> begun: the thread waits; false
//                                when it cannot be started (idle still)
//   followoffer(upto)            begun or offered -> offered: from holds its
//                                final bytes up to upto; the thread compares
//                                or copies that far (again as from grows)
//   followend(copied)            begun or offered -> ended, the rest copied
//                                and the thread waited for, as one of:
//                                  filled     to holds all of from
//                                  unchanged  same holds all of from, and
//                                             nothing was copied
//                                  failed     a read, a copy or a write
//                                             failed, or from gave fewer
//                                             bytes than were offered: to
//                                             is to be dropped; a stream
//                                             that could not be read in
//                                             the compare is told
//                                then idle again; from idle: failed
//   followstop()                 any -> stopped: the thread, if any, stopped
//                                where it is and waited for; idle again
//
// Every file stays open until the copy has ended or stopped; none is read
// or written through its stream's position but to's, which only the copy
// writes meanwhile.
//
// The same compare serves copy-back after the pass (comparestep), and both
// read through readfully (platform.h).
#ifndef TALVIRE_FOLLOWCOPY_H
#define TALVIRE_FOLLOWCOPY_H

#include "platform.h"

#include <cstdint>
#include <cstring>
#include <vector>

enum class followresult { filled, unchanged, failed };

#ifndef _WIN32
bool followbegin(osfile &from, osfile &to, osfile *same);
void followoffer(uint64_t upto);
// copied: the bytes that went over (filled), or that were found to be same's
// (unchanged); unreadable: the stream, from or same, that could not be read
// while they were compared (failed; the cause in G_oserror), else null.
followresult followend(uint64_t &copied, osfile *&unreadable);
void followstop();
#else
// Windows copies nothing inside the kernel and names a new file from the
// start, so nothing may fill it beside the pass: the copy never starts.
inline bool followbegin(osfile &, osfile &, osfile *) { return false; }
inline void followoffer(uint64_t) {}
inline followresult followend(uint64_t &, osfile *&unreadable)
{
    unreadable = nullptr;
    return followresult::failed;
}
inline void followstop() {}
#endif

// How one step of a compare went.
enum class comparison { alike, differs, firstunreadable, secondunreadable };

// One step of a compare of two files' bytes from one place on: up to n of
// the first's into a, then as many of the second's into b (with probe, one
// at the first's end, to tell whether the second ends there too); got: the
// first's bytes, 0 at its end. alike when the second gave the same bytes
// (and, probed at the first's end, none). a and b hold n bytes, b one at
// least.
template <typename firstreader, typename secondreader>
comparison comparestep(firstreader first, secondreader second, std::vector<char> &a,
                       std::vector<char> &b, size_t n, bool probe, long &got)
{
    got = readfully(first, a.data(), n);
    if (got < 0)
        return comparison::firstunreadable;
    const long m = readfully(second, b.data(), got > 0 || !probe ? size_t(got) : 1);
    if (m < 0)
        return comparison::secondunreadable;
    return m == got && memcmp(a.data(), b.data(), size_t(got)) == 0 ? comparison::alike
                                                                     : comparison::differs;
}

#endif
