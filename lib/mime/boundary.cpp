// The stack of open multipart boundaries of one parser, outermost first.
//
// Entry depths are assigned once, at push, and never renumbered: after an
// outer entry is removed (an outer closing line while an inner multipart is
// still open) the remaining depths keep their gaps, which is what lets the
// part reader tell that no boundary belongs to the current depth any more.
//
// Where matching departs from RFC 2046 section 5.1.1:
//  - A line matches only when it is "--", the boundary and nothing else
//    ("--" once more for the closing line).  The RFC lets transport padding
//    follow ("dash-boundary transport-padding CRLF", "receivers MUST be able
//    to handle padding added by message transports"); here a boundary line
//    followed by white space is an ordinary body line.
//  - Boundaries are compared with ASCII case ignored, although the RFC
//    compares them as they are written: mail whose boundary changes case
//    between the header and the body is split all the same.
//  - A closing line closes whichever open multipart it names, even an outer
//    one while inner ones are still open (mail that never closes an inner
//    multipart is common); the inner entries stay on the stack.
// With MOX_LENIENT_BOUNDARIES the stack matches as mail readers do: blanks
// after the line are transport padding; of several open multiparts with the
// boundary (a nested one that reuses its parent's) the innermost takes the
// line; and a line of an outer multipart, separator or closing line, ends
// every multipart inside it, which never saw its closing line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/alloc.h"
#include "base/internal.h"
#include "header/param_sections.h"
#include "mime/parser_internal.h"
#include "mox.h"

extern "C" mox_boundary_stack *mox_boundary_stack_new(void)
{
    auto *stack =
        static_cast<mox_boundary_stack *>(mox_alloc_zeroed(1, sizeof(mox_boundary_stack)));
    if (!stack)
        return nullptr;
    stack->head = mox_boundary_new();
    if (!stack->head) {
        std::free(stack);
        return nullptr;
    }
    return stack;
}

extern "C" void mox_boundary_stack_free(mox_boundary_stack *stack)
{
    if (!stack)
        return;
    if (stack->head) {
        mox_boundary *entry = stack->head->next;
        while (entry) {
            mox_boundary *next = entry->next;
            std::free(entry->text);
            std::free(entry);
            entry = next;
        }
        std::free(stack->head->text);
        std::free(stack->head);
    }
    std::free(stack);
}

extern "C" mox_boundary *mox_boundary_new(void)
{
    return static_cast<mox_boundary *>(mox_alloc_zeroed(1, sizeof(mox_boundary)));
}

extern "C" void mox_boundary_remove(mox_boundary_stack **stack_field, mox_boundary *entry)
{
    if (!entry)
        return;
    std::free(entry->text);
    entry->text = nullptr;
    mox_boundary_stack *stack = stack_field ? *stack_field : nullptr;
    if (stack && stack->head) {
        for (mox_boundary *prev = stack->head; prev->next; prev = prev->next) {
            if (prev->next == entry) {
                prev->next = entry->next;
                stack->depth = static_cast<int8_t>(stack->depth - 1);
                break;
            }
        }
        if (stack->current == entry)
            stack->current = nullptr;
    }
    std::free(entry);
}

extern "C" int mox_boundary_push(mox_parser *parser, const char *text)
{
    mox_boundary_stack *stack = parser ? parser->boundaries : nullptr;
    if (!stack || !stack->head)
        return 0;
    // Depths are signed 8-bit; refusing the 128th entry keeps them from
    // wrapping into the negative range that means "no boundary".
    if (stack->depth >= MOX_BOUNDARY_MAX)
        return 0;
    // MOX_LIMIT_DEPTH: the multipart is read as one leaf.
    if (parser->push_capped && stack->depth >= parser->push_cap) {
        parser->push_refused = 1;
        return 0;
    }
    mox_boundary *entry = mox_boundary_new();
    if (!entry)
        return 0;
    entry->text = mox_strdup(text);
    if (!entry->text) {
        mox_boundary_remove(&parser->boundaries, entry);
        return 0;
    }
    mox_boundary *last = stack->head;
    while (last->next)
        last = last->next;
    last->next = entry;
    stack->depth = static_cast<int8_t>(stack->depth + 1);
    entry->depth = stack->depth;
    stack->current = entry;
    return 1;
}

namespace {

// Removes the entries inside `entry` (pushed after it): their multiparts
// end unclosed.
void end_inner(mox_parser *parser, mox_boundary *entry)
{
    mox_boundary_stack *stack = parser->boundaries;
    while (mox_boundary *inner = entry->next) {
        entry->next = inner->next;
        std::free(inner->text);
        std::free(inner);
        stack->depth = static_cast<int8_t>(stack->depth - 1);
        ++parser->unclosed;
    }
}

// Blanks only, to the end of the text.
bool only_blanks(const char *text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    return *text == '\0';
}

int32_t lenient_match(mox_parser *parser, mox_boundary_stack *stack, const char *text)
{
    // RFC 2046 section 5.1.1: "dash-boundary transport-padding CRLF", where
    // receivers must accept the padding (blanks) a transport added; a
    // boundary that itself ends in a blank still needs it.
    const size_t length = std::strlen(text);
    mox_boundary *found = nullptr;
    int32_t kind = MOX_BOUNDARY_NONE;
    for (mox_boundary *entry = stack->head->next; entry; entry = entry->next) {
        if (!entry->text)
            continue;
        const size_t own = std::strlen(entry->text);
        if (own > length || !mox_internal::equal_ignoring_case(std::string_view(entry->text, own),
                                                               std::string_view(text, own)))
            continue;
        const char *rest = text + own;
        if (only_blanks(rest)) {
            found = entry;
            kind = MOX_BOUNDARY_SEPARATOR;
        } else if (rest[0] == '-' && rest[1] == '-' && only_blanks(rest + 2)) {
            found = entry;
            kind = MOX_BOUNDARY_CLOSE;
        }
    }
    if (found != nullptr) {
        end_inner(parser, found);
        stack->current = found;
    }
    return kind;
}

} // namespace

