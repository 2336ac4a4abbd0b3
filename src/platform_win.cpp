// The operating system's primitives on Windows: files through the Win32 API,
// the environment, console keys without echo and Ctrl-C (see platform.h).
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

const bool osnativecrlf = true;

namespace {

constexpr int esc = 0x1B;
constexpr DWORD shareall = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The name of a replacement's new file while it is to be removed (see
// osnewfile), for the Ctrl-C handler, which runs in a thread of its own: the
// lock keeps it from coming between the creation of a new file and its
// noting here.
const wchar_t *volatile pendingnewfile = nullptr;
SRWLOCK pendinglock = SRWLOCK_INIT;

// Messages go out as they are, LF without CR, as they do on other systems.
struct binarystdout {
    binarystdout() { _setmode(_fileno(stdout), _O_BINARY); }
} const stdoutsetup;

bool failedwith(int err)
{
    G_oserror = err;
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
        {ERROR_ACCESS_DENIED, EACCES},     {ERROR_SHARING_VIOLATION, EBUSY},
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

// Windows takes a path of MAX_PATH characters or more only in the \\?\ form,
// which names a full path as it stands: such a name is first made full as
// Windows makes any name full (the current directory, "." and "..", "/" as
// "\"). A shorter path keeps its name as given.
std::wstring longform(const std::wstring &name)
{
    if (name.compare(0, 4, L"\\\\?\\") == 0 || name.compare(0, 4, L"\\\\.\\") == 0)
        return name;
    DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return name;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(name.c_str(), n, &full[0], nullptr);
    if (n == 0 || n >= full.size())
        return name;
    full.resize(n);
    if (full.size() < MAX_PATH)
        return name;
    if (full.compare(0, 2, L"\\\\") == 0)  // \\server\share\...
        return L"\\\\?\\UNC" + full.substr(1);
    return L"\\\\?\\" + full;
}

// The name as Windows takes it: bytes in the ANSI code page, a long path in
// the long form.
std::wstring widename(const std::string &name)
{
    int n = MultiByteToWideChar(CP_ACP, 0, name.data(), int(name.size()), nullptr, 0);
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name.data(), int(name.size()), &wide[0], n);
    return longform(wide);
}

std::string narrowname(const std::wstring &wide)
{
    int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string name(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), int(wide.size()), &name[0], n, nullptr, nullptr);
    return name;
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

}  // namespace

struct osfile {
    HANDLE h = INVALID_HANDLE_VALUE;
    bool directory = false;  // a directory: its reads fail; its lock is held by the open
};

// The new file of a replacement: its name, and whether it is still to be
// removed (noted for the Ctrl-C handler meanwhile).
struct osnewfile {
    std::wstring name;
    bool named = false;
};

