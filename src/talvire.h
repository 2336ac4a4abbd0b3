// talvire: edits INI files as a command file directs.
//
// The one shared header: the two records, every global, the line type codes,
// the text tests every role reads lines with, and the routines the roles call
// across each other. The OS layer (platform.h) and the text-file layer
// (textfiles.h) have headers of their own.
#ifndef TALVIRE_H
#define TALVIRE_H

#include "textfiles.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// ---- Records and globals ------------------------------------------------

// One file slot; slots have fixed roles: 0 source INI, 1 temporary,
// 2 destination INI, 3 command file.
struct filerec {
    std::string fnam;
    linecount linu = 0;    // lines read or written since the slot opened
    char lintyp = 'B';     // type code of the current line (slots 0 and 3)
    textstream fp;         // empty while the slot is closed
    std::string buf;       // the current line (slot 3's: unless carried out where it was read)
    std::string section;   // slot 0: the current section's name if the store has none spelt alike
};

enum { SRC = 0, TMP = 1, DST = 2, CMD = 3 };

// One stored assignment, in command-file order. Its texts stand in the
// store, which keeps them until "reset" (see storeassignment); the records
// of one section header share one copy of its name. The key and the value
// stand in one copy, with what stood between them in the line: one pointer
// and 32-bit lengths hold the three texts in 40 bytes, not 56 (a page holds
// a hundred records, and a run with many edits takes a page for each
// hundred; the store refuses a text too long for 32 bits).
//
// The store holds the command file's deletions and created sections too,
// each a record of its own kind (the command line's type code): 'A' sets
// its key, 'D' deletes it ("-key"), 'R' deletes its section ("-[name]"),
// 'N' creates its section when missing ("+[name]"); the last two have no
// key. A delete of a key that begins like a keyword, which no assignment
// line can have, is 'K'. A set and a delete of one section and key that a
// later record of the other kind overrides become 'O'. 'K' and 'O' do
// nothing. A record that is never added to an INI file (all but 'A') is
// stored done.
struct assignrec {
    const char *sectiontext = nullptr;
    const char *text = nullptr;  // the key, then from valueat on the value
    uint32_t sectionlength = 0;
    uint32_t keylength = 0;
    uint32_t valueat = 0;
    uint32_t valuelength = 0;
    uint32_t keyhash = 0;        // the store's hash of lside
    int16_t done = 0;            // 1 once found in or added to an INI file
    char kind = 'A';
    uint8_t usedin = 0;          // the INI pass that last used it (see inipass.cpp)

    std::string_view section() const { return {sectiontext, sectionlength}; }
    std::string_view lside() const { return {text, keylength}; }
    std::string_view rside() const { return {text + valueat, valuelength}; }
    bool forkey() const { return kind == 'A' || kind == 'D'; }      // sets or deletes lines of its key
    bool forsection() const { return kind == 'R' || kind == 'N'; }  // stands for its whole section
};
static_assert(sizeof(void *) != 8 || sizeof(assignrec) == 40, "a stored record takes 40 bytes");