extern "C" int32_t mox_boundary_match(mox_parser *parser, const char *text)
{
    mox_boundary_stack *stack = parser ? parser->boundaries : nullptr;
    if (!stack || !stack->head || !text)
        return MOX_BOUNDARY_NONE;
    if (parser->lenient & MOX_LENIENT_BOUNDARIES)
        return lenient_match(parser, stack, text);
    // Every comparison stops within the line's own length, never at the
    // end of an entry: a body line costs at most the entry count times its
    // length, however long the boundaries on the stack are.
    size_t length = std::strlen(text);
    const bool closing_form = length >= 2 && text[length - 2] == '-' && text[length - 1] == '-';
    for (mox_boundary *entry = stack->head->next; entry; entry = entry->next) {
        if (!entry->text)
            continue;
        if (mox_internal::equal_ignoring_case(entry->text, text)) {
            // A separator counts only for the innermost open multipart; an
            // outer entry with the same text shadows any inner one.  So an
            // outer separator inside an unclosed inner multipart stays a
            // body line of the inner part.
            if (entry->depth != stack->depth)
                return MOX_BOUNDARY_NONE;
            stack->current = entry;
            return MOX_BOUNDARY_SEPARATOR;
        }
        // The entry and "--": its first length - 2 bytes match (so it has
        // that many), and it ends right there.
        size_t own = length - 2;
        if (closing_form && mox_internal::equal_ignoring_case(entry->text, text, own) &&
            entry->text[own] == '\0') {
            stack->current = entry;
            return MOX_BOUNDARY_CLOSE;
        }
    }
    return MOX_BOUNDARY_NONE;
}

bool mox_could_be_boundary_line(const mox_parser *parser, const char *head, uint64_t n)
{
    const mox_boundary_stack *stack = parser ? parser->boundaries : nullptr;
    // A line holding a NUL byte is never a boundary line.
    if (n < 2 || head[0] != '-' || head[1] != '-' || !stack || !stack->head ||
        std::memchr(head, '\0', static_cast<size_t>(n)) != nullptr)
        return false;
    const std::string_view text(head + 2, static_cast<size_t>(n - 2)); // the line goes on
    for (const mox_boundary *entry = stack->head->next; entry; entry = entry->next) {
        if (!entry->text)
            continue;
        const size_t own = std::strlen(entry->text);
        const size_t compared = own < text.size() ? own : text.size();
        if (!mox_internal::equal_ignoring_case(std::string_view(entry->text, compared),
                                               text.substr(0, compared)))
            continue;
        // The boundary and "--" reach past what is known: the length of
        // the line cannot tell.
        if (own + 2 >= text.size())
            return true;
        if (!(parser->lenient & MOX_LENIENT_BOUNDARIES))
            continue; // the line is longer than the boundary and "--"
        // Transport padding may follow, "--" first on a closing line.
        size_t i = own;
        if (text[i] == '-' && text[i + 1] == '-')
            i += 2;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i == text.size())
            return true;
    }
    return false;
}

extern "C" int mox_boundary_pop(mox_parser *parser)
{
    if (!parser || !parser->boundaries || !parser->boundaries->current)
        return 0;
    mox_boundary_remove(&parser->boundaries, parser->boundaries->current);
    return 1;
}

extern "C" char *mox_boundary_at_depth(mox_parser *parser, int8_t depth)
{
    mox_boundary_stack *stack = parser ? parser->boundaries : nullptr;
    if (!stack || !stack->head || depth <= 0 || depth > stack->depth)
        return nullptr;
    for (mox_boundary *entry = stack->head->next; entry; entry = entry->next) {
        if (entry->depth == depth) {
            stack->current = entry;
            return entry->text;
        }
    }
    return nullptr;
}

extern "C" void mox_boundary_dump(mox_parser *parser)
{
    mox_boundary_stack *stack = parser ? parser->boundaries : nullptr;
    if (!stack)
        return;
    std::printf("BOUNDARY_DEBUG:\nCurrent depth: %d\n", static_cast<int>(stack->depth));
    std::puts("  Current boundaries:");
    if (!stack->head)
        return;
    for (mox_boundary *entry = stack->head->next; entry; entry = entry->next)
        std::printf("    [%s](Depth: %d)\n",
                    entry->text ? entry->text : "",
                    static_cast<int>(entry->depth));
}

const char *mox_internal::multipart_boundary(const mox_parser *parser, const mox_header *header,
                                             HeapOut &storage)
{
    const char *boundary = mox_param_lookup(header, "boundary");
    if (boundary != nullptr || !(parser->lenient & MOX_LENIENT_BOUNDARIES))
        return boundary;
    // RFC 2231 allows any parameter in extended form: "boundary*=''b1" and
    // sections are seldom written but read by mail readers all the same.
    int flags = 0;
    const ParamBytes found = param_bytes(header, "boundary", storage, flags);
    if (found.form != ParamBytes::Form::Assembled || storage.length() == 0 ||
        std::memchr(storage.data(), '\0', storage.length()) != nullptr)
        return nullptr;
    const unsigned char end = 0;
    storage.put(&end, 1);
    return storage.ok() ? reinterpret_cast<const char *>(storage.data()) : nullptr;
}
