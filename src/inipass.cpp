// The INI pass: streams the source INI file into the temporary file,
// changing stored keys where they stand and adding the missing ones at the
// end of their sections.
#include "talvire.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

// Takes the name that stands at i (quoted, it may be empty), if one does.
bool takefilename(const std::string &linbuf, size_t &i, std::string &name)
{
    i = skipspaces(linbuf, i);
    return i < linbuf.size() && !belowspace(linbuf[i]) && copyfilename(linbuf, i, name);
}

// Takes the source and destination names from a "TALVIRE source dest" line:
// both must be there before anything is opened.
void parseinicommand(const std::string &linbuf)
{
    size_t i = skipspaces(linbuf, 0);
    copyabovespace(linbuf, i);
    if (!takefilename(linbuf, i, G_file[SRC].fnam) || !takefilename(linbuf, i, G_file[DST].fnam)) {
        printf("Invalid syntax in TALVIRE line: %s\n", linbuf.c_str());
        endrundirectly();
    }
}

// Writing the temporary file over the source or the command file would
// destroy what is being read, and over the destination write it in place:
// refuse before it is opened.
void refusetmpfiloverinput()
{
    osfileid tmp, input;
    const bool there = osidofname(G_file[TMP].fnam, tmp);  // else none yet, or none to look at
    for (int num : {SRC, CMD})
        if (there && osidof(textos(*G_file[num].fp), input) && input == tmp)
            refusetemporaryas(num);
    if (isdestination(G_file[TMP].fnam, there ? &tmp : nullptr))
        refusetemporaryas(DST);
}

// Puts line "left=right" and its LF in text from start on, in place of what
// stood there: its size set once, not grown by four appends. A text that
// already holds as much is only cut, not first emptied and filled again.
// Inline in each of its few users: the call would cost a short line more
// than its copy.
[[gnu::always_inline]] inline void putassignmentline(std::string &text, size_t start, std::string_view left,
                                                     std::string_view right)
{
    text.resize(start + left.size() + right.size() + 2);
    char *out = appendtext(&text[start], left);
    *out++ = '=';
    out = appendtext(out, right);
    *out = '\n';
}

// The records that the current pass has used (found a line of, added, or
// a section of met in the source) carry its stamp, which comes round again
// after 255 passes: every record's is cleared then.
uint8_t passstamp = 0;
size_t passused = 0;  // the records with the stamp

void newpassstamp()
{
    if (++passstamp == 0) {
        for (size_t i = 0; i < G_assign.size(); ++i)
            G_assign[i].usedin = 0;
        passstamp = 1;
    }
    passused = 0;
}

bool usedhere(const assignrec &rec)
{
    return rec.usedin == passstamp;
}

void markused(assignrec &rec)
{
    passused += rec.usedin != passstamp;
    rec.usedin = passstamp;
}

// A byte-order mark written on its own, where the first line after it was
// deleted: while the text is that alone, it ends in no line of its own
// but counts as one.
bool bomalone = false;

bool onlybomwritten(int num)
{
    return bomalone && textbyteswritten(*G_file[num].fp) == 3;
}

// The current source section's name, for the pass: the store's copy of it
// where its first record's header is spelt alike, so that no name is copied
// for most sections, else a copy in slot 0's section. Empty outside any
// section with records.
std::string_view passsection;

// Whether rec stands under section (without regard to case). The records of
// one header share one copy of its name: a section that is that very copy is
// known to be the same without comparing it.
bool insection(const assignrec &rec, std::string_view section)
{
    return (rec.sectiontext == section.data() && rec.sectionlength == section.size()) ||
           sameignoringcase(rec.section(), section);
}

// The additions to a section are written in texts of about this size: one
// write for most sections' blocks, and a block of many additions is not
// held whole.
constexpr size_t additionsat = 1 << 16;

// The additions put together and not yet written: their text, and where
// each "key=value" line in it starts and how long it is; newsection: the
// text begins a section of its own, not yet said.
struct pendingadditions {
    std::string text;
    std::vector<std::pair<size_t, size_t>> lines;
    bool newsection = false;
};
pendingadditions &pending = *new pendingadditions;

