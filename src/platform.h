// The operating system's primitives: every call to the OS goes through these,
// defined in platform.cpp (POSIX) or platform_win.cpp (Windows). They decide
// nothing: what is replaced whole and what is written in place is chosen in
// replacement.cpp, from what oskindof tells, and the copy beside the pass is
// followcopy.cpp's.
//
// A call that fails returns false (an empty stream, -1) and leaves the cause,
// as a C library error number, in G_oserror.
#ifndef TALVIRE_PLATFORM_H
#define TALVIRE_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern int G_oserror;  // the cause of the last failed call; defined in fileslots.cpp

// Whether the system's own text files end their lines with CR LF (Windows),
// not LF alone.
extern const bool osnativecrlf;

// An open file of the operating system. Dropping the stream closes it
// unchecked.
struct osfile;
struct osfilecloser {
    void operator()(osfile *f) const;
};
using osstream = std::unique_ptr<osfile, osfilecloser>;

osstream osopenread(const std::string &name);
// A second stream over f's file that reads it from its start at a position
// of its own (f's stays where it is), and leaves f open when it closes:
// where a lock on f is enforced, or goes with any other descriptor of the
// file that closes, only f's own may read it.
osstream osshare(osfile &f);
// Opens name for writing in place: created if missing, else emptied.
osstream osopenwrite(const std::string &name);
long osread(osfile &f, char *buf, size_t n);       // bytes read, 0 at the end, -1 on failure
bool oswrite(osfile &f, const char *p, size_t n);  // all of p[0, n)
// Reads up to n bytes through read (a call here that reads up to its n bytes
// at p, given how many this read has got so far; bytes read, 0 at the end,
// -1 on failure), fewer only at the end of the file; -1 on failure. Every
// read to the full goes through this one loop.
template <typename reader>
long readfully(reader read, char *p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const long k = read(p + got, n - got, got);
        if (k <= 0)
            return k < 0 ? k : long(got);
        got += size_t(k);
    }
    return long(got);
}
// readfully's reader of f's bytes from where its stream stands.
inline auto readeron(osfile &f)
{
    return [&f](char *p, size_t n, size_t) { return osread(f, p, n); };
}

// All of p[0, n) then all of q[0, m), in one call where the system has one.
bool oswritetwo(osfile &f, const char *p, size_t n, const char *q, size_t m);

// Whether the processor has AVX2 and the system lets programs use it.
bool osprocessorhasavx2();
bool ossync(osfile &f);                            // forced to disk
bool osclose(osstream &f);                         // checked; the stream is gone either way

// Which file an open stream or a name (through links) is: its volume and its
// number there. A missing name fails with ENOENT.
struct osfileid {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const osfileid &o) const { return volume == o.volume && index == o.index; }
};
bool osidof(osfile &f, osfileid &id);  // asked of the OS once per stream
bool osidofname(const std::string &name, osfileid &id);
bool ossizeof(const osfile &f, uint64_t &size);
std::string osdirectoryof(const std::string &path);  // "." for a bare name

// The temporary file, opened for writing and reading back through the same
// stream: never through a symbolic link, never waiting on a FIFO, a new one
// created with mode 0600. Anything but a new file or a regular file with one
// link owned by this user is left as it is, without a stream, and check
// tells what it is. osmakeprivate then sets a kept old file to mode 0600
// (nothing where the open found it so).
enum class ostmpcheck { fine, symlink, notregular, linked, foreign };
osstream osopentemporary(const std::string &name, ostmpcheck &check);
bool osmakeprivate(osfile &f);
bool osrewind(osfile &f);                       // back to the start
bool osseek(osfile &f, uint64_t at);            // to byte at from the start
bool ostruncate(osfile &f, uint64_t length);    // cut to length
// Copies the rest of from to the end of to inside the kernel, adding what
// went over to copied. unsupported: the system cannot copy between these two
// (nothing went over; copy them through memory).
bool oscopyinkernel(osfile &from, osfile &to, uint64_t &copied, bool &unsupported);

// The bytes that an unprivileged user may still write to f's filesystem.
bool osfreespace(osfile &f, uint64_t &bytes);

// Run locks: an exclusive lock held on an open file or directory until its
// stream closes, and never longer than the process. osopenforlock opens name
// (a directory, or a file) to hold one: a file for writing where the user
// may, since where such locks are byte-range locks (NFS) an exclusive one
// needs that, else for reading (busy: another run keeps it from being opened
// so). ostrylock takes it without waiting (locked false: another run holds
// it), as a byte-range lock where the system has no other for f.
osstream osopenforlock(const std::string &name, bool directory, bool &busy);
bool ostrylock(osfile &f, bool &locked);
void ospause(unsigned milliseconds);

