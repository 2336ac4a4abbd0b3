// The copy beside the pass: its thread, the protocol between that thread and
// copy-back, the size of its pieces, and the choice to compare before it
// copies (see followcopy.h). POSIX only; the OS is reached through the calls
// of platform.h that may be made beside the main thread.
#include "followcopy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The copy that follows another file's writes: offered, finishing and
// stopping are copy-back's word to the thread; the rest is the thread's,
// read once it has ended.
struct followingcopy {
    std::thread worker;
    std::mutex lock;
    std::condition_variable changed;
    uint64_t offered = 0;
    bool finishing = false;
    std::atomic<bool> stopping{false};
    osfile *from = nullptr;
    osfile *to = nullptr;
    osfile *same = nullptr;  // compared with until a byte differs; null: none
    bool comparing = false;  // every byte so far is same's: nothing copied yet
    uint64_t compared = 0;
    bool inkernel = true;    // copied inside the kernel, else through mine
    std::vector<char> mine, theirs;
    uint64_t copied = 0;
    bool failed = false;
    osfile *unreadable = nullptr;  // the stream that could not be read in a compare
    int readerror = 0;             // and why
};
// Never destroyed: a process that ends with the copy going on ends it too.
followingcopy &following = *new followingcopy;

// The most that one copy call takes inside the kernel, so that a stop waits
// for one such call at most; a compare, or a copy through memory, takes a
// buffer's worth.
constexpr size_t followpiece = size_t(1) << 20;
constexpr size_t comparepiece = size_t(1) << 16;

// A reader of f's bytes from at on, for readfully.
auto readerat(osfile &f, uint64_t at)
{
    return [&f, at](char *p, size_t n, size_t got) { return osreadat(f, p, n, at + got); };
}

// Compares from's bytes [compared, upto), or on to from's end (toend), with
// same's: alike so far, or they differ at the first byte that differs, where
// same ends before from or goes on after it, or where from holds fewer than
// were offered (it was cut meanwhile, which the copy then finds); or one of
// them cannot be read.
comparison comparefollowed(followingcopy &c, uint64_t upto, bool toend)
{
    while ((toend || c.compared < upto) && !c.stopping) {
        const size_t n = toend ? comparepiece : size_t(std::min<uint64_t>(comparepiece, upto - c.compared));
        long k;
        // at from's end one byte more of same tells whether it ends there too
        const comparison step = comparestep(readerat(*c.from, c.compared), readerat(*c.same, c.compared),
                                            c.mine, c.theirs, n, toend, k);
        if (step != comparison::alike)
            return step;
        if (k == 0)
            return toend ? comparison::alike : comparison::differs;
        c.compared += uint64_t(k);
    }
    return comparison::alike;
}

// Whether the compare could not read one of the two: which, noted with the
// cause, fails the copy.
bool unreadable(followingcopy &c, comparison found)
{
    if (found != comparison::firstunreadable && found != comparison::secondunreadable)
        return false;
    c.unreadable = found == comparison::firstunreadable ? c.from : c.same;
    c.readerror = errno;
    c.failed = true;
    return true;
}

// Up to n of from's bytes at copied, through memory: the bytes that went
// over, 0 at from's end, -1 on failure.
long copypiecethroughmemory(followingcopy &c, size_t n)
{
    const long k = readfully(readerat(*c.from, c.copied), c.mine.data(), std::min(n, c.mine.size()));
    return k > 0 && !oswriteall(*c.to, c.mine.data(), size_t(k)) ? -1 : k;
}

// The same inside the kernel, or through memory from the first call on
// where the kernel cannot copy between the two.
long copypiece(followingcopy &c, size_t n)
{
    if (!c.inkernel)
        return copypiecethroughmemory(c, n);
    bool unsupported;
    const long k = oscopyat(*c.from, c.copied, *c.to, n, unsupported);
    if (k < 0 && c.copied == 0 && unsupported) {
        c.inkernel = false;
        return copypiecethroughmemory(c, n);
    }
    return k;
}

// Copies from's bytes [copied, upto), or on to from's end (toend); false on
// a failure, or where fewer come than were offered (from was cut meanwhile).
bool copyfollowed(followingcopy &c, uint64_t upto, bool toend)
{
    while ((toend || c.copied < upto) && !c.stopping) {
        const size_t n = toend ? followpiece : size_t(std::min<uint64_t>(followpiece, upto - c.copied));
        const long k = copypiece(c, n);
        if (k <= 0)
            return k == 0 && toend;
        c.copied += uint64_t(k);
    }
    return true;
}

// The thread: waits for each offer, then compares or copies as far.
void follow()
{
    followingcopy &c = following;
    for (uint64_t upto = 0;;) {
        bool toend;
        {
            std::unique_lock<std::mutex> held(c.lock);
            c.changed.wait(held, [&] { return c.finishing || c.offered > upto || c.stopping; });
            upto = c.offered;
            toend = c.finishing;
        }
        if (c.stopping)
            return;
        if (c.comparing) {
            const comparison found = comparefollowed(c, upto, toend);
            if (unreadable(c, found))
                return;
            c.comparing = found == comparison::alike;  // else copied from the start from here on
        }
        if (!c.comparing && !copyfollowed(c, upto, toend)) {
            c.failed = true;
            return;
        }
        if (toend)
            return;
    }
}

// Wakes the copy with a change made under its lock.
template <typename change>
void tellfollowing(change make)
{
    {
        std::lock_guard<std::mutex> held(following.lock);
        make(following);
    }
    following.changed.notify_one();
}

// Ends the copy, if one goes on, with a change that tells it how, and waits
// for it; false when there was none.
template <typename change>
bool endfollowing(change make)
{
    if (!following.worker.joinable())
        return false;
    tellfollowing(make);
    following.worker.join();
    return true;
}

}  // namespace

bool followbegin(osfile &from, osfile &to, osfile *same)
{
    followingcopy &c = following;
    c.offered = c.copied = c.compared = 0;
    c.finishing = c.failed = false;
    c.stopping = false;
    c.unreadable = nullptr;
    c.from = &from;
    c.to = &to;
    c.same = same;
    c.comparing = same != nullptr;
    c.inkernel = true;
    c.mine.resize(comparepiece);
    c.theirs.resize(same ? comparepiece : 0);
    // the thread starts with every signal held off: they stay the main thread's
    osholdsignals();
    bool started = true;
    try {
        c.worker = std::thread(follow);
    } catch (const std::system_error &e) {
        started = false;
        G_oserror = e.code().value();
    }
    osrestoresignals();
    return started;
}

void followoffer(uint64_t upto)
{
    tellfollowing([&](followingcopy &c) { c.offered = upto; });
}

followresult followend(uint64_t &copied, osfile *&unreadable)
{
    unreadable = nullptr;
    if (!endfollowing([](followingcopy &c) { c.finishing = true; }))
        return followresult::failed;
    unreadable = following.unreadable;
    if (unreadable) {
        G_oserror = following.readerror;
        return followresult::failed;
    }
    if (following.comparing) {
        copied = following.compared;
        return followresult::unchanged;
    }
    copied = following.copied;
    return following.failed ? followresult::failed : followresult::filled;
}

void followstop()
{
    endfollowing([](followingcopy &c) { c.stopping = true; });
}