// Writes the pending additions to slot tgtfil, then prints a message for
// each line added in section (after the section's own, if it is new).
void writeadditions(int tgtfil, std::string_view section)
{
    if (!writeslot(tgtfil, pending.text)) {
        printf("Could not add new assignment (write) to %s\n", G_file[tgtfil].fnam.c_str());
        reporterrorandexit();
    }
    if (pending.newsection && !G_quiet)
        printtexts("    Added new section    [%s]\n", {section});
    pending.newsection = false;
    for (size_t k = 0; !G_quiet && k < pending.lines.size(); ++k) {
        const std::string_view line(&pending.text[pending.lines[k].first], pending.lines[k].second);
        printtexts("    Added new assignment [%s] %s", {section, line});
    }
    pending.text.clear();
    pending.lines.clear();
}

// Puts "left=right" and its LF behind the pending additions.
[[gnu::always_inline]] inline void appendaddition(std::string_view left, std::string_view right)
{
    const size_t start = pending.text.size();
    putassignmentline(pending.text, start, left, right);
    pending.lines.emplace_back(start, pending.text.size() - start);
}

// The first of the records from i on (in section order) that is not done
// and stands under section, or -1: most sections met have none left.
int firstnotadded(int i, std::string_view section)
{
    for (; i >= 0; i = nextinsection(i)) {
        const assignrec &rec = G_assign[size_t(i)];
        if (!rec.done && insection(rec, section))
            return i;
    }
    return -1;
}

// Begins a block of additions to slot tgtfil: an LF that ends a last line
// that had none, the marker line. (This and the two below are inline in
// each block's writer, as they were written there once.)
[[gnu::always_inline]] inline void beginadditions(int tgtfil)
{
    pending.text.clear();  // what a run that ended early left
    pending.lines.clear();
    pending.newsection = false;
    if (slotmidline(tgtfil) && !onlybomwritten(tgtfil))
        pending.text += '\n';
    pending.text += ";Added by TALVIRE\n";
    ++G_file[tgtfil].linu;
}

// Puts record rec's line behind the block (what is pending written first
// when it has grown large) and marks it added.
[[gnu::always_inline]] inline void addrecord(assignrec &rec, std::string_view section, int tgtfil)
{
    if (pending.text.size() >= additionsat)
        writeadditions(tgtfil, section);
    appendaddition(rec.lside(), rec.rside());
    ++G_file[tgtfil].linu;
    rec.done = 1;
    markused(rec);
}

// Ends the block with an empty line and writes it.
[[gnu::always_inline]] inline void endadditions(std::string_view section, int tgtfil)
{
    ++G_file[tgtfil].linu;
    pending.text += '\n';
    writeadditions(tgtfil, section);
}

// Writes the additions from record first on: the block, the marker line,
// one "key=value" line each, an empty line. Out of line: the test for none
// needs no registers saved.
[[gnu::noinline]] void writenewassignments(int first, std::string_view section, int tgtfil)
{
    beginadditions(tgtfil);
    for (int i = first; i >= 0; i = firstnotadded(nextinsection(i), section))
        addrecord(G_assign[size_t(i)], section, tgtfil);
    endadditions(section, tgtfil);
}

// Appends section whole to slot tgtfil, as a block of additions that holds
// its header (spelt as given) and every assignment of the section that the
// pass has not used.
void writecreatedsection(std::string_view section, int tgtfil)
{
    beginadditions(tgtfil);
    pending.text.append("[").append(section).append("]\n");
    pending.newsection = true;
    ++G_file[tgtfil].linu;
    const sectionindex *index = findsection(section);
    for (int i = index ? firstinsection(*index) : -1; i >= 0; i = nextinsection(i)) {
        assignrec &rec = G_assign[size_t(i)];
        if (rec.kind == 'A' && !usedhere(rec) && insection(rec, section))
            addrecord(rec, section, tgtfil);
    }
    endadditions(section, tgtfil);
}

