// talvire: the entry and the command loop.
//
// Usage: talvire [OPTION]... COMMANDFILE
//        talvire --get FILE SECTION KEY
// Carries out the command file's lines in order; each "TALVIRE source dest"
// line rewrites one INI file with the assignments collected so far. --get
// looks one value up instead (valuelookup.cpp).
#include "talvire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

int16_t G_quiet = 0;
int16_t G_dryrun = 0;
int16_t G_crlf = 0;
int16_t G_strict = 0;

namespace {

// What the command line asks for: the command file to carry out, or with
// --get the value to look up.
struct request {
    const char *cmdfile = nullptr;
    const char *getfile = nullptr;
    const char *section = nullptr;
    const char *key = nullptr;
};

// The options that have no short form, by numbers that are no letter.
enum { crlfoption = 256, getoption, strictoption, versionoption };

// "+": the options end at the first argument that is none, the command file,
// so that a name after it is never taken for one; ":": getopt_long prints
// nothing, and the refusals are told here.
const char shortoptions[] = "+:hnq";
const option longoptions[] = {
    {"crlf", no_argument, nullptr, crlfoption},
    {"dry-run", no_argument, nullptr, 'n'},
    {"get", required_argument, nullptr, getoption},
    {"help", no_argument, nullptr, 'h'},
    {"quiet", no_argument, nullptr, 'q'},
    {"strict", no_argument, nullptr, strictoption},
    {"version", no_argument, nullptr, versionoption},
    {nullptr, 0, nullptr, 0},
};

// The long name of the option that getopt_long gives as value.
const char *longname(int value)
{
    const option *o = longoptions;
    while (o->name && o->val != value)
        ++o;
    return o->name ? o->name : "";
}

// --get without a file, a section and a key after it: a wrong command
// line, whose message the usage text follows (status 2).
[[noreturn]] void wronggetline()
{
    printf("Error: Expected FILE SECTION KEY after --get\n");
    usagetext(2);
}

// An option that getopt_long refused in argument arg (or in its group of
// short ones), with its message and the usage text (status 2): unknown or
// ambiguous (getopt_long then tells no option), a value given to an option
// that takes none, or none for --get.
[[noreturn]] void refusedoption(const char *arg)
{
    if (optopt == getoption)
        wronggetline();
    if (arg[0] != '-' || arg[1] != '-')
        printf("Error: Unknown option: -%c\n", optopt);
    else if (optopt == 0)
        printf("Error: Unknown option: %s\n", arg);
    else
        printf("Error: Option --%s takes no value\n", longname(optopt));
    usagetext(2);
}

// One option that getopt_long took (from argument at): a setting, --get's
// file, or --help or --version, which end the run.
void takeoption(int value, char *argv[], int at, request &req)
{
    switch (value) {
    case 'h': usagetext(0);
    case versionoption: versiontext();
    case 'n': G_dryrun = 1; break;
    case 'q': G_quiet = 1; break;
    case crlfoption: G_crlf = 1; break;
    case strictoption: G_strict = 1; break;
    case getoption: req.getfile = optarg; break;
    default: refusedoption(argv[at]);
    }
}

// Takes the options that come before the command file, GNU-style (long ones
// also as "--opt=value" and shortened while unambiguous, short ones
// grouped, "--" ending them), and what follows them: one command file ("-"
// for standard input), or the section and key of --get. Without any option
// anything but one name shows the usage screen, as ever; with them it is an
// error.
request takecommandline(int argc, char *argv[])
{
    request req;
    optind = 0;  // getopt_long starts afresh: a test may run the program more than once
    for (;;) {
        const int at = optind > 0 ? optind : 1;  // the argument that the next option stands in
        const int value = getopt_long(argc, argv, shortoptions, longoptions, nullptr);
        if (value == -1)
            break;
        takeoption(value, argv, at, req);
    }
    const int operands = argc - optind;
    if (req.getfile) {
        if (operands != 2)
            wronggetline();
        req.section = argv[optind];
        req.key = argv[optind + 1];
        return req;
    }
    if (operands == 1) {
        req.cmdfile = argv[optind];
        return req;
    }
    if (optind == 1)
        instructions();
    printf("Error: Expected one command file after the options\n");
    usagetext(2);
}

// Takes the next command line: where it stands whole in the read buffer
// as written, its bytes there, line end included (passed over at once:
// nothing reads the command file before the next line is taken); else the
// line read into slot 3's buf, a first line's byte-order mark dropped.
// False at the end of the command file.
bool nextcommandline(std::string_view &line)
{
    filerec &cmd = G_file[CMD];
    if (cmd.linu > 0 && textpeekline(*cmd.fp, line)) {
        textskipline(*cmd.fp, line);
        return true;
    }
    readresult r = readslotline(CMD, cmd.buf);
    if (r == readresult::end)
        return false;
    if (r == readresult::failure)
        failedread(CMD);
    if (cmd.linu == 0 && startswithbom(cmd.buf))
        cmd.buf.erase(0, 3);  // an editor's byte-order mark is not part of the first line
    line = cmd.buf;
    return true;
}

// Whether the rest of a line after its cut holds a "%": mostly it is just
// the line's end, told without a search.
bool percentafter(std::string_view rest)
{
    if (rest == "\n" || rest == "\r\n")
        return false;
    return rest.find('%') != std::string_view::npos;
}

// The line cut at its first character below space: nothing after it
// counts. Its "%NAME%" references are expanded first, in the whole line,
// into slot 3's buf; only a line with one is copied (to scratch) to expand
// it. One scan finds the cut or a first "%" before it; the rest after the
// cut, where one may still stand, is mostly just the line's end. An unpaired
// "%" kept in the line is said, after any variable the expansion missed.
std::string_view expandandcut(std::string_view line, std::string &scratch)
{
    std::string &buf = G_file[CMD].buf;
    size_t cut = lengthbeforecontrol(line, '%');
    if (cut < line.size() && (line[cut] == '%' || percentafter(line.substr(cut + 1)))) {
        scratch.assign(line);
        const bool unpaired = environmentexpansion(scratch, buf);
        line = buf;
        cut = lengthbeforecontrol(line);
        if (unpaired)
            printf("Unpaired %% kept in line %lld: %s\n", (long long)(G_file[CMD].linu),
                   std::string(line.substr(0, cut)).c_str());
    }
    return line.substr(0, cut);
}

// A "[section]" line: the name runs to "]" or the end of the line.
void setcommandsection(std::string_view line)
{
    const std::string_view name = storeheader(line);
    if (G_debug)
        printtexts("Section %s\n", {name});
}

// The "[name]" that starts text: its name, or none (no "]", an empty name,
// or more than spaces after the "]").
bool bracketedname(std::string_view text, std::string_view &name)
{
    const size_t close = text.find(']');
    if (text.empty() || text[0] != '[' || close == std::string_view::npos || close == 1 ||
        skipspaces(text, close + 1) != text.size())
        return false;
    name = text.substr(1, close - 1);
    return true;
}

// What a line that the classifier leaves unknown edits: 'D' for "-key" (a
// word that begins with neither "-" nor "[", then only spaces), 'R' for
// "-[name]", 'N' for "+[name]"; '?' for any other. The line is cut: every
// byte that is not a space is above it.
char editlinetype(std::string_view line)
{
    const size_t sign = skipspaces(line, 0);
    if (sign + 1 >= line.size() || (line[sign] != '-' && line[sign] != '+'))
        return '?';
    const std::string_view rest = line.substr(sign + 1);
    std::string_view name;
    if (rest[0] == '[')
        return !bracketedname(rest, name) ? '?' : line[sign] == '-' ? 'R' : 'N';
    const size_t end = std::min(rest.find(' '), rest.size());
    if (line[sign] == '+' || rest[0] == '-' || end == 0 || skipspaces(rest, end) != rest.size())
        return '?';
    return 'D';
}

// The text of an edit line after its sign.
std::string_view aftersign(std::string_view line)
{
    return line.substr(skipspaces(line, 0) + 1);
}

// A "-key" line: the key deleted under the current section.
void storekeydeletion(std::string_view line)
{
    const std::string_view key = aftersign(line);
    storedeletion(key.substr(0, std::min(key.find(' '), key.size())));
}

// A "-[name]" line: the section deleted, the current section kept.
void storesectiondeletionline(std::string_view line)
{
    std::string_view name;
    bracketedname(aftersign(line), name);
    storesectiondeletion(name);
}

// A "+[name]" line: a header whose section is also created where missing.
void storesectioncreationline(std::string_view line)
{
    setcommandsection(aftersign(line));
    storesectioncreation();
}

// A "tmpfil name" line: the first word after the keyword, or nothing.
void settmpfilname(const std::string &buf)
{
    size_t i = skipspaces(buf, skipkeyword(buf, skipspaces(buf, 0)));
    if (!copyfilename(buf, i, G_file[TMP].fnam)) {
        printf("Invalid syntax in TMPFIL line: %s\n", buf.c_str());
        endrundirectly();
    }
    if (G_debug)
        printf("TmpFil %s\n", G_file[TMP].fnam.c_str());
}

// The current command line held in slot 3's buf, for the routines that
// take it from there; the frequent lines are carried out where they stand.
const std::string &heldline(std::string_view line)
{
    std::string &buf = G_file[CMD].buf;
    buf.assign(line);
    return buf;
}

// Carries out the current command line; false when it ends the command file.
bool carryoutline(std::string_view line)
{
    filerec &cmd = G_file[CMD];
    switch (cmd.lintyp) {
    case 'A': storeassignment(line, cmd.linu); break;
    case 'B': case 'C': break;
    case 'E': setenvmaxlen(heldline(line), cmd.linu); break;
    case 'I':
        processinifile(heldline(line));
        if (G_dryrun)
            previewdestination();
        else
            copytmpfiletodestination();
        break;
    case 'Q': G_debug = 0; break;
    case 'S': setcommandsection(line); break;
    case 'T': settmpfilname(heldline(line)); break;
    case 'V': G_debug = 1; break;
    case 'X': return false;
    case 'Z': resetassignments(); break;
    case 'D': storekeydeletion(line); break;
    case 'R': storesectiondeletionline(line); break;
    case 'N': storesectioncreationline(line); break;
    default:
        printf("Unknown line type: %s/%lld \n(%s)\n\n", cmd.fnam.c_str(), (long long)(cmd.linu),
               heldline(line).c_str());
    }
    return true;
}

// Reads, expands, cuts, classifies and carries out every command line, up
// to the end of the command file or an "exit" line.
void runcommandloop()
{
    filerec &cmd = G_file[CMD];
    std::string scratch;  // the line as read, while its expansion is made
    std::string_view line;
    while (nextcommandline(line)) {
        line = expandandcut(line, scratch);
        cmd.lintyp = getcutlinetype(line);
        if (cmd.lintyp == '?')
            cmd.lintyp = editlinetype(line);
        if (G_debug)
            printf("Cmdline %lld=%c\n", (long long)(cmd.linu), cmd.lintyp);
        if (!carryoutline(line))
            return;
        ++cmd.linu;
    }
}

// Carries out the command file of that name ("-": standard input) to its
// end or an "exit" line; the orderly end's status.
int runcommandfile(const std::string &name)
{
    if (name == "-")
        nameandopenstandardinput(CMD);
    else
        nameandopenafile(CMD, name, "r");
    runcommandloop();
    closeallandexit();
    return 0;
}

// What "%s" prints of a text: up to its first zero byte.
std::string_view shownpart(std::string_view text)
{
    return text.substr(0, text.find('\0'));
}

// A piece of a format up to this long is copied as a block of this size
// whatever its length, with no test of it: the pieces are kept with at
// least as many bytes readable from each one's start, and a message is put
// together with as much room after its end.
constexpr size_t pieceblock = 32;

// The text of a format around its "%s" conversions, one piece more than
// there are conversions, and their total size: each piece (where it
// starts in text, and its length) followed by pieceblock zero bytes.
struct formatpieces {
    const char *format;
    std::string text;
    std::vector<std::pair<size_t, size_t>> pieces;
    size_t size;
};

// The pieces of format, found on its first use and kept by its address
// (formats are literals): a run prints the same few formats many times.
const formatpieces &piecesof(const char *format)
{
    static std::vector<formatpieces> &known = *new std::vector<formatpieces>;
    for (const formatpieces &k : known)
        if (k.format == format)
            return k;
    formatpieces k{format, {}, {}, 0};
    const std::string_view text = format;
    for (size_t from = 0;;) {
        const size_t conversion = std::min(text.find('%', from), text.size());
        k.pieces.emplace_back(k.text.size(), conversion - from);
        k.text.append(text.substr(from, conversion - from)).append(pieceblock, '\0');
        k.size += conversion - from;
        if (conversion == text.size())
            break;
        from = std::min(conversion + 2, text.size());
    }
    known.push_back(std::move(k));
    return known.back();
}

// Copies one piece of a format (where it starts in pieces, and its length)
// to out and gives its end: a short one as a block of pieceblock bytes.
// Inline: its call would cost as much as the copy.
[[gnu::always_inline]] inline char *appendpiece(char *out, const char *pieces, std::pair<size_t, size_t> piece)
{
    if (piece.second <= pieceblock)
        memcpy(out, pieces + piece.first, pieceblock);
    else
        appendtext(out, std::string_view(pieces + piece.first, piece.second));
    return out + piece.second;
}

// Puts the pieces and texts together at out, each text whole or (shown) as
// "%s" shows it; gives the end. A conversion without a text shows nothing.
template <bool shown>
char *puttogether(char *out, const formatpieces &format, std::initializer_list<std::string_view> texts)
{
    // walked by pointers held apart from the vectors: every byte put at out
    // could be part of them as far as the compiler knows, and their bounds
    // would be loaded again after each copy
    const char *pieces = format.text.data();
    const std::pair<size_t, size_t> *piece = format.pieces.data();
    const std::pair<size_t, size_t> *last = piece + format.pieces.size() - 1;
    const std::string_view *text = texts.begin();
    const std::string_view *lasttext = text + std::min(texts.size(), format.pieces.size() - 1);
    for (; text != lasttext; ++piece, ++text) {
        out = appendpiece(out, pieces, *piece);
        out = appendtext(out, shown ? shownpart(*text) : *text);
    }
    for (; piece != last; ++piece)
        out = appendpiece(out, pieces, *piece);  // conversions without a text
    return appendpiece(out, pieces, *last);
}

}  // namespace

