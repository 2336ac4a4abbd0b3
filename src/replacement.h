// Replacing a destination whole (replacement.cpp): what is replaced and what
// is written in place, and the steps of a replacement. Portable: the OS is
// reached through platform.h.
#ifndef TALVIRE_REPLACEMENT_H
#define TALVIRE_REPLACEMENT_H

#include "platform.h"

#include <string>

// Opens name for being written whole: a regular file, or none yet, gets a
// new file beside its final target that replaces it at replacecommit; a
// device, a FIFO or a terminal is written in place. False on failure, the
// cause in G_oserror.
bool replacebegin(const std::string &name, osstream &out);
// The same for a destination that is replaced whole; one that would be
// written in place (inplace) is not opened. With unnamedonly, only a new file
// that has no name is made: false with G_oserror EOPNOTSUPP where there can
// be none.
bool replacebeginwhole(const std::string &name, osstream &out, bool &inplace, bool unnamedonly);
// The written new file given what protects the file it replaces (nothing in
// place); false when it cannot be, and the file is then not to be replaced.
bool replaceprotect(osfile &f);
bool replacesync(osfile &f);          // the new file forced to disk (nothing in place)
bool replacecommit();                 // the closed new file put in place
void replaceabandon();                // the new file, if any, removed

#endif