// Marks the section's records of kind used (case-blind names; see
// sectioneditsnamed); whether it has any.
bool marksectionedits(std::string_view section, char kind)
{
    const std::vector<int> *edits = sectioneditsnamed(section);
    bool any = false;
    for (size_t k = 0; edits && k < edits->size(); ++k) {
        assignrec &rec = G_assign[size_t((*edits)[k])];
        if (rec.kind == kind && insection(rec, section)) {
            markused(rec);
            any = true;
        }
    }
    return any;
}

// The sections of "+[name]" lines that the text written lacks, appended in
// the order of each one's first such line.
void createmissingsections()
{
    for (int i : sectionedits()) {
        const assignrec &edit = G_assign[size_t(i)];
        if (edit.kind != 'N' || usedhere(edit))
            continue;
        marksectionedits(edit.section(), 'N');  // made once, where first asked for
        writecreatedsection(edit.section(), TMP);
    }
}

// A line for each record that the pass did nothing with, in store order: an
// assignment neither found nor added, a delete that found nothing. True if
// there was one.
bool reportnoops()
{
    if (passused + overriddencount() == G_assign.size())
        return false;  // every record used, the overridden aside ('N' ones are, by now)
    bool any = false;
    for (size_t i = 0; i < G_assign.size(); ++i) {
        const assignrec &rec = G_assign[i];
        if (usedhere(rec))
            continue;
        if (rec.kind == 'A')
            printtexts("    Assignment not used  [%s] %s=%s\n", {rec.section(), rec.lside(), rec.rside()});
        else if (rec.kind == 'D' || rec.kind == 'K')
            printtexts("    No such assignment   [%s] %s\n", {rec.section(), rec.lside()});
        else if (rec.kind == 'R')
            printtexts("    No such section      [%s]\n", {rec.section()});
        else
            continue;
        any = true;
    }
    return any;
}

// addbrandnewassignments with the section's records (index) found.
void addnewassignments(const sectionindex *index, std::string_view section, int tgtfil)
{
    const int first = index ? firstnotadded(firstinsection(*index), section) : -1;
    if (first >= 0)
        writenewassignments(first, section, tgtfil);
}

// What a source line was, for the pass; partial when the part of it read so
// far does not tell yet.
enum class linekind { header, key, other, partial };

// A line is read in part at first, its rest streamed: no line is held whole
// unless what it is cannot be told from its start.
constexpr size_t headlimit = 1 << 16;

// Whether part, a piece of line, stops before line's end.
bool endsbefore(std::string_view part, std::string_view line)
{
    return part.data() + part.size() < line.data() + line.size();
}

// The line at which the last verbatim copy stopped, as its stop test took
// it apart: the pass then takes the line without looking for its end from
// its start, splitting it and looking it up again. For a key line its left
// side (ending at end) and the records that may have its key; for a header
// its name and its section's records.
struct stoppedline {
    std::string_view run;  // the line and the rest of the run behind it; empty: none
    bool header = false;
    std::string_view left;
    size_t end = 0;
    int first = -1;
    std::string_view name;
    const sectionindex *section = nullptr;
} stopped;

// Records a stop at the header line (the line and its run), with its name
// and its section's records.
void stopatheader(std::string_view line, std::string_view name, const sectionindex *section)
{
    stopped = {line, true, {}, 0, -1, name, section};
}

// Records a stop at the key line, with its left side (ending at end) and
// the records from first on that may have its key.
void stopatkey(std::string_view line, std::string_view left, size_t end, int first)
{
    stopped = {line, false, left, end, first, {}, nullptr};
}

// The line at which the last verbatim copy stopped, up to its LF: that is
// looked for only from where its stop test left off.
std::string_view stoppedwhole()
{
    const size_t from = stopped.header ? size_t(stopped.name.data() + stopped.name.size() - stopped.run.data())
                                       : stopped.end;
    return stopped.run.substr(0, stopped.run.find('\n', from) + 1);
}

// The longest stored value among the records from first on that share its
// key: how much of the old value tells whether one equals it. A delete
// needs all of it, for its message.
size_t longestvalue(int first)
{
    size_t longest = 0;
    for (int i = first; i >= 0; i = nextwithsamekey(i)) {
        const assignrec &rec = G_assign[size_t(i)];
        if (rec.kind == 'D')
            return SIZE_MAX;
        longest = std::max(longest, rec.rside().size());
    }
    return longest;
}

