// The assignment store: "key=value" lines collected under their sections,
// in command-file order, with an index by section and key.
#include "talvire.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <new>
#include <unordered_map>

// Never destroyed: the store ends with the process, which is quicker than
// freeing it record by record.
blockarray<assignrec> &G_assign = *new blockarray<assignrec>;

namespace {

// The texts of the records (section names, keys and values) are copied into
// blocks that never move and are freed only all together: a record holds
// views of them, and storing one allocates nothing but now and then a block.
// A text too long for a block gets one of its own.
struct textarena {
    std::vector<std::unique_ptr<char[]>> blocks;
    char *free = nullptr;  // the unused end of the block being filled
    size_t room = 0;
};
textarena &arena = *new textarena;
constexpr size_t arenablock = size_t(1) << 16;

// A new block of n bytes, left uninitialised: its pages are taken only as
// texts are written into them.
char *newblock(size_t n)
{
    std::unique_ptr<char[]> block(new char[n]);
    arena.blocks.push_back(std::move(block));
    return arena.blocks.back().get();
}

// Room for n bytes of texts in the arena. A record gives its texts'
// lengths in 32 bits: a longer text is refused as one that cannot be held.
char *arenaroom(size_t n)
{
    if (n > UINT32_MAX)
        throw std::bad_alloc();
    if (n > arena.room) {
        if (n > arenablock / 4)
            return newblock(n);  // the block being filled keeps its room
        arena.free = newblock(arenablock);
        arena.room = arenablock;
    }
    char *at = arena.free;
    arena.free += n;
    arena.room -= n;
    return at;
}

// Copies text to at; gives the copy and at after it.
std::string_view copytext(char *&at, std::string_view text)
{
    const std::string_view copy(at, text.size());
    at = std::copy(text.begin(), text.end(), at);
    return copy;
}

void freearena()
{
    arena.blocks.clear();
    arena.free = nullptr;
    arena.room = 0;
}

}  // namespace

// A run of the store: records that follow each other under one section
// header, with its first record and the hash of its section's name, taken as
// the header is stored. The index is built from the runs and from each
// record's key hash, also taken as the record is stored (while its text is in
// the caches): no name is read again to build it.
//
// A section's first run is its entry in the index too, so that the index has
// no array of entries of its own (a section is mostly stored under one
// header): the chain of its records in store order (for additions) starts at
// the run's first record, and the run holds the first bytes of the lines that
// need a look in the section. Sections and keys are found by the hashes of
// their names (see namehash); records that merely share a hash are told apart
// by their own section and lside. 24 bytes: a run with many stored sections
// spends more on the pages its index takes than on building it.
struct sectionindex {
    uint64_t hash;
    int first;
    uint32_t entry;  // the first run of its section, set as the index is built
    // Its stop set's number in the index's stopsets; while the index is
    // built, the classes of its keys' first bytes (initialclass) first.
    uint32_t initials;
    // Its keys' set in the index's keysets, or none for a single record,
    // whose key hash is in the record. While the index is built it counts
    // the section's records first.
    uint32_t keys;
};

