// One logical header line -> mox_header: name, value, raw text and the
// value cut into ';'-separated parameters.
//
// The line is stripped of comments once; everything after that is done by
// writing NUL bytes into that working copy, so nothing is copied until it
// is kept in the record.  Malformed text is never an error: a line that is
// not a header gives a record with every field NULL.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/internal.h"
#include "header/header_internal.h"
#include "header/quoted_strings_internal.h"
#include "mox.h"

namespace {

using mox_internal::is_blank;

// A record lives in one block: the mox_header, its size, the raw line,
// then the parameter nodes, then the other strings it points to.  One
// allocation per header line instead of one per string; mox_header_free
// releases separately only what lies outside the block (parameters
// appended by a caller through mox_param_append).  The raw line right
// after the record is what tells such a block from a record put together
// some other way, which mox_header_free releases piece by piece.
struct Record {
    mox_header header; // first: the record's address is the block's
    size_t size;       // of the whole block
};

struct Arena {
    mox_param *nodes; // the next free node
    char *strings;    // the next free byte
};

char *keep(Arena &arena, const char *text, size_t n)
{
    char *copy = arena.strings;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    arena.strings += n + 1;
    return copy;
}

// The first `byte` outside quotes, else the terminating NUL; in a plain
// line (no quote, escape or comment anywhere) simply the first `byte`.
char *find(char *text, char byte, bool plain)
{
    if (!plain)
        return mox_find_unquoted(text, byte, nullptr);
    char *at = std::strchr(text, byte);
    return at != nullptr ? at : text + std::strlen(text);
}

// The unquoted text, or NULL when it is empty.
char *keep_unquoted(Arena &arena, const char *text, bool plain)
{
    if (plain) {
        const size_t n = std::strlen(text);
        return n != 0 ? keep(arena, text, n) : nullptr;
    }
    const size_t n = mox_unquote_into(text, arena.strings);
    if (n == 0)
        return nullptr;
    char *copy = arena.strings;
    arena.strings += n + 1;
    return copy;
}

mox_param *append_node(Arena &arena, mox_header *header)
{
    mox_param *param = arena.nodes++;
    *param = mox_param{};
    header->params_tail->next = param;
    header->params_tail = param;
    return param;
}

// One ';'-separated item, already cut out of the working copy (writable,
// NUL-terminated).  Appends at most one parameter.
void add_item(Arena &arena, mox_header *header, char *item, char *end, bool plain)
{
    while (item < end && is_blank(*item))
        ++item;
    while (end > item && is_blank(end[-1]))
        --end;
    *end = '\0';
    if (item == end)
        return;

    char *sign = find(item, '=', plain);
    if (*sign == '\0') {
        char *value = keep_unquoted(arena, item, plain);
        if (value != nullptr)
            append_node(arena, header)->value = value;
        return;
    }

    char *name_end = sign;
    while (name_end > item && is_blank(name_end[-1]))
        --name_end;
    if (name_end == item)
        return; // "=v": no name, nothing to keep
    *name_end = '\0';
    *sign = '\0';
    char *value_text = sign + 1;
    // Exactly one blank after the sign belongs to the syntax; more are data.
    // RFC 2045 section 5.1 reads parameters by the lexical rules of RFC 822,
    // under which any white space around "=" is insignificant.
    if (is_blank(*value_text))
        ++value_text;

    char *name = keep_unquoted(arena, item, plain);
    if (name == nullptr)
        return;
    mox_param *param = append_node(arena, header);
    param->name = name;
    param->value = keep_unquoted(arena, value_text, plain);
}

// A record with every field NULL; NULL when memory is exhausted.
mox_header *empty_record()
{
    auto *record = static_cast<Record *>(mox_alloc_zeroed(1, sizeof(Record)));
    if (record == nullptr)
        return nullptr;
    record->size = sizeof(Record);
    return &record->header;
}

// The record was built in one block by mox_header_parse: the only case in
// which the bytes after the mox_header may be read.
bool in_one_block(const mox_header *header)
{
    return header->raw != nullptr &&
           header->raw == reinterpret_cast<const char *>(header) + sizeof(Record);
}

bool inside(const Record *record, const void *p)
{
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto start = reinterpret_cast<uintptr_t>(record);
    return at >= start && at - start < record->size;
}

} // namespace

extern "C" mox_param *mox_param_append(mox_param **tail)
{
    if (tail == nullptr)
        return nullptr;
    auto *param = static_cast<mox_param *>(mox_alloc_zeroed(1, sizeof(mox_param)));
    if (param == nullptr)
        return nullptr;
    if (*tail != nullptr)
        (*tail)->next = param;
    *tail = param;
    return param;
}

namespace mox_internal {

// A record's block offered for reuse: taken when it is large enough,
// freed otherwise (also when the parse ends early).
class HeaderBlock {
  public:
    explicit HeaderBlock(mox_header *old) : old_(old) {}
    HeaderBlock(const HeaderBlock &) = delete;
    HeaderBlock &operator=(const HeaderBlock &) = delete;
    ~HeaderBlock() { mox_header_free(old_); }
    // The block, emptied, when it holds `size` bytes; else NULL.
    char *take(size_t size);

  private:
    mox_header *old_;
};

} // namespace mox_internal