// The key line whose left side is left and whose value is right, with the
// records from first on that may have its key: if one has, the line is
// built anew in slot 1's buf (changed), or deleted.
lineedit changedkeyline(int first, std::string_view left, std::string_view right)
{
    return changedassignment(first, passsection, left, right);
}

// Edits one source line: its text as read (whole, or the start of it), or
// its bytes as they stand in the file (CR LF ends read alike). A key line of
// the current section (index) whose key is stored is changed (built in slot
// 1's buf) or deleted, as edit tells; its old text is not needed beyond the
// value.
linekind editline(const sectionindex *index, std::string_view line, bool whole, lineedit &edit)
{
    filerec &src = G_file[SRC];
    edit = lineedit::kept;
    size_t start = skipspaces(line, 0);
    if (!whole && start + 16 > line.size())
        return linekind::partial;  // room for the longest keyword
    if (index && start < line.size() && !stopinitials(*index)[static_cast<unsigned char>(line[start])])
        return linekind::other;  // no header, and no key of this section starts so
    src.lintyp = getlinetype(line);
    if (src.lintyp == 'S')
        return whole || endsbefore(sectionname(line), line) ? linekind::header : linekind::partial;
    const linekind kind = src.lintyp == 'A' ? linekind::key : linekind::other;
    if (!index)
        return kind;
    size_t end = stopped.end;
    std::string_view left = stopped.left;
    int first = stopped.first;
    if (line.data() != stopped.run.data() || stopped.header) {
        left = leftside(line, end);
        if (!whole && end == line.size())
            return linekind::partial;
        first = findkey(*index, left);
    }
    if (first < 0)
        return kind;
    if (src.lintyp != 'A') {
        // an "=" further on would make it an assignment, unless a zero byte comes first
        const bool mayturn = (src.lintyp == 'C' || src.lintyp == '?') &&
                             line.find('\0', start) == std::string_view::npos;
        return whole || !mayturn ? kind : linekind::partial;
    }
    std::string_view right = rightside(line, end);
    if (!whole && !endsbefore(right, line) && right.size() <= longestvalue(first))
        return linekind::partial;  // the old value may still equal a stored one
    edit = changedkeyline(first, left, right);
    return linekind::key;
}

// The name of a section with records (index) as passsection keeps it: the
// store's copy of its first record's header where that is spelt alike.
std::string_view keptname(const sectionindex &index, std::string_view name)
{
    const int first = firstinsection(index);
    if (first >= 0 && G_assign[size_t(first)].section() == name)
        return G_assign[size_t(first)].section();
    std::string &copy = G_file[SRC].section;
    copy.assign(name);
    return copy;
}

// Whether the store holds "-[name]" or "+[name]" records, for the pass's
// headers: taken as it begins.
bool sectionsedited = false;

// While the pass is in a deleted section: its lines are dropped, but the
// comment lines that may stand directly above the next header (which they
// belong to) are held, as read with their LFs, until that is known.
struct droppedsection {
    bool on = false;
    std::string held;
    linecount heldlines = 0;
};
droppedsection &dropping = *new droppedsection;

// Whether section name is deleted: its "-[name]" records are then marked
// used, else its "+[name]" ones, the section standing in the text written.
bool sectiondeleted(std::string_view name)
{
    if (marksectionedits(name, 'R'))
        return true;
    marksectionedits(name, 'N');
    return false;
}

// A "[section]" line: the section before it ends with its additions, and
// the stored records of the new one (index) apply from here. Its name is
// kept only for a section with records, the only kind whose name is
// printed, compared or looked up again; any other's is left empty, which
// adds nothing at its end either. False for a deleted section, whose
// header is not written and whose lines are dropped from here.
bool entersection(const sectionindex *&index, std::string_view header)
{
    if (!passsection.empty())
        addnewassignments(index, passsection, TMP);
    std::string_view name;
    if (header.data() == stopped.run.data() && stopped.header) {
        name = stopped.name;
        index = stopped.section;
    } else {
        name = sectionname(header);
        index = findsection(name);
    }
    if (sectionsedited && sectiondeleted(name)) {
        if (!G_quiet)
            printtexts("    Deleted section      [%s]\n", {name});
        index = nullptr;
        passsection = {};
        dropping.on = true;
        return false;
    }
    passsection = index ? keptname(*index, name) : std::string_view();
    return true;
}