namespace {

constexpr uint32_t nokeys = ~uint32_t(0);

struct commandstore {
    blockarray<sectionindex> runs;  // for the reasons G_assign is one
    std::string_view section;       // the current section, in the arena
    uint64_t sectionhash = 0;
    bool runbegun = false;          // a record stored since the section was
    size_t edits = 0;               // records stored other than sets
};
commandstore &store = *new commandstore;

// Which sets and deletes override which: for each section and key (a to z
// folded, a zero byte between them), the records of the kind stored last,
// which a record of the other kind turns into 'O'. Kept only once the store
// holds a delete: a store of sets alone overrides nothing and pays nothing.
struct overridemap {
    bool on = false;
    std::unordered_map<std::string, std::vector<int>> lastkind;
    size_t overridden = 0;
};
overridemap &overrides = *new overridemap;

// The "-[name]" and "+[name]" records, in store order, and by the hash of
// their sections' names.
struct sectioneditlist {
    std::vector<int> all;
    std::unordered_map<uint64_t, std::vector<int>> byname;
};
sectioneditlist &sectionops = *new sectioneditlist;

// The index is built from the runs in one go when the pass first looks
// something up after the store changed, in flat open-addressing tables
// (linear probing) sized from the runs: no allocation per record, no
// growing while it is built. The sections' table is at most two thirds full:
// most sections looked up are found without it (see nextguess), and most
// names of sections without records are turned away by the filter, so that
// its pages cost more than its longer probes. Each section's keys have a table
// of their own, side by side in one array, so that building and looking up
// a section's keys touch one small piece of memory. A slot holds 32 bits of
// its hash: two names that share them share a slot, and are told apart as
// those that share a whole hash are.
struct tableslot {
    uint32_t hash = 0;
    int first = -1;  // -1: free
};

// The keys of a section of more than one record: its table,
// keytable[at, at + slots), and one bit per key, from its hash, which most
// other keys miss.
struct keyset {
    uint32_t at;
    uint32_t slots;
    uint32_t bits;
    int chained;  // while the index is built: the first record of its chain so far
};

struct storeindex {
    bool current = false;           // built from every record of G_assign
    std::vector<tableslot> sectiontable;  // first: the section's first run
    std::vector<keyset> keysets;
    std::vector<tableslot> keytable;      // first: the chain of a key (its hash)
    // Per record: the next of its section and of its section and key; none
    // (empty) while no section has more than one record, whose chains all
    // end at once.
    std::vector<int> nextinsection;
    std::vector<int> nextwithkey;
    std::vector<byteset> stopsets;        // the sections' stop sets, each once
    // One bit per section name's hash (its low bits), 32 to 64 bits for
    // each stored section: a header whose bit is clear has nothing stored,
    // found without touching the tables, which are far larger than the
    // caches when many sections are stored.
    std::vector<uint64_t> sectionfilter;
    uint64_t filtermask = 0;  // a hash's bits that pick its filter bit
};
storeindex &ix = *new storeindex;

uint64_t mix(uint64_t h, uint64_t w)
{
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

// What the index knows a key by: the upper half of its name's hash.
uint32_t keyhash(uint64_t hash)
{
    return uint32_t(hash >> 32);
}

// The bit of a section's key filter for a key's hash.
uint32_t keybit(uint32_t key)
{
    return uint32_t(1) << (key >> 27);
}

// The word (4 or 8 bytes) at p as a number, the first byte lowest whatever
// the machine's byte order.
template <typename word>
uint64_t loadword(const char *p)
{
    word w;
    memcpy(&w, p, sizeof w);  // one load
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    if constexpr (sizeof w == 8)
        w = __builtin_bswap64(w);
    else
        w = __builtin_bswap32(w);
#endif
    return w;
}

// The first eight bytes of s, zeros after its end, the first byte lowest.
// A shorter s is read in two or three loads that may overlap, not in a copy
// of its length (a call into the C library).
uint64_t firstbytes(std::string_view s)
{
    const char *p = s.data();
    const size_t n = s.size();
    if (n >= 8)
        return loadword<uint64_t>(p);
    if (n >= 4)
        return loadword<uint32_t>(p) | loadword<uint32_t>(p + n - 4) << (8 * (n - 4));
    if (n == 0)
        return 0;
    const auto byte = [p](size_t i) { return uint64_t(static_cast<unsigned char>(p[i])) << (8 * i); };
    return byte(0) | byte(n / 2) | byte(n - 1);
}

// w with bit 5 of every byte cleared: a to z upper-cased, and some other
// pairs of bytes made alike (such as "[" and "{"), in one step. Names made
// alike share a hash, and are told apart as names that share one by chance.
uint64_t casebitcleared(uint64_t w)
{
    return w & 0xDFDFDFDFDFDFDFDFull;
}

// The hash of s, eight bytes at a time, each word's bit 5 cleared first.
uint64_t hashofwords(std::string_view s)
{
    const char *p = s.data();
    const size_t n = s.size();
    uint64_t h = n;
    if (n < 8)
        return n > 0 ? mix(h, casebitcleared(firstbytes(s))) : h;
    // whole words in single loads; a tail in the last word of s, shifted
    // down to its first byte (the zeros that follow it come in above)
    size_t at = 0;
    for (; at + 8 <= n; at += 8)
        h = mix(h, casebitcleared(loadword<uint64_t>(p + at)));
    if (at < n)
        h = mix(h, casebitcleared(loadword<uint64_t>(p + n - 8) >> (8 * (8 - (n - at)))));
    return h;
}

// Bit 7 of each byte of w (bytes of text, the first lowest) whose value is
// less than below or that is mark, at least for the first such byte: the bits
// above it may be set wrongly. (A byte below c gets its bit from the borrow of
// subtracting c; a borrow goes on to the next byte only from a byte that has
// its bit rightly.)
uint64_t belowormark(uint64_t w, unsigned char below, char mark)
{
    const uint64_t ones = 0x0101010101010101ull, highs = 0x80 * ones;
    const uint64_t marks = w ^ (static_cast<unsigned char>(mark) * ones);  // a zero byte for each mark
    return (((w - below * ones) & ~w) | ((marks - ones) & ~marks)) & highs;
}

// Where a scan of a name or a key stops: at its first byte below below or
// equal to mark.
struct scanstop {
    unsigned char below;
    char mark;
};
constexpr scanstop nameend = {0x20, ']'};  // a section name: a byte below space or a "]"
constexpr scanstop keyend = {0x21, '='};   // a left side: a space, a byte below it or an "="

// Where a section name ends in a word.
uint64_t nameends(uint64_t w)
{
    return belowormark(w, nameend.below, nameend.mark);
}

// Bytes as one value (GCC's and Clang's vector types), for one SSE2 step.
using bytes16 = unsigned char __attribute__((vector_size(16)));

// Where in the 16 bytes at p the first end of a run stands, or 16: all at
// once, each byte tested on its own.
size_t firstend16(const char *p, scanstop end)
{
    bytes16 v;
    memcpy(&v, p, sizeof v);  // one load
    const bytes16 hits = reinterpret_cast<bytes16>((v < end.below) | (v == static_cast<unsigned char>(end.mark)));
    uint64_t w[2];
    memcpy(w, &hits, sizeof w);
    for (size_t i = 0; i < 2; ++i)
        if (w[i])
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            return 8 * i + size_t(__builtin_clzll(w[i])) / 8;
#else
            return 8 * i + size_t(__builtin_ctzll(w[i])) / 8;
#endif
    return 16;
}

// The length of the run at text's start up to its end, or to text's end.
// A text of 16 bytes or more is taken 16 at a time, a shorter one in one or
// two words (as most names and keys are); the last 16 bytes or the last
// word in one load that may overlap the bytes before it, where no end stood.
size_t runlength(std::string_view text, scanstop end)
{
    const char *p = text.data();
    const size_t n = text.size();
    if (n >= 16) {
        size_t at = 0;
        for (; at + 16 <= n; at += 16)
            if (const size_t k = firstend16(p + at, end); k < 16)
                return at + k;
        if (at == n)
            return n;
        const size_t k = firstend16(p + n - 16, end);
        return k < 16 ? n - 16 + k : n;
    }
    const auto firstend = [end](uint64_t w) {
        const uint64_t found = belowormark(w, end.below, end.mark);
        return found ? size_t(__builtin_ctzll(found)) / 8 : 8;
    };
    if (n < 8)
        return firstend(firstbytes(text));  // a zero after text's end at the latest
    if (const size_t k = firstend(loadword<uint64_t>(p)); k < 8)
        return k;
    const size_t k = firstend(loadword<uint64_t>(p + n - 8));
    return k < 8 ? n - 8 + k : n;
}

// A run at a text's start (see scanstop): its length and its hash.
struct hashedrun {
    size_t length;
    uint64_t hash;
};

// A run longer than four words and its hash, the long way. Out of line, so
// that hashrun's users need no registers saved for it.
[[gnu::noinline]] hashedrun longrun(std::string_view text, scanstop end)
{
    const size_t n = runlength(text, end);
    return {n, hashofwords(text.substr(0, n))};
}

// The run at text's start and what hashofwords gives for it. A run of up to
// four words is hashed as its end is looked for, each word of text loaded
// once; a longer one the long way. With cut, a last word that text's end
// cuts is taken in a load that may overlap the word before it (or as
// firstbytes gives it: the zeros after text's end end the run), as a text
// cut at its run's end (a stored name or key) needs; without, it goes the
// long way, and the header filter, whose texts go on past their names,
// needs fewer registers. Inlined into each of its few users: the call
// would cost the filter a tenth more.
template <const scanstop &end, bool cut>
[[gnu::always_inline]] inline hashedrun hashrun(std::string_view text)
{
    constexpr size_t mostwords = 4;
    const char *p = text.data();
    const size_t size = text.size();
    uint64_t words[mostwords];
    // the run ending in word k, its first end there (ends)
    const auto hashed = [&words](size_t k, uint64_t ends) {
        const size_t inlast = size_t(__builtin_ctzll(ends)) / 8;
        words[k] &= (uint64_t(1) << (8 * inlast)) - 1;
        const size_t n = 8 * k + inlast;
        uint64_t h = n;
        for (size_t j = 0; 8 * j < n; ++j)
            h = mix(h, casebitcleared(words[j]));
        return hashedrun{n, h};
    };
    size_t k = 0;
    for (; k < mostwords && 8 * k + 8 <= size; ++k) {
        words[k] = loadword<uint64_t>(p + 8 * k);
        if (const uint64_t ends = belowormark(words[k], end.below, end.mark))
            return hashed(k, ends);
    }
    if (cut && k < mostwords) {
        words[k] = 8 * k == size ? 0
                   : size < 8    ? firstbytes(text)
                                 : loadword<uint64_t>(p + size - 8) >> (8 * (8 * k + 8 - size));
        return hashed(k, belowormark(words[k], end.below, end.mark));
    }
    return longrun(text, end);
}

// The slot of table[at, at + slots) that holds the hash whose kept 32 bits
// are tag, or the free slot where it goes, from the place where picks: its
// share of the slots, taken by a multiplication (any number of slots, so
// that a table is as large as it needs to be, its pages the fewer).
tableslot &slotfor(std::vector<tableslot> &table, size_t at, size_t slots, uint32_t where, uint32_t tag)
{
    for (size_t i = size_t((uint64_t(where) * slots) >> 32);; i = i + 1 == slots ? 0 : i + 1)
        if (table[at + i].first < 0 || table[at + i].hash == tag)
            return table[at + i];
}

// A section's slot: picked by the lower half of its hash, the upper half kept.
tableslot &sectionslot(uint64_t hash)
{
    return slotfor(ix.sectiontable, 0, ix.sectiontable.size(), uint32_t(hash), uint32_t(hash >> 32));
}

// A key's slot: picked by its hash scrambled, so that all of its bits count,
// not only the top ones that the key filter takes.
tableslot &keyslot(const keyset &keys, uint32_t key)
{
    return slotfor(ix.keytable, keys.at, keys.slots, key * 0x9E3779B9u, key);
}

void setfilterbit(uint64_t h)
{
    h &= ix.filtermask;
    ix.sectionfilter[h / 64] |= uint64_t(1) << (h % 64);
}

// The smallest power of two of at least n (and 2).
size_t powerof2atleast(size_t n)
{
    size_t p = 2;
    while (p < n)
        p *= 2;
    return p;
}

// The first run of the section of run r (run), made its section's entry if
// there is none.
uint32_t sectionentry(uint32_t r, sectionindex &run)
{
    tableslot &s = sectionslot(run.hash);
    if (s.first < 0) {
        s = {uint32_t(run.hash >> 32), int(r)};
        run.initials = 0;
        run.keys = 0;
    }
    return uint32_t(s.first);
}

// The sections' entries, each run's entry, the filter's bits and each
// section's number of records (in keys).
void entersections()
{
    const size_t runs = store.runs.size();
    for (size_t r = 0; r < runs; ++r) {
        sectionindex &run = store.runs[r];
        const int end = r + 1 < runs ? store.runs[r + 1].first : int(G_assign.size());
        run.entry = sectionentry(uint32_t(r), run);
        store.runs[run.entry].keys += uint32_t(end - run.first);
        setfilterbit(run.hash);
    }
}

// Gives each section of more than one record its keys' set, their tables
// side by side, each half full. (Twice the records at most: fewer than
// 2^32, as G_assign numbers them with an int.)
size_t placekeytables()
{
    ix.keysets.clear();
    size_t slots = 0;
    for (size_t r = 0; r < store.runs.size(); ++r) {
        sectionindex &section = store.runs[r];
        if (section.entry != r)
            continue;
        if (section.keys == 1) {
            section.keys = nokeys;
            continue;
        }
        const uint32_t n = 2 * section.keys;
        section.keys = uint32_t(ix.keysets.size());
        ix.keysets.push_back({uint32_t(slots), n, 0, -1});
        slots += n;
    }
    return slots;
}

// The class of a key's first byte, for a section's initials: a to z by the
// letter, either case (0 to 25); every other byte in one of six classes by
// its value.
unsigned initialclass(char c)
{
    const char upper = foldcase(c);
    return upper >= 'A' && upper <= 'Z' ? unsigned(upper - 'A') : 26 + static_cast<unsigned char>(c) % 6;
}

// The bytes of each class.
const byteset &classbytes(unsigned k)
{
    static const std::array<byteset, 32> bytes = [] {
        std::array<byteset, 32> b;
        for (int c = 0; c < 256; ++c)
            b[initialclass(char(c))].set(static_cast<unsigned char>(c));
        return b;
    }();
    return bytes[k];
}

// The lines that need a look in a section whose keys' initials are of
// classes: those that start with a byte of one of them or with the "[" of
// a header.
byteset stopsof(uint32_t classes)
{
    byteset stops = byteset().set('[');
    for (; classes; classes &= classes - 1) {
        const byteset &more = classbytes(unsigned(__builtin_ctz(classes)));
        for (size_t w = 0; w < std::size(stops.words); ++w)
            stops.words[w] |= more.words[w];
    }
    return stops;
}

// Gives each section the number of its stop set, made once for all the
// sections that share it: most sections' keys start with a few letters.
// The sets of one class (a section of one key has one) are numbered in an
// array, without the map's hashing.
void numberstopsets()
{
    constexpr uint32_t none = ~uint32_t(0);
    ix.stopsets.clear();
    std::array<uint32_t, 32> oneclass;
    oneclass.fill(none);
    uint32_t headersonly = none;
    std::unordered_map<uint32_t, uint32_t> numbers;
    for (size_t r = 0; r < store.runs.size(); ++r) {
        sectionindex &section = store.runs[r];
        if (section.entry != r)
            continue;
        // none for a section whose records all stand for the whole section,
        // whose lines need a look at its headers only
        const uint32_t classes = section.initials;
        uint32_t &number = classes == 0                    ? headersonly
                           : (classes & (classes - 1)) == 0 ? oneclass[size_t(__builtin_ctz(classes))]
                                                            : numbers.try_emplace(classes, none).first->second;
        if (number == none) {
            number = uint32_t(ix.stopsets.size());
            ix.stopsets.push_back(stopsof(classes));
        }
        section.initials = number;
    }
}

// Puts record i (rec) at the front of its section's chain and of its key's,
// and enters its key's initial. A record that no line's key can match (see
// assignrec) is in the section's chain only; setsonly: the store holds no
// such record.
template <bool setsonly>
void enterrecord(sectionindex &section, int i, const assignrec &rec)
{
    const bool keyed = setsonly || rec.forkey();
    if (section.keys != nokeys) {  // else its one record ends its chain
        keyset &keys = ix.keysets[section.keys];
        ix.nextinsection[size_t(i)] = keys.chained;
        keys.chained = i;
        if (keyed) {
            keys.bits |= keybit(rec.keyhash);
            tableslot &k = keyslot(keys, rec.keyhash);
            k.hash = rec.keyhash;
            ix.nextwithkey[size_t(i)] = k.first;
            k.first = i;
        }
    }
    if (keyed)
        section.initials |= uint32_t(1) << initialclass(rec.lside().empty() ? '=' : rec.lside()[0]);
}

// Enters every record of G_assign, from the last to the first, each put
// in front, so that every chain is in store order without a pointer to its
// end.
template <bool setsonly>
void enterrecords()
{
    int i = int(G_assign.size());
    for (size_t r = store.runs.size(); r-- > 0;) {
        const sectionindex &run = store.runs[r];
        sectionindex &section = store.runs[run.entry];
        while (i > run.first) {
            --i;
            enterrecord<setsonly>(section, i, G_assign[size_t(i)]);
        }
    }
}

// Builds the index from the runs and every record of G_assign: the
// sections first, then the chains and key tables.
void buildindex()
{
    const size_t records = G_assign.size();
    const size_t runs = store.runs.size();  // at least as many as sections
    ix.sectiontable.assign(std::max<size_t>(runs + runs / 2, 2), tableslot());  // a slot free at least
    // 32 to 64 bits a section: small enough to stay in the caches
    ix.sectionfilter.assign(powerof2atleast(std::max<size_t>(64, runs / 2)), 0);
    ix.filtermask = ix.sectionfilter.size() * 64 - 1;
    entersections();
    const size_t keyslots = placekeytables();  // none while no section has two records
    ix.keytable.assign(keyslots, tableslot());
    ix.nextinsection.assign(keyslots > 0 ? records : 0, -1);
    ix.nextwithkey.assign(keyslots > 0 ? records : 0, -1);
    if (store.edits == 0)
        enterrecords<true>();
    else
        enterrecords<false>();
    numberstopsets();
    ix.current = true;
}

// The last two sections looked up: a header is looked up when a copy stops
// at it and when the pass takes it, between which the section before it
// ends and is looked up for its additions.
struct lookup {
    bool valid = false;
    uint64_t hash = 0;
    const sectionindex *found = nullptr;
} lastlookup[2];

// The run after the last section found. A command file is mostly written in
// its INI file's order, and the store's sections then come up in the order
// they were stored: the next one is at hand without a look into the table,
// which many sections make far larger than the caches.
size_t nextguess = 0;

void forgetlookups()
{
    lastlookup[0].valid = lastlookup[1].valid = false;
    nextguess = 0;
}

bool maybestored(uint64_t h)
{
    h &= ix.filtermask;
    return ix.sectionfilter[h / 64] >> (h % 64) & 1;
}

// The entry of the sections whose names hash to h, or null: the guess, else
// the table's. (Most names looked up have passed the section filter
// already.)
const sectionindex *sectionofhash(uint64_t h)
{
    if (nextguess < store.runs.size() && store.runs[nextguess].hash == h)
        return &store.runs[store.runs[nextguess].entry];
    const tableslot &s = sectionslot(h);
    return s.first < 0 ? nullptr : &store.runs[size_t(s.first)];
}

// What the filter tells of a name with hash h. (Given back in two
// registers, so that the routines below end in a jump to each other.)
filteredname filtered(uint64_t h)
{
    return {maybestored(h), h};
}

// filtersectionname past its one-word names. Out of line, so that the usual
// test needs no registers saved.
[[gnu::noinline]] filteredname filterlongername(std::string_view text)
{
    return filtered(hashrun<nameend, false>(text).hash);
}

// filtersectionname with the index built first, after the store changed.
[[gnu::noinline]] filteredname filternewindex(std::string_view text)
{
    buildindex();
    return filtersectionname(text);
}

}  // namespace

uint64_t namehash(std::string_view s)
{
    return hashofwords(s);
}

size_t sectionnamelength(std::string_view text)
{
    return runlength(text, nameend);
}

// (A zero mark is below space: the text's end for a command or a value.)
size_t lengthbeforecontrol(std::string_view text, char mark)
{
    return runlength(text, {0x20, mark});
}

size_t lengthbeforezero(std::string_view text, char mark)
{
    return runlength(text, {1, mark});
}

// The left side of "left=right": the first word, up to a space, "=" or a
// control character. Leaves i where it ends.
std::string_view leftside(std::string_view buf, size_t &i)
{
    const size_t from = skipspaces(buf, 0);
    i = from + runlength(buf.substr(from), keyend);
    return buf.substr(from, i - from);
}

namespace {

// Where the right side starts: after the spaces and "="s that follow the
// left side (ending at i).
size_t rightstart(std::string_view buf, size_t i)
{
    while (i < buf.size() && (buf[i] == ' ' || buf[i] == '='))
        ++i;
    return i;
}

}  // namespace

// The right side, from i on: up to the first control character; spaces
// inside and after it count.
std::string_view rightside(std::string_view buf, size_t i)
{
    const std::string_view right = buf.substr(rightstart(buf, i));
    return right.substr(0, lengthbeforecontrol(right));
}

void splitassignment(std::string_view buf, std::string_view &leftbuf, std::string_view &rightbuf)
{
    size_t i;
    leftbuf = leftside(buf, i);
    rightbuf = rightside(buf, i);
}

namespace {

// Makes name, whose hash is hash, the current section: a copy of it in the
// store, under which no record is stored yet.
std::string_view makecurrentsection(std::string_view name, uint64_t hash)
{
    char *at = arenaroom(name.size());
    store.section = copytext(at, name);
    store.sectionhash = hash;
    store.runbegun = false;
    return store.section;
}

// What overrides go by: a record's section and key, a to z folded.
std::string overridekey(const assignrec &rec)
{
    std::string key;
    key.reserve(rec.sectionlength + 1 + rec.keylength);
    for (char c : rec.section())
        key += foldcase(c);
    key += '\0';  // in neither: both end before any byte below space
    for (char c : rec.lside())
        key += foldcase(c);
    return key;
}

// Enters set or delete i among the last records of its section and key: the
// records of the other kind there (stored before it) are overridden.
void enteroverride(int i)
{
    const assignrec &rec = G_assign[size_t(i)];
    std::vector<int> &last = overrides.lastkind[overridekey(rec)];
    if (!last.empty() && G_assign[size_t(last.back())].kind != rec.kind) {
        for (int j : last) {
            G_assign[size_t(j)].kind = 'O';
            G_assign[size_t(j)].done = 1;
        }
        overrides.overridden += last.size();
        last.clear();
    }
    last.push_back(i);
}

// Record i, just stored: entered among the section edits if it is one,
// else among the overrides once the store holds a delete (the first one
// enters every set stored before it).
void entermore(int i)
{
    const assignrec &rec = G_assign[size_t(i)];
    if (rec.forsection()) {
        sectionops.all.push_back(i);
        sectionops.byname[namehash(rec.section())].push_back(i);
        return;
    }
    if (!rec.forkey())
        return;
    if (!overrides.on && rec.kind == 'D') {
        overrides.on = true;
        for (int j = 0; j < i; ++j)
            if (G_assign[size_t(j)].forkey())
                enteroverride(j);
    }
    if (overrides.on)
        enteroverride(i);
}

// No memory for the record that would be G_assign[G_assign.size()].
[[noreturn]] void recordoutofmemory()
{
    printf("Out of memory in assignment %d\n", int(G_assign.size()));
    endrundirectly();
}

// A copy of text in the store, for a new record. (Inline, as appendrecord
// is: storing is most of what a command file of many edits costs.)
[[gnu::always_inline]] inline std::string_view recordtext(std::string_view text)
{
    try {
        char *at = arenaroom(text.size());
        return copytext(at, text);
    } catch (const std::bad_alloc &) {
        recordoutofmemory();
    }
}

// Appends rec to G_assign under the current section (a run begun for it if
// none is), its texts in the store already; the index follows when it is
// next used.
[[gnu::always_inline]] inline void appendrecord(assignrec rec)
{
    const int index = int(G_assign.size());
    try {
        if (!store.runbegun)
            store.runs.push_back({store.sectionhash, index, 0, 0, 0});
        rec.sectiontext = store.section.data();
        rec.sectionlength = uint32_t(store.section.size());
        G_assign.push_back(rec);
        if (rec.kind != 'A' || overrides.on)
            entermore(index);
    } catch (const std::bad_alloc &) {
        recordoutofmemory();
    }
    store.runbegun = true;
    ix.current = false;
    forgetlookups();
}

// Stores a record of kind that is never added, with key and no value.
void storeedit(char kind, std::string_view key)
{
    const std::string_view copy = key.empty() ? std::string_view("") : recordtext(key);
    assignrec rec;
    rec.text = copy.data();
    rec.keylength = rec.valueat = uint32_t(copy.size());
    rec.keyhash = keyhash(namehash(copy));
    rec.done = 1;
    rec.kind = kind;
    appendrecord(rec);
    ++store.edits;
}

}  // namespace

std::string_view storeheader(std::string_view line)
{
    const std::string_view text = line.substr(std::min(skipspaces(line, 0) + 1, line.size()));
    const hashedrun name = hashrun<nameend, true>(text);
    return makecurrentsection(text.substr(0, name.length), name.hash);
}

// Appends the assignment line buf to G_assign under the current section, its
// key and value copied in one piece with what stands between them.
void storeassignment(std::string_view buf, linecount linu)
{
    const size_t from = skipspaces(buf, 0);
    const hashedrun key = hashrun<keyend, true>(buf.substr(from));  // what leftside gives, and its hash
    const size_t right = rightstart(buf, from + key.length) - from;
    const std::string_view copy = recordtext(buf.substr(from));  // cut already: up to the value's end
    const std::string_view left = copy.substr(0, key.length), value = copy.substr(right);
    // (the arena holds no text of more than 32 bits' length)
    appendrecord(assignrec{nullptr, copy.data(), 0, uint32_t(left.size()), uint32_t(right),
                           uint32_t(value.size()), keyhash(key.hash), 0});
    if (G_debug)
        printf("Line %lld   Assignment %s=%s\n", (long long)(linu), std::string(left).c_str(),
               std::string(value).c_str());
}

// (The key of an assignment line is its left side: "key=" is one unless
// it begins like a keyword.)
void storedeletion(std::string_view key)
{
    storeedit(getcutlinetype(std::string(key) + "=") == 'A' ? 'D' : 'K', key);
}

void storesectiondeletion(std::string_view name)
{
    const std::string_view current = store.section;
    const uint64_t currenthash = store.sectionhash;
    makecurrentsection(name, namehash(name));
    storeedit('R', {});
    store.section = current;  // its copy stays in the store
    store.sectionhash = currenthash;
    store.runbegun = false;
}

void storesectioncreation()
{
    storeedit('N', {});
}

void resetassignments()
{
    G_assign.clear();
    store.runs.clear();
    freearena();
    store.section = {};
    store.sectionhash = namehash({});
    store.runbegun = false;
    store.edits = 0;
    overrides.on = false;
    overrides.lastkind.clear();
    overrides.overridden = 0;
    sectionops.all.clear();
    sectionops.byname.clear();
    ix.current = false;
    forgetlookups();
}

size_t overriddencount()
{
    return overrides.overridden;
}

const std::vector<int> &sectionedits()
{
    return sectionops.all;
}

const std::vector<int> *sectioneditsnamed(std::string_view section)
{
    if (sectionops.byname.empty())
        return nullptr;
    const auto found = sectionops.byname.find(namehash(section));
    return found == sectionops.byname.end() ? nullptr : &found->second;
}

const sectionindex *findsection(std::string_view section)
{
    return findhashedsection(namehash(section));
}

// The store's records for the section whose name hashes to h (and for
// others that share it), or null.
const sectionindex *findhashedsection(uint64_t h)
{
    if (G_assign.empty())
        return nullptr;
    if (!ix.current)
        buildindex();
    if (!lastlookup[0].valid || lastlookup[0].hash != h) {
        if (!lastlookup[1].valid || lastlookup[1].hash != h)
            lastlookup[1] = {true, h, sectionofhash(h)};
        std::swap(lastlookup[0], lastlookup[1]);
    }
    if (const sectionindex *found = lastlookup[0].found)
        nextguess = size_t(found->entry) + 1;
    return lastlookup[0].found;
}

// (An empty store has an index too, whose filter holds no bit.)
filteredname filtersectionname(std::string_view text)
{
    if (!ix.current)
        return filternewindex(text);
    if (text.size() < 8)
        return filterlongername(text);
    const uint64_t first = firstbytes(text);
    const uint64_t ends = nameends(first);
    const size_t n = size_t(__builtin_ctzll(ends | (uint64_t(1) << 63))) / 8;
    if (ends == 0 || n == 0)
        return filterlongername(text);
    // a name in one word, the most frequent: what hashofwords gives for it
    return filtered(mix(n, casebitcleared(first & ((uint64_t(1) << (8 * n)) - 1))));
}

// The first of the records of index's section whose key may be lside (same
// hashes), linked by nextwithkey; -1 if there are none. Only records that
// set or delete lines of a key are in the chains (see enterrecord).
int findkey(const sectionindex &index, std::string_view lside)
{
    const uint32_t key = keyhash(namehash(lside));
    if (index.keys == nokeys) {
        const assignrec &rec = G_assign[size_t(index.first)];
        return rec.keyhash == key && rec.forkey() ? index.first : -1;
    }
    const keyset &keys = ix.keysets[index.keys];
    if (!(keys.bits & keybit(key)))
        return -1;
    return keyslot(keys, key).first;
}

const byteset &stopinitials(const sectionindex &index)
{
    return ix.stopsets[index.initials];
}

int nextwithsamekey(int i)
{
    return ix.nextwithkey.empty() ? -1 : ix.nextwithkey[size_t(i)];
}

int firstinsection(const sectionindex &index)
{
    return index.first;
}

int nextinsection(int i)
{
    return ix.nextinsection.empty() ? -1 : ix.nextinsection[size_t(i)];
}
