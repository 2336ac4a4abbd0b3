// talvire: edits INI files as a command file directs.
//
// The one shared header: the two records, every global, the line type codes,
// the routines the roles call across each other, and the platform layer that
// holds every call to the operating system.
#ifndef TALVIRE_H
#define TALVIRE_H

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// ---- Operating system (platform.cpp; platform_win.cpp on Windows) ---------

// An open file of the operating system.
struct osfile;
struct osfilecloser {
    void operator()(osfile *f) const;  // closes unchecked; removes an unfinished replacement
};
using osstream = std::unique_ptr<osfile, osfilecloser>;

// Opens name for reading ('r') or writing ('w'). With replacewhole, a regular
// file (or none yet) is written as a new file beside the one name finally
// names, put in its place only by osclose; devices and the like are written in
// place. Empty on failure, the cause kept for lasterror.
osstream osopen(const std::string &name, char mode, bool replacewhole);
long osread(osfile &f, char *buf, size_t n);          // bytes read, 0 at the end, -1 on failure
bool oswrite(osfile &f, const char *p, size_t n);     // all of p[0, n)
bool osfinish(osfile &f);                             // a replacement's new file forced to disk
bool osclose(osstream &f);                            // a replacement's new file put in place
bool ossamefile(const osfile &f, const std::string &name);

// ---- Text files (textfiles.cpp) ------------------------------------------

// An open text file: CR dropped and Ctrl-Z as end on read, LF written as CR LF.
struct textfile;
struct textfilecloser {
    void operator()(textfile *f) const;  // closes unchecked; drops an unfinished replacement
};
using textstream = std::unique_ptr<textfile, textfilecloser>;

enum class readresult { line, end, failure };
using byteset = std::bitset<256>;

// Opens name as osopen does. Empty on failure, the cause kept for lasterror.
textstream textopen(const std::string &name, char mode, bool replacewhole);
readresult textreadline(textfile &f, std::string &line);  // line keeps its LF
bool textwrite(textfile &f, const std::string &text);
// Copies the whole lines that from holds in its buffer, where they stand in a
// form that needs no taking apart (CR LF ends and no other CR, or LF ends
// and no CR), to to as textwrite would write them, adding their number to
// lines. The copy stops before the first line whose first byte
// after spaces is in stops and for which stopsat holds (null: always).
// Reads nothing: the next line is then read as usual.
bool textcopyverbatim(textfile &from, textfile &to, int32_t &lines, const byteset &stops,
                      bool (*stopsat)(std::string_view line));
// The next line when it stands whole in from's buffer in such a form: its
// bytes, line end included, left in place until passed (written as textwrite
// would) or skipped.
bool textpeekline(textfile &f, std::string_view &line);
bool textpassline(textfile &from, textfile &to, std::string_view line);
void textskipline(textfile &f, std::string_view line);
bool textmidline(const textfile &f);   // the last text written did not end with LF
bool textfinish(textfile &f);          // writes out what is buffered, synced when replacing
bool textclose(textstream &f);         // false on failure; the stream is gone either way
bool textsamefile(const textfile &f, const std::string &name);

// ---- The rest of the operating system -------------------------------------

int lasterror();                        // errno of the last failed file operation
const char *lasterrortext();
bool lookupenvironment(const std::string &name, std::string &value);
int readkey();                          // one key without echo; ESC at end of input
void beginkeys();                       // keys unbuffered until endkeys
void endkeys();
void installinterrupthandlers();
[[noreturn]] void endprocess(int status);

// ---- Records and globals ------------------------------------------------

// One file slot; slots have fixed roles: 0 source INI, 1 temporary,
// 2 destination INI, 3 command file.
struct filerec {
    std::string fnam;
    int32_t linu = 0;      // lines read or written since the slot opened
    char lintyp = 'B';     // type code of the current line (slots 0 and 3)
    textstream fp;         // empty while the slot is closed
    std::string buf;       // the current line
    std::string section;   // current section (slots 0 and 3)
};