// headerwithrecords past the store's filter: the name looked up by the hash
// the filter took, and taken out only when found. Out of line, so that the
// filter's test needs no registers saved.
[[gnu::noinline]] bool headerfound(std::string_view line, uint64_t hash)
{
    const sectionindex *section = findhashedsection(hash);
    if (section)
        stopatheader(line, sectionname(line), section);
    return section != nullptr;
}

// Whether a verbatim copy must stop at this "[section]" line (up to its
// first LF): only a section with something stored needs its lines edited.
// Most others are told by the store's filter alone, their name not taken out.
bool headerwithrecords(std::string_view line)
{
    const size_t open = line[0] == '[' ? 0 : skipspaces(line, 0);  // mostly first
    const filteredname name = filtersectionname({line.data() + open + 1, line.size() - open - 1});
    return name.maybestored && headerfound(line, name.hash);
}

// The section whose lines a verbatim copy goes over, for keymaybestored,
// and its records' keys when it has no more than fewkeys records: a line
// is then compared with each key, which costs far less than taking its left
// side apart and hashing it (most lines that start as a stored key does
// hold another key).
constexpr size_t fewkeys = 4;
struct sectionkeys {
    const sectionindex *section = nullptr;
    size_t count = 0;  // more than fewkeys: the keys are not listed
    std::string_view keys[fewkeys];
    int records[fewkeys];
} copiedsection;

// Lists the keys of index's records that lines of the key may have, in
// store order, if they are few.
void listkeys(const sectionindex *index)
{
    sectionkeys &s = copiedsection;
    s.section = index;
    s.count = 0;
    for (int i = firstinsection(*index); i >= 0 && s.count <= fewkeys; i = nextinsection(i)) {
        const assignrec &rec = G_assign[size_t(i)];
        if (!rec.forkey())
            continue;
        if (s.count < fewkeys) {
            s.keys[s.count] = rec.lside();
            s.records[s.count] = i;
        }
        ++s.count;
    }
}

// Whether the left side of line, starting at start, is key (a to z in
// either case): the key's bytes, then a byte that ends a left side. The
// key's last byte is compared first: keys that share a beginning mostly
// differ in their ends.
bool leftsideis(std::string_view line, size_t start, std::string_view key)
{
    const size_t end = start + key.size();
    return end < line.size() && (!abovespace(line[end]) || line[end] == '=') &&
           (key.empty() || foldcase(line[end - 1]) == foldcase(key.back())) &&
           sameignoringcase(line.substr(start, key.size()), key);
}

// The first listed record whose key is the left side of line (starting at
// start); false if there is none.
bool findlistedkey(std::string_view line, size_t start)
{
    const sectionkeys &s = copiedsection;
    for (size_t k = 0; k < s.count; ++k)
        if (leftsideis(line, start, s.keys[k])) {
            const size_t end = start + s.keys[k].size();
            stopatkey(line, line.substr(start, end - start), end, s.records[k]);
            return true;
        }
    return false;
}

// Whether a verbatim copy in copiedsection must stop at this line (up to its
// first LF): at a header, and at a key that may be stored there.
bool keymaybestored(std::string_view line)
{
    const size_t start = skipspaces(line, 0);
    if (line[start] == '[') {
        const std::string_view name = sectionname(line);
        stopatheader(line, name, findsection(name));
        return true;
    }
    if (copiedsection.count <= fewkeys)
        return findlistedkey(line, start);
    size_t end;
    std::string_view left = leftside(line, end);
    const int first = findkey(*copiedsection.section, left);
    if (first >= 0)
        stopatkey(line, left, end, first);
    return first >= 0;
}

