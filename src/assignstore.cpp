// The assignment store: "key=value" lines collected under their sections,
// in command-file order, with an index by section and key.
#include "talvire.h"

#include <cstdio>
#include <new>

// Never destroyed: the store ends with the process, which is quicker than
// freeing it record by record.
std::vector<assignrec> &G_assign = *new std::vector<assignrec>;
std::unordered_map<uint64_t, sectionindex> &G_assignindex = *new std::unordered_map<uint64_t, sectionindex>;
std::unordered_map<uint64_t, recordchain> &G_keyindex = *new std::unordered_map<uint64_t, recordchain>;

namespace {

// One bit per section hash (its low bits), 64 bits for each stored section:
// a header whose bit is clear has nothing stored, found without touching the
// index, which is far larger than the caches when many sections are stored.
std::vector<uint64_t> sectionfilter;  // a power of two of words

void setfilterbit(uint64_t h)
{
    h &= sectionfilter.size() * 64 - 1;
    sectionfilter[h / 64] |= uint64_t(1) << (h % 64);
}

// Notes the section h, just stored; the filter grows with the sections.
void notesection(uint64_t h)
{
    if (sectionfilter.size() >= G_assignindex.size()) {
        setfilterbit(h);
        return;
    }
    size_t words = 64;
    while (words < G_assignindex.size())
        words *= 2;
    sectionfilter.assign(words, 0);
    for (const auto &section : G_assignindex)
        setfilterbit(section.first);
}

// The hash under which G_keyindex holds a key of a section, from the hash of
// the folded key.
uint64_t keyhash(uint64_t section, uint64_t key)
{
    return key ^ (section * 0x9E3779B97F4A7C15ull);
}

// The bit of a section's key filter for the hash of a folded key.
uint64_t keybit(uint64_t key)
{
    return uint64_t(1) << (key >> 58);
}

void addtochain(recordchain &chain, int i, int assignrec::*next)
{
    if (chain.last >= 0)
        G_assign[size_t(chain.last)].*next = i;
    else
        chain.first = i;
    chain.last = i;
}

// The last section looked up: a header is looked up when a copy stops at it,
// when the pass takes it and when its section ends, one after the other.
struct lookup {
    bool valid = false;
    uint64_t hash = 0;
    const sectionindex *found = nullptr;
} lastlookup;

bool maybestored(uint64_t h)
{
    if (sectionfilter.empty())
        return false;
    h &= sectionfilter.size() * 64 - 1;
    return sectionfilter[h / 64] >> (h % 64) & 1;
}

}  // namespace

// The left side of "left=right": the first word, up to a space, "=" or a
// control character. Leaves i where it ends.
std::string_view leftside(std::string_view buf, size_t &i)
{
    i = skipspaces(buf, 0);
    size_t from = i;
    while (i < buf.size() && abovespace(buf[i]) && buf[i] != '=')
        ++i;
    return buf.substr(from, i - from);
}

// The right side, from i on: after the spaces and "="s that follow the left
// side, up to the first control character; spaces inside and after it count.
std::string_view rightside(std::string_view buf, size_t i)
{
    while (i < buf.size() && (buf[i] == ' ' || buf[i] == '='))
        ++i;
    size_t from = i;
    while (i < buf.size() && !belowspace(buf[i]))
        ++i;
    return buf.substr(from, i - from);
}

void splitassignment(std::string_view buf, std::string_view &leftbuf, std::string_view &rightbuf)
{
    size_t i;
    leftbuf = leftside(buf, i);
    rightbuf = rightside(buf, i);
}

// Appends the assignment line buf to G_assign under the command file's
// current section, and indexes it.
void storeassignment(const std::string &buf, int32_t linu)
{
    std::string_view left, right;
    splitassignment(buf, left, right);
    const int index = int(G_assign.size());
    try {
        G_assign.push_back(assignrec{G_file[CMD].section, std::string(left), std::string(right), 0});
        const uint64_t h = foldedhash(G_file[CMD].section);
        const uint64_t key = foldedhash(left);
        sectionindex &section = G_assignindex[h];
        notesection(h);
        lastlookup.valid = false;
        section.hash = h;
        section.keybits |= keybit(key);
        addtochain(section.records, index, &assignrec::nextinsection);
        addtochain(G_keyindex[keyhash(h, key)], index, &assignrec::nextwithkey);
        const char upper = foldcase(left.empty() ? '=' : left[0]);
        const char lower = (upper >= 'A' && upper <= 'Z') ? char(upper - 'A' + 'a') : upper;
        for (char c : {upper, lower, '['})
            section.stopinitials.set(static_cast<unsigned char>(c));
    } catch (const std::bad_alloc &) {
        printf("Out of memory in assignment %d\n", index);
        endrundirectly();
    }
    if (G_debug)
        printf("Line %ld   Assignment %s=%s\n", long(linu), G_assign.back().lside.c_str(),
               G_assign.back().rside.c_str());
}

void resetassignments()
{
    G_assign.clear();
    G_assignindex.clear();
    G_keyindex.clear();
    sectionfilter.clear();
    lastlookup.valid = false;
}

// The store's records for section (or for one that shares its hash), or null.
const sectionindex *findsection(std::string_view section)
{
    const uint64_t h = foldedhash(section);
    if (!maybestored(h))
        return nullptr;
    if (!lastlookup.valid || lastlookup.hash != h) {
        auto it = G_assignindex.find(h);
        lastlookup = {true, h, it == G_assignindex.end() ? nullptr : &it->second};
    }
    return lastlookup.found;
}

// The first of the records of index's section whose key may be lside (same
// hashes), linked by nextwithkey; -1 if there are none.
int findkey(const sectionindex &index, std::string_view lside)
{
    const uint64_t key = foldedhash(lside);
    if (!(index.keybits & keybit(key)))
        return -1;
    auto it = G_keyindex.find(keyhash(index.hash, key));
    return it == G_keyindex.end() ? -1 : it->second.first;
}