enum { SRC = 0, TMP = 1, DST = 2, CMD = 3 };

// One stored assignment, in command-file order.
struct assignrec {
    std::string section;
    std::string lside;
    std::string rside;
    int16_t done = 0;      // 1 once found in or added to an INI file
    int nextinsection = -1;  // the index's links: the next record of the same section,
    int nextwithkey = -1;    // and of the same section and key
};

// A chain of store records in store order, linked through the records.
struct recordchain {
    int first = -1;
    int last = -1;
};

// Where one section's records stand: the chain of them all (for additions)
// and the first bytes of the lines that need a look in the section: those of
// its keys, in both cases, and the "[" of the next header. Sections and keys are found by the hash
// of their case-folded names (G_assignindex, G_keyindex); records that merely
// share a hash are told apart by their own section and lside.
struct sectionindex {
    uint64_t hash = 0;
    recordchain records;
    byteset stopinitials;
    uint64_t keybits = 0;  // one bit per key, from its hash: most other keys miss them all
};

extern filerec G_file[4];
extern std::vector<assignrec> &G_assign;
extern std::unordered_map<uint64_t, sectionindex> &G_assignindex;  // by section
extern std::unordered_map<uint64_t, recordchain> &G_keyindex;      // by section and key
extern int16_t G_debug;
extern int16_t G_maxenvtranslationlen;

// ---- Text tests shared by every role ----------------------------------

// Below space means 0x00 to 0x1F; bytes from 0x80 up are ordinary characters.
inline bool belowspace(char c) { return static_cast<unsigned char>(c) < 0x20; }
inline bool abovespace(char c) { return static_cast<unsigned char>(c) > 0x20; }
inline char foldcase(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
uint64_t foldedhash(std::string_view s);   // of s with a to z upper-cased
bool sameignoringcase(std::string_view a, std::string_view b);
size_t skipspaces(std::string_view s, size_t i);
size_t skipkeyword(const std::string &s, size_t i);    // to the next space or the end
std::string copyabovespace(const std::string &s, size_t &i);
std::string_view sectionname(std::string_view line);  // of a "[name]" line
bool startswithbom(std::string_view s);          // a UTF-8 byte-order mark

// ---- Roles ---------------------------------------------------------------

// talvire.cpp: entry and command loop
void initglob();

// fileslots.cpp: file slots and run endings
void nameandopenafile(int num, const std::string &name, const char *mods);
readresult readslotline(int num, std::string &line);
bool writeslot(int num, const std::string &text);
bool slotmidline(int num);
void finishwriting(int num);
[[noreturn]] void failedread(int num);   // the read failure message, then the fatal end
[[noreturn]] void failedwrite(int num);  // the write failure message, then the fatal end
void closeslot(int num);
[[noreturn]] void closeallandexit();
[[noreturn]] void reporterrorandexit();
[[noreturn]] void endrundirectly();

// classifier.cpp
char getlinetype(std::string_view s);

// envexpansion.cpp
void environmentexpansion(const std::string &nonexp, std::string &tgt);
void setenvmaxlen(const std::string &buf, int32_t linu);

// assignstore.cpp
void splitassignment(std::string_view buf, std::string_view &leftbuf, std::string_view &rightbuf);
std::string_view leftside(std::string_view buf, size_t &i);   // i: where the left side ends
std::string_view rightside(std::string_view buf, size_t i);
void storeassignment(const std::string &buf, int32_t linu);
void resetassignments();
const sectionindex *findsection(std::string_view section);
int findkey(const sectionindex &index, std::string_view lside);  // a chain's first record, or -1

// inipass.cpp
void processinifile(const std::string &linbuf);
int16_t changedassignment(int first, const std::string &section, std::string_view lside,
                          std::string_view &rside);
void addbrandnewassignments(const std::string &section, int tgtfil);

// copyback.cpp
void copytmpfiletodestination();

// helpscreens.cpp
[[noreturn]] void instructions();
void example();

#endif