// The fast path: copies the lines that need no look as they stand. In a
// section with nothing stored (index null): all up to the header of a
// section with something stored. Else: all up to a header or a key that
// may be stored in the section.
void copylinesneedingnolook(const sectionindex *index)
{
    static const byteset header = byteset().set('[');
    filerec &src = G_file[SRC];
    filerec &tmp = G_file[TMP];
    linecount lines = 0;
    if (index && index != copiedsection.section)
        listkeys(index);
    stopped.run = {};  // none yet: the rest is looked at only with a run
    if (!textcopyverbatim(*src.fp, *tmp.fp, lines, index ? stopinitials(*index) : header,
                          index ? keymaybestored : headerwithrecords))
        failedwrite(TMP);
    src.linu += lines;
    tmp.linu += lines;
}

// The rest of a line read in part: passed to the temporary file, or dropped
// (a line changed or deleted).
void finishsourceline(bool dropped)
{
    passresult r = textfinishline(*G_file[SRC].fp, dropped ? nullptr : G_file[TMP].fp.get());
    if (r == passresult::readfailed)
        failedread(SRC);
    if (r == passresult::writefailed)
        failedwrite(TMP);
}

// Writes an edited line to the temporary file: a changed one from slot 1's
// buf, else the line where it stands in the read buffer (raw) or as read
// into slot 0's buf. A raw line is passed over in the read buffer either way.
void writeline(std::string_view line, bool raw, bool changed)
{
    filerec &src = G_file[SRC];
    filerec &tmp = G_file[TMP];
    const bool written = changed ? writeslot(TMP, tmp.buf)
                         : raw   ? textpassline(*src.fp, *tmp.fp, line)
                                 : writeslot(TMP, src.buf);
    if (changed && raw)
        textskipline(*src.fp, line);
    if (!written)
        failedwrite(TMP);
}

// Passes over a source line that is not written: where it stands in the
// read buffer (raw), or the rest of a line read in part.
void dropsourceline(std::string_view line, bool raw, bool whole)
{
    if (raw)
        textskipline(*G_file[SRC].fp, line);
    else if (!whole)
        finishsourceline(true);
    ++G_file[SRC].linu;
}

// Writes the comment lines held in a deleted section, which stand above
// the header that ends it.
void writeheldcomments()
{
    if (!dropping.held.empty() && !writeslot(TMP, dropping.held))
        failedwrite(TMP);
    G_file[TMP].linu += dropping.heldlines;
    dropping = droppedsection();
}

// A line taken by nextsourceline in a deleted section: a comment line
// (first byte after spaces ";" or "#") is held, as read whole, and any
// other line dropped with the comments held before it. False for a
// header, which ends the section and is passed as any line: line and
// whole then tell how far it was read.
bool dropinsection(std::string_view &line, bool raw, bool &whole)
{
    filerec &src = G_file[SRC];
    for (size_t limit = 2 * headlimit; !whole && skipspaces(line, 0) == line.size(); limit *= 2) {
        if (!textreadon(*src.fp, src.buf, limit, whole))
            failedread(SRC);
        line = src.buf;
    }
    if (getlinetype(line) == 'S')
        return false;
    const size_t start = skipspaces(line, 0);
    if (start == line.size() || (line[start] != ';' && line[start] != '#')) {
        dropping.held.clear();
        dropping.heldlines = 0;
        dropsourceline(line, raw, whole);
        return true;
    }
    if (raw) {
        // as read: its end, CR LF or LF, one LF
        const std::string_view text = line.substr(0, line.size() - 1);
        dropping.held.append(text.substr(0, text.size() - (!text.empty() && text.back() == '\r'))) += '\n';
    } else {
        if (!whole && !textreadon(*src.fp, src.buf, std::string::npos, whole))
            failedread(SRC);
        dropping.held += src.buf;
    }
    ++dropping.heldlines;
    dropsourceline(line, raw, true);
    return true;
}

// The fast path in a deleted section: passes over the lines that need no
// look, all up to a header or a comment line; the comments held before
// them go with them.
void droplinesneedingnolook()
{
    static const byteset headerorcomment = byteset().set('[').set(';').set('#');
    linecount lines = 0;
    textskipverbatim(*G_file[SRC].fp, lines, headerorcomment, nullptr);
    if (lines == 0)
        return;
    G_file[SRC].linu += lines;
    dropping.held.clear();
    dropping.heldlines = 0;
}

