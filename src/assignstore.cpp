// The assignment store: "key=value" lines collected under their sections,
// in command-file order, with an index by section and key.
#include "talvire.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>

// Never destroyed: the store ends with the process, which is quicker than
// freeing it record by record.
std::vector<assignrec> &G_assign = *new std::vector<assignrec>;

// A chain of store records in store order, linked through recordlinks.
struct recordchain {
    int first = -1;
    int last = -1;
};

// Where one section's records stand: the chain of them all (for additions)
// and the first bytes of the lines that need a look in the section. Sections
// and keys are found by the hash of their case-folded names (assignindex,
// keyindex); records that merely share a hash are told apart by their own
// section and lside.
struct sectionindex {
    uint64_t hash = 0;
    recordchain records;
    byteset stopinitials;
    uint64_t keybits = 0;  // one bit per key, from its hash: most other keys miss them all
};

namespace {

// The index's links of each record of G_assign: the next record of the same
// section, and of the same section and key.
struct recordlinks {
    int nextinsection = -1;
    int nextwithkey = -1;
};
std::vector<recordlinks> &links = *new std::vector<recordlinks>;
std::unordered_map<uint64_t, sectionindex> &assignindex = *new std::unordered_map<uint64_t, sectionindex>;
std::unordered_map<uint64_t, recordchain> &keyindex = *new std::unordered_map<uint64_t, recordchain>;

// The eight bytes of w with a to z upper-cased, all at once.
uint64_t foldword(uint64_t w)
{
    const uint64_t ones = 0x0101010101010101ull;
    uint64_t low7 = w & (0x7F * ones);
    uint64_t atleasta = low7 + (0x80 - 'a') * ones;  // high bit set from 'a' up
    uint64_t abovez = low7 + (0x80 - 'z' - 1) * ones;  // high bit set above 'z'
    uint64_t lower = atleasta & ~abovez & ~w & (0x80 * ones);
    return w ^ (lower >> 2);  // 0x80 >> 2 is the case bit
}

uint64_t mix(uint64_t h, uint64_t w)
{
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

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
    if (sectionfilter.size() >= assignindex.size()) {
        setfilterbit(h);
        return;
    }
    size_t words = 64;
    while (words < assignindex.size())
        words *= 2;
    sectionfilter.assign(words, 0);
    for (const auto &section : assignindex)
        setfilterbit(section.first);
}

// The hash under which keyindex holds a key of a section, from the hash of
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

void addtochain(recordchain &chain, int i, int recordlinks::*next)
{
    if (chain.last >= 0)
        links[size_t(chain.last)].*next = i;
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

// A hash of s with a to z upper-cased, eight bytes at a time.
uint64_t foldedhash(std::string_view s)
{
    uint64_t h = s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        memcpy(&w, s.data() + i, 8);
        h = mix(h, foldword(w));
    }
    if (i < s.size()) {
        uint64_t w = 0;
        memcpy(&w, s.data() + i, s.size() - i);
        h = mix(h, foldword(w));
    }
    return h;
}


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
void storeassignment(const std::string &buf, linecount linu)
{
    std::string_view left, right;
    splitassignment(buf, left, right);
    const int index = int(G_assign.size());
    try {
        G_assign.push_back(assignrec{G_file[CMD].section, std::string(left), std::string(right), 0});
        links.emplace_back();
        const uint64_t h = foldedhash(G_file[CMD].section);
        const uint64_t key = foldedhash(left);
        sectionindex &section = assignindex[h];
        notesection(h);
        lastlookup.valid = false;
        section.hash = h;
        section.keybits |= keybit(key);
        addtochain(section.records, index, &recordlinks::nextinsection);
        addtochain(keyindex[keyhash(h, key)], index, &recordlinks::nextwithkey);
        const char upper = foldcase(left.empty() ? '=' : left[0]);
        const char lower = (upper >= 'A' && upper <= 'Z') ? char(upper - 'A' + 'a') : upper;
        for (char c : {upper, lower, '['})
            section.stopinitials.set(static_cast<unsigned char>(c));
    } catch (const std::bad_alloc &) {
        printf("Out of memory in assignment %d\n", index);
        endrundirectly();
    }
    if (G_debug)
        printf("Line %lld   Assignment %s=%s\n", (long long)(linu), G_assign.back().lside.c_str(),
               G_assign.back().rside.c_str());
}

void resetassignments()
{
    G_assign.clear();
    links.clear();
    assignindex.clear();
    keyindex.clear();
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
        auto it = assignindex.find(h);
        lastlookup = {true, h, it == assignindex.end() ? nullptr : &it->second};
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
    auto it = keyindex.find(keyhash(index.hash, key));
    return it == keyindex.end() ? -1 : it->second.first;
}

const byteset &stopinitials(const sectionindex &index)
{
    return index.stopinitials;
}

int nextwithsamekey(int i)
{
    return links[size_t(i)].nextwithkey;
}

int firstinsection(const sectionindex &index)
{
    return index.records.first;
}

int nextinsection(int i)
{
    return links[size_t(i)].nextinsection;
}
