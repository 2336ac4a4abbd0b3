// Replacing a destination whole: the record of the replacement in progress
// and its steps (the calling sequence and the states: replacement.h).
#include "replacement.h"

#include <cerrno>
#include <utility>

namespace {

// The replacement in progress. target is the file that the new file is to
// replace (empty in place, or before a new file is made); newfile the OS's
// hold on the new file; ahead the new file's stream while it is made ahead;
// refusal why beginning ahead failed.
struct replacementrec {
    replacestate state = replacestate::none;
    std::string target;
    osnewfilehold newfile;
    osstream ahead;
    int refusal = 0;
} current;

bool failwith(int err)
{
    G_oserror = err;
    return false;
}

// The new file beside name's final target, its stream given in out (with
// unnamedonly, only one that has no name: see oscreatebeside); a device, a
// FIFO or a terminal is not opened (inplace). The record is left made; none
// when this fails.
bool beginwhole(const std::string &name, osstream &out, bool &inplace, bool unnamedonly)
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
    out = oscreatebeside(target, unnamedonly, current.newfile);
    if (!out)
        return false;
    current.target = target.name;
    current.state = replacestate::made;
    return true;
}

}  // namespace

bool replacebegin(const std::string &name, osstream &out)
{
    if (current.state == replacestate::ahead) {
        out = std::move(current.ahead);
        current.state = replacestate::made;
        return true;
    }
    if (current.state == replacestate::refused) {
        const int err = current.refusal;
        current = {};
        return failwith(err);
    }
    bool inplace;
    if (!beginwhole(name, out, inplace, false))
        return false;
    if (inplace) {
        out = osopenwrite(name);
        if (out)
            current.state = replacestate::inplace;
        return out != nullptr;
    }
    return true;
}

bool replacebeginahead(const std::string &name, bool &inplace)
{
    osstream made;
    if (!beginwhole(name, made, inplace, true)) {
        if (G_oserror != EOPNOTSUPP) {
            current.state = replacestate::refused;
            current.refusal = G_oserror;
        }
        return false;
    }
    if (!inplace) {
        current.ahead = std::move(made);
        current.state = replacestate::ahead;
    }
    return true;
}

osfile *replaceahead()
{
    return current.ahead.get();
}

bool replaceprotect(osfile &f)
{
    if (current.target.empty())
        return true;  // written in place
    if (!oskeepprotection(f, current.target))
        return false;
    current.state = replacestate::secured;
    return true;
}

bool replacesync(osfile &f)
{
    if (current.target.empty())
        return true;
    if (!ossync(f))
        return false;
    current.state = replacestate::synced;
    return true;
}

bool replacecommit()
{
    if (current.target.empty()) {
        current = {};
        return true;
    }
    if (!osrenameover(*current.newfile, current.target))
        return false;  // still to be replaced: abandoning removes the new file
    const std::string target = current.target;
    current = {};  // renamed: nothing left to abandon
    return ossyncdirectoryof(target);
}

void replaceabandon()
{
    current.ahead.reset();    // closed before the file goes
    current.newfile.reset();  // removed, unless renamed
    current = {};
}

replacestate replacecurrentstate()
{
    return current.state;
}
