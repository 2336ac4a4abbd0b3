// Tables for the copy beside the pass and for the replacement that it fills,
// on plain files in a scratch directory: the copy's ends (filled, unchanged,
// failed, stopped) over old texts that differ at each byte that matters, are
// shorter, longer or the same, with the kernel copying or refusing to, and
// with a file that cannot be read in the compare; and every state of a
// replacement, abandoned there or committed.
#include "followcopy.h"
#include "replacement.h"

#include <gtest/gtest.h>

#include "filebytes.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

// The kernel's copy and a read at an offset as this program sees them: the
// system calls, unless a test has the copy refused from the refusefrom-th
// call on, with EXDEV, as between two filesystems, or the reads of one file
// fail with EIO. Defined here, they stand in for the C library's in the
// whole program, the copy's thread included.
std::atomic<int> refusefrom{0};  // 0: never
std::atomic<int> kernelcopies{0};
std::atomic<ino_t> unreadable{0};  // the file's number; 0: none

extern "C" ssize_t copy_file_range(int in, off64_t *inat, int out, off64_t *outat, size_t n,
                                   unsigned int flags)
{
    const int call = ++kernelcopies;
    if (refusefrom > 0 && call >= refusefrom) {
        errno = EXDEV;
        return -1;
    }
    return ssize_t(syscall(SYS_copy_file_range, in, inat, out, outat, n, flags));
}

extern "C" ssize_t pread(int fd, void *p, size_t n, off_t at)
{
    struct stat st;
    if (unreadable != 0 && fstat(fd, &st) == 0 && st.st_ino == unreadable) {
        errno = EIO;
        return -1;
    }
    return ssize_t(syscall(SYS_pread64, fd, p, n, at));
}

namespace {

// A fresh directory for one test, removed with its files at the end.
struct scratchdir {
    fs::path path;
    scratchdir()
    {
        std::string name = testing::TempDir() + "talvire-followcopy-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(&name[0]));
        path = name;
    }
    ~scratchdir() { fs::remove_all(path); }
    std::string file(const std::string &name, const std::string &bytes) const
    {
        const fs::path p = path / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        for (const fs::directory_entry &e : fs::directory_iterator(path))
            all.push_back(e.path().filename().string());
        return all;
    }
};

ino_t inodeof(const std::string &name)
{
    struct stat st;
    EXPECT_EQ(0, stat(name.c_str(), &st));
    return st.st_ino;
}

// A text of lines, larger than a few of the copy's compare pieces (64 KiB).
std::string newtext()
{
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += "key" + std::to_string(i) + "=value" + std::to_string(i * 7919 % 10007) + "\r\n";
    return text;
}

// Waits, up to ten seconds, for the file at p to hold n bytes.
void waitforsize(const fs::path &p, uint64_t n)
{
    for (int i = 0; i < 10000 && fs::file_size(p) < n; ++i)
        usleep(1000);
}

std::string changedat(std::string text, size_t k)
{
    text[k] ^= 1;
    return text;
}

struct followcase {
    std::string name;
    bool hasold;            // compared with an old text (same)
    std::string old;
    int refuse;             // the kernel refuses from this call on (0: never)
    char unreadable;        // 'f': from cannot be read, 's': same cannot; else 0
    uint64_t overoffer;     // offered past from's end by this many bytes, as
                            // a pass would that was cut meanwhile
    followresult want;
};

std::vector<followcase> followcases()
{
    const std::string text = newtext();
    const size_t n = text.size();
    std::vector<followcase> cases = {
        {"no old text", false, "", 0, 0, 0, followresult::filled},
        {"the same old text", true, text, 0, 0, 0, followresult::unchanged},
        {"an empty old text", true, "", 0, 0, 0, followresult::filled},
        {"old text one byte shorter", true, text.substr(0, n - 1), 0, 0, 0, followresult::filled},
        {"old text one byte longer", true, text + "x", 0, 0, 0, followresult::filled},
        {"old text half as long", true, text.substr(0, n / 2), 0, 0, 0, followresult::filled},
        {"the kernel refuses: through memory", false, "", 1, 0, 0, followresult::filled},
        {"the kernel refuses, old text differs", true, changedat(text, 70000), 1, 0, 0,
         followresult::filled},
        {"the kernel refuses after copying", false, "", 2, 0, 0, followresult::failed},
        {"from shorter than offered", false, "", 0, 0, 10, followresult::failed},
        {"from shorter than offered, old text the same", true, text, 0, 0, 10, followresult::failed},
        {"from unreadable in the compare", true, text, 0, 'f', 0, followresult::failed},
        {"old text unreadable in the compare", true, text, 0, 's', 0, followresult::failed},
    };
    // on both sides of each compare piece's end, and at the first and last byte
    for (size_t k : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), n / 2, n - 1})
        cases.push_back({"old text differs at byte " + std::to_string(k), true, changedat(text, k), 0,
                         0, 0, followresult::filled});
    return cases;
}