// Records in blocks of a fixed number that never move: storing one copies
// none stored before, a block's pages are taken only as it fills (a record
// is made only where it is stored), and the i-th record is found with a
// shift and a mask. For records that need no destructor.
template <typename record>
class blockarray {
    static_assert(std::is_trivially_destructible_v<record>);
    static constexpr size_t blockbits = 10, blocksize = size_t(1) << blockbits;
    struct freeblock {
        void operator()(record *block) const { std::allocator<record>().deallocate(block, blocksize); }
    };
    std::vector<std::unique_ptr<record, freeblock>> blocks;
    size_t count = 0;

public:
    record &operator[](size_t i) { return blocks[i >> blockbits].get()[i % blocksize]; }
    const record &operator[](size_t i) const { return blocks[i >> blockbits].get()[i % blocksize]; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    void push_back(const record &r)
    {
        if (count >> blockbits == blocks.size()) {
            std::unique_ptr<record, freeblock> block(std::allocator<record>().allocate(blocksize));
            blocks.push_back(std::move(block));
        }
        new (blocks.back().get() + count % blocksize) record(r);
        ++count;
    }
    void clear()  // the blocks freed
    {
        blocks.clear();
        count = 0;
    }
};

extern filerec G_file[4];
// Records are never moved as the store grows, and its memory is taken as it
// is filled, not again at every doubling.
extern blockarray<assignrec> &G_assign;
extern int16_t G_debug;
extern int16_t G_maxenvtranslationlen;
// Options of the command line, 0 or 1: -q prints only failures, warnings
// and the trace; -n writes nothing and shows each INI command's changes;
// --crlf writes CR LF line ends whatever the source holds; --strict makes
// an INI command that cannot make every change write nothing and fail.
extern int16_t G_quiet;
extern int16_t G_dryrun;
extern int16_t G_crlf;
extern int16_t G_strict;

// Line type codes, given by getlinetype:
//   'A' assignment "key=value"     'B' blank             'C' comment ";..."
//   'E' "envmaxlen n"              'I' "TALVIRE src dst"  'Q' "nonverbose"
//   'S' "[section]"                'T' "tmpfil name"      'V' "verbose"
//   'X' "exit"                     'Z' "reset"            '?' none of these
// and, for command lines only, given by the command loop to some of '?':
//   'D' "-key"                     'R' "-[section]"       'N' "+[section]"

// ---- Text tests shared by every role ----------------------------------

// Below space means 0x00 to 0x1F; bytes from 0x80 up are ordinary characters.
inline bool belowspace(char c) { return static_cast<unsigned char>(c) < 0x20; }
inline bool abovespace(char c) { return static_cast<unsigned char>(c) > 0x20; }
inline char foldcase(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
bool sameignoringcase(std::string_view a, std::string_view b);
// Where the spaces from i on end. Inline: most lines start with none, told
// at once where the test stands.
inline size_t skipspaces(std::string_view s, size_t i)
{
    while (i < s.size() && s[i] == ' ')
        ++i;
    return i;
}
size_t skipkeyword(const std::string &s, size_t i);    // to the next space or the end
std::string copyabovespace(const std::string &s, size_t &i);
// A file name at i, i then after it: a word of characters above space, or
// from a '"' to the next one, the quotes dropped. False: no closing quote.
bool copyfilename(const std::string &s, size_t &i, std::string &name);
std::string_view sectionname(std::string_view line);  // of a "[name]" line
// The length of the section name that starts text: up to its first byte
// below space or "]", or text's end; eight or sixteen bytes at a time.
size_t sectionnamelength(std::string_view text);
// The length of text up to its first byte below space or mark, or all of
// it; eight or sixteen bytes at a time.
size_t lengthbeforecontrol(std::string_view text, char mark = '\0');
// The same up to its first zero byte or mark.
size_t lengthbeforezero(std::string_view text, char mark);
bool startswithbom(std::string_view s);          // a UTF-8 byte-order mark
// Copies text to out, which has room for it, and gives out after it. Texts
// are mostly short: up to 32 bytes they are moved as two overlapping blocks
// of a fixed size (or as three single bytes), with no call; a call to memcpy
// and its choice of a way costs more than such a text's copy.
inline char *appendtext(char *out, std::string_view text)
{
    const char *in = text.data();
    const size_t n = text.size();
    if (n > 32) {
        memcpy(out, in, n);
    } else if (n >= 16) {
        memcpy(out, in, 16);
        memcpy(out + n - 16, in + n - 16, 16);
    } else if (n >= 8) {
        memcpy(out, in, 8);
        memcpy(out + n - 8, in + n - 8, 8);
    } else if (n >= 4) {
        memcpy(out, in, 4);
        memcpy(out + n - 4, in + n - 4, 4);
    } else if (n > 0) {
        out[0] = in[0];
        out[n / 2] = in[n / 2];
        out[n - 1] = in[n - 1];
    }
    return out + n;
}

// ---- Entry and command loop (talvire.cpp) ---------------------------------

// Runs talvire on a command line and gives its exit status; the process's
// main is nothing else. Every end of the run, orderly or not, comes back here.
int runtalvire(int argc, char *argv[]);
// Standard output into a file or a pipe goes out in large blocks, not in the
// C library's small ones: a run with many edits prints a line for each. Only
// before anything is printed (main calls it).
void bufferstandardoutput();
// printf for a format whose only conversions are "%s", one text for each in
// their order: the same bytes (each text up to a zero byte, as "%s" takes it),
// put together here and handed to standard output whole. A run with many
// edits prints a line for each, and printf's general work costs several
// times more than the copying. The format is a literal: where its
// conversions stand is found once and kept by its address.
void printtexts(const char *format, std::initializer_list<std::string_view> texts);
// Resets the run's state: closed, unnamed slots, an empty store, normal mode.
void initglob();

// ---- File slots and run endings (fileslots.cpp) ---------------------------

// Names slot num and opens its file for reading ("r") or writing in place
// ("w"). A failed open ends the run with its message; so does a slot that is
// already open.
void nameandopenafile(int num, const std::string &name, const char *mods);
// The same for the source (slot num, "r"): where it is the locked
// destination, read through the lock's own descriptor (a lock that is
// enforced, as on SMB, keeps any other from reading it).
void nameandopensource(int num, const std::string &name);
// The temporary file (slot num): opens name as osopentemporary does, for
// writing from its start; what may not stand there is refused by name, and
// the run ends. readbackslot then reads the slot's file from its start, cut
// where the writing ended, through the same stream.
void opentemporary(int num, const std::string &name);
void readbackslot(int num);
// A temporary file that is the file of slot num (the source, the command
// file, the destination) is refused, and the run ends.
[[noreturn]] void refusetemporaryas(int num);
// The same for standard input (named "-"), and for a scratch file of no name
// in place of slot num's file.
void nameandopenstandardinput(int num);
void nameandopenscratch(int num);
// Replacing the destination whole (slot num), through the steps of
// replacement.h: nameandopenreplacement names the slot and opens it as the
// new file (or in place, for a device), taking over one made ahead beside
// the pass; closeandputinplace writes it out, gives it the old file's
// protection, syncs and closes it and puts it in place. Failures end the run
// with the open, write or close message; an uncommitted new file is removed
// by replaceabandon, at any end of the run.
void nameandopenreplacement(int num, const std::string &name);
void closeandputinplace(int num);
readresult readslotline(int num, std::string &line);
bool writeslot(int num, const std::string &text);
bool slotmidline(int num);         // the last text written did not end with LF
void flushslot(int num);           // writes out what is buffered; a failure ends the run
void closeslot(int num);           // a failure ends the run with the close message
[[noreturn]] void failedread(int num);   // the read failure message, then the fatal end
[[noreturn]] void failedwrite(int num);  // the write failure message, then the fatal end

// The six ends of a run, and where each is handled:
//   orderly        the command loop returns at the command file's end or an
//                  "exit" line, and runcommandfile (talvire.cpp) calls
//                  closeallandexit: status 0; or the value look-up of --get
//                  returns its status to runtalvire: 0 found, 1 not. Neither
//                  throws: a first exception costs a static program more
//                  than a small run.
//   fatal          a failed file operation prints its message (failedread,
//                  failedwrite and the like), then reporterrorandexit the
//                  cause: status 1.
//   direct         a refusal prints its message, then endrundirectly:
//                  status 1.
//   help screens   the usage screen on ESC (status 2), the usage text (0
//                  for --help, 2 after a wrong command line) and the version
//                  (0) call endrun with their own status (helpscreens.cpp).
//   out of memory  a std::bad_alloc from anywhere, caught in runtalvire,
//                  which prints "Error: Out of memory": status 1.
//   a signal       one that would end the process (Ctrl-C, SIGTERM, SIGHUP
//                  and the others): the platform's handler (see
//                  installinterrupthandlers) removes a named new file and
//                  restores the terminal, and the process ends as the signal
//                  says; an unnamed new file and the locks go with the
//                  process. SIGPIPE and SIGXFSZ are ignored: a failed write.
// The fatal, direct and help-screen ends are handed up from wherever they
// are met as a runend, which only runtalvire catches. Every end but a
// signal goes through finishrun last.
struct runend {
    int status;
};
void closeallandexit();
[[noreturn]] void reporterrorandexit();
[[noreturn]] void endrundirectly();
[[noreturn]] void endrun(int status);
// What every end does last: a pending replacement abandoned, every slot
// closed, the terminal restored and the messages written out. Gives the exit
// status, 1 if the messages could not be written.
int finishrun(int status);

// ---- Line classifier (classifier.cpp) ------------------------------------

char getlinetype(std::string_view s);
// The same for a line with no byte below space (one cut before its first):
// the tests for them left out.
char getcutlinetype(std::string_view line);

// ---- Environment expansion (envexpansion.cpp) ----------------------------

// Copies nonexp to tgt with every "%NAME%" replaced by the variable's value,
// cut to G_maxenvtranslationlen, and every "%%" by one "%"; an unset
// variable is reported and expands to nothing. An unpaired "%" keeps itself
// and the rest of the line, and makes the result true: the caller reports it
// once the line is cut.
bool environmentexpansion(const std::string &nonexp, std::string &tgt);
// An "envmaxlen n" line: sets G_maxenvtranslationlen, or ends the run.
void setenvmaxlen(const std::string &buf, linecount linu);

// ---- Assignment store (assignstore.cpp) ----------------------------------

// The split of "left=right": left is the first word, right what follows the
// spaces and "="s after it, up to the first control character.
void splitassignment(std::string_view buf, std::string_view &leftbuf, std::string_view &rightbuf);
std::string_view leftside(std::string_view buf, size_t &i);   // i: where the left side ends
std::string_view rightside(std::string_view buf, size_t i);
// Makes the section of a "[name]" line (see sectionname) the command file's
// current one, under which records are stored from now on; the store keeps
// a copy of its name, which it gives.
std::string_view storeheader(std::string_view line);
// Appends the assignment line buf, cut at its first control character, to
// G_assign under the current section, its texts copied into the store.
void storeassignment(std::string_view buf, linecount linu);
// The other records of a command file (see assignrec): a "-key" line's
// deletion of key under the current section; a "-[name]" line's deletion
// of section name, which leaves the current section as it is; a "+[name]"
// line's creation of the current section, made current by storeheader
// first.
void storedeletion(std::string_view key);
void storesectiondeletion(std::string_view name);
void storesectioncreation();
// Empties the store, its texts freed; the current section is none again.
void resetassignments();
// How many records are 'O'; the 'R' and 'N' records in store order; and
// those among them whose sections' names hash as section's does (compare
// to be sure), null if none.
size_t overriddencount();
const std::vector<int> &sectionedits();
const std::vector<int> *sectioneditsnamed(std::string_view section);
// The hash the store finds names by: the same for names that differ only in
// bit 5 of some bytes (a to z in either case among them), which are told
// apart by their texts as names that share a hash by chance are.
uint64_t namehash(std::string_view s);

// The store's records of one section, found by name without regard to case,
// or by its name's hash; null: nothing stored.
struct sectionindex;
const sectionindex *findsection(std::string_view section);
const sectionindex *findhashedsection(uint64_t hash);
// Whether the section whose name starts text (and runs to a byte below space,
// a "]" or text's end) may have records stored: false for most sections
// without, told by a filter of the names' hashes, the name's end found eight
// bytes at a time; with its name's hash, for findhashedsection.
struct filteredname {
    bool maybestored;
    uint64_t hash;
};
filteredname filtersectionname(std::string_view text);
// The first bytes (after spaces) of the lines that need a look in the
// section: the initials of its keys, in both cases, and the "[" of a header;
// bytes that merely share a class with an initial other than a letter, too.
const byteset &stopinitials(const sectionindex &index);
// Records in store order, as indexes into G_assign, -1 after the last: those
// that set or delete a key that may be lside (the same hashes; compare to be
// sure), and all of the section's.
int findkey(const sectionindex &index, std::string_view lside);
int nextwithsamekey(int i);
int firstinsection(const sectionindex &index);
int nextinsection(int i);

// ---- INI pass (inipass.cpp) ----------------------------------------------

// The first half of an INI command: parses "TALVIRE source dest", streams the
// source (slot 0) into the temporary file (slot 1) with the stored
// assignments applied, and leaves slot 2 named and locked. Returns with the
// source closed and the temporary file open, locked and written out.
void processinifile(const std::string &linbuf);
// Takes the next source line (slot 0): its bytes where it stands whole in the
// read buffer as written (raw; the first line never is), else its text, or
// the start of a long one (whole false), read into slot 0's buf. A raw line
// is left in place until passed over. False at the end of the source.
bool nextsourceline(std::string_view &line, bool &raw, bool &whole);
// What the pass does to a source line.
enum class lineedit { kept, changed, deleted };
// Builds the line "lside=value" in slot 1's buf with the stored value of
// every record of section with that key, from first on (store order: the last
// one wins), marking them done and printing each change; rside is the line's
// old value. Changed if there was one; deleted (and said so) where the
// section's key is stored deleted instead.
lineedit changedassignment(int first, std::string_view section, std::string_view lside,
                           std::string_view rside);
// Writes the section's stored assignments that no INI line has met yet to
// slot tgtfil, as a block after a ";Added by TALVIRE" line.
void addbrandnewassignments(std::string_view section, int tgtfil);

// ---- Run locks (filelocks.cpp) -------------------------------------------

// Runs that write the same files wait for each other. lockdestination locks
// what slot 2's name stands for (its final target, or the directory it is to
// be made in), before the source is read; locktemporary the temporary file
// open in slot 1, before it is written, which is then made private. Both
// hold until the new destination is in place: releaselocks, and closing
// slot 1. A wait of more than a minute ends the run before anything is
// written; a run never waits for itself.
void lockdestination();
void locktemporary();
osfile *lockeddestination();  // the destination's locked file, unread; null if none
// The same where name stands for that file too (by name or as a file), else null.
osfile *lockeddestinationas(const std::string &name);
// Whether name, which stands for the file id (null: for nothing yet), is the
// locked destination: its file, or where it is to be made, its name there.
bool isdestination(const std::string &name, const osfileid *id);
void releaselocks();

// ---- Copy-back (copyback.cpp) --------------------------------------------

// The second half: the temporary file (slot 1), read back through the
// stream that wrote it, replaces the destination (slot 2) whole unless the
// destination holds its text already, and both halves' line counts are
// reported.
void copytmpfiletodestination();
// Copy-back of a large text begins while the pass writes it: once the
// temporary file (slot 1, just opened) has grown far enough, the new
// destination is made, and beside the pass the temporary file is compared
// with the destination's text and copied into it inside the kernel from the
// first byte that differs. Stopped, and the new file let go, at any end of
// the run.
void prepareearlycopy();
void stopearlycopy();
// "    Read ... lines from" the source, "    Wrote written lines to" the
// destination, unless quiet.
void reportinicounts(linecount written);

// ---- Preview of a dry run (preview.cpp) ----------------------------------

// In a dry run the INI pass writes to a scratch file of no name instead of
// the temporary file, and instead of copy-back the destination's current
// text and the scratch's are shown as a unified diff, nothing when equal.
void openpreviewscratch();
void previewdestination();
// The unified diff of two texts, both headers naming name, three lines of
// context; lines are compared and shown with their ends as they stand (a CR
// of CR LF included); empty when the texts are equal.
std::string unifieddiff(const std::string &name, std::string_view oldtext, std::string_view newtext);

// ---- Value look-up (valuelookup.cpp) --------------------------------------

// "--get FILE SECTION KEY": prints the value of the first assignment line of
// file in section whose key is key, both matched as an INI command matches
// them, and gives 0; prints nothing and gives 1 when there is none. The file
// is read through slot 0 in text mode; nothing is written or locked. A file
// that cannot be opened or read ends the run with its message.
int lookupvalue(const std::string &file, std::string_view section, std::string_view key);

// ---- Help screens (helpscreens.cpp) --------------------------------------

// The usage screen, then the example on "E"; ends the run on ESC, with the
// status of a usage error (2).
[[noreturn]] void instructions();
void example();
// The usage text of --help (the command line, the command-file lines, the
// options, the exit statuses), no key read; ends the run with status.
[[noreturn]] void usagetext(int status);
[[noreturn]] void versiontext();  // "talvire VERSION", status 0

#endif
