// Replacing a destination whole, so that an interrupted or failed run leaves
// the old file as it was. The calling sequence and its states:
//
//   replacebegin     none -> made      the new file beside the final target,
//                                      unnamed where it can be
//   (writes)         made -> written
//   replaceprotect   written -> protected: the target's owner, mode and
//                    extended attributes given
//   replacesync      protected -> synced
//   (close)          synced -> closed
//   replacecommit    closed -> named (TARGET.talvire-XXXXXX), renamed over
//                    the target -> directory synced -> none
//   replaceabandon   any state before renamed -> none: the new file is
//                    removed (the caller has closed it)
//
// Once renamed there is nothing to abandon: the target is the new file. An
// interrupt in any state before that removes the new file (the platform's
// handler; an unnamed one goes with the process); every other end of a run
// calls replaceabandon.
#include "replacement.h"

#include <cerrno>

namespace {

// The replacement in progress: the file that the platform's new file is to
// replace; empty when the destination is written in place or nothing is
// being replaced.
struct replacementrec {
    std::string target;
} current;

bool failwith(int err)
{
    G_oserror = err;
    return false;
}

}  // namespace

bool replacebegin(const std::string &name, osstream &out)
{
    bool inplace;
    if (!replacebeginwhole(name, out, inplace, false))
        return false;
    if (inplace) {
        out = osopenwrite(name);
        return out != nullptr;
    }
    return true;
}

bool replacebeginwhole(const std::string &name, osstream &out, bool &inplace, bool unnamedonly)
{
    replaceabandon();
    inplace = false;
    if (name.empty())
        return failwith(ENOENT);  // would otherwise name a new file with no name beside it
    ostarget target;
    if (!osfinaltarget(name, target))
        return false;  // what the destination is cannot be told
    if (target.kind == oskind::directory)
        return failwith(EISDIR);
    // a device, a FIFO, a terminal: written in place
    inplace = target.kind == oskind::other;
    if (inplace)
        return true;
    out = oscreatebeside(target, unnamedonly);
    if (!out)
        return false;
    current.target = target.name;
    return true;
}

bool replaceprotect(osfile &f)
{
    return current.target.empty() || oskeepprotection(f, current.target);
}

bool replacesync(osfile &f)
{
    return current.target.empty() || ossync(f);
}

bool replacecommit()
{
    if (current.target.empty())
        return true;
    if (!osrenameover(current.target))
        return false;  // still pending: abandoning removes the new file
    const std::string target = current.target;
    current = {};  // renamed: nothing left to abandon
    return ossyncdirectoryof(target);
}

void replaceabandon()
{
    if (!current.target.empty())
        osremovenew();
    current = {};
}