// A first line deleted: its byte-order mark still begins the text.
void keepbom()
{
    if (!writeslot(TMP, "\xEF\xBB\xBF"))
        failedwrite(TMP);
    bomalone = true;
}

// Edits one line taken by nextsourceline, reading on in it while its start
// does not tell what it is, and writes it to the temporary file, unless it
// is deleted.
void passline(const sectionindex *&index, std::string_view line, bool raw, bool whole)
{
    filerec &src = G_file[SRC];
    filerec &tmp = G_file[TMP];
    if (dropping.on && dropinsection(line, raw, whole))
        return;
    // A byte-order mark is copied through but is not part of the first line's text.
    const bool bom = src.linu == 0 && startswithbom(line);
    if (bom)
        line.remove_prefix(3);
    lineedit edit;
    linekind kind;
    for (size_t limit = 2 * headlimit; (kind = editline(index, line, whole, edit)) == linekind::partial;
         limit *= 2) {
        if (!textreadon(*src.fp, src.buf, limit, whole))
            failedread(SRC);
        line = std::string_view(src.buf).substr(bom ? 3 : 0);
    }
    if (kind == linekind::header) {
        if (dropping.on)
            writeheldcomments();
        if (!entersection(index, line))
            edit = lineedit::deleted;
    }
    if (edit == lineedit::deleted) {
        if (bom)
            keepbom();
        dropsourceline(line, raw, whole);
        return;
    }
    const bool changed = edit == lineedit::changed;
    if (changed && bom)
        tmp.buf.insert(0, "\xEF\xBB\xBF");
    writeline(line, raw, changed);
    if (!whole)
        finishsourceline(changed);
    ++tmp.linu;
    ++src.linu;
}

// Whether the line at which the last verbatim copy stopped is what its stop
// says: a header, or a line "key=..." whose key is stored. A stored key
// came from an assignment line of the command file, which starts with no
// keyword: a line that starts with it, spaces and "=" is an assignment too
// (one whose key merely shares a hash is passed unchanged either way). The
// classifier takes a line whose second byte is zero for a blank one.
bool stopholds(std::string_view line)
{
    if (line.size() < 2 || line[1] == '\0')
        return false;
    if (stopped.header)
        return true;
    const size_t equals = skipspaces(line, stopped.end);
    return equals < line.size() && line[equals] == '=';
}

// Edits the line at which the last verbatim copy stopped, where it stands
// whole in the read buffer, and writes it to the temporary file: its kind
// and split taken from the stop where that holds, else as any line's.
void passstoppedline(const sectionindex *&index, std::string_view line)
{
    filerec &src = G_file[SRC];
    filerec &tmp = G_file[TMP];
    if (!stopholds(line)) {
        passline(index, line, true, true);
        return;
    }
    lineedit edit = lineedit::kept;
    if (stopped.header) {
        src.lintyp = 'S';
        if (!entersection(index, line))
            edit = lineedit::deleted;
    } else {
        src.lintyp = 'A';
        edit = changedkeyline(stopped.first, stopped.left, rightside(line, stopped.end));
    }
    if (edit == lineedit::deleted) {
        dropsourceline(line, true, true);
        return;
    }
    writeline(line, true, edit == lineedit::changed);
    ++tmp.linu;
    ++src.linu;
}

// Opens the pass: the names from the INI command line, the destination's
// lock, the checks that come before anything is written, the source and the
// temporary file (locked).
void openinipass(const std::string &linbuf)
{
    filerec &src = G_file[SRC];
    filerec &tmp = G_file[TMP];
    if (tmp.fnam.empty()) {
        printf("You can't process an INI file before you specify a TMPFIL name\n");
        endrundirectly();
    }
    parseinicommand(linbuf);
    if (G_debug)
        printf("TALVIRE with Source %s    Dest %s    Temp %s\n", src.fnam.c_str(),
               G_file[DST].fnam.c_str(), tmp.fnam.c_str());
    lockdestination();
    nameandopensource(SRC, src.fnam);
    if (!G_quiet)
        printf("File: %s\n", src.fnam.c_str());
    refusetmpfiloverinput();
    if (G_dryrun) {
        openpreviewscratch();
    } else {
        opentemporary(TMP, tmp.fnam);
        locktemporary();
        prepareearlycopy();
    }
    if (!G_crlf)
        textfollowlineends(*src.fp, *tmp.fp);  // the destination keeps the source's line ends
    if (G_debug)
        printf("Reading input file\n");
}