TEST(FollowCopy, Table)
{
    const std::string text = newtext();
    for (const followcase &c : followcases()) {
        SCOPED_TRACE(c.name);
        scratchdir dir;
        osstream from = osopenread(dir.file("from", text));
        osstream to = osopenwrite(dir.file("to", ""));
        osstream same = c.hasold ? osopenread(dir.file("same", c.old)) : nullptr;
        ASSERT_TRUE(from && to && (same || !c.hasold));
        kernelcopies = 0;
        refusefrom = c.refuse;
        if (c.unreadable)
            unreadable = inodeof((dir.path / (c.unreadable == 'f' ? "from" : "same")).string());
        ASSERT_TRUE(followbegin(*from, *to, same.get()));
        // offered as a pass would, in pieces as it writes, then to the end
        for (uint64_t upto = 100000; upto < text.size(); upto += 100000)
            followoffer(upto);
        followoffer(text.size() + c.overoffer);
        if (c.overoffer > 0)
            waitforsize(dir.path / "to", text.size());  // the copy has met from's end
        uint64_t copied = 0;
        osfile *unread = nullptr;
        G_oserror = 0;
        const followresult ended = followend(copied, unread);
        refusefrom = 0;
        unreadable = 0;
        EXPECT_EQ(c.want, ended);
        // the stream that could not be read is told, and why
        EXPECT_EQ(c.unreadable == 'f' ? from.get() : c.unreadable == 's' ? same.get() : nullptr, unread);
        if (c.unreadable) {
            EXPECT_EQ(EIO, G_oserror);
        }
        const std::string wrote = readbytes(dir.path / "to");
        if (c.want == followresult::filled) {
            EXPECT_EQ(text.size(), copied);
            EXPECT_TRUE(wrote == text) << "to holds " << wrote.size() << " bytes";
        }
        if (c.want == followresult::unchanged) {
            EXPECT_EQ(text.size(), copied);
            EXPECT_EQ("", wrote);  // compared, nothing copied
        }
        if (c.refuse == 1) {
            EXPECT_EQ(1, kernelcopies.load());  // through memory once refused
        }
    }
}

// A stop ends the copy where it stands; a copy can be begun again after it,
// and ending one that never began fails.
TEST(FollowCopy, StopAndBeginAgain)
{
    const std::string text = newtext();
    scratchdir dir;
    osstream from = osopenread(dir.file("from", text));
    osstream to = osopenwrite(dir.file("to", ""));
    uint64_t copied = 0;
    osfile *unread = nullptr;
    EXPECT_EQ(followresult::failed, followend(copied, unread));  // idle
    ASSERT_TRUE(followbegin(*from, *to, nullptr));
    followoffer(100000);
    followstop();
    EXPECT_EQ(followresult::failed, followend(copied, unread));  // stopped: idle again
    followstop();                                       // nothing to stop
    osstream again = osopenwrite(dir.file("again", ""));
    ASSERT_TRUE(followbegin(*from, *again, nullptr));
    followoffer(text.size());
    EXPECT_EQ(followresult::filled, followend(copied, unread));
    EXPECT_EQ(nullptr, unread);
    EXPECT_EQ(text.size(), copied);
    EXPECT_TRUE(readbytes(dir.path / "again") == text);
}

// How far a replacement goes before it is abandoned, or committed (all).
enum class reached { begun, written, secured, synced, closed, all };