// Standard input as a stream of its own: closing it leaves standard input open.
osstream osopenstandardinput();
// A new file with no name, for writing and reading back after osrewind;
// gone when its stream closes.
osstream osopenscratch();

// What a name stands for: nothing, a regular file, a directory, or something
// else (a device, a FIFO, a terminal). False when that cannot be told.
enum class oskind { missing, regular, directory, other };
bool oskindof(const std::string &name, oskind &kind);
// The file that a name finally stands for, through any symbolic links: its
// name, what it is, and which file it is (not when missing), from one look
// at each name on the way.
struct ostarget {
    std::string name;
    oskind kind = oskind::missing;
    osfileid id;
};
bool osfinaltarget(const std::string &name, ostarget &target);
// Whether two names of files that are not there would name one file: the
// same name in the same directory (Windows: without regard to case).
bool ossamenewname(const std::string &a, const std::string &b);
// The new file that is to replace a target, as the OS holds it from
// oscreatebeside until it is renamed over the target: where its names begin,
// its name once it has one, or while it has none a descriptor of it that
// outlives its stream. The replacement's record keeps it (replacement.cpp);
// dropping it removes the new file, unless renamed.
struct osnewfile;
struct osnewfileremover {
    void operator()(osnewfile *f) const;
};
using osnewfilehold = std::unique_ptr<osnewfile, osnewfileremover>;
// Creates the new file that is to replace target, in target's directory, and
// gives made its hold: on Linux without a name (O_TMPFILE) until
// osrenameover; on Windows, or where the filesystem cannot, named after
// target (TARGET.talvire-XXXXXX, the part taken from target cut to fit the
// filesystem's limit on a name), unless unnamedonly (false then, with
// G_oserror EOPNOTSUPP). It is private (0600) when target was found to
// exist, else as any new file (0666 less the umask). A named new file is
// noted at once for the interrupt handler, which removes it, until it is
// renamed or dropped. On failure made holds nothing.
osstream oscreatebeside(const ostarget &target, bool unnamedonly, osnewfilehold &made);
// Gives the written new file what protects target, each in an order that keeps
// the others: its owner (for root) and its group (for every user, who may give
// only a group of their own), then the permission bits (setuid, setgid and
// sticky among them), then every extended attribute of target that can be read
// (its ACLs and security labels among them) and no other. Nothing when target
// is missing. False when any of it cannot be given: target is then not to be
// replaced.
bool oskeepprotection(osfile &newfile, const std::string &target);
// Gives the closed new file a name, if it has none, and renames it over
// target: dropping made then removes nothing. On failure it stays as it was.
bool osrenameover(osnewfile &made, const std::string &target);
bool ossyncdirectoryof(const std::string &path);  // a rename in path's directory made lasting

bool lookupenvironment(const std::string &name, std::string &value);

// Keys of the console, one at a time without echo, between beginkeys and
// endkeys. A standard input that is no terminal gives its bytes as keys, as
// they come (one not there yet is waited for); its end reads as ESC.
void beginkeys();
int readkey();
void endkeys();

// Every signal that would end the process and can be caught (Ctrl-C,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU and the others; on
// Windows the console's Ctrl-C, Ctrl-Break and close) removes a noted new file
// and restores the terminal before the process ends as the signal says; one
// that the run was started with ignored, or that another handler (a
// debugging tool's) takes already, is left so. A closed pipe on standard
// output is a failed write, never an end of the process; nor is a file-size
// limit.
void installinterrupthandlers();

// Whether standard output is a terminal (there messages go out line by line).
bool osoutputisterminal();

#ifndef _WIN32
// ---- Callable beside the main thread (POSIX only) ------------------------
// The copy beside the pass (followcopy.cpp) calls these from a thread of its
// own, on streams that the main thread keeps open. Unlike every call above
// they leave G_oserror alone, which is the main thread's: a failure is told
// by the result only.
long osreadat(osfile &f, char *p, size_t n, uint64_t at);  // bytes read, 0 at the end, -1
// Copies up to n of from's bytes at at to to's position inside the kernel:
// bytes copied, 0 at from's end, -1 on failure; unsupported tells a failure
// that means the kernel cannot copy between these two.
long oscopyat(osfile &from, uint64_t at, osfile &to, size_t n, bool &unsupported);
bool oswriteall(osfile &f, const char *p, size_t n);  // all of p[0, n), as oswrite
// From the main thread: every signal held off in it until osrestoresignals
// puts its mask back, so that a thread started in between takes none.
void osholdsignals();
void osrestoresignals();
#endif

#endif
