// Every call to the operating system, for Windows: text files through the
// Win32 API, replacing a file whole, the environment, console keys without
// echo, Ctrl-C and the process's end. The same functions as platform.cpp.
#include "talvire.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

constexpr size_t bufsize = 1 << 18;
constexpr char ctrlz = 0x1A;
constexpr int esc = 0x1B;
constexpr DWORD shareall = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int lasterrno = 0;

// The new file of a replacement in progress, for the Ctrl-C handler, which
// runs in a thread of its own: the lock keeps it from coming between the
// creation of a new file and its noting here.
const wchar_t *volatile pendingnewfile = nullptr;
SRWLOCK pendinglock = SRWLOCK_INIT;

// Messages go out as they are, LF without CR, as they do on other systems.
struct binarystdout {
    binarystdout() { _setmode(_fileno(stdout), _O_BINARY); }
} const stdoutsetup;

bool failedwith(int err)
{
    lasterrno = err;
    return false;
}

// The C library's number for a Win32 error, so that the fatal-error line
// reads as it does elsewhere.
int errnofor(DWORD err)
{
    static const struct {
        DWORD win;
        int err;
    } table[] = {
        {ERROR_FILE_NOT_FOUND, ENOENT},    {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_INVALID_DRIVE, ENOENT},     {ERROR_INVALID_NAME, ENOENT},
        {ERROR_BAD_PATHNAME, ENOENT},      {ERROR_BAD_NETPATH, ENOENT},
        {ERROR_BAD_NET_NAME, ENOENT},      {ERROR_DIRECTORY, ENOTDIR},
        {ERROR_ACCESS_DENIED, EACCES},     {ERROR_SHARING_VIOLATION, EACCES},
        {ERROR_LOCK_VIOLATION, EACCES},    {ERROR_NETWORK_ACCESS_DENIED, EACCES},
        {ERROR_WRITE_PROTECT, EROFS},      {ERROR_DISK_FULL, ENOSPC},
        {ERROR_HANDLE_DISK_FULL, ENOSPC},  {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
        {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
        {ERROR_FILE_EXISTS, EEXIST},       {ERROR_ALREADY_EXISTS, EEXIST},
        {ERROR_NOT_SAME_DEVICE, EXDEV},    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
        {ERROR_OUTOFMEMORY, ENOMEM},       {ERROR_INVALID_HANDLE, EBADF},
        {ERROR_BROKEN_PIPE, EPIPE},        {ERROR_NO_DATA, EPIPE},
        {ERROR_INVALID_PARAMETER, EINVAL}, {ERROR_NEGATIVE_SEEK, EINVAL},
        {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},  {ERROR_BUSY, EBUSY},
    };
    for (const auto &row : table)
        if (row.win == err)
            return row.err;
    return EIO;
}

bool failed()
{
    return failedwith(errnofor(GetLastError()));
}

// The name as Windows takes it: bytes in the ANSI code page.
std::wstring widename(const std::string &name)
{
    int n = MultiByteToWideChar(CP_ACP, 0, name.data(), int(name.size()), nullptr, 0);
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name.data(), int(name.size()), &wide[0], n);
    return wide;
}

bool isdirectory(const std::wstring &name)
{
    DWORD a = GetFileAttributesW(name.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A failed CreateFile: a directory is refused as "Is a directory", as elsewhere.
bool failedopen(const std::wstring &name)
{
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED && isdirectory(name))
        return failedwith(EISDIR);
    return failedwith(errnofor(err));
}

const char *lastbyte(const char *p, char c, size_t n)
{
    while (n > 0)
        if (p[--n] == c)
            return p + n;
    return nullptr;
}

}  // namespace

struct textfile {
    HANDLE h = INVALID_HANDLE_VALUE;
    bool writing = false;
    bool directory = false;    // reading: a directory, whose reads fail
    bool ended = false;        // reading: end of the file or a Ctrl-Z was met
    std::vector<char> in;      // reading: bytes read, in[pos, len) not yet taken
    size_t pos = 0;
    size_t len = 0;
    size_t verbatimupto = 0;   // reading: in[pos, verbatimupto) is known to be in written form
    size_t verbatimretry = 0;  // reading: lines before this are taken one by one
    std::string out;           // writing: bytes not yet written
    bool midline = false;
    std::wstring target;       // replacing: the file to replace
    std::wstring newpath;      // replacing: the new file, until it is moved
};

namespace {

void closehandle(textfile &f)
{
    if (f.h != INVALID_HANDLE_VALUE)
        CloseHandle(f.h);
    f.h = INVALID_HANDLE_VALUE;
}

// Removes the unfinished new file of a replacement, if f has one.
void forgetnewfile(textfile &f)
{
    if (f.newpath.empty())
        return;
    AcquireSRWLockExclusive(&pendinglock);
    pendingnewfile = nullptr;
    ReleaseSRWLockExclusive(&pendinglock);
    DeleteFileW(f.newpath.c_str());
    f.newpath.clear();
}

bool writeall(HANDLE h, const char *p, size_t n)
{
    while (n > 0) {
        DWORD chunk = DWORD(std::min<size_t>(n, 1u << 30)), k = 0;
        if (!WriteFile(h, p, chunk, &k, nullptr))
            return failed();
        if (k == 0)
            return failedwith(ENOSPC);
        p += k;
        n -= k;
    }
    return true;
}

bool flushout(textfile &f)
{
    bool ok = writeall(f.h, f.out.data(), f.out.size());
    f.out.clear();
    return ok;
}

bool putbytes(textfile &f, const char *p, size_t n)
{
    if (f.out.size() + n > bufsize && !flushout(f))
        return false;
    if (n >= bufsize / 4) {
        // a long run goes straight out, after what is buffered
        return flushout(f) && writeall(f.h, p, n);
    }
    f.out.append(p, n);
    return true;
}

// Reads the next block; a Ctrl-Z in it ends the input there. The end of a
// pipe is the end of input.
bool fillinput(textfile &f)
{
    if (f.directory)
        return failedwith(EISDIR);
    DWORD k = 0;
    if (!ReadFile(f.h, f.in.data(), DWORD(f.in.size()), &k, nullptr) &&
        GetLastError() != ERROR_BROKEN_PIPE && GetLastError() != ERROR_HANDLE_EOF)
        return failed();
    f.pos = 0;
    f.verbatimupto = 0;
    f.verbatimretry = 0;
    f.len = k;
    if (k == 0)
        f.ended = true;
    if (const void *z = memchr(f.in.data(), ctrlz, f.len)) {
        f.len = size_t(static_cast<const char *>(z) - f.in.data());
        f.ended = true;
    }
    return true;
}

// Appends p[0, n) to line without its CRs.
void appendwithoutcr(std::string &line, const char *p, size_t n)
{
    while (n > 0) {
        const char *cr = static_cast<const char *>(memchr(p, '\r', n));
        size_t piece = cr ? size_t(cr - p) : n;
        line.append(p, piece);
        if (!cr)
            return;
        p += piece + 1;
        n -= piece + 1;
    }
}

// Whether p[0, n), which starts a line and ends with an LF, is text as it is
// written: every CR followed by an LF, every LF preceded by a CR.
bool inwrittenform(const char *p, size_t n)
{
    unsigned char bad = p[0] == '\n';
    for (size_t i = 1; i < n; ++i)
        bad |= static_cast<unsigned char>((p[i] == '\n') ^ (p[i - 1] == '\r'));
    return bad == 0;
}

// The end of the whole lines from f.pos on that read and write back unchanged,
// so that they can be copied as they are; f.pos if there are none.
size_t verbatimend(textfile &f)
{
    if (f.pos < f.verbatimupto)
        return f.verbatimupto;
    if (f.pos < f.verbatimretry)
        return f.pos;
    const char *p = f.in.data() + f.pos;
    const char *last = lastbyte(p, '\n', f.len - f.pos);
    if (!last)
        return f.pos;
    size_t n = size_t(last - p) + 1;
    if (!inwrittenform(p, n)) {
        f.verbatimretry = f.pos + n;
        return f.pos;
    }
    f.verbatimupto = f.pos + n;
    return f.verbatimupto;
}

// The one byte in s, or -1.
int onlymember(const byteset &s)
{
    int only = -1;
    for (int w = 0; w < 4; ++w) {
        unsigned long long bits = ((s >> (64 * w)) & byteset(~0ull)).to_ullong();
        if (bits == 0)
            continue;
        if (only >= 0 || (bits & (bits - 1)) != 0)
            return -1;
        only = 64 * w + __builtin_ctzll(bits);
    }
    return only;
}

// The start of the first line in in[from, to) whose first byte after spaces
// is in stops and for which stopsat holds (null: always); to if there is none.
// With a single stop byte the search jumps from one of them to the next.
size_t stopline(const textfile &f, size_t from, size_t to, const byteset &stops,
                bool (*stopsat)(std::string_view line))
{
    const char *base = f.in.data();
    const int only = onlymember(stops);
    for (size_t at = from; at < to;) {
        size_t start = at;
        if (only >= 0) {
            const void *hit = memchr(base + at, only, to - at);
            if (!hit)
                break;
            size_t q = size_t(static_cast<const char *>(hit) - base);
            start = q;
            while (start > from && base[start - 1] == ' ')
                --start;
            at = q + 1;
            if (start != from && base[start - 1] != '\n')
                continue;
        }
        size_t first = start;
        while (base[first] == ' ')
            ++first;
        const char *lf = static_cast<const char *>(memchr(base + first, '\n', to - first));
        size_t end = size_t(lf - base) + 1;
        if (stops[static_cast<unsigned char>(base[first])] &&
            (!stopsat || stopsat(std::string_view(base + start, end - start))))
            return start;
        at = end;
    }
    return to;
}

// The file that name finally stands for: through a symbolic link or junction,
// its target, which is replaced while the link stays.
std::wstring finaltarget(const std::wstring &name)
{
    DWORD a = GetFileAttributesW(name.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT))
        return name;
    HANDLE h = CreateFileW(name.c_str(), 0, shareall, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return name;
    std::wstring path(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, &path[0], DWORD(path.size()), 0);
    if (n >= path.size()) {
        path.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, &path[0], DWORD(path.size()), 0);
    }
    CloseHandle(h);
    if (n == 0 || n >= path.size())
        return name;
    path.resize(n);
    return path;
}

// A name beside path that no file has yet: PATH.talvire-XXXXXX.
std::wstring besidename(const std::wstring &path, unsigned &seed)
{
    static const wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::wstring name = path + L".talvire-";
    for (int i = 0; i < 6; ++i) {
        seed = seed * 1103515245u + 12345u;
        name += digits[(seed >> 16) % 36];
    }
    return name;
}

unsigned besideseed()
{
    return unsigned(GetCurrentProcessId()) * 2654435761u ^ unsigned(GetTickCount());
}

// Starts the new file beside the one it will replace: NAME.talvire-XXXXXX.
bool startreplacement(textfile &f, const std::wstring &name)
{
    f.target = finaltarget(name);
    unsigned seed = besideseed();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring path = besidename(f.target, seed);
        AcquireSRWLockExclusive(&pendinglock);
        f.h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD err = GetLastError();
        if (f.h != INVALID_HANDLE_VALUE) {
            f.newpath = path;
            pendingnewfile = f.newpath.c_str();
        }
        ReleaseSRWLockExclusive(&pendinglock);
        if (f.h != INVALID_HANDLE_VALUE)
            return true;
        SetLastError(err);
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return failedopen(path);
    }
    return failedwith(EEXIST);
}