// Begins a replacement of dest (made ahead first with ahead), writes the new
// text and takes it as far as upto; then abandons it there, or commits it.
void replaceupto(const std::string &dest, bool ahead, reached upto)
{
    osstream out;
    if (ahead) {
        bool inplace = true;
        ASSERT_TRUE(replacebeginahead(dest, inplace));
        ASSERT_FALSE(inplace);
        EXPECT_EQ(replacestate::ahead, replacecurrentstate());
        ASSERT_NE(nullptr, replaceahead());
    }
    ASSERT_TRUE(replacebegin(dest, out));
    EXPECT_EQ(nullptr, replaceahead());
    EXPECT_EQ(replacestate::made, replacecurrentstate());
    const std::string text = "[s]\r\nk=new\r\n";
    if (upto >= reached::written) {
        ASSERT_TRUE(oswrite(*out, text.data(), text.size()));
    }
    if (upto >= reached::secured) {
        ASSERT_TRUE(replaceprotect(*out));
        EXPECT_EQ(replacestate::secured, replacecurrentstate());
    }
    if (upto >= reached::synced) {
        ASSERT_TRUE(replacesync(*out));
        EXPECT_EQ(replacestate::synced, replacecurrentstate());
    }
    if (upto >= reached::closed) {
        ASSERT_TRUE(osclose(out));
    }
    if (upto == reached::all) {
        ASSERT_TRUE(replacecommit());
    } else {
        replaceabandon();
    }
    EXPECT_EQ(replacestate::none, replacecurrentstate());
}

TEST(Replacement, AbandonedInEachStateOrCommitted)
{
    const std::string old = "[s]\r\nk=old\r\n";
    for (bool ahead : {false, true}) {
        for (reached upto : {reached::begun, reached::written, reached::secured, reached::synced,
                             reached::closed, reached::all}) {
            SCOPED_TRACE(std::string(ahead ? "made ahead, " : "") + "up to step " +
                         std::to_string(int(upto)));
            scratchdir dir;
            const std::string dest = dir.file("dest.ini", old);
            chmod(dest.c_str(), 0640);
            const ino_t before = inodeof(dest);
            replaceupto(dest, ahead, upto);
            // the old file whole, or the new one in its place with its mode
            EXPECT_EQ(upto == reached::all ? "[s]\r\nk=new\r\n" : old, readbytes(dest));
            EXPECT_EQ(upto != reached::all, inodeof(dest) == before);
            struct stat st;
            ASSERT_EQ(0, stat(dest.c_str(), &st));
            EXPECT_EQ(0640u, st.st_mode & 07777);
            EXPECT_EQ(std::vector<std::string>{"dest.ini"}, dir.names());  // nothing left beside it
        }
    }
}

// A new file that cannot be made ahead is told when copy-back begins, and
// then no more; a device is written in place through every step.
TEST(Replacement, RefusedAheadAndInPlace)
{
    scratchdir dir;
    const std::string dest = (dir.path / "missing" / "dest.ini").string();
    bool inplace = true;
    EXPECT_FALSE(replacebeginahead(dest, inplace));
    EXPECT_EQ(replacestate::refused, replacecurrentstate());
    G_oserror = 0;
    osstream out;
    EXPECT_FALSE(replacebegin(dest, out));
    EXPECT_EQ(ENOENT, G_oserror);
    EXPECT_EQ(replacestate::none, replacecurrentstate());
    // a refusal that is not told is dropped by an abandon
    EXPECT_FALSE(replacebeginahead(dest, inplace));
    replaceabandon();
    EXPECT_EQ(replacestate::none, replacecurrentstate());

    ASSERT_TRUE(replacebeginahead("/dev/null", inplace));
    EXPECT_TRUE(inplace);
    EXPECT_EQ(replacestate::none, replacecurrentstate());  // nothing made ahead
    ASSERT_TRUE(replacebegin("/dev/null", out));
    EXPECT_EQ(replacestate::inplace, replacecurrentstate());
    EXPECT_TRUE(oswrite(*out, "x", 1));
    EXPECT_TRUE(replaceprotect(*out));
    EXPECT_TRUE(replacesync(*out));
    EXPECT_TRUE(osclose(out));
    EXPECT_TRUE(replacecommit());
    EXPECT_EQ(replacestate::none, replacecurrentstate());
}

}  // namespace
