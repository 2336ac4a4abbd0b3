// Run locks: runs that write the same files wait for each other, so that no
// edit is lost to a run that read the file before it was replaced. A lock
// lives on an open stream and goes with it, also when the process is killed,
// so none is ever left behind.
#include "talvire.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

constexpr unsigned waitbound = 60000;  // milliseconds of waiting before a run gives up

// The destination's lock: on its current file (destinationfile, which
// destinationid is), or on the directory it is to be made in while there is
// none; destinationname is the final target that it stands for.
osstream destinationlock;
osfileid destinationid;
bool destinationfile = false;
std::string destinationname;

[[noreturn]] void failedlook(const std::string &name)
{
    printf("Error: Could not open file: %s\n", name.c_str());
    reporterrorandexit();
}

[[noreturn]] void failedlock(const std::string &name)
{
    printf("Error: Could not lock file: %s\n", name.c_str());
    reporterrorandexit();
}

// Calls take until it holds the lock, pausing between tries, up to the bound.
template <typename attempt>
void waitfor(const std::string &name, attempt take)
{
    unsigned waited = 0;
    for (unsigned pause = 1; !take(); pause = std::min(pause * 2, 50u)) {
        if (waited >= waitbound) {
            printf("Error: Could not lock file: %s (held by another run for %u s)\n", name.c_str(),
                   waitbound / 1000);
            endrundirectly();
        }
        ospause(pause);
        waited += pause;
    }
}

// Whether name still stands for what was locked: the same final target,
// still missing or still the locked file (held). A file replaced by rename
// keeps its lock on the old one.
bool stillstands(const std::string &name, const ostarget &locked, const osfileid &held)
{
    ostarget now;
    if (!osfinaltarget(name, now) || now.name != locked.name || now.kind != locked.kind)
        return false;
    return now.kind == oskind::missing || now.id == held;
}

// One try at the destination's lock. A directory, a device or a FIFO is
// not locked; neither is a new file with no directory to be made in (its
// open fails later and says so). False while another run holds it or the
// name moved on meanwhile.
bool takedestinationlock(const std::string &name)
{
    ostarget target;
    if (!osfinaltarget(name, target))
        failedlook(name);
    if (target.kind == oskind::directory || target.kind == oskind::other)
        return true;
    const bool missing = target.kind == oskind::missing;
    bool busy;
    osstream f = osopenforlock(missing ? osdirectoryof(target.name) : target.name, missing, busy);
    if (!f) {
        if (busy)
            return false;
        if (missing && (G_oserror == ENOENT || G_oserror == ENOTDIR))
            return true;
        failedlook(name);
    }
    bool locked;
    if (!ostrylock(*f, locked))
        failedlock(name);
    // a directory's lock stands for a name in it, which stillstands checks
    osfileid id;
    if (locked && !missing && !osidof(*f, id))
        failedlock(name);
    if (!locked || !stillstands(name, target, id))
        return false;
    destinationlock = std::move(f);
    destinationid = id;
    destinationfile = !missing;
    destinationname = target.name;
    return true;
}

// One try at the temporary file's lock, on its own stream. When the name
// has come to stand for another file (a run whose destination it was has
// replaced it), that one is opened instead; one that has come to be the
// destination since it was looked at is refused.
bool taketemporarylock()
{
    filerec &tmp = G_file[TMP];
    osfileid id, now;
    if (!osidof(textos(*tmp.fp), id))
        failedlock(tmp.fnam);
    if (isdestination(tmp.fnam, &id))
        refusetemporaryas(DST);
    bool locked;
    if (!ostrylock(textos(*tmp.fp), locked))
        failedlock(tmp.fnam);
    if (!locked)
        return false;
    if (osidofname(tmp.fnam, now) && now == id)
        return true;
    tmp.fp.reset();
    opentemporary(TMP, tmp.fnam);
    return false;
}

}  // namespace

void lockdestination()
{
    releaselocks();
    const std::string &name = G_file[DST].fnam;
    if (!name.empty())
        waitfor(name, [&] { return takedestinationlock(name); });
}

// Only a held temporary file is made private: a run that waits and gives up
// leaves it as it was.
void locktemporary()
{
    filerec &tmp = G_file[TMP];
    waitfor(tmp.fnam, taketemporarylock);
    if (!osmakeprivate(textos(*tmp.fp)))
        failedlook(tmp.fnam);
}

osfile *lockeddestination()
{
    return destinationfile && destinationlock ? destinationlock.get() : nullptr;
}

osfile *lockeddestinationas(const std::string &name)
{
    osfile *locked = lockeddestination();
    osfileid id;
    if (locked && (name == G_file[DST].fnam || (osidofname(name, id) && id == destinationid)))
        return locked;
    return nullptr;
}

bool isdestination(const std::string &name, const osfileid *id)
{
    if (destinationfile)
        return id && *id == destinationid;
    return !id && destinationlock && ossamenewname(name, destinationname);
}

void releaselocks()
{
    destinationlock.reset();
    destinationfile = false;
    destinationname.clear();
}