void initglob()
{
    for (filerec &slot : G_file) {
        slot.fp.reset();
        slot.fnam.clear();
        slot.linu = 0;
        slot.lintyp = 'B';
        slot.buf.clear();
        slot.section.clear();
    }
    G_debug = 0;
    G_quiet = 0;
    G_dryrun = 0;
    G_crlf = 0;
    G_strict = 0;
    resetassignments();
    G_maxenvtranslationlen = 8;
}

void bufferstandardoutput()
{
    // untouched until it fills: a small run uses a page of it
    static char buffer[1 << 16];
    if (!osoutputisterminal())
        setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

// Copied into a buffer, kept from message to message, that is made at least
// as long as the format and the whole texts: no allocation and no growing
// per message. The texts are copied whole and the message searched once for
// a zero byte (which the format has none of); only a message with one is put
// together again with each text cut.
void printtexts(const char *format, std::initializer_list<std::string_view> texts)
{
    static std::string &message = *new std::string;
    const formatpieces &pieces = piecesof(format);
    size_t room = pieces.size;
    for (std::string_view text : texts)
        room += text.size();
    room += pieceblock;  // what a piece's block may write past the end
    if (message.size() < room)
        message.resize(room);
    char *start = &message[0];
    char *end = puttogether<false>(start, pieces, texts);
    if (memchr(start, '\0', size_t(end - start)))
        end = puttogether<true>(start, pieces, texts);
    fwrite(start, 1, size_t(end - start), stdout);
}

int runtalvire(int argc, char *argv[])
{
    installinterrupthandlers();
    int status;
    try {
        initglob();
        const request req = takecommandline(argc, argv);
        if (req.getfile)
            status = lookupvalue(req.getfile, req.section, req.key);
        else
            status = runcommandfile(req.cmdfile);
    } catch (const runend &end) {
        status = end.status;
    } catch (const std::bad_alloc &) {
        // what was printed so far still goes out; the ending removes a new file
        printf("Error: Out of memory\n");
        status = 1;
    }
    return finishrun(status);
}