namespace {

// No longer noted for the Ctrl-C handler.
void unnotenewfile()
{
    AcquireSRWLockExclusive(&pendinglock);
    pendingnewfile = nullptr;
    ReleaseSRWLockExclusive(&pendinglock);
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

// A name beside path that no file has yet: PATH.talvire-XXXXXX, in the long
// form when the suffix makes it long.
std::wstring besidename(const std::wstring &path, unsigned &seed)
{
    static const wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::wstring name = path + L".talvire-";
    for (int i = 0; i < 6; ++i) {
        seed = seed * 1103515245u + 12345u;
        name += digits[(seed >> 16) % 36];
    }
    return longform(name);
}

unsigned besideseed()
{
    return unsigned(GetCurrentProcessId()) * 2654435761u ^ unsigned(GetTickCount());
}

// Windows refuses to replace a file that is open, even for reading (the
// command file, say). Such a file can still be renamed: it is moved aside,
// the new file takes its name, and the old one goes when its last handle
// closes. A read-only file is not replaced. On failure the last error tells
// why: a sharing violation when another program holds the file open without
// leave to move it.
bool replaceopenfile(const std::wstring &newpath, const std::wstring &target)
{
    DWORD a = GetFileAttributesW(target.c_str());
    if (a == INVALID_FILE_ATTRIBUTES)
        return false;
    if (a & FILE_ATTRIBUTE_READONLY) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    unsigned seed = besideseed() + 1;
    std::wstring aside;
    for (int attempt = 0; attempt < 100 && aside.empty(); ++attempt) {
        std::wstring name = besidename(target, seed);
        if (MoveFileExW(target.c_str(), name.c_str(), MOVEFILE_WRITE_THROUGH))
            aside = name;
        else if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    if (aside.empty())
        return false;
    if (!MoveFileExW(newpath.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DWORD err = GetLastError();
        MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
        SetLastError(err);
        return false;
    }
    DeleteFileW(aside.c_str());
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

void osfilecloser::operator()(osfile *f) const
{
    if (f->h != INVALID_HANDLE_VALUE)
        CloseHandle(f->h);
    delete f;
}

osstream osopenread(const std::string &name)
{
    osstream f(new osfile);
    const std::wstring wide = widename(name);
    f->h = CreateFileW(wide.c_str(), GENERIC_READ, shareall, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    // A directory opens, as it does elsewhere, and fails on the first read.
    f->directory = f->h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED &&
                   isdirectory(wide);
    if (f->h == INVALID_HANDLE_VALUE && !f->directory) {
        failedopen(wide);
        return nullptr;
    }
    return f;
}

// A handle of its own to the same file: Windows enforces the run lock only
// on a byte that no one reads, and a handle's close lets go of no other's.
osstream osshare(osfile &f)
{
    osstream s(new osfile);
    s->h = ReOpenFile(f.h, GENERIC_READ, shareall, 0);
    if (s->h == INVALID_HANDLE_VALUE) {
        failed();
        return nullptr;
    }
    return s;
}

// Emptied, with its attributes kept.
osstream osopenwrite(const std::string &name)
{
    osstream f(new osfile);
    const std::wstring wide = widename(name);
    f->h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f->h == INVALID_HANDLE_VALUE) {
        failedopen(wide);
        return nullptr;
    }
    if (GetFileType(f->h) == FILE_TYPE_DISK && !SetEndOfFile(f->h)) {
        failed();
        return nullptr;
    }
    return f;
}

// The end of a pipe is the end of input.
long osread(osfile &f, char *buf, size_t n)
{
    if (f.directory) {
        failedwith(EISDIR);
        return -1;
    }
    DWORD k = 0;
    if (!ReadFile(f.h, buf, DWORD(std::min<size_t>(n, 1u << 30)), &k, nullptr) &&
        GetLastError() != ERROR_BROKEN_PIPE && GetLastError() != ERROR_HANDLE_EOF) {
        failed();
        return -1;
    }
    return long(k);
}

bool oswrite(osfile &f, const char *p, size_t n)
{
    return writeall(f.h, p, n);
}

bool oswritetwo(osfile &f, const char *p, size_t n, const char *q, size_t m)
{
    return writeall(f.h, p, n) && writeall(f.h, q, m);
}

// The system's answer (false on a Windows too old to know AVX2, which then
// gets the narrow steps).
bool osprocessorhasavx2()
{
    return IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE);
}

bool ossync(osfile &f)
{
    return FlushFileBuffers(f.h) || failed();
}

bool osclose(osstream &s)
{
    osstream f(std::move(s));
    HANDLE h = f->h;
    f->h = INVALID_HANDLE_VALUE;
    return h == INVALID_HANDLE_VALUE || CloseHandle(h) || failed();
}

namespace {

osfileid idfrom(const BY_HANDLE_FILE_INFORMATION &info)
{
    osfileid id;
    id.volume = info.dwVolumeSerialNumber;
    id.index = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return id;
}

bool idofhandle(HANDLE h, osfileid &id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return failed();
    id = idfrom(info);
    return true;
}

// The run lock of a file: one byte far past any end, so that the lock,
// which Windows enforces, never stands in the way of reading or writing.
OVERLAPPED lockbyte()
{
    OVERLAPPED at = {};
    at.Offset = 0xFFFFFFFEu;
    at.OffsetHigh = 0x7FFFFFFFu;
    return at;
}

}  // namespace

bool osidof(osfile &f, osfileid &id)
{
    return idofhandle(f.h, id);
}

bool osidofname(const std::string &name, osfileid &id)
{
    HANDLE h = CreateFileW(widename(name).c_str(), 0, shareall, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return failed();
    bool ok = idofhandle(h, id);
    CloseHandle(h);
    return ok;
}

bool ossizeof(const osfile &f, uint64_t &size)
{
    LARGE_INTEGER n;
    if (!GetFileSizeEx(f.h, &n))
        return failed();
    size = uint64_t(n.QuadPart);
    return true;
}

std::string osdirectoryof(const std::string &path)
{
    size_t sep = path.find_last_of("\\/:");
    if (sep == std::string::npos)
        return ".";
    if (sep == 0 || path[sep] == ':' || (sep == 2 && path[1] == ':'))
        return path.substr(0, sep + 1);  // a root stays a root
    return path.substr(0, sep);
}

// Windows has no owner to check for a file the user could open for writing,
// nor modes: the directory's permissions carry over to a new file.
osstream osopentemporary(const std::string &name, ostmpcheck &check)
{
    check = ostmpcheck::fine;
    osstream f(new osfile);
    const std::wstring wide = widename(name);
    f->h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
    if (f->h == INVALID_HANDLE_VALUE) {
        failedopen(wide);
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(f->h) != FILE_TYPE_DISK) {
        check = ostmpcheck::notregular;
    } else if (!GetFileInformationByHandle(f->h, &info)) {
        failed();
        return nullptr;
    } else {
        check = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ostmpcheck::symlink
                : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? ostmpcheck::notregular
                : info.nNumberOfLinks != 1                             ? ostmpcheck::linked
                                                                       : ostmpcheck::fine;
    }
    return check == ostmpcheck::fine ? std::move(f) : nullptr;
}

// Windows has no mode bits to set.
bool osmakeprivate(osfile &)
{
    return true;
}

osstream osopenstandardinput()
{
    osstream f(new osfile);
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, GetStdHandle(STD_INPUT_HANDLE), self, &f->h, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        f->h = INVALID_HANDLE_VALUE;
        failed();
        return nullptr;
    }
    return f;
}

// A file in the temporary directory that Windows deletes when its handle
// closes, whatever ends the process.
osstream osopenscratch()
{
    wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH || GetTempFileNameW(dir, L"tlv", 0, name) == 0) {
        failed();
        return nullptr;
    }
    osstream f(new osfile);
    f->h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, shareall, nullptr, TRUNCATE_EXISTING,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (f->h == INVALID_HANDLE_VALUE) {
        failed();
        DeleteFileW(name);
        return nullptr;
    }
    return f;
}

bool osrewind(osfile &f)
{
    LARGE_INTEGER zero = {};
    return SetFilePointerEx(f.h, zero, nullptr, FILE_BEGIN) || failed();
}

bool osseek(osfile &f, uint64_t at)
{
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(at);
    return SetFilePointerEx(f.h, to, nullptr, FILE_BEGIN) || failed();
}

bool ostruncate(osfile &f, uint64_t length)
{
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(length);
    return (SetFilePointerEx(f.h, at, nullptr, FILE_BEGIN) && SetEndOfFile(f.h)) || failed();
}

bool oscopyinkernel(osfile &, osfile &, uint64_t &, bool &unsupported)
{
    unsupported = true;
    return true;
}

bool osfreespace(osfile &, uint64_t &)
{
    return false;
}

// A directory holds no byte-range lock: a run holds it through a file of its
// own in it, which it shares with no other handle and which Windows removes
// when that handle closes, also when the process is killed. While the file
// is on its way out, it is still held.
osstream osopenforlock(const std::string &name, bool directory, bool &busy)
{
    osstream f(new osfile);
    std::wstring wide = widename(name);
    f->directory = directory;
    if (f->directory) {
        wide += L"\\.talvire-lock";
        f->h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    } else {
        f->h = CreateFileW(wide.c_str(), GENERIC_READ, shareall, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    }
    DWORD err = GetLastError();
    busy = f->h == INVALID_HANDLE_VALUE && f->directory &&
           (err == ERROR_SHARING_VIOLATION ||
            (err == ERROR_ACCESS_DENIED && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES));
    if (f->h == INVALID_HANDLE_VALUE) {
        SetLastError(err);
        failedopen(wide);
        return nullptr;
    }
    return f;
}

bool ostrylock(osfile &f, bool &locked)
{
    locked = f.directory;  // held since it was opened
    OVERLAPPED at = lockbyte();
    if (locked ||
        LockFileEx(f.h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        locked = true;
        return true;
    }
    return GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING || failed();
}

void ospause(unsigned milliseconds)
{
    Sleep(milliseconds);
}

namespace {

// What name is, and which file (a file or a directory on a disk). A name
// that cannot be opened to be looked at (a missing directory on the way,
// say) is something else: opening it in place then gives the cause.
void lookat(const std::wstring &name, oskind &kind, osfileid &id)
{
    HANDLE h = CreateFileW(name.c_str(), 0, shareall, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        kind = GetLastError() == ERROR_FILE_NOT_FOUND ? oskind::missing : oskind::other;
        return;
    }
    kind = oskind::other;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info)) {
        kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? oskind::directory
                                                                  : oskind::regular;
        id = idfrom(info);
    }
    CloseHandle(h);
}

}  // namespace

bool ossamenewname(const std::string &a, const std::string &b)
{
    const std::wstring wa = widename(a), wb = widename(b);
    const size_t as = wa.find_last_of(L"\\/:"), bs = wb.find_last_of(L"\\/:");
    const std::wstring na = wa.substr(as + 1), nb = wb.substr(bs + 1);
    osfileid da, db;
    return CompareStringOrdinal(na.c_str(), -1, nb.c_str(), -1, TRUE) == CSTR_EQUAL &&
           osidofname(osdirectoryof(a), da) && osidofname(osdirectoryof(b), db) && da == db;
}

bool oskindof(const std::string &name, oskind &kind)
{
    osfileid id;
    lookat(widename(name), kind, id);
    return true;
}

bool osfinaltarget(const std::string &name, ostarget &target)
{
    const std::wstring path = finaltarget(widename(name));
    target.name = narrowname(path);
    lookat(path, target.kind, target.id);
    return true;
}

// A new file has a name from the start here.
osstream oscreatebeside(const ostarget &target, bool unnamedonly, osnewfilehold &made)
{
    if (unnamedonly) {
        failedwith(EOPNOTSUPP);
        return nullptr;
    }
    made.reset(new osnewfile);
    const std::wstring wide = widename(target.name);
    unsigned seed = besideseed();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring path = besidename(wide, seed);
        osstream f(new osfile);
        AcquireSRWLockExclusive(&pendinglock);
        f->h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD err = GetLastError();
        if (f->h != INVALID_HANDLE_VALUE) {
            made->name = path;
            made->named = true;
            pendingnewfile = made->name.c_str();
        }
        ReleaseSRWLockExclusive(&pendinglock);
        if (f->h != INVALID_HANDLE_VALUE)
            return f;
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
            SetLastError(err);
            failedopen(path);
            made.reset();
            return nullptr;
        }
    }
    failedwith(EEXIST);
    made.reset();
    return nullptr;
}

// The attributes that Windows keeps are given at the rename.
bool oskeepprotection(osfile &, const std::string &)
{
    return true;
}

// Puts the complete new file in the target's place, with the target's
// hidden, system and archive attributes.
bool osrenameover(osnewfile &made, const std::string &target)
{
    const std::wstring from = made.name, to = widename(target);
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD a = GetFileAttributesW(to.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & kept))
        SetFileAttributesW(from.c_str(), a & kept);
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD err = GetLastError();
        bool refused = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
        if (!refused || !replaceopenfile(from, to))
            return failed();
    }
    unnotenewfile();
    made.named = false;
    return true;
}

// MOVEFILE_WRITE_THROUGH has made the move lasting.
bool ossyncdirectoryof(const std::string &)
{
    return true;
}

void osnewfileremover::operator()(osnewfile *made) const
{
    if (made->named) {
        unnotenewfile();
        DeleteFileW(made->name.c_str());
    }
    delete made;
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

bool osoutputisterminal()
{
    return _isatty(_fileno(stdout)) != 0;
}