// Streams every source line into the temporary file, each source starting
// outside any section.
void streamsource()
{
    filerec &src = G_file[SRC];
    src.section.clear();
    passsection = {};
    stopped = stoppedline();
    copiedsection = sectionkeys();  // a store changed since the last pass may reuse its entries
    dropping = droppedsection();
    bomalone = false;
    sectionsedited = !sectionedits().empty();
    newpassstamp();
    const sectionindex *index = findsection(passsection);
    for (;;) {
        if (dropping.on) {
            stopped.run = {};
            droplinesneedingnolook();
        } else if (src.linu > 0) {
            copylinesneedingnolook(index);
        }
        std::string_view line;
        bool raw, whole;
        if (!stopped.run.empty())
            passstoppedline(index, stoppedwhole());
        else if (nextsourceline(line, raw, whole))
            passline(index, line, raw, whole);
        else
            return;
    }
}

// Ends the pass: the last section's additions and the created sections, the
// source closed, what was not done said, the temporary file written out and
// left open for copy-back. Strict, an INI command that could not do
// everything ends the run instead, its destination untouched (the
// temporary file holds the whole text, as it would have).
void finishinipass()
{
    filerec &src = G_file[SRC];
    closeslot(SRC);
    if (!passsection.empty())
        addbrandnewassignments(passsection, TMP);
    if (sectionsedited)
        createmissingsections();
    if (onlybomwritten(TMP))
        ++G_file[TMP].linu;
    const bool noops = reportnoops();
    flushslot(TMP);
    if (noops && G_strict) {
        printf("Error: Not every change could be made in %s; it is left as it was\n",
               G_file[DST].fnam.c_str());
        endrundirectly();
    }
    if (G_debug)
        printf("Read %lld lines from %s\n", (long long)(src.linu), src.fnam.c_str());
}

}  // namespace

bool nextsourceline(std::string_view &line, bool &raw, bool &whole)
{
    filerec &src = G_file[SRC];
    raw = src.linu > 0 && textpeekline(*src.fp, line);
    whole = true;
    if (raw)
        return true;
    readresult r = textreadhead(*src.fp, src.buf, headlimit, whole);
    if (r == readresult::failure)
        failedread(SRC);
    line = src.buf;
    return r == readresult::line;
}

void processinifile(const std::string &linbuf)
{
    openinipass(linbuf);
    streamsource();
    finishinipass();
}

lineedit changedassignment(int first, std::string_view section, std::string_view lside,
                           std::string_view rside)
{
    std::string &line = G_file[TMP].buf;
    lineedit result = lineedit::kept;
    for (int i = first; i >= 0; i = nextwithsamekey(i)) {
        assignrec &rec = G_assign[size_t(i)];
        if (!sameignoringcase(rec.lside(), lside) || !insection(rec, section))
            continue;
        markused(rec);
        if (rec.kind == 'D') {
            // and so is every other record left of the key: one message
            if (result != lineedit::deleted && !G_quiet)
                printtexts("    Deleted assignment   [%s] %s=%s\n", {section, lside, rside});
            result = lineedit::deleted;
            continue;
        }
        result = lineedit::changed;
        rec.done = 1;
        putassignmentline(line, 0, lside, rec.rside());
        // A change's message shows the line as it is written: "%s=%s\n" of
        // lside and the value, neither of which holds a zero byte (each
        // ends before any byte below space).
        if (G_quiet) {
            // no progress messages
        } else if (sameignoringcase(rside, rec.rside())) {
            printtexts("    Assignment existed   [%s] %s=%s\n", {section, lside, rside});
        } else {
            printtexts("    Changing assignment  [%s] %s", {section, line});
        }
        rside = rec.rside();
    }
    return result;
}

void addbrandnewassignments(std::string_view section, int tgtfil)
{
    addnewassignments(findsection(section), section, tgtfil);
}
