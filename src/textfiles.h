// The text-file layer (textfiles.cpp), the same on every platform: on read a
// line ends at an LF, a CR LF or a CR that no LF follows, and a Ctrl-Z ends
// the input; a line is given with one LF as its end, whatever it was. On
// write every LF becomes the file's line end: CR LF, or an LF alone where the
// file follows a source whose lines end so (see textfollowlineends).
// Buffered in blocks; the OS is reached only through platform.h.
//
// Beside line-by-line reading, lines that need no taking apart can be passed
// from the read buffer as they stand: a region of whole lines all with CR LF
// ends and no other CR, or all with LF ends and no CR, written as it stands
// where its ends are the file's (else each end becomes the file's), gives
// byte for byte what reading and writing them one by one would. A line that
// straddles two blocks is carried over to the start of the buffer, so that
// it stands whole there too. A line of any length can also be read in
// part: its first bytes, the rest then passed or dropped without being held.
#ifndef TALVIRE_TEXTFILES_H
#define TALVIRE_TEXTFILES_H

#include "platform.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct textfile;
struct textfilecloser {
    void operator()(textfile *f) const;  // closes unchecked
};
using textstream = std::unique_ptr<textfile, textfilecloser>;

enum class readresult { line, end, failure };
enum class passresult { done, end, readfailed, writefailed };
// A set of byte values, one bit each in four words (which the copy looks
// at to tell a set of one byte at once).
struct byteset {
    uint64_t words[4] = {};
    byteset &set(unsigned char c)
    {
        words[c / 64] |= uint64_t(1) << (c % 64);
        return *this;
    }
    bool operator[](unsigned char c) const { return words[c / 64] >> (c % 64) & 1; }
    bool any() const { return (words[0] | words[1] | words[2] | words[3]) != 0; }
};
// Lines of a file: 64 bits on every platform (long has 32 on Windows), so
// that no count wraps. Printed with "%lld" as (long long).
using linecount = int64_t;

// Opens name for reading ('r') or for writing in place ('w'); empty on
// failure, the cause in G_oserror.
textstream textopen(const std::string &name, char mode);
// Reads text from, or writes text to, an open file.
textstream textreadfrom(osstream os);
textstream textwriteto(osstream os);

readresult textreadline(textfile &f, std::string &line);  // line keeps its LF
// The next line as textreadline gives it, but no more than its first limit
// bytes: whole tells whether that is all of it. textreadon reads on in that
// line, to limit bytes in all (false on a read failure); textfinishline
// then passes its rest to to as textwrite would write it, or drops it (to
// null), holding no more than a block of it.
readresult textreadhead(textfile &f, std::string &line, size_t limit, bool &whole);
bool textreadon(textfile &f, std::string &line, size_t limit, bool &whole);
passresult textfinishline(textfile &from, textfile *to);
// Copies the next line from from to to as reading and writing it would,
// holding no more than a block of it; end when there is none.
passresult textcopyline(textfile &from, textfile &to);
bool textwrite(textfile &f, const std::string &text);
bool textmidline(const textfile &f);   // the last text written did not end with LF

// A file opened for writing ends its lines with CR LF. textfollowlineends,
// before from is read, has to write LF alone while from's bytes (before a
// Ctrl-Z) hold no CR: from's first CR, or its end where it held no line end
// at all and the system's own are CR LF (osnativecrlf), makes to CR LF for
// good, and all it has written is written again so, in place (its watcher
// told first: see textwatchwrites). textsamelineends has to write the line
// ends that as was written with.
void textfollowlineends(textfile &from, textfile &to);
void textsamelineends(const textfile &as, textfile &to);

// Copies the whole lines that from holds in its buffer in a form that needs
// no taking apart to to, as textwrite would write them, adding their number
// to lines. The copy stops before the first line whose first byte after
// spaces is in stops and for which stopsat holds (null: always); stopsat is
// given the line and the rest of the run behind it, the line being up to its
// first LF. Reads only to carry a straddling line over: the next line is
// then read as usual.
bool textcopyverbatim(textfile &from, textfile &to, linecount &lines, const byteset &stops,
                      bool (*stopsat)(std::string_view line));
// The same lines passed over in from, written nowhere.
void textskipverbatim(textfile &from, linecount &lines, const byteset &stops,
                      bool (*stopsat)(std::string_view line));
// The next line when it stands whole in f's buffer in such a form: its bytes,
// line end included, left in place until passed (written as textwrite would)
// or skipped.
bool textpeekline(textfile &f, std::string_view &line);
bool textpassline(textfile &from, textfile &to, std::string_view line);
void textskipline(textfile &f, std::string_view line);

// For tests: with on, every line is read whole and written one by one and
// none is passed as it stands or in parts, so that the fast paths can be
// compared with the plain one.
void textuselinebyline(bool on);

bool textflush(textfile &f);            // writes out what is buffered
uint64_t textbyteswritten(const textfile &f);  // since it was opened, buffered bytes included
// Has watcher told, with the bytes the OS then holds, after the write that
// brings them to from or more, and again after each every bytes more; never
// when lines go one by one (a fast path: see textuselinebyline). Before
// what is written is written again with other line ends, rewriting is told
// and the watch ends.
void textwatchwrites(textfile &f, uint64_t from, uint64_t every, void (*watcher)(uint64_t written),
                     void (*rewriting)());

// Reading back a file that was written (the temporary file): readback writes
// out what is buffered, cuts the file where the writing ended and reads it
// from its start, through the same stream; rewind reads it from its start
// again. Copying in the kernel gives copied the bytes from the reading
// position on (see oscopyinkernel); it is unsupported, copying nothing,
// where the system cannot and when lines go one by one. linesupto counts
// the lines in the first n bytes (a last one without LF included), then
// rewinds.
bool textreadback(textfile &f);
bool textrewind(textfile &f);
bool textcopyinkernel(textfile &from, textfile &to, uint64_t &copied, bool &unsupported);
bool textlinesupto(textfile &f, uint64_t n, linecount &lines);
osfile &textos(textfile &f);            // the file under the text
bool textclose(textstream &f);          // flushed and closed; gone either way

#endif
