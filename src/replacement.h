// Replacing a destination whole (replacement.cpp), so that an interrupted or
// failed run leaves the old file as it was: what is replaced and what is
// written in place, and the steps of a replacement. Portable: the OS is
// reached through platform.h.
//
// One replacement at a time, its whole state in one record that
// replacement.cpp keeps (the state below, the final target, the OS's hold on
// the new file, a new file made ahead or why it could not be). The calling
// sequence, its states, and who calls each step:
//
//   call               from -> to        who calls it
//   replacebegin       none -> made      nameandopenreplacement (fileslots.cpp)
//                                        as copy-back opens the destination:
//                                        the new file beside the final
//                                        target, unnamed where it can be
//                      none -> inplace   the same, for a device, a FIFO or a
//                                        terminal: opened to be written in
//                                        place; every later step does nothing
//                      ahead -> made     the same, taking over the new file
//                                        made ahead
//                      refused -> none   the same, failing with the cause
//                                        kept from beginning ahead
//   replacebeginahead  none -> ahead     beginearlycopy (copyback.cpp), during
//                                        the pass: the new file, unnamed, made
//                                        for the copy beside the pass
//                                        (replaceahead gives it) until
//                                        copy-back opens the destination
//                      none -> refused   the same, failing: the cause kept
//                                        for replacebegin (none: where no
//                                        unnamed file can be made)
//   (writes)           ahead, made       the copy beside the pass
//                                        (followcopy.h), then copy-back
//                                        through slot 2
//   replaceprotect     made -> secured   closeandputinplace (fileslots.cpp):
//                                        the target's owner, mode and
//                                        extended attributes given
//   replacesync        secured -> synced closeandputinplace
//   (close)            synced            closeandputinplace closes slot 2
//   replacecommit      synced -> none    closeandputinplace: named
//                                        (TARGET.talvire-XXXXXX), renamed over
//                                        the target, directory synced
//   replaceabandon     any -> none       finishrun (fileslots.cpp) at every
//                                        end of a run; copy-back when the
//                                        temporary file gives back less, when
//                                        the copy beside the pass is stopped,
//                                        and when nothing is to be replaced
//
// replaceabandon removes the new file in any state before it is renamed (one
// made ahead is closed first; slot 2's may still be open, and an unnamed one
// goes when that closes). Once renamed there is nothing to abandon: the
// target is the new file. An interrupt in any state before that removes the
// new file (the platform's handler; an unnamed one goes with the process).
#ifndef TALVIRE_REPLACEMENT_H
#define TALVIRE_REPLACEMENT_H

#include "platform.h"

#include <string>

enum class replacestate { none, inplace, ahead, refused, made, secured, synced };

// Opens name for being written whole: a regular file, or none yet, gets a
// new file beside its final target that replaces it at replacecommit; a
// device, a FIFO or a terminal is written in place. False on failure, the
// cause in G_oserror.
bool replacebegin(const std::string &name, osstream &out);
// The same ahead of copy-back, for a destination that is replaced whole, and
// only with a new file that has no name, so that nothing of it outlives a
// kill: it is kept until replacebegin takes it over. Where there can be
// none, false with G_oserror EOPNOTSUPP and nothing kept (replacebegin then
// makes its own); one that would be written in place (inplace) is not
// opened, and no state is left.
bool replacebeginahead(const std::string &name, bool &inplace);
osfile *replaceahead();       // the new file made ahead, until taken over; else null
// The written new file given what protects the file it replaces (nothing in
// place); false when it cannot be, and the file is then not to be replaced.
bool replaceprotect(osfile &f);
bool replacesync(osfile &f);  // the new file forced to disk (nothing in place)
bool replacecommit();         // the closed new file put in place
void replaceabandon();        // the new file, if any, removed
replacestate replacecurrentstate();  // where the sequence stands

#endif