namespace {

// Hands each string and parameter a record holds (its raw line aside) to
// `release`.  The parameter list's head node has no name or value of its
// own.
template <typename Release> void release_fields(mox_header *header, Release release)
{
    release(header->name);
    release(header->value);
    for (mox_param *param = header->params; param != nullptr;) {
        mox_param *next = param->next;
        if (param != header->params) {
            release(param->name);
            release(param->value);
        }
        release(param);
        param = next;
    }
}

// Releases what a record built by mox_header_parse holds outside its block
// (a caller's additions), leaving the block to be built anew.
void release_outside(mox_header *header)
{
    const auto *record = reinterpret_cast<const Record *>(header);
    release_fields(header, [record](void *p) {
        if (p != nullptr && !inside(record, p))
            std::free(p);
    });
}

} // namespace

char *mox_internal::HeaderBlock::take(size_t size)
{
    if (old_ == nullptr || reinterpret_cast<const Record *>(old_)->size < size)
        return nullptr;
    release_outside(old_);
    char *block = reinterpret_cast<char *>(old_);
    old_ = nullptr;
    return block;
}

namespace {

// mox_header_parse, building the record in `old`'s block when it is one
// of mox_header_parse's and large enough; `old` is freed otherwise.
mox_header *parse(const char *line, mox_header *old)
{
    // The block goes unless it is reused below; never when the line lies
    // in it.
    if (old != nullptr && (!in_one_block(old) || line == nullptr ||
                           inside(reinterpret_cast<const Record *>(old), line))) {
        mox_header_free(old);
        old = nullptr;
    }
    mox_internal::HeaderBlock spare(old);
    if (line == nullptr)
        return empty_record();

    // Most lines hold no comment, quote or escape: their working copy is
    // the line as it is, and every search a plain one.
    const size_t line_length = std::strlen(line);
    const bool plain = std::strcspn(line, "()\"\\") == line_length;
    // The working copy of a line of ordinary length lives on the stack.
    char local[512];
    char *work;
    if (plain && line_length < sizeof local) {
        std::memcpy(local, line, line_length + 1);
        work = local;
    } else {
        work = mox_strip_comments_into(line, local, sizeof local);
    }
    mox_internal::CString owned(work != local ? work : nullptr);
    if (!work)
        return empty_record();

    char *colon = find(work, ':', plain);
    if (*colon == '\0' || colon == work || colon[1] == '\0')
        return empty_record();

    *colon = '\0';
    char *value = colon + 1;
    // Spaces after the colon go, but a tab is part of the value, where
    // RFC 5322 section 3.2.2 treats both alike as white space.
    while (*value == ' ')
        ++value;

    // Room for the worst case: every item a parameter, every byte kept.
    const size_t name_length = static_cast<size_t>(colon - work);
    const size_t value_length = std::strlen(value);
    // Parameters: at most one per run of bytes between semicolons (a
    // quoted ';' only splits a run in two), so one more than there are
    // semicolons; the room is only an upper bound.
    size_t items = 1;
    for (const char *p = value, *end = value + value_length;
         (p = static_cast<const char *>(std::memchr(p, ';', static_cast<size_t>(end - p)))) !=
         nullptr;
         ++p)
        ++items;
    const size_t head = (sizeof(Record) + line_length + 1 + alignof(mox_param) - 1) /
                        alignof(mox_param) * alignof(mox_param);
    const size_t nodes = (1 + items) * sizeof(mox_param);
    const size_t strings = (name_length + 1) + (value_length + 2) + (value_length + 2 * items);
    size_t size = head + nodes + strings;
    char *block = spare.take(size);
    if (block != nullptr) {
        size = reinterpret_cast<Record *>(block)->size;
    } else if ((block = static_cast<char *>(mox_alloc(size))) == nullptr) {
        return nullptr;
    }
    auto *record = reinterpret_cast<Record *>(block);
    record->size = size;
    mox_header *header = &record->header;
    *header = mox_header{};
    Arena arena{reinterpret_cast<mox_param *>(block + head), block + sizeof(Record)};
    header->raw = keep(arena, line, line_length);
    arena.strings = block + head + nodes;
    header->name = keep(arena, work, name_length);
    header->value = keep(arena, value, value_length);
    if (value_length == 0) {
        *arena.strings++ = '\0'; // two zero bytes, as mox_strdup gives ""
        return header;
    }

    mox_param *list = arena.nodes++;
    *list = mox_param{};
    header->params = list;
    header->params_tail = list;

    // Each search resumes after the previous semicolon, so the whole value
    // is walked once however many items it holds.
    char *item = value;
    for (;;) {
        char *semicolon = find(item, ';', plain);
        const bool last = *semicolon == '\0';
        add_item(arena, header, item, semicolon, plain);
        if (last)
            break;
        item = semicolon + 1;
    }
    return header;
}

} // namespace

extern "C" mox_header *mox_header_parse(const char *line)
{
    return parse(line, nullptr);
}

mox_header *mox_internal::header_parse_reusing(const char *line, mox_header *old)
{
    return parse(line, old);
}

extern "C" void mox_header_free(mox_header *header)
{
    if (header == nullptr)
        return;
    const auto *record = in_one_block(header) ? reinterpret_cast<const Record *>(header) : nullptr;
    const auto release = [record](void *p) {
        if (record == nullptr || !inside(record, p))
            std::free(p);
    };
    release_fields(header, release);
    release(header->raw);
    std::free(header);
}

extern "C" char *mox_param_lookup(const mox_header *header, const char *key)
{
    if (header == nullptr || header->params == nullptr || key == nullptr)
        return nullptr;
    for (const mox_param *param = header->params->next; param != nullptr; param = param->next)
        if (param->name != nullptr && mox_internal::equal_ignoring_case(param->name, key))
            return param->value;
    return nullptr;
}