enum class filekind { missing, disk, directory, other };

// What name stands for now: nothing, a disk file that can be replaced, a
// directory, or something else (a device such as NUL or CON, a pipe).
filekind kindof(const std::wstring &name)
{
    HANDLE h = CreateFileW(name.c_str(), 0, shareall, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? filekind::missing : filekind::other;
    filekind kind = filekind::other;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info))
        kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? filekind::directory
                                                                  : filekind::disk;
    CloseHandle(h);
    return kind;
}

bool openforwriting(textfile &f, const std::wstring &name, bool replacewhole)
{
    f.writing = true;
    filekind kind = kindof(name);
    if (kind == filekind::directory)
        return failedwith(EISDIR);
    // A new destination is written whole too: it appears only when complete.
    if (replacewhole && (kind == filekind::disk || kind == filekind::missing))
        return startreplacement(f, name);
    // Written in place: emptied, with its attributes kept.
    f.h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f.h == INVALID_HANDLE_VALUE)
        return failedopen(name);
    if (GetFileType(f.h) == FILE_TYPE_DISK && !SetEndOfFile(f.h))
        return failed();
    return true;
}

// Windows refuses to replace a file that is open, even for reading (the
// command file, say). Such a file can still be renamed: it is moved aside,
// the new file takes its name, and the old one goes when its last handle
// closes. A read-only file is not replaced.
bool replaceopenfile(textfile &f)
{
    DWORD a = GetFileAttributesW(f.target.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_READONLY))
        return false;
    unsigned seed = besideseed() + 1;
    std::wstring aside;
    for (int attempt = 0; attempt < 100 && aside.empty(); ++attempt) {
        std::wstring name = besidename(f.target, seed);
        if (MoveFileExW(f.target.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH))
            aside = name;
        else if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    if (aside.empty())
        return false;
    if (!MoveFileExW(f.newpath.c_str(), f.target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DWORD err = GetLastError();
        MoveFileExW(aside.c_str(), f.target.c_str(), MOVEFILE_WRITE_THROUGH);
        SetLastError(err);
        return false;
    }
    DeleteFileW(aside.c_str());
    return true;
}

// Puts the complete new file in the target's place, with the target's
// hidden, system and archive attributes.
bool movenewfileinplace(textfile &f)
{
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD a = GetFileAttributesW(f.target.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & kept))
        SetFileAttributesW(f.newpath.c_str(), a & kept);
    if (!MoveFileExW(f.newpath.c_str(), f.target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD err = GetLastError();
        bool refused = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
        if (!refused || !replaceopenfile(f)) {
            SetLastError(err);
            return failed();
        }
    }
    AcquireSRWLockExclusive(&pendinglock);
    pendingnewfile = nullptr;
    ReleaseSRWLockExclusive(&pendinglock);
    f.newpath.clear();
    return true;
}

BOOL WINAPI oninterrupt(DWORD)
{
    // The handle is still open in the main thread: the file goes when it closes.
    AcquireSRWLockExclusive(&pendinglock);
    if (const wchar_t *p = pendingnewfile)
        DeleteFileW(p);
    ReleaseSRWLockExclusive(&pendinglock);
    return FALSE;  // the default handler ends the process
}

bool stdinisconsole()
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace

void textfilecloser::operator()(textfile *f) const
{
    closehandle(*f);
    forgetnewfile(*f);
    delete f;
}

textstream textopen(const std::string &name, char mode, bool replacewhole)
{
    textstream f(new textfile);
    const std::wstring wide = widename(name);
    bool ok;
    if (name.empty()) {
        ok = failedwith(ENOENT);  // would otherwise name a new file with no name beside it
    } else if (mode == 'r') {
        f->in.resize(bufsize);
        f->h = CreateFileW(wide.c_str(), GENERIC_READ, shareall, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        // A directory opens, as it does elsewhere, and fails on the first read.
        f->directory = f->h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED &&
                       isdirectory(wide);
        ok = f->h != INVALID_HANDLE_VALUE || f->directory || failedopen(wide);
    } else {
        ok = openforwriting(*f, wide, replacewhole);
    }
    if (!ok)
        f.reset();
    return f;
}

readresult textreadline(textfile &f, std::string &line)
{
    line.clear();
    for (;;) {
        if (f.pos == f.len) {
            if (f.ended)
                return line.empty() ? readresult::end : readresult::line;
            if (!fillinput(f))
                return readresult::failure;
            continue;
        }
        const char *p = f.in.data() + f.pos;
        size_t n = f.len - f.pos;
        const char *lf = static_cast<const char *>(memchr(p, '\n', n));
        if (lf && line.empty()) {
            // the usual line: whole in the block, at most a CR before its LF
            size_t body = size_t(lf - p);
            if (body > 0 && p[body - 1] == '\r')
                --body;
            if (!memchr(p, '\r', body)) {
                line.assign(p, body);
                line += '\n';
                f.pos += size_t(lf - p) + 1;
                return readresult::line;
            }
        }
        size_t take = lf ? size_t(lf - p) + 1 : n;
        appendwithoutcr(line, p, take);
        f.pos += take;
        if (lf)
            return readresult::line;
    }
}

bool textwrite(textfile &f, const std::string &text)
{
    const char *p = text.data();
    size_t n = text.size();
    while (n > 0) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', n));
        size_t piece = lf ? size_t(lf - p) : n;
        if (!putbytes(f, p, piece) || (lf && !putbytes(f, "\r\n", 2)))
            return false;
        if (!lf)
            break;
        p += piece + 1;
        n -= piece + 1;
    }
    if (!text.empty())
        f.midline = text.back() != '\n';
    return true;
}

bool textcopyverbatim(textfile &from, textfile &to, int32_t &lines, const byteset &stops,
                      bool (*stopsat)(std::string_view line))
{
    size_t end = verbatimend(from);
    if (stops.any())
        end = stopline(from, from.pos, end, stops, stopsat);
    if (end == from.pos)
        return true;
    const char *p = from.in.data() + from.pos;
    size_t n = end - from.pos;
    from.pos = end;
    lines += int32_t(std::count(p, p + n, '\n'));
    to.midline = false;
    return putbytes(to, p, n);
}

bool textpeekline(textfile &f, std::string_view &line)
{
    size_t end = verbatimend(f);
    if (end == f.pos)
        return false;
    const char *p = f.in.data() + f.pos;
    const char *lf = static_cast<const char *>(memchr(p, '\n', end - f.pos));
    line = std::string_view(p, size_t(lf - p) + 1);
    return true;
}

void textskipline(textfile &f, std::string_view line)
{
    f.pos += line.size();
}

bool textpassline(textfile &from, textfile &to, std::string_view line)
{
    textskipline(from, line);
    to.midline = false;
    return putbytes(to, line.data(), line.size());
}

bool textmidline(const textfile &f)
{
    return f.midline;
}

bool textfinish(textfile &f)
{
    if (!flushout(f))
        return false;
    return f.newpath.empty() || FlushFileBuffers(f.h) || failed();
}

bool textclose(textstream &s)
{
    textstream f(std::move(s));
    bool ok = !f->writing || flushout(*f);
    if (f->h != INVALID_HANDLE_VALUE) {
        ok = (CloseHandle(f->h) || failed()) && ok;
        f->h = INVALID_HANDLE_VALUE;
    }
    if (ok && !f->newpath.empty())
        ok = movenewfileinplace(*f);
    return ok;
}

bool textsamefile(const textfile &f, const std::string &name)
{
    if (f.h == INVALID_HANDLE_VALUE)
        return false;
    HANDLE h = CreateFileW(widename(name).c_str(), 0, shareall, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION a, b;
    bool same = GetFileInformationByHandle(f.h, &a) && GetFileInformationByHandle(h, &b) &&
                a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(h);
    return same;
}

int lasterror()
{
    return lasterrno;
}

const char *lasterrortext()
{
    return strerror(lasterrno);
}

// Windows matches environment names without regard to case.
bool lookupenvironment(const std::string &name, std::string &value)
{
    if (name.find_first_of(std::string("=\0", 2)) != std::string::npos)
        return false;
    std::string v(256, '\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableA(name.c_str(), &v[0], DWORD(v.size()));
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
            return false;
        if (n < v.size()) {
            v.resize(n);
            value = v;
            return true;
        }
        v.resize(n);
    }
}

void beginkeys()
{
    fflush(stdout);
}

void endkeys()
{
}

int readkey()
{
    fflush(stdout);
    if (stdinisconsole()) {
        int c = _getch();
        if (c == 0 || c == 0xE0) {
            _getch();  // the scan code of a function or cursor key
            return 0;  // no key of ours
        }
        return c;
    }
    unsigned char c;
    DWORD k = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &k, nullptr) || k != 1)
        return esc;  // the end of input ends the screen as ESC does
    return c;
}

void installinterrupthandlers()
{
    SetConsoleCtrlHandler(oninterrupt, TRUE);
}

void endprocess(int status)
{
    endkeys();
    // A run whose own messages could not be written has not done all it says.
    if ((fflush(stdout) != 0 || ferror(stdout)) && status == 0)
        status = 1;
    exit(status);
}
